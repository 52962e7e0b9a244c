/*
 * Opens the connections behind the repository's scopes and holds the channel and operator-event
 * steps its operations share. Opening a connection also migrates the database until one migration
 * has succeeded for this object. The free functions work on a connection the caller has opened and
 * take the time as text, so several can run in one transaction with the same timestamp.
 */
#include "companion/state/state_store/repository.h"

#include "companion/state/state_store/conventions.h"

namespace velbrook::state_store {

StateStoreRepository::StateStoreRepository(std::string database_path, const time::Clock& clock)
    : database_path_(std::move(database_path)), clock_(&clock), migrations_dir_(migrations_directory()) {
  open_scope_connection();
}

std::string StateStoreRepository::now_utc() const { return utc_now(*clock_); }

Connection StateStoreRepository::open_scope_connection() {
  Connection connection = connect_database(database_path_);
  if (!migrated_.load(std::memory_order_acquire)) {
    // Threads that find the flag unset queue here, and the second check lets the later ones skip a
    // migration already done. The flag is set only after run_migrations returns, so an exception
    // leaves it false.
    std::lock_guard<std::mutex> lock(migration_lock_);
    if (!migrated_.load(std::memory_order_relaxed)) {
      run_migrations(connection, migrations_dir_);
      migrated_.store(true, std::memory_order_release);
    }
  }
  return connection;
}

std::optional<std::string> find_channel(Connection& connection, std::string_view channel_login) {
  Statement statement = connection.query("SELECT channel_id FROM channels WHERE twitch_login = ?", channel_login);
  if (!statement.step()) return std::nullopt;
  return statement.text(0);
}

// Looks up before inserting, so callers need a write scope: its immediate transaction keeps
// another writer from adding the login between the two statements.
std::string resolve_channel(Connection& connection, std::string_view channel_login, const std::string& now) {
  if (std::optional<std::string> existing = find_channel(connection, channel_login)) {
    connection.run("UPDATE channels SET updated_utc = ? WHERE channel_id = ?", now, *existing);
    return *existing;
  }
  std::string channel_id = new_id();
  connection.run(
      "INSERT INTO channels(channel_id, twitch_login, created_utc, updated_utc) VALUES(?, ?, ?, ?)",
      channel_id, channel_login, now, now);
  return channel_id;
}

std::string insert_operator_event(Connection& connection, const std::optional<std::string>& channel_id,
                                  const std::optional<std::string>& character_id,
                                  std::string_view event_type, const bj::object& event, const std::string& now) {
  std::string event_id = new_id();
  connection.run(
      "INSERT INTO operator_events(operator_event_id, channel_id, character_id, event_type, event_json, "
      "created_utc) VALUES(?, ?, ?, ?, ?, ?)",
      event_id, channel_id, character_id, event_type, stored_json(event), now);
  return event_id;
}

}  // namespace velbrook::state_store
