// The character registry: addon snapshots turned into durable characters, the streamer's
// decisions about them (approval, deletion, merging a renamed key), the stored roster with its
// merge candidates, and the operator events those decisions leave.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"

namespace velbrook::state_store {

namespace bj = boost::json;

class ConnectionScopes;

// What recording one snapshot did.
struct ObservationResult {
  // The new observation, or the one already recorded under the same session and sequence.
  std::string observation_id;
  bool inserted = false;
  std::string session_id;
  std::int64_t sequence = 0;
  std::string observed_key;  // empty when the snapshot names no character
  std::string character_id;  // empty without a character and for a conflict
  // "active" or "deleted" (the key's status afterwards), "conflict" (another snapshot was
  // recorded under the same session and sequence; nothing was written), or empty without a
  // character.
  std::string status;

  bj::object to_json() const;
  bool operator==(const ObservationResult&) const = default;
};

// One row of the operator's roster. Its source decides the members it carries: a stored row
// (list_character_rows) has approved, public_character_id and unapproved_stored; a row made from
// a registry record has seen (empty text) and unapproved_stored; a lobby entry has seen and
// stale; every row of the merged roster has live. The identity members hold what the source
// says as given: a text or a whole number from the store, but a lobby entry or a registry record
// may carry null or another kind, and the roster shows it as it is.
struct CharacterRow {
  std::string key;
  bj::value name;
  bj::value server;
  bj::value realm;
  std::int64_t career_id = 0;
  std::string career_name;
  bj::value level;
  bj::value renown_rank;
  std::optional<bj::value> seen;
  bj::value last_seen;
  bj::value latest_sequence;  // a whole number, or an empty text when none is known
  std::string session_id;
  std::optional<bool> live;
  std::optional<bool> stale;
  std::optional<bool> approved;
  std::optional<std::string> public_character_id;
  std::optional<bool> unapproved_stored;

  // Every member the row carries, under its own name.
  bj::object to_json() const;
  bool operator==(const CharacterRow&) const = default;
};

class CharacterRegistry {
 public:
  explicit CharacterRegistry(ConnectionScopes& scopes) : scopes_(scopes) {}

  // Records one validated snapshot: session, observation (once per session and sequence), and
  // when it names a character, that character's key, identity and current state. Returns
  // the observation result.
  ObservationResult observe_snapshot(const bj::value& snapshot, std::string_view observed_utc);

  // Approves or unapproves a key for a channel; character is the live roster entry when known.
  bj::object set_approval(std::string_view channel_login, std::string_view observed_key,
                          bool approved, const bj::value* character = nullptr);

  // Hides the key and revokes its approval for the channel; false when there was nothing to do.
  bool delete_character(std::string_view channel_login, std::string_view observed_key,
                        const bj::value* character = nullptr);

  // Moves a newly observed key (a renamed character) onto the character of the target key, in
  // one transaction: a failure anywhere leaves both as they were.
  bj::object merge_observed_key(std::string_view channel_login,
                                std::string_view source_observed_key,
                                std::string_view target_observed_key);

  // Stored roster rows of every listed key, sorted by name, server, key.
  std::vector<CharacterRow> list_character_rows(std::string_view channel_login);

  // The stored rows that may be this key's character under an earlier name, newest first.
  std::vector<CharacterRow> merge_candidates(std::string_view channel_login,
                                             std::string_view observed_key);
  // Candidates of each requested key that has a stored row (every listed key when none are
  // given), from one read of the roster.
  std::map<std::string, std::vector<CharacterRow>> merge_candidates_by_key(
      std::string_view channel_login,
      const std::optional<std::vector<std::string>>& observed_keys = std::nullopt);

  // The operator's last decision about a key in the given addon session: action ("none" when
  // there is nothing to report), character_key, public_character_id, action_utc, session_id,
  // snapshot_sequence, all texts.
  bj::object latest_character_action(std::string_view channel_login, std::string_view observed_key,
                                     std::string_view session_id);
  // Stores any operator event (its type from event_type, event or action) and returns it with
  // operator_event_id, event_type, event_json and created_utc. Never creates channels or
  // characters.
  bj::object record_operator_event(const bj::value& event);

 private:
  ConnectionScopes& scopes_;
};

}  // namespace velbrook::state_store
