/*
 * Sends the relay one delete for the channel's public state, records the attempt in the store and
 * emits an event with the outcome. The request, the audit record and the event each have their own
 * exception handler, so a failure in one does not keep the next from running. The result is filled
 * in as the steps proceed, and the event is built from it last.
 */
#include "companion/operator/public_state_clear.h"

#include "companion/state/state_store/repository.h"
#include "companion/watcher/relay_publishing.h"

namespace velbrook::operator_service {

namespace bj = boost::json;

bj::object PublicStateClear::to_json() const {
  bj::object out{{"relay_response", relay_response},
                 {"relay_error", relay_error},
                 {"relay_clear_attempted", relay_clear_attempted},
                 {"relay_clear_confirmed", relay_clear_confirmed}};
  // These two members are left out when unset, so their presence alone tells a reader that they
  // apply.
  if (state_store_audit_warning) out["state_store_audit_warning"] = *state_store_audit_warning;
  if (skipped_published_public_character_id)
    out["skipped_published_public_character_id"] = *skipped_published_public_character_id;
  return out;
}

PublicStateClear clear_current_public_state(const OperatorContext& context, std::string_view action,
                                            std::string_view character_key,
                                            std::string_view revoked_public_character_id,
                                            std::string_view served_public_character_id,
                                            const time::Clock& clock) {
  PublicStateClear clear;
  // Both ids must be known to skip. With "a" withdrawn and "b" served nothing is sent, but with
  // either one empty the delete goes ahead.
  if (!revoked_public_character_id.empty() && !served_public_character_id.empty() &&
      revoked_public_character_id != served_public_character_id) {
    clear.skipped_published_public_character_id = std::string(served_public_character_id);
  } else if (const auto& credential = context.upload_credential) {
    // Set before the request, so a call that throws is still reported as attempted but not
    // confirmed.
    clear.relay_clear_attempted = true;
    try {
      clear.relay_response = watcher::delete_public_state(
          credential->relay_url, credential->upload_token, credential->channel_id,
          watcher::RELAY_REQUEST_TIMEOUT_SECONDS);
      clear.relay_clear_confirmed = true;
    } catch (const std::exception& e) {
      clear.relay_error = e.what();
    }
    // The audit record is written after a failed delete too, with the error text. A failure here
    // becomes a warning and leaves the confirmation as it was.
    try {
      context.repository->history().record_publish_event(
          context.channel_login, "delete", clear.relay_clear_confirmed, {}, credential->relay_url,
          &clear.relay_response, clear.relay_error);
    } catch (const std::exception& e) {
      clear.state_store_audit_warning = e.what();
    }
  }

  bj::object event = watcher::event_record(CLEAR_PUBLIC_STATE_EVENT, clock);
  // A skipped clear is a correct outcome: nothing of the withdrawn character is served.
  event["ok"] =
      clear.skipped_published_public_character_id.has_value() || clear.relay_clear_confirmed;
  event["channel_login"] = context.channel_login;
  event["action"] = action;
  event["character_key"] = character_key;
  event["revoked_public_character_id"] = revoked_public_character_id;
  for (auto& [name, value] : clear.to_json()) event[name] = value;
  try {
    if (context.event_sink) context.event_sink->emit(event);
  } catch (const std::exception&) {
  }
  return clear;
}

}  // namespace velbrook::operator_service
