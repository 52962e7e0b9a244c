/*
 * Resolves Twitch logins to channel ids, records operator events and picks an event's key from its
 * alternative names. The database functions run their statements on the connection they are handed
 * and begin no transaction, so a caller that needs several of them to succeed or fail together
 * must have opened one. New ids come from new_id before the insert, which lets a function return
 * the id without reading the row back.
 */
#include "companion/state/state_store/store_internal.h"

#include "companion/state/state_store/conventions.h"

namespace velbrook::state_store {

std::string first_nonempty(std::initializer_list<std::string_view> candidates) {
  for (std::string_view candidate : candidates) {
    // The copy lets the result outlive the viewed text.
    if (!candidate.empty()) return std::string(candidate);
  }
  return {};
}

std::string event_key(const bj::object& event) {
  return first_nonempty(
      {text_of(event, "observed_key"), text_of(event, "character_key"), text_of(event, "key")});
}

std::optional<std::string> find_channel(Connection& connection, std::string_view channel_login) {
  Statement statement =
      connection.query("SELECT channel_id FROM channels WHERE twitch_login = ?", channel_login);
  if (!statement.step()) return std::nullopt;
  return statement.text(0);
}

std::string resolve_channel(Connection& connection, std::string_view channel_login,
                            const std::string& now) {
  // A known login keeps its id and created_utc; only updated_utc moves.
  if (std::optional<std::string> existing = find_channel(connection, channel_login)) {
    connection.run("UPDATE channels SET updated_utc = ? WHERE channel_id = ?", now, *existing);
    return *existing;
  }
  std::string channel_id = new_id();
  // Both times of a new row are the caller's now, so they start out equal.
  connection.run(
      "INSERT INTO channels(channel_id, twitch_login, created_utc, updated_utc) VALUES(?, ?, ?, ?)",
      channel_id, channel_login, now, now);
  return channel_id;
}

std::string insert_operator_event(Connection& connection,
                                  const std::optional<std::string>& channel_id,
                                  const std::optional<std::string>& character_id,
                                  std::string_view event_type, const bj::object& event,
                                  const std::string& now) {
  std::string event_id = new_id();
  connection.run(
      "INSERT INTO operator_events(operator_event_id, channel_id, character_id, event_type, "
      "event_json, created_utc) VALUES(?, ?, ?, ?, ?, ?)",
      event_id, channel_id, character_id, event_type, stored_json(event), now);
  return event_id;
}

}  // namespace velbrook::state_store
