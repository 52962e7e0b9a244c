// Taking the channel's public state down at the relay on the operator's behalf (unapprove,
// delete, publishing paused, the window closing): one DELETE with the usable credential, its
// audit record in the state store and its "operator_clear_public_state" event. A relay failure
// never fails the caller: the result says what was attempted and confirmed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/relay/pairing.h"
#include "companion/watcher/event_log.h"
#include "companion/watcher/watch_args.h"

namespace velbrook::state_store {
class StateStoreRepository;
}

namespace velbrook::operator_service {

inline constexpr std::string_view CLEAR_PUBLIC_STATE_EVENT = "operator_clear_public_state";

// What an operator decision acts with: the store, the paired channel and its credential (none
// when no usable credential exists), and where its events go.
struct OperatorContext {
  std::shared_ptr<state_store::StateStoreRepository> repository;
  std::string channel_login;
  std::optional<relay::UploadCredential> upload_credential;
  std::shared_ptr<watcher::JsonlEventSink> event_sink;
  std::shared_ptr<gamedata::CharacterArmoryIdService> character_armory_id_resolver;
};

struct PublicStateClear {
  boost::json::value relay_response;  // the relay's answer (ok, revision), or null
  std::string relay_error;
  bool relay_clear_attempted = false;
  bool relay_clear_confirmed = false;
  std::optional<std::string> state_store_audit_warning;
  std::optional<std::string> skipped_published_public_character_id;

  // relay_response, relay_error, relay_clear_attempted, relay_clear_confirmed, and the two
  // optional members when set.
  boost::json::object to_json() const;
};

// Clears what the relay serves for the context's channel. When both ids are given and differ,
// the relay serves another character than the one withdrawn: nothing is sent. Without a
// credential nothing is sent either. The event is written in every case; a failure to write it
// or the audit record does not fail the clear.
PublicStateClear clear_current_public_state(const OperatorContext& context, std::string_view action,
                                            std::string_view character_key = {},
                                            std::string_view revoked_public_character_id = {},
                                            std::string_view served_public_character_id = {},
                                            const time::Clock& clock = time::system_clock());

}  // namespace velbrook::operator_service
