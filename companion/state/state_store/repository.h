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

#include "companion/bridge/publish_categories.h"
#include "companion/common/errors.h"
#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/state/state_store/database.h"
#include "companion/state/state_store/sqlite.h"

namespace velbrook::state_store {

namespace bj = boost::json;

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

  // ---- publish categories and channel policy, publish sources, history, housekeeping ----
  //
  // Argument errors are invalid arguments. The category operations and every write refuse an
  // empty login ("channel_login must be non-empty"), checking the category name first; the reads
  // of publish sources and history treat an empty login as a channel that does not exist.

  // The seven publish categories, in the order of every listing; each is public by default.
  static constexpr const auto& PUBLISH_CATEGORIES = bridge::PUBLISH_CATEGORIES;
  static constexpr std::size_t CHANNEL_POLICY_EXCEPTION_ENTRY_LIMIT = 50;
  static constexpr int APPROVALS_SCHEMA_VERSION = 1;
  static constexpr std::int64_t PUBLIC_STATES_KEPT_PER_CHANNEL = 50;
  static constexpr std::int64_t ADDON_OBSERVATION_RETENTION_ROWS_PER_CHARACTER = 200;
  static constexpr std::int64_t ADDON_OBSERVATION_RETENTION_HOURS = 48;
  static constexpr std::int64_t PUBLISH_EVENT_RETENTION_ROWS = 5000;
  static constexpr std::int64_t RETENTION_VACUUM_THRESHOLD_BYTES = 33554432;
  static constexpr std::string_view RETENTION_VACUUM_MARKER = "retention_vacuum_v1";

  // Stores a channel baseline (no key) or a character exception (key given, even empty: it must
  // name a known character) and returns the effective decision afterwards: category, is_public,
  // source ("character", "channel" or "default"), updated_utc (null for the default).
  bj::object set_publish_category(std::string_view channel_login, std::string_view category,
                                  bool is_public,
                                  std::optional<std::string_view> observed_key = std::nullopt);
  // Removes that one baseline or exception; returns {"found": bool}. Never creates the channel.
  bj::object delete_publish_category(std::string_view channel_login, std::string_view category,
                                     std::optional<std::string_view> observed_key = std::nullopt);
  // The seven effective decisions in category order, for the baseline or for one character.
  bj::array list_publish_categories(std::string_view channel_login,
                                    std::optional<std::string_view> observed_key = std::nullopt);
  // The effective decision for a character id (empty: the baseline). The watcher's gate.
  bool publish_category_is_public(std::string_view channel_login, std::string_view category,
                                  std::string_view character_id = {});
  // The channel switch; returns channel_login and publishing_enabled (the new value).
  bj::object set_channel_publishing(std::string_view channel_login, bool enabled);
  // True when the channel has no row.
  bool channel_publishing_enabled(std::string_view channel_login);
  // One row per category: category, baseline {is_public, source, updated_utc}, exceptions
  // {total, divergent, entries (at most 50)}.
  bj::array list_channel_policy(std::string_view channel_login);
  // How many characters a baseline change would affect; proposed_is_public must be a JSON
  // boolean ("proposed_is_public must be a boolean").
  bj::object preview_channel_policy_change(std::string_view channel_login,
                                           std::string_view category,
                                           const bj::value& proposed_is_public);

  // The publish source of the newest live session's active character, without category payloads;
  // nothing when that session has no recorded character. The watcher reads it every cycle.
  std::optional<bj::object> publish_source(std::string_view channel_login);
  // observed_key (as requested), character_id, approved, publishing_enabled and publish_source
  // (with payloads, from the character's latest observation; null when it has none).
  bj::object character_publish_context(std::string_view channel_login,
                                       std::string_view observed_key);
  // Identity of the channel's most recently seen approved character plus public_character_id.
  std::optional<bj::object> latest_publish_candidate(std::string_view channel_login);

  // Stores one public state and prunes the channel's older ones: public_state_id, pruned_count.
  // A non-object document raises TypeError "public_state must be a dict".
  bj::object record_public_state_snapshot(std::string_view channel_login,
                                          std::string_view character_id,
                                          const bj::value& public_state,
                                          std::string_view source_observation_id);
  // Stores one relay call and returns the stored record. response may be absent (nullptr or a
  // JSON null) or an object; anything else raises TypeError "response must be a dict or None".
  bj::object record_publish_event(std::string_view channel_login, std::string_view action, bool ok,
                                  std::string_view public_state_id = {},
                                  std::string_view relay_url = {},
                                  const bj::value* response = nullptr, std::string_view error = {});
  // The public character id the relay was last told to serve; empty after a delete or when unknown.
  std::string latest_served_public_character_id(std::string_view channel_login);

  // The approvals of every channel as one document: schema_version, channels.
  bj::object export_registry_projection();
  // A few aggregates joined by "|" that change whenever any publish decision changes; cheap
  // enough to poll every cycle.
  std::string approvals_fingerprint();

  // The operator's last decision about a key in the given addon session: action ("none" when
  // there is nothing to report), character_key, public_character_id, action_utc, session_id,
  // snapshot_sequence, all texts.
  bj::object latest_character_action(std::string_view channel_login, std::string_view observed_key,
                                     std::string_view session_id);
  // Stores any operator event (its type from event_type, event or action) and returns it with
  // operator_event_id, event_type, event_json and created_utc. Never creates channels or
  // characters.
  bj::object record_operator_event(const bj::value& event);

  // Trims observations and publish events, then shrinks the file once when it reached the
  // threshold. Returns addon_observations_deleted, publish_events_deleted, database_size_bytes,
  // vacuum_attempted, vacuum_completed. One run at a time per repository object.
  bj::object run_housekeeping(
      std::optional<time::SystemTime> now = std::nullopt,
      std::int64_t observation_rows_per_character = ADDON_OBSERVATION_RETENTION_ROWS_PER_CHARACTER,
      std::int64_t observation_hours = ADDON_OBSERVATION_RETENTION_HOURS,
      std::int64_t publish_event_rows = PUBLISH_EVENT_RETENTION_ROWS,
      std::int64_t vacuum_threshold_bytes = RETENTION_VACUUM_THRESHOLD_BYTES);
  // Trims the publish events alone; returns how many were deleted.
  std::int64_t purge_publish_events(std::int64_t max_rows = PUBLISH_EVENT_RETENTION_ROWS);

 private:
  Connection open_scope_connection();
  std::mutex housekeeping_lock_;  // one housekeeping run at a time per repository object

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
