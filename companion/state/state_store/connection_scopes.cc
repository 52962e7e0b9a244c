/*
 * Opens a new connection for each call and has the first successful one run the migrations,
 * guarded by a flag and a lock.
 */
#include "companion/state/state_store/connection_scopes.h"

#include "companion/state/state_store/conventions.h"
#include "companion/state/state_store/database.h"

namespace velbrook::state_store {

ConnectionScopes::ConnectionScopes(std::string database_path, const time::Clock& clock)
    : database_path_(std::move(database_path)),
      clock_(&clock),
      migrations_dir_(migrations_directory()) {
  open_connection();
}

std::string ConnectionScopes::now_utc() const { return utc_now(*clock_); }

Connection ConnectionScopes::open_connection() {
  Connection connection = connect_database(database_path_);
  if (!migrated_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(migration_lock_);
    // Tested again under the lock, since another thread may have migrated while this one waited; a
    // run that throws leaves the flag false for the next call.
    if (!migrated_.load(std::memory_order_relaxed)) {
      run_migrations(connection, migrations_dir_);
      migrated_.store(true, std::memory_order_release);
    }
  }
  return connection;
}

}  // namespace velbrook::state_store
