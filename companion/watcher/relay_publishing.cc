/*
 * Puts the public state on the relay, takes it down again and tracks whether either may be tried.
 * Upload and delete share one path: check the credential and origin, build the request, then
 * accept only an empty 204 with a revision. A clear wipes the retained categories, tries the
 * delete when the authority allows it, and reports the result as an event whose flags choose
 * between a timed retry and waiting for a credential. RelayAuthority is the shared state: the
 * credential functions fill it or fence it, and the clear also keeps in it the signatures that
 * stop repeated events.
 */
#include "companion/watcher/relay_publishing.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "companion/base/errors.h"
#include "companion/bridge/character_identity.h"
#include "companion/bridge/reader.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/resources.h"
#include "companion/common/value.h"
#include "companion/relay/relay_conventions.h"

namespace velbrook::watcher {

namespace {

// Starts with a full stop because it is appended to the "HTTP 401" message.
constexpr std::string_view UNAUTHORISED_ADVICE =
    ". The relay did not accept this Companion's Twitch connection. Use Connect Twitch to pair "
    "again.";

http::HttpTransport& transport_of(http::HttpTransport* transport) {
  return transport ? *transport : http::default_transport();
}

// Zero, negative and non-finite timeouts become the default of 12 s. Rounding up keeps a tiny
// positive timeout from becoming zero: 0.0004 s gives 1 ms.
std::chrono::milliseconds timeout_of(double seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) seconds = RELAY_REQUEST_TIMEOUT_SECONDS;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

// Checks the credential and the origin; returns the canonical base URL.
std::string checked_origin(std::string_view action, std::string_view relay_url,
                           std::string_view relay_token, std::string_view ebs_channel_id) {
  const std::string prefix = "relay " + std::string(action) + " blocked: ";
  // Tested before the URL, so a caller with neither token nor URL gets the unauthorised code, not
  // invalid_argument.
  if (relay_token.empty() || !relay::is_channel_id(ebs_channel_id))
    throw BridgeError(ErrorCode::unauthorised, prefix + "a verified Twitch credential is required");
  std::string canonical;
  try {
    // PairingError has to be translated: the clear catches only BridgeError, so another type would
    // leave it before its event is built.
    canonical = relay::canonical_relay_url(relay_url);
  } catch (const relay::PairingError&) {
    throw BridgeError(ErrorCode::invalid_argument, prefix + "invalid production relay origin");
  }
  // The token travels with the request, so an origin of any other scheme is refused before a
  // request exists.
  if (canonical.rfind("https://", 0) != 0)
    throw BridgeError(ErrorCode::invalid_argument, prefix + "production relay requires HTTPS");
  return canonical;
}

// Sends one state call and reads its answer as the relay contract allows.
bj::object send_state_call(std::string_view action, http::Request request,
                           http::HttpTransport* transport) {
  const std::string name(action);
  http::Response response;
  try {
    response = transport_of(transport).send(request);
  } catch (const http::TransportError& e) {
    // The last argument marks the failure as retryable; for an HTTP error the status decides that
    // instead.
    throw BridgeError(ErrorCode::relay_unreachable, "relay " + name + " failed: " + e.what(), true);
  }
  if (response.status < 200 || response.status > 299) {
    std::string message = "relay " + name + " failed: HTTP " + std::to_string(response.status);
    // Only the body's size is looked at. Its text stays out of the message, which the operator may
    // see.
    if (response.body_exceeded || response.body.size() > RELAY_ERROR_BODY_MAX_BYTES)
      message += ": response was too large";
    if (response.status == 401) message += UNAUTHORISED_ADVICE;
    throw BridgeError(relay::relay_status_error_code(response.status), message,
                      relay::relay_status_retryable(response.status));
  }
  // Success is narrower than 2xx: a 200, or a 204 with a body, is rejected even though it passed
  // the range test above.
  if (response.status != 204 || !response.body.empty())
    throw BridgeError(ErrorCode::relay_rejected,
                      "production relay " + name + " failed: expected empty HTTP 204");
  // The revision is part of the contract, so a result with "ok" true carries a canonical one.
  std::optional<std::string> revision = response.single_header(RELAY_REVISION_HEADER);
  if (!revision || !relay::is_canonical_revision(*revision))
    throw BridgeError(
        ErrorCode::relay_rejected,
        "production relay " + name + " failed: expected canonical X-Velbrook-Revision");
  bj::object result;
  result["ok"] = true;
  result["revision"] = *revision;
  return result;
}

// The channel a public state names, as text (empty when it names none).
std::string paired_channel_of(const bj::value& public_state) {
  return value::as_text(value::member(value::member(public_state, "channel"), "twitch_channel_id"));
}

// A sink or a log path is enough. With neither, the clear only returns its event and leaves the
// coalescing signatures untouched.
bool has_event_log(const RuntimeEventTarget& events) {
  return events.event_sink != nullptr || !events.event_log.empty();
}

}  // namespace

bj::object FileSignature::to_json() const {
  bj::object out;
  out["size"] = size;
  out["mtime_ns"] = mtime_ns;
  return out;
}

// An empty path, a missing file and a failed examination all give nothing, so a caller cannot tell
// them apart.
std::optional<FileSignature> file_signature(const std::string& path) {
  if (path.empty()) return std::nullopt;
  try {
    platform::FileStatus status = files::status(path);
    if (!status.exists) return std::nullopt;
    return FileSignature{status.size, status.mtime_ns};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string relay_origin_text(std::string_view relay_url) {
  while (!relay_url.empty() && relay_url.back() == '/') relay_url.remove_suffix(1);
  return std::string(relay_url);
}

std::string relay_state_body(std::string_view channel_id, const bj::value& public_state) {
  bj::object body;
  body["schema_version"] = RELAY_STATE_BODY_SCHEMA_VERSION;
  body["channel_id"] = channel_id;
  body["companion_version"] = resources::application_version();
  body["state"] = nullptr;
  // "state" sorts after the other members, so its value closes the text: the document is
  // written in place of the null rather than copied into the body first (the copy cost three
  // times the writing).
  std::string text = json::canonical(body);
  // The canonical text ends with the state member's null and the closing brace. Cutting these five
  // characters leaves the text ending at the colon after "state", ready for the document. A new
  // member whose name sorts after "state" would break this.
  constexpr std::string_view STATE_TAIL = "null}";
  text.resize(text.size() - STATE_TAIL.size());
  text += json::canonical(public_state);
  text += '}';
  return text;
}

bridge::ErrorList public_state_upload_errors(bridge::Reader& reader,
                                             const bj::value& public_state) {
  bridge::ErrorList errors = reader.validate_public_state_contract(public_state);
  // The body is built for the channel the document names: the upload refuses any other.
  std::size_t body_bytes = relay_state_body(paired_channel_of(public_state), public_state).size();
  if (body_bytes > relay::STATE_MAX_BODY_BYTES)
    errors.push_back("$: the upload body of " + std::to_string(body_bytes) +
                     " bytes exceeds the relay's limit of " +
                     std::to_string(relay::STATE_MAX_BODY_BYTES) + " bytes");
  return errors;
}

bj::object upload_public_state(std::string_view relay_url, const bj::value& public_state,
                               std::string_view relay_token, std::string_view ebs_channel_id,
                               double timeout_seconds, http::HttpTransport* transport,
                               bridge::Reader* reader) {
  std::string origin = checked_origin("upload", relay_url, relay_token, ebs_channel_id);
  std::optional<bridge::Reader> own;
  // The call's own reader is created only when none was passed in, and "own" keeps it alive for
  // the call.
  bridge::ErrorList errors =
      public_state_upload_errors(reader ? *reader : own.emplace(), public_state);
  if (!errors.empty()) {
    std::string message = "generated public state schema validation failed: ";
    // At most five errors are quoted. Since the size error is appended last, five contract errors
    // push it out of the message.
    for (std::size_t i = 0; i < errors.size() && i < 5; ++i) message += (i ? "; " : "") + errors[i];
    throw BridgeError(ErrorCode::invalid_argument, message);
  }
  // Keeps one channel's document from being sent under another's credential. A document naming no
  // channel fails too, because the credential's id was already checked. Once the two match, the
  // body sent is the one whose size was measured.
  if (paired_channel_of(public_state) != ebs_channel_id)
    throw BridgeError(ErrorCode::invalid_argument,
                      "relay upload blocked: paired channel does not match public state");

  http::Request request =
      relay::relay_request("PUT", origin, std::string(RELAY_STATE_PATH), std::string(relay_token),
                           relay_state_body(ebs_channel_id, public_state),
                           RELAY_ERROR_BODY_MAX_BYTES, timeout_of(timeout_seconds));
  return send_state_call("upload", std::move(request), transport);
}

bj::object delete_public_state(std::string_view relay_url, std::string_view relay_token,
                               std::string_view ebs_channel_id, double timeout_seconds,
                               http::HttpTransport* transport) {
  std::string origin = checked_origin("delete", relay_url, relay_token, ebs_channel_id);
  http::Request request = relay::relay_request(
      "DELETE", origin, std::string(RELAY_STATE_PATH), std::string(relay_token), std::nullopt,
      RELAY_ERROR_BODY_MAX_BYTES, timeout_of(timeout_seconds));
  // The upload names its channel in the body; a delete has no body, so the channel goes in a
  // header.
  request.headers.emplace_back("X-Velbrook-Channel-ID", std::string(ebs_channel_id));
  return send_state_call("delete", std::move(request), transport);
}

// The URL is only tested for presence. A malformed one still counts as ready, and the call then
// fails in checked_origin.
bool relay_network_ready(const RelayAuthority& authority) {
  return !authority.relay_url.empty() && relay::is_channel_id(authority.ebs_channel_id) &&
         !authority.relay_token.empty() && !authority.ebs_credential_disabled;
}

bj::object clear_public_state_due_to_block(RelayAuthority& authority, const ClearServices& services,
                                           std::string_view blocked_reason,
                                           const bj::value* snapshot) {
  // Done before the relay is contacted, so the wipe does not depend on the delete succeeding.
  if (services.retention) services.retention->wipe();
  // A fence empties relay_url, so the remembered origin is what tells a fenced companion from one
  // that has no relay.
  const std::string configured =
      !authority.relay_url.empty() ? authority.relay_url : authority.ebs_fenced_relay_url;
  // With no relay known there is nothing to take down: the clear counts as confirmed without an
  // attempt and its event is ok.
  bool attempted = false, confirmed = configured.empty();
  bool credential_retry = false, timed_retry = false;
  std::string error;
  bj::value response;  // null unless the relay answered
  if (relay_network_ready(authority)) {
    attempted = true;
    try {
      response =
          delete_public_state(authority.relay_url, authority.relay_token, authority.ebs_channel_id,
                              authority.relay_timeout_seconds, services.transport);
      confirmed = true;
    } catch (const BridgeError& e) {
      confirmed = false;
      error = e.what();
      // Any BridgeError asks for a timed retry, a refused credential included, because a call was
      // attempted.
      timed_retry = true;
    }
  } else if (!configured.empty()) {
    // A relay is known but may not be called. Trying again on a timer would change nothing, so the
    // event waits for a credential.
    credential_retry = true;
    error = std::string(CLEAR_UNCONFIRMED_ERROR);
  }

  std::string session_id = snapshot ? value::as_text(value::member(snapshot, "session_id")) : "";
  // Without a snapshot the event still has both members: an empty session id and a null character
  // key.
  std::optional<std::string> key = snapshot ? bridge::character_key(*snapshot) : std::nullopt;
  bj::value key_value = key ? bj::value(*key) : bj::value();

  bj::object event = event_record(CLEAR_EVENT_NAME, services.events.now());
  event["ok"] = error.empty() && confirmed;
  event["blocked_reason"] = blocked_reason;
  event["channel_login"] = authority.channel_login;
  event["session_id"] = session_id;
  event["character_key"] = key_value;
  event["relay_response"] = response;
  event["relay_error"] = error;
  event["relay_clear_attempted"] = attempted;
  event["relay_clear_confirmed"] = confirmed;
  event["retry_when_credential_available"] = credential_retry;
  event["timed_retry_required"] = timed_retry;
  event["retry_generation"] = authority.relay_event_generation;

  if (has_event_log(services.events)) {
    // A clear that repeats the previous one in this retry generation is not written again, so a
    // relay that stays down leaves one event per back-off reset instead of one per poll.
    bj::value response_signature;
    if (response.is_object()) {
      const bj::value* ok = value::member(response, "ok");
      const bj::value* deleted = value::member(response, "deleted");
      // The revision is part of the signature, so a repeated successful clear is written again
      // when the relay answers with a different one.
      response_signature = bj::array{ok ? *ok : bj::value(), deleted ? *deleted : bj::value(),
                                     value::as_text(value::member(response, "revision"))};
    }
    const std::int64_t generation = authority.relay_event_generation;
    // The error text is included, so a failure that changes from HTTP 503 to HTTP 401 is written.
    // The generation lets the same failure be written again once that number changes.
    std::string failure_signature = json::canonical(bj::array{
        blocked_reason, authority.channel_login, session_id, key_value, error, generation});
    std::string success_signature =
        json::canonical(bj::array{blocked_reason, authority.channel_login, session_id, key_value,
                                  attempted, confirmed, response_signature, generation});
    bool repeated = error.empty()
                        ? authority.last_clear_success_event_signature == success_signature
                        : authority.last_clear_failure_event_signature == failure_signature;
    if (repeated) {
      // Marks only the returned event; its outcome flags stay as they were, so the caller can
      // still decide on a retry.
      event["event_log_coalesced"] = true;
    } else {
      // Written before the signatures are stored. If writing throws, the memory is unchanged and
      // the next identical clear tries to write again.
      emit_runtime_event(services.events, event);
    }
    if (error.empty()) {
      // Each outcome forgets the other's signature, so failure, success and the same failure again
      // give three written events.
      authority.last_clear_failure_event_signature.reset();
      authority.last_clear_success_event_signature = success_signature;
    } else {
      authority.last_clear_failure_event_signature = failure_signature;
      authority.last_clear_success_event_signature.reset();
    }
  }
  return event;
}

// An event that is not ok and has neither retry flag gets the failed code, 3, which leads to a
// timed retry. Only the credential flag alone gives 4.
int clear_event_outcome(const bj::value& clear_event) {
  if (value::is_true(value::member(clear_event, "ok"))) return RELAY_OUTCOME_OK;
  if (clear_failure_requires_timed_retry(clear_event)) return BLOCKED_CLEAR_FAILED_EXIT_CODE;
  if (clear_requires_credential_retry(clear_event)) return BLOCKED_CLEAR_UNCONFIRMED_EXIT_CODE;
  return BLOCKED_CLEAR_FAILED_EXIT_CODE;
}

bool clear_requires_credential_retry(const bj::value& clear_event) {
  return value::is_true(value::member(clear_event, "retry_when_credential_available"));
}

bool clear_failure_requires_timed_retry(const bj::value& clear_event) {
  return value::is_true(value::member(clear_event, "timed_retry_required"));
}

bool relay_outcome_requires_timed_retry(int code) {
  // Code 4 is left out because it waits for a credential, and code 2 because it only reports that
  // there was no snapshot.
  return code == RELAY_OUTCOME_FAILED || code == BLOCKED_CLEAR_FAILED_EXIT_CODE;
}

void RelayRetrySchedule::reset() {
  failures_ = 0;
  next_attempt_at_ = time::SteadyTime{};
}

double RelayRetrySchedule::record_failure(time::SteadyTime now, double stagger_seconds) {
  ++failures_;
  // The first failure has exponent 0: with a stagger of 1.2 s the delay is 5 + 1.2 = 6.2 s. The
  // seventh would be 5 * 64 = 320 s and is cut to 300, stagger included. The limit of 16 keeps the
  // shift within an int however long failures go on.
  int exponent = std::min(failures_ - 1, 16);
  double delay =
      std::min(RELAY_RETRY_MAX_SECONDS,
               RELAY_RETRY_INITIAL_SECONDS * static_cast<double>(1 << exponent) + stagger_seconds);
  next_attempt_at_ = now + std::chrono::duration_cast<time::SteadyTime::duration>(
                               std::chrono::duration<double>(delay));
  return delay;
}

bool RelayRetrySchedule::is_due(time::SteadyTime now) const {
  // After a reset the stored time is the clock's zero point, which would look long past; the
  // failure count keeps an idle schedule from being due.
  return failures_ > 0 && now >= next_attempt_at_;
}

double relay_retry_stagger_seconds(const RelayAuthority& authority) {
  std::string joined = authority.ebs_channel_id;
  // The zero bytes keep the fields apart, so "12" with "3a" does not hash like "123" with "a". The
  // token is left out, so a new token does not move the stagger.
  joined += '\0';
  joined += authority.channel_login;
  joined += '\0';
  joined += relay_origin_text(authority.relay_url);
  auto digest = hash::sha256(joined);
  // Two digest bytes form a number from 0 to 65535, scaled to 0 to 2 s: 0x80 and 0x00 give 32768,
  // about 1 s.
  unsigned b = (static_cast<unsigned>(digest[0]) << 8) | static_cast<unsigned>(digest[1]);
  return RELAY_RETRY_STAGGER_MAX_SECONDS * static_cast<double>(b) / 65535.0;
}

std::optional<CredentialRevision> ebs_credential_revision(const RelayAuthority& authority) {
  if (authority.ebs_credential_file.empty()) return std::nullopt;
  // Missing files still give a pair, with empty halves, so the appearance of either the file or
  // its marker shows as a change.
  return CredentialRevision{file_signature(authority.ebs_credential_file),
                            file_signature(authority.ebs_credential_file + ".disabled")};
}

RelayRetryContext relay_retry_context(const RelayAuthority& authority) {
  RelayRetryContext context;
  // Trailing slashes are dropped, so two spellings of one origin do not compare as a changed
  // context.
  context.relay_origin = relay_origin_text(authority.relay_url);
  context.channel_id = authority.channel_id;
  context.channel_login = authority.channel_login;
  context.ebs_channel_id = authority.ebs_channel_id;
  if (!authority.relay_token.empty())
    context.token_digest = hash::sha256_hex(authority.relay_token);
  context.credential_revision = ebs_credential_revision(authority);
  return context;
}

void remember_fenced_relay_origin(RelayAuthority& authority) {
  // An empty URL leaves the remembered origin alone. Fencing can run again on an already fenced
  // authority, and the second pass must not erase it.
  if (!authority.relay_url.empty())
    authority.ebs_fenced_relay_url = relay_origin_text(authority.relay_url);
}

namespace {

// The origin must be remembered before relay_url is cleared. The channel_id and channel_login
// stay, so clear events can still name the channel.
void fence(RelayAuthority& authority) {
  remember_fenced_relay_origin(authority);
  authority.relay_url.clear();
  authority.relay_token.clear();
  authority.ebs_channel_id.clear();
  authority.ebs_credential_disabled = true;
}

// The shared store is used only while it stands for the configured path; otherwise a separate one
// is made for this call.
std::shared_ptr<relay::CredentialStore> store_for(const RelayAuthority& authority) {
  if (authority.credential_store &&
      authority.credential_store->path() == authority.ebs_credential_file)
    return authority.credential_store;
  return std::make_shared<relay::CredentialStore>(authority.ebs_credential_file);
}

}  // namespace

bool enforce_ebs_credential_fence(RelayAuthority& authority) {
  if (authority.ebs_credential_file.empty()) return false;
  // A missing marker does not lift an existing fence; that happens only when a credential is
  // adopted.
  if (!store_for(authority)->is_disabled()) return false;
  fence(authority);
  return true;
}

void adopt_upload_credential(RelayAuthority& authority, const relay::UploadCredential& credential) {
  authority.channel_id = credential.channel_id;
  authority.ebs_channel_id = credential.channel_id;
  authority.channel_login = credential.channel_login;
  authority.relay_url = credential.relay_url;
  authority.relay_token = credential.upload_token;
  authority.ebs_credential_disabled = false;
  // The live URL takes over as the configured relay, so the origin kept from an earlier fence is
  // dropped.
  authority.ebs_fenced_relay_url.clear();
}

void reload_ebs_credential(RelayAuthority& authority) {
  if (authority.ebs_credential_file.empty()) return;
  if (!authority.credential_store) authority.credential_store = store_for(authority);
  // The marker is tested before the credential is read, so a disabled credential is not adopted
  // even if its file is still there.
  if (authority.credential_store->is_disabled()) {
    enforce_ebs_credential_fence(authority);
    return;
  }
  // If loading throws, the authority keeps the URL, token and channel it had.
  std::optional<relay::UploadCredential> credential = authority.credential_store->load();
  if (!credential) {
    // No stored credential has the same effect as the marker: later clears report themselves
    // unconfirmed if a relay was known.
    fence(authority);
    return;
  }
  adopt_upload_credential(authority, *credential);
}

}  // namespace velbrook::watcher
