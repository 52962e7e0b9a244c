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

#include "companion/bridge/character_identity.h"
#include "companion/common/json.h"

namespace velbrook::state_store {

namespace bj = boost::json;

class ConnectionScopes;

// The record a public state is composed from: a character's stored identity pinned to one
// recorded snapshot, with the approval, the channel switch and the addon's own consent flags.
struct PublishSource {
  // The observation it is pinned to ("source" in the record).
  struct Origin {
    std::int64_t snapshot_sequence = 0;
    std::string session_id;
    std::string snapshot_reason;
    std::string content_hash;
    std::string addon_version;
    bool operator==(const Origin&) const = default;
  };

  bridge::IdentityMetadata identity;  // observed_key: the source observation's key
  std::string source_observation_id;
  std::string character_id;
  bool approved = false;            // the channel's approval row says 1
  bool publishing_enabled = true;   // the channel switch; on for a channel without a row
  std::string public_character_id;  // empty without an approval row
  bool export_enabled = false;      // the stored snapshot's export_enabled is exactly true
  bj::object categories;            // the stored snapshot's consent flags as given
  bool character_present = false;   // the stored snapshot's character is an object
  Origin origin;
  // Each publish category the stored snapshot carries, with its value as stored; only in the
  // operator's character context.
  bj::object payloads;

  // The identity members, then the rest under their own names, origin as "source" and the
  // payloads under their categories.
  bj::object to_json() const;
  bool operator==(const PublishSource&) const = default;
};

// One known character as the operator's sharing view and preview see it.
struct CharacterPublishContext {
  std::string observed_key;  // as requested
  std::string character_id;
  bool approved = false;
  bool publishing_enabled = true;
  std::optional<PublishSource> publish_source;  // none before any observation of the character

  bj::object to_json() const;  // publish_source null when there is none
  bool operator==(const CharacterPublishContext&) const = default;
};

class PublishHistory {
 public:
  static constexpr int APPROVALS_SCHEMA_VERSION = 1;
  static constexpr std::int64_t PUBLIC_STATES_KEPT_PER_CHANNEL = 50;

  explicit PublishHistory(ConnectionScopes& scopes) : scopes_(scopes) {}

  // The publish source of the newest live session's active character, without category payloads;
  // nothing when that session has no recorded character. The watcher reads it every cycle.
  std::optional<PublishSource> publish_source(std::string_view channel_login);
  // The character of a key that is not deleted, its source with payloads built from the
  // character's latest observation. An empty login or key, or a key that names no such
  // character, raises std::invalid_argument.
  CharacterPublishContext character_publish_context(std::string_view channel_login,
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
