// StateStoreRepository: the state database seen as operations. It holds no connection between
// operations: each one opens its own, runs in one read scope or one write scope, and closes it,
// so a repository object can be shared between threads and a second process can use the same
// file at once (write-ahead logging lets readers run during a write; writers queue on the
// immediate transaction for up to the busy timeout).
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "companion/common/errors.h"
#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/state/state_store/database.h"
#include "companion/state/state_store/sqlite.h"

namespace velbrook::state_store {

namespace bj = boost::json;

// A value of the wrong kind where the operation needs a document ("snapshot must be a dict").
VELBROOK_ERROR_KIND(TypeError);

class StateStoreRepository {
 public:
  // Opens and closes one connection at once, which creates the file when absent and migrates it;
  // a database of another schema raises MigrationError here. "Now" comes from the clock.
  explicit StateStoreRepository(std::string database_path,
                                const time::Clock& clock = time::system_clock());
  StateStoreRepository(const StateStoreRepository&) = delete;
  StateStoreRepository& operator=(const StateStoreRepository&) = delete;

  const std::string& database_path() const noexcept { return database_path_; }

  // ---- character registry ----

  // Records one validated snapshot: session, observation (once per session and sequence), and
  // when it names a character, that character's key, identity and current state. Returns
  // observation_id, inserted, session_id, sequence, observed_key, character_id, status.
  bj::object observe_snapshot(const bj::value& snapshot, std::string_view observed_utc);

  // Approves or unapproves a key for a channel; character is the live roster entry when known.
  bj::object set_approval(std::string_view channel_login, std::string_view observed_key, bool approved,
                          const bj::value* character = nullptr);

  // Hides the key and revokes its approval for the channel; false when there was nothing to do.
  bool delete_character(std::string_view channel_login, std::string_view observed_key,
                        const bj::value* character = nullptr);

  // Moves a newly observed key (a renamed character) onto the character of the target key.
  bj::object merge_observed_key(std::string_view channel_login, std::string_view source_observed_key,
                                std::string_view target_observed_key);

  // Stored roster rows of every listed key, sorted by name, server, key.
  bj::array list_character_rows(std::string_view channel_login);

  bj::array merge_candidates(std::string_view channel_login, std::string_view observed_key);
  // Candidates of each requested key (every listed key when none are given), in request order.
  bj::object merge_candidates_by_key(std::string_view channel_login,
                                     const std::optional<std::vector<std::string>>& observed_keys = std::nullopt);

  // ---- connection scopes, for every operation of the repository ----

  // Runs operation(Connection&) on a fresh connection without an explicit transaction.
  template <class Operation>
  decltype(auto) read_scope(Operation&& operation) {
    Connection connection = open_scope_connection();
    return operation(connection);
  }

  // Runs operation(Connection&) inside BEGIN IMMEDIATE; commits when it returns (an early return
  // too) and rolls back everything when it throws.
  template <class Operation>
  decltype(auto) write_scope(Operation&& operation) {
    Connection connection = open_scope_connection();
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

  // The current UTC time as stored.
  std::string now_utc() const;

 private:
  Connection open_scope_connection();

  std::string database_path_;
  const time::Clock* clock_;
  std::filesystem::path migrations_dir_;
  std::atomic<bool> migrated_{false};
  std::mutex migration_lock_;
};

// Building blocks shared by the repository's operations; each runs on the caller's connection
// inside the caller's scope.

// The channel's id, created when the login is new; touches updated_utc either way.
std::string resolve_channel(Connection& connection, std::string_view channel_login, const std::string& now);
// The channel's id without creating or touching it.
std::optional<std::string> find_channel(Connection& connection, std::string_view channel_login);

// Stores one operator event; channel and character columns are optional references.
std::string insert_operator_event(Connection& connection, const std::optional<std::string>& channel_id,
                                  const std::optional<std::string>& character_id,
                                  std::string_view event_type, const bj::object& event, const std::string& now);

}  // namespace velbrook::state_store
