// The operator's decisions about characters and sharing: approve, unapprove, delete and merge
// characters, the channel's publishing switch, per-category sharing for the channel or one
// character, and the channel policy with its preview. Each decision is stored first (so the
// watcher's next cycle already respects it), then written as an event; a decision that withdraws
// what viewers may see is followed by a clear of the relay's public state. A relay failure never
// undoes a decision: the result says what the clear attempted and confirmed.
//
// The actions work on an OperatorContext and know nothing of the window; the lobby document
// (what the addon log shows now) is the caller's, read just before.
#pragma once

#include <optional>
#include <string_view>

#include "companion/base/errors.h"
#include "companion/common/json.h"
#include "companion/operator/public_state_clear.h"

namespace velbrook::operator_service {

inline constexpr std::string_view CHARACTER_ACTION_EVENT = "operator_character_action";
inline constexpr std::string_view PUBLISHING_ACTION_EVENT = "operator_publishing_action";

inline constexpr std::string_view UNAPPROVE_CLEAR_ACTION = "unapprove";
inline constexpr std::string_view DELETE_CLEAR_ACTION = "delete";
inline constexpr std::string_view PUBLISHING_PAUSED_CLEAR_ACTION = "publishing_paused";

inline constexpr std::string_view CONNECT_BEFORE_PROJECTION_ERROR =
    "Connect Twitch before projecting channel state.";
inline constexpr std::string_view INVALID_CHANNEL_IDENTITY_ERROR =
    "The paired Twitch credential has invalid channel identity. Connect Twitch again.";
inline constexpr std::string_view CHANNEL_MISMATCH_ERROR =
    "The paired Twitch credential does not match the active channel. Connect Twitch again.";
inline constexpr std::string_view CHARACTER_NOT_FOUND_ERROR = "character key was not found";

// Raised for a key that names no character the operator could act on.
VELBROOK_ERROR_KIND_WITH_CODE(CharacterNotFoundError, ErrorCode::not_found, false);
// Raised when the channel's state may not be shown: no credential, or one whose channel is not
// the active one.
VELBROOK_ERROR_KIND_WITH_CODE(ChannelIdentityError, ErrorCode::unauthorised, false);

// The lobby's entry of the key, or null: the live character.
const boost::json::value* live_character(const boost::json::object& lobby, std::string_view key);

// The live character, or nothing for a key the store holds for the channel with a career id
// above 0; raises CharacterNotFoundError ("character key was not found") otherwise.
std::optional<boost::json::value> known_character(const OperatorContext& context,
                                                  const boost::json::object& lobby,
                                                  std::string_view key);

// Character action results: action, key, public_character_id and the clear's members
// (relay_response, relay_error, relay_clear_attempted, relay_clear_confirmed, and the audit
// warning or skipped id when present). Approving never clears. character is the live entry or
// null.
boost::json::object approve_character(const OperatorContext& context, std::string_view key,
                                      const boost::json::value* character);
boost::json::object unapprove_character(const OperatorContext& context, std::string_view key,
                                        const boost::json::value* character);
// A key with nothing to delete answers not_found true, writes nothing and clears nothing.
boost::json::object delete_character(const OperatorContext& context, std::string_view key,
                                     const boost::json::value* character);
// Moves the source key onto the target's character; returns the store's merge record.
boost::json::object merge_characters(const OperatorContext& context, std::string_view key,
                                     std::string_view into_key);

// The channel switch (channel_login, publishing_enabled); switching off always clears the relay
// and adds the clear's members.
boost::json::object set_publishing(const OperatorContext& context, bool enabled);

// The channel's seven sharing decisions, each with addon_shared: whether the lobby's newest
// snapshot shares the category itself.
boost::json::array channel_sharing_rows(const OperatorContext& context,
                                        const boost::json::object& lobby);
// One character's seven decisions, each with addon_shared, payload_available and outcome (basis,
// would_publish, reason): what publishing would give now, or if the character were approved or
// active. Needs the context's credential and a channel identity that matches it.
boost::json::array character_sharing_rows(const OperatorContext& context, std::string_view key,
                                          const boost::json::object& lobby);

}  // namespace velbrook::operator_service
