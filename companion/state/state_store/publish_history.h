// What the watcher publishes from and what it did: the publish sources, the public states and
// relay calls it recorded, and the two reads of the whole approval registry (the registry
// projection and its fingerprint).
//
// Writes refuse an empty login ("channel_login must be non-empty"); reads treat it as a channel
// that does not exist.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "companion/common/json.h"

namespace velbrook::state_store {

namespace bj = boost::json;

class ConnectionScopes;

class PublishHistory {
 public:
  static constexpr int APPROVALS_SCHEMA_VERSION = 1;
  static constexpr std::int64_t PUBLIC_STATES_KEPT_PER_CHANNEL = 50;

  explicit PublishHistory(ConnectionScopes& scopes) : scopes_(scopes) {}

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
  // The public character id the relay was last told to serve; empty after a delete or when
  // unknown.
  std::string latest_served_public_character_id(std::string_view channel_login);

  // The approvals of every channel as one document: schema_version, channels.
  bj::object export_registry_projection();
  // A few aggregates joined by "|" that change whenever any publish decision changes; cheap
  // enough to poll every cycle.
  std::string approvals_fingerprint();

 private:
  ConnectionScopes& scopes_;
};

}  // namespace velbrook::state_store
