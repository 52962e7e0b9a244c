// The character registry: addon snapshots turned into durable characters, the streamer's
// decisions about them (approval, deletion, merging a renamed key), the stored roster with its
// merge candidates, and the operator events those decisions leave.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"

namespace velbrook::state_store {

namespace bj = boost::json;

class ConnectionScopes;

class CharacterRegistry {
 public:
  explicit CharacterRegistry(ConnectionScopes& scopes) : scopes_(scopes) {}

  // Records one validated snapshot: session, observation (once per session and sequence), and
  // when it names a character, that character's key, identity and current state. Returns
  // observation_id, inserted, session_id, sequence, observed_key, character_id, status.
  bj::object observe_snapshot(const bj::value& snapshot, std::string_view observed_utc);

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
  bj::array list_character_rows(std::string_view channel_login);

  bj::array merge_candidates(std::string_view channel_login, std::string_view observed_key);
  // Candidates of each requested key (every listed key when none are given), in request order.
  bj::object merge_candidates_by_key(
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
