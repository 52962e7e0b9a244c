// The overlay preview: the public state viewers would get from the game data in hand, composed
// without publishing anything. It applies every rule of real publishing (approval, the addon's and
// the streamer's sharing choices, staleness, the public state contract) except the channel's
// publishing switch, so a paused channel still previews. It sends nothing to the relay, writes
// nothing, starts no lookups and changes nothing the watcher holds: the source and the resistance
// inference it works on are its own, and the resolvers are asked only for what they hold.
#pragma once

#include <string>
#include <string_view>

#include "companion/base/errors.h"
#include "companion/common/json.h"
#include "companion/gamedata/enrichment.h"

namespace velbrook::bridge {
class Reader;
struct SnapshotReadResult;
}  // namespace velbrook::bridge
namespace velbrook::state_store {
class StateStoreRepository;
}

namespace velbrook::operator_service {

// Why no preview exists, in the words the preview window shows as they come.
VELBROOK_ERROR_KIND_WITH_CODE(PreviewUnavailableError, ErrorCode::unavailable, false);

inline constexpr std::string_view PREVIEW_CLOSING_ERROR = "The Companion is closing.";
inline constexpr std::string_view PREVIEW_FAILED_ERROR =
    "The current Overlay data could not be previewed.";
inline constexpr std::string_view PREVIEW_NEEDS_CHANNEL_ERROR =
    "Connect Twitch before previewing the Overlay.";

// The message the preview window shows for a block reason of the builder.
std::string_view preview_unavailable_message(std::string_view reason);

struct PreviewInputs {
  state_store::StateStoreRepository* repository = nullptr;
  const bridge::SnapshotReadResult* read = nullptr;
  std::string bridge_log_path;  // its age decides staleness
  std::string channel_id;
  std::string channel_login;
  // Optional, each asked only for what its cache already holds.
  gamedata::CharacterArmoryIdLookup* character_armory_id_resolver = nullptr;
  gamedata::ItemIconService* item_icons = nullptr;
  gamedata::AbilityMetadataService* ability_metadata = nullptr;
  // Optional: the reader whose schema cache the contract check shares.
  bridge::Reader* reader = nullptr;
};

// The public state document, or PreviewUnavailableError with the message for the reason.
boost::json::object compose_overlay_preview(const PreviewInputs& inputs);

}  // namespace velbrook::operator_service
