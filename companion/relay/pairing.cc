/*
 * Carries out the client's side of pairing with the relay over HTTP: start a pairing, poll it,
 * commit or cancel it, and later revoke the credential. create_pairing() returns the session that
 * the poll, commit and cancel calls need, and a delivered poll supplies the commit token for
 * commit_pairing(). Each call builds a request, sends it through exchange(), turns a failing
 * status into a PairingError and then accepts only the exact success status and body it expects.
 * Nothing is remembered between calls; the session and credential objects carry the state. The
 * retryable flag on an error tells the caller whether the same call is worth repeating.
 */
#include "companion/relay/pairing.h"

#include <algorithm>

#include "companion/common/build_settings.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"

namespace velbrook::relay {

namespace {

// Messages of the calls, one place each.
constexpr const char* CREATE_NETWORK =
    "Could not reach Twitch pairing. Check your connection and try again.";
constexpr const char* POLL_NETWORK =
    "We could not check the code yet. Your code is still active; retry in a moment.";
constexpr const char* COMMIT_NETWORK =
    "We could not confirm the new Twitch connection yet. Retry in a moment.";
constexpr const char* CANCEL_NETWORK =
    "Could not cancel this code yet. Choose Cancel pairing again.";
constexpr const char* REVOKE_NETWORK =
    "Could not confirm the Twitch disconnection. Publishing has stopped; try again to finish "
    "disconnecting.";

// Serves both as the fallback for a failing status and as the text for a success status other than
// 201.
constexpr const char* CREATE_NOT_STARTED = "The pairing service did not start a new connection.";
constexpr const char* INVALID_RESPONSE = "The pairing service returned an invalid response.";
constexpr const char* OVERSIZED_BODY = "Twitch pairing returned an oversized response.";
constexpr const char* UNREADABLE_BODY = "Twitch pairing returned an invalid response.";
// The fallback texts show only where safe_http_error() has no wording of its own, for example on a
// 404 without an expired code.
constexpr const char* POLL_FALLBACK = "Could not check this pairing code.";
constexpr const char* COMMIT_NOT_CONFIRMED =
    "The pairing service did not confirm the new Twitch connection.";
constexpr const char* COMMIT_PENDING =
    "The new Twitch connection is still being confirmed. Retry in a moment.";
constexpr const char* COMMIT_FALLBACK = "Could not confirm the new Twitch connection.";
constexpr const char* CANCEL_NOT_CONFIRMED = "The pairing service did not confirm cancellation.";
// The text for a 409 answer; CANCEL_NETWORK covers the case where no answer came at all.
constexpr const char* CANCEL_PENDING =
    "Could not cancel this code yet. Choose Cancel pairing again.";
constexpr const char* CANCEL_FALLBACK = "Could not cancel this pairing code.";
constexpr const char* REVOKE_NOT_CONFIRMED =
    "The service did not confirm the Twitch disconnection.";
constexpr const char* REVOKE_INVALID_BODY =
    "The service returned an invalid disconnection response.";

constexpr const char* EXPIRED = "This pairing code expired. Start again to get a new code.";
constexpr const char* REDIRECT = "Twitch pairing returned an unsafe redirect. Try again.";
constexpr const char* BUSY = "Twitch pairing is busy. Wait a moment and try again.";
constexpr const char* UNAVAILABLE =
    "Twitch pairing is temporarily unavailable. Try again in a moment.";

// An answer of the wrong shape, or (without a status) a session or token that cannot be sent.
PairingError invalid(std::optional<int> status) {
  // A missing status means that the check failed before anything was sent. Neither form is marked
  // retryable.
  return PairingError(status ? ErrorCode::relay_rejected : ErrorCode::invalid_argument,
                      INVALID_RESPONSE, std::string(CODE_INVALID_RESPONSE), false, status);
}

// Returns any answer the relay gave, error statuses included, so callers must check the status
// themselves. Only a transport failure throws here, and it is marked retryable, with the text of
// the call in progress.
http::Response exchange(const http::Request& request, const PairingContext& context,
                        const char* network_message) {
  try {
    return context.http().send(request);
  } catch (const http::TransportError&) {
    throw PairingError(ErrorCode::relay_unreachable, network_message,
                       std::string(CODE_NETWORK_ERROR), true);
  }
}

// A success answer's body as an object, or the oversized / unreadable failure.
bj::object success_body(const http::Response& response) {
  // Tested before parsing, so that a body that was cut off is reported as oversized and not as
  // unreadable.
  if (response.body_exceeded || response.body.size() > PAIRING_MAX_BODY_BYTES)
    throw PairingError(ErrorCode::relay_rejected, OVERSIZED_BODY,
                       std::string(CODE_INVALID_RESPONSE), false, response.status);
  auto body = json_object_body(response, PAIRING_MAX_BODY_BYTES);
  if (!body)
    throw PairingError(ErrorCode::relay_rejected, UNREADABLE_BODY,
                       std::string(CODE_INVALID_RESPONSE), false, response.status);
  return std::move(*body);
}

// Gives nullopt both for a missing member and for one that is not text, so callers can gather all
// fields first and refuse them in one check.
std::optional<std::string> text_of(const bj::object& object, std::string_view name) {
  const bj::value* v = object.if_contains(name);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// A secret long enough to be one, made of visible ASCII only: it is sent in a header, where a
// line break or a blank would change the request.
bool is_bearer_secret(const std::optional<std::string>& text) {
  if (!text || !unicode::is_valid_utf8(*text) || unicode::length(*text) < MIN_SECRET_LENGTH)
    return false;
  // Works whether char is signed or not: bytes of 0x80 and above are either negative or above
  // 0x7f, and fail both ways.
  return std::all_of(text->begin(), text->end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Repeats the character check of is_bearer_secret() just before a token is sent, because a session
// handed in by a caller need not come from create_pairing(). It sets no minimum length beyond not
// being empty.
bool is_header_safe(std::string_view token) {
  return !token.empty() &&
         std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// create_pairing() checks the id for UTF-8 and length only, so it may hold a character such as
// '/'. Encoding keeps it within one path segment.
std::string pairing_path(const PairingSession& session) {
  return "/v1/companion/pairings/" + http::percent_encode_segment(session.pairing_id);
}

// Written as a JSON literal, so a quote or line break inside a value cannot be mistaken for the
// end of the field.
std::string quoted(std::string_view text) { return json::literal(text); }

}  // namespace

bool is_future_utc(std::string_view text, time::SystemTime now) {
  // Whole seconds on both sides: an expiry within the current second is not in the future.
  std::optional<std::int64_t> when = time::parse_iso_utc_seconds(text);
  // With an expiry of 12:00:05 and a clock at 12:00:05.9, both sides are the same second and the
  // answer is false. Text that does not parse counts as not in the future.
  return when && *when > time::epoch_seconds(now);
}

// Holds what a user interface may show. The pairing id and poll token are left out, since together
// they are what poll, commit and cancel use to act on the pairing. The "message" member is absent,
// not null, when no message is given.
bj::object PairingSession::public_status(std::string_view status,
                                         std::optional<std::string> message) const {
  bj::object out;
  out["status"] = status;
  out["user_code"] = user_code;
  out["verification_uri"] = build_settings::twitch_dashboard_url();
  out["expires_utc"] = expires_utc;
  out["poll_after_seconds"] = poll_after_seconds;
  if (message) out["message"] = *message;
  return out;
}

// For logs and diagnostics: the pairing id is hidden along with the poll token.
std::string PairingSession::to_string() const {
  return "PairingSession(relay_url=" + quoted(relay_url) + ", user_code=" + quoted(user_code) +
         ", expires_utc=" + quoted(expires_utc) +
         ", poll_after_seconds=" + std::to_string(poll_after_seconds) +
         ", pairing_id=" + std::string(REDACTED) + ", poll_token=" + std::string(REDACTED) + ")";
}

// The token is replaced by a placeholder, so this form cannot be loaded back as a credential.
// CredentialStore::stage() builds its own record with the real token.
bj::object UploadCredential::to_json() const {
  bj::object out;
  out["relay_url"] = relay_url;
  out["channel_id"] = channel_id;
  out["channel_login"] = channel_login;
  out["upload_token"] = REDACTED;
  out["paired_utc"] = paired_utc;
  return out;
}

std::string UploadCredential::to_string() const {
  return "UploadCredential(relay_url=" + quoted(relay_url) + ", channel_id=" + quoted(channel_id) +
         ", channel_login=" + quoted(channel_login) + ", upload_token=" + std::string(REDACTED) +
         ", paired_utc=" + quoted(paired_utc) + ")";
}

// A result that is not delivered has no channel or tokens to show, so only its status is printed.
std::string PollResult::to_string() const {
  if (!delivered()) return "PollResult(status=" + quoted(status) + ")";
  return "PollResult(status=" + quoted(status) + ", channel_id=" + quoted(channel_id) +
         ", channel_login=" + quoted(channel_login) + ", upload_token=" + std::string(REDACTED) +
         ", commit_token=" + std::string(REDACTED) + ")";
}

// The stream operators go through to_string(), so printing one of these objects keeps its secrets
// redacted.
std::ostream& operator<<(std::ostream& out, const PairingSession& session) {
  return out << session.to_string();
}
std::ostream& operator<<(std::ostream& out, const UploadCredential& credential) {
  return out << credential.to_string();
}
std::ostream& operator<<(std::ostream& out, const PollResult& result) {
  return out << result.to_string();
}

// Starts from defaults derived from the status, lets the hints in the body override code and
// retryable, then applies the special cases. The message comes from the constants or the fallback,
// so the relay's own text is not passed on. For example, a 503 whose hint says retryable false
// gets the UNAVAILABLE text and stays not retryable.
PairingError safe_http_error(const http::Response& response, std::string_view fallback) {
  int status = response.status;
  std::string code(CODE_PAIRING_FAILED);
  bool retryable = relay_status_retryable(status);
  std::string message(fallback);
  ErrorBodyHints hints = read_error_hints(response);
  if (hints.code) code = *hints.code;
  if (hints.retryable) retryable = *hints.retryable;
  // Comes first, so an expired code in the body wins over any status. A 410 without such a code
  // keeps the code it has, which is why cancel_pairing() tests both the code and the status.
  if (code == CODE_PAIRING_EXPIRED || status == 410) {
    message = EXPIRED;
    retryable = false;
  } else if (status >= 300 && status < 400) {
    // Overrides the hints from the body: a redirect gets its own code and is marked retryable
    // whatever the answer says.
    code = CODE_REDIRECT_BLOCKED;
    message = REDIRECT;
    retryable = true;
  } else if (status == 429) {
    message = BUSY;
  } else if (status >= 500) {
    message = UNAVAILABLE;
  }
  return PairingError(relay_status_error_code(status), message, code, retryable, status);
}

// Starts a pairing and trusts none of the answer until the whole of it has been checked; a single
// bad field refuses it all. The session keeps the canonical relay address, so later calls go to
// the same relay.
PairingSession create_pairing(std::string_view relay_url, const PairingContext& context) {
  std::string base = canonical_relay_url(relay_url);
  auto request = relay_request("POST", base, "/v1/companion/pairings", std::nullopt,
                               std::string("{}"), PAIRING_MAX_BODY_BYTES, context.timeout);
  http::Response response = exchange(request, context, CREATE_NETWORK);
  if (response.status >= 300) throw safe_http_error(response, CREATE_NOT_STARTED);
  // Any other success status, such as 200, does not show that a pairing was created.
  if (response.status != 201)
    throw PairingError(ErrorCode::relay_rejected, CREATE_NOT_STARTED,
                       std::string(CODE_PAIRING_FAILED), false, response.status);
  bj::object body = success_body(response);
  // Unknown members are refused as well as missing ones, so a relay that adds a field must also
  // raise the schema version and be matched here.
  if (!has_exactly(body, {"user_code", "pairing_id", "poll_token", "expires_utc", "schema_version",
                          "verification_uri", "poll_after_seconds"}) ||
      !is_version(body.if_contains("schema_version"), PAIRING_SCHEMA_VERSION))
    throw invalid(response.status);

  PairingSession session;
  session.relay_url = base;
  auto pairing_id = text_of(body, "pairing_id");
  auto poll_token = text_of(body, "poll_token");
  auto user_code = text_of(body, "user_code");
  auto verification_uri = text_of(body, "verification_uri");
  auto expires_utc = text_of(body, "expires_utc");
  const bj::value* poll_after = body.if_contains("poll_after_seconds");
  bool pairing_id_ok = pairing_id && unicode::is_valid_utf8(*pairing_id) &&
                       unicode::length(*pairing_id) >= MIN_SECRET_LENGTH;
  // The order matters: each optional is tested before it is read, and poll_after is known to be an
  // integer before its range of 1 to 60 is checked. The verification address must equal the
  // built-in one, so an answer cannot send the user to another site. An expiry that has already
  // passed is refused too.
  if (!pairing_id_ok || !is_bearer_secret(poll_token) || !user_code || !is_user_code(*user_code) ||
      !verification_uri || *verification_uri != build_settings::twitch_dashboard_url() ||
      !expires_utc || !is_future_utc(*expires_utc, context.now_clock().now()) ||
      !value::is_integer(poll_after) || value::integer_of(*poll_after) < 1 ||
      value::integer_of(*poll_after) > 60)
    throw invalid(response.status);
  session.pairing_id = *pairing_id;
  session.poll_token = *poll_token;
  session.user_code = *user_code;
  session.expires_utc = *expires_utc;
  // The cast cannot lose anything, as the value was limited to 60 above.
  session.poll_after_seconds = static_cast<int>(value::integer_of(*poll_after));
  return session;
}

// Asks once and does not wait; the caller spaces the calls by poll_after_seconds. A 202 means
// still pending, a 200 delivers the channel and tokens, and each status must come with its own
// matching body.
PollResult poll_pairing(const PairingSession& session, const PairingContext& context) {
  std::string base = canonical_relay_url(session.relay_url);
  if (!is_header_safe(session.poll_token)) throw invalid(std::nullopt);
  auto request = relay_request("GET", base, pairing_path(session), session.poll_token, std::nullopt,
                               PAIRING_MAX_BODY_BYTES, context.timeout);
  http::Response response = exchange(request, context, POLL_NETWORK);
  if (response.status >= 300) throw safe_http_error(response, POLL_FALLBACK);
  if (response.status == 202) {
    bj::object body = success_body(response);
    const bj::value* status = body.if_contains("status");
    if (has_exactly(body, {"schema_version", "status"}) &&
        is_version(body.if_contains("schema_version"), PAIRING_SCHEMA_VERSION) && status &&
        status->is_string() && status->get_string() == "pending")
      return PollResult{"pending", {}, {}, {}, {}};
    // A 202 with any other body is an error, not a pending result, so the caller does not go on
    // polling on an answer it cannot read.
    throw invalid(response.status);
  }
  if (response.status != 200) throw invalid(response.status);
  bj::object body = success_body(response);
  const bj::value* status = body.if_contains("status");
  auto upload_token = text_of(body, "upload_token");
  auto commit_token = text_of(body, "commit_token");
  // Both tokens are checked before a result is built, so a delivered result holds an upload token
  // that CredentialStore::stage() accepts and a commit token that commit_pairing() will send.
  if (!has_exactly(body, {"status", "channel_id", "commit_token", "upload_token", "channel_login",
                          "schema_version"}) ||
      !is_version(body.if_contains("schema_version"), PAIRING_SCHEMA_VERSION) || !status ||
      !status->is_string() || status->get_string() != "delivery" || !upload_token ||
      !is_upload_token(*upload_token) || !commit_token || !is_commit_token(*commit_token))
    throw invalid(response.status);
  PollResult result;
  result.status = "delivery";
  // A member that is not text breaks the rule just as a malformed text does.
  auto channel_id = text_of(body, "channel_id");
  auto channel_login = text_of(body, "channel_login");
  // A broken channel rule throws from these calls, so no partly filled result is returned.
  result.channel_id = canonical_channel_id(channel_id ? *channel_id : std::string());
  result.channel_login = canonical_channel_login(channel_login ? *channel_login : std::string());
  result.upload_token = *upload_token;
  result.commit_token = *commit_token;
  return result;
}

// Tells the relay to make the delivered credential final. Returning normally is the only
// confirmation. The answers that leave the outcome open, a 409, an odd success status or an
// unexpected body, are marked retryable so that the caller can ask again.
void commit_pairing(const PairingSession& session, std::string_view commit_token,
                    const PairingContext& context) {
  if (!is_commit_token(commit_token)) throw invalid(std::nullopt);
  std::string base = canonical_relay_url(session.relay_url);
  if (!is_header_safe(session.poll_token)) throw invalid(std::nullopt);
  bj::object payload;
  payload["commit_token"] = commit_token;
  payload["schema_version"] = PAIRING_SCHEMA_VERSION;
  auto request = relay_request("POST", base, pairing_path(session) + "/commit", session.poll_token,
                               json::canonical(payload), PAIRING_MAX_BODY_BYTES, context.timeout);
  http::Response response = exchange(request, context, COMMIT_NETWORK);
  // Handled before the general case because a 409 means still in progress here: the codes from the
  // answer are kept, but the text is replaced and retryable is forced to true.
  if (response.status == 409) {
    PairingError safe = safe_http_error(response, COMMIT_FALLBACK);
    throw PairingError(safe.error_code(), COMMIT_PENDING, safe.code(), true, response.status);
  }
  if (response.status >= 300) throw safe_http_error(response, COMMIT_FALLBACK);
  if (response.status != 204)
    throw PairingError(ErrorCode::relay_rejected, COMMIT_NOT_CONFIRMED,
                       std::string(CODE_COMMIT_CONFIRMATION_INVALID), true, response.status);
  // A 204 has no content by definition, so a body means the answer cannot be taken as a
  // confirmation.
  if (!response.body.empty())
    throw PairingError(ErrorCode::relay_rejected, INVALID_RESPONSE,
                       std::string(CODE_COMMIT_CONFIRMATION_INVALID), true, response.status);
}

// Ends a pairing at the relay. A pairing that has already expired counts as cancelled, so the call
// can be repeated after an answer was lost.
void cancel_pairing(const PairingSession& session, const PairingContext& context) {
  std::string base = canonical_relay_url(session.relay_url);
  if (!is_header_safe(session.poll_token)) throw invalid(std::nullopt);
  auto request = relay_request("DELETE", base, pairing_path(session), session.poll_token,
                               std::nullopt, PAIRING_MAX_BODY_BYTES, context.timeout);
  http::Response response = exchange(request, context, CANCEL_NETWORK);
  if (response.status >= 300) {
    PairingError safe = safe_http_error(response, CANCEL_FALLBACK);
    // The session is gone at the relay either way.
    if (safe.code() == CODE_PAIRING_EXPIRED || response.status == 410) return;
    // Cancelling is not possible just now, so the error is made retryable whatever the body said.
    if (response.status == 409)
      throw PairingError(safe.error_code(), CANCEL_PENDING, safe.code(), true, response.status);
    throw safe;
  }
  if (response.status != 204)
    throw PairingError(ErrorCode::relay_rejected, CANCEL_NOT_CONFIRMED,
                       std::string(CODE_PAIRING_FAILED), false, response.status);
  if (!response.body.empty()) throw invalid(response.status);
}

// The upload token itself authorises the request and stands for the credential to revoke; the path
// names no id. A token of the wrong form is refused before anything is sent.
void revoke_credential(const UploadCredential& credential, const PairingContext& context) {
  std::string base = canonical_relay_url(credential.relay_url);
  if (!is_upload_token(credential.upload_token))
    throw PairingError(ErrorCode::invalid_argument, REVOKE_NOT_CONFIRMED,
                       std::string(CODE_INVALID_RESPONSE));
  auto request = relay_request("DELETE", base, "/v1/companion/credentials", credential.upload_token,
                               std::nullopt, PAIRING_MAX_BODY_BYTES, context.timeout);
  http::Response response = exchange(request, context, REVOKE_NETWORK);
  // The relay no longer accepts the token: it is revoked already.
  if (response.status == 401) return;
  if (response.status >= 300) throw safe_http_error(response, REVOKE_NOT_CONFIRMED);
  if (response.status != 204)
    throw PairingError(ErrorCode::relay_rejected, REVOKE_NOT_CONFIRMED,
                       std::string(CODE_PAIRING_FAILED), false, response.status);
  // Marked retryable, unlike the wrong status above: a repeat either gets a clean 204 or a 401,
  // and both end the call normally.
  if (!response.body.empty())
    throw PairingError(ErrorCode::relay_rejected, REVOKE_INVALID_BODY,
                       std::string(CODE_INVALID_RESPONSE), true, response.status);
}

}  // namespace velbrook::relay
