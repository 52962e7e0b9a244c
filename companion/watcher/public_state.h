// The public state: the one document about the streamer's character that leaves the machine.
//
// It is built from a publish source (the state store's record of the newest live snapshot with
// the approval, the channel switch and the addon's consent flags, merged with the snapshot's
// category payloads) under three layers of consent: the addon's own switches, the streamer's
// approval and channel switch, and the caller's per-category decisions. A section appears only
// when all three allow it; a character that may not be shown at all gives no document and a
// block reason. Nothing here changes its inputs: everything reshaped is a copy.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/bridge/publish_categories.h"
#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/gamedata/enrichment.h"
#include "companion/gamedata/ror_data.h"

namespace velbrook::bridge {
class Reader;
}

namespace velbrook::watcher {

namespace bj = boost::json;

inline constexpr int PUBLIC_STATE_SCHEMA_VERSION = 2;
inline constexpr std::int64_t DEFAULT_PUBLIC_STATE_TTL_SECONDS = 600;

// The categories a public state may carry.
inline constexpr const auto& TRANSPORTED_ADDON_CATEGORIES = bridge::PUBLISH_CATEGORIES;

// Block reasons, in the order they are tested.
inline constexpr std::string_view BLOCK_NO_SNAPSHOT = "no_snapshot";
inline constexpr std::string_view BLOCK_STALE_SESSION_LOG = "stale_session_log";
inline constexpr std::string_view BLOCK_ADDON_EXPORT_DISABLED = "addon_export_disabled";
inline constexpr std::string_view BLOCK_CHARACTER_PAYLOAD_HIDDEN = "character_payload_hidden";
inline constexpr std::string_view BLOCK_MISSING_CHARACTER = "missing_character";
inline constexpr std::string_view BLOCK_CHANNEL_PUBLISHING_PAUSED = "channel_publishing_paused";
inline constexpr std::string_view BLOCK_COMPANION_NOT_APPROVED = "companion_not_approved";
inline constexpr std::string_view BLOCK_OK = "ok";

// Scenario composition limits.
inline constexpr std::int64_t SCENARIO_MAX_PLAYERS_PER_FACTION = 48;
inline constexpr std::size_t SCENARIO_MAX_RAW_ROWS_PER_FACTION = 48;
inline constexpr std::size_t SCENARIO_MAX_PUBLIC_ROWS_PER_FACTION = 24;

// Text bounds in code points.
inline constexpr std::size_t ZONE_NAME_MAX_CHARS = 80;
inline constexpr std::size_t ZONE_LORE_MAX_CHARS = 800;
inline constexpr std::size_t SCENARIO_SUMMARY_MAX_CHARS = 512;

// The snapshot stat names sent to the ability metadata service, and the names it expects.
struct AbilityDescriptionStatKey {
  std::string_view stat_key;
  std::string_view description_name;
};
inline constexpr std::array<AbilityDescriptionStatKey, 4> ABILITY_DESCRIPTION_STAT_KEYS = {{
    {"strength", "strength"},
    {"ballistic_skill", "ballisticSkill"},
    {"intelligence", "intelligence"},
    {"willpower", "willpower"},
}};

struct PublicStateOptions {
  std::string channel_id;  // the paired channel's id, digits
  std::string channel_login;
  std::optional<time::SystemTime> generated_at;  // absent: now
  std::int64_t ttl_seconds = DEFAULT_PUBLIC_STATE_TTL_SECONDS;

  // The caller's per-category decisions; every category is withheld unless set.
  bool progression_is_public = false;
  bool stats_is_public = false;
  bool activity_is_public = false;
  bool currencies_is_public = false;
  bool equipped_gear_is_public = false;
  bool build_is_public = false;
  bool live_events_is_public = false;

  // Optional collaborators (not owned). Absent: no armory id, the gear as the addon sent it, no
  // ability metadata.
  gamedata::CharacterArmoryIdLookup* character_armory_id_resolver = nullptr;
  gamedata::ItemIconEnricher* armory_icon_resolver = nullptr;
  gamedata::AbilityMetadataEnricher* ability_metadata_resolver = nullptr;
  // The reader whose schema cache and once-written renown warning the build shares. Absent: a
  // reader of the build's own.
  bridge::Reader* reader = nullptr;
  // Absent: the shipped career topology.
  const gamedata::CareerTopology* career_topology_catalog = nullptr;
  // Absent: the shipped currency catalog.
  const std::vector<bj::object>* currency_catalog = nullptr;
  // Absent: the machine's viewer context catalog, loaded on first use; a null catalog means
  // none is available.
  std::optional<gamedata::ViewerContext> viewer_context;

  // Sets one category's decision by its name; unknown names are ignored.
  void set_public(std::string_view category, bool is_public);
  bool is_public(std::string_view category) const;
};

struct PublicStateResult {
  std::optional<bj::object> document;  // present exactly when reason is "ok"
  std::string reason;
};

// The publish source for the snapshot in hand: the stored one with the snapshot's payloads when
// it names the same session and sequence, else an unapproved source built from the snapshot
// alone. Nothing when there is no snapshot.
std::optional<bj::object> publish_source_for_latest_snapshot(const bj::value* stored_publish_source,
                                                             const bj::value* snapshot);

// The first reason the source may not be published, or "ok". A missing or non-object source is
// "no_snapshot".
std::string_view public_state_block_reason_from_publish_source(const bj::value* publish_source);

// The public state document, or nothing with the block reason. Never throws for content: parts
// that are missing or malformed are left out, and failures of the collaborators are absorbed.
// The document (like a pinned publish source) lives in an arena of its own that is released when
// the last value using it goes; it is meant to be read, not grown: copy it with
// bj::value(v, bj::storage_ptr()) to keep a long-lived, changing version.
PublicStateResult build_public_state_from_publish_source(const bj::value* publish_source,
                                                         const PublicStateOptions& options);

// The public form of a raw scenario composition ({order, destruction} of {career_id, digit,
// count} rows): per faction, rows of career line, role, count and altspec_count. Nothing when the
// input breaks any rule.
std::optional<bj::object> public_scenario_composition(const bj::value& composition);

// Public currency rows: catalog currencies in catalog order, then the others in input order.
bj::object public_currencies(const bj::value& currencies, const std::vector<bj::object>& catalog);

// Lets tests observe the once-per-career-line topology warning again.
void reset_build_topology_warnings();

}  // namespace velbrook::watcher
