// The connection discipline of every state store operation: each one opens its own connection,
// runs in one read scope or one write scope, and closes it, so nothing holds a connection between
// operations, one object can be shared between threads, and a second process can use the same
// file at once (write-ahead logging lets readers run during a write; writers queue on the
// immediate transaction for up to the busy timeout). The first scope of an object migrates the
// file; later scopes only test a flag.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <type_traits>

#include "companion/common/time.h"
#include "companion/state/state_store/sqlite.h"

namespace velbrook::state_store {

class ConnectionScopes {
 public:
  // Opens and closes one connection at once, which creates the file when absent and migrates it;
  // a database of another schema raises MigrationError here. "Now" comes from the clock.
  ConnectionScopes(std::string database_path, const time::Clock& clock);
  ConnectionScopes(const ConnectionScopes&) = delete;
  ConnectionScopes& operator=(const ConnectionScopes&) = delete;

  const std::string& database_path() const noexcept { return database_path_; }
  const time::Clock& clock() const noexcept { return *clock_; }
  // The current UTC time as stored.
  std::string now_utc() const;

  // Runs operation(Connection&) on a fresh connection without an explicit transaction.
  template <class Operation>
  decltype(auto) read_scope(Operation&& operation) {
    Connection connection = open_connection();
    return operation(connection);
  }

  // Runs operation(Connection&) inside BEGIN IMMEDIATE; commits when it returns (an early return
  // too) and rolls back everything when it throws.
  template <class Operation>
  decltype(auto) write_scope(Operation&& operation) {
    Connection connection = open_connection();
    Transaction transaction(connection, Transaction::Mode::immediate);
    if constexpr (std::is_void_v<std::invoke_result_t<Operation&, Connection&>>) {
      operation(connection);
      transaction.commit();
    } else {
      auto result = operation(connection);
      transaction.commit();
      return result;
    }
  }

  // A connection of the scopes' kind (pragmas, version gate, migration check) for work that
  // must run outside any transaction, such as VACUUM.
  Connection open_connection();

 private:
  std::string database_path_;
  const time::Clock* clock_;
  std::filesystem::path migrations_dir_;
  std::atomic<bool> migrated_{false};
  std::mutex migration_lock_;
};

}  // namespace velbrook::state_store
