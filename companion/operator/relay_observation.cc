/*
 * Asks the relay what it serves for a channel and checks once whether a newer version is offered.
 * A relay answer counts only if status, headers and body all have the expected form; anything else
 * is reported as unknown rather than as serving nothing. inspect_relay does the judging and
 * observe_relay turns its result into the document the projection reads. UpdateCheck makes one
 * attempt per object, shares its result among callers through a mutex and a condition variable,
 * and can be closed while the attempt runs.
 */
#include "companion/operator/relay_observation.h"

#include <algorithm>
#include <array>

#include "companion/bridge/reader.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/relay/relay_conventions.h"

namespace velbrook::operator_service {

namespace {

constexpr const char* STATE_PATH = "/v1/companion/state";
constexpr std::size_t ERROR_MESSAGE_MAX_CHARS = 256;
constexpr std::size_t REQUEST_ID_MIN_CHARS = 8;
constexpr std::size_t REQUEST_ID_MAX_CHARS = 64;

constexpr std::chrono::milliseconds UPDATE_CHECK_TIMEOUT{2000};
constexpr std::size_t UPDATE_POINTER_MAX_BYTES = 64;
constexpr const char* UPDATE_POINTER_CONTENT_TYPE = "text/plain; charset=utf-8";

http::HttpTransport& transport_of(http::HttpTransport* transport) {
  return transport ? *transport : http::default_transport();
}

bool is_json_content_type(const http::Response& response) {
  auto value = response.single_header("Content-Type");
  // Only the bare media type passes, in any letter case. A value with a parameter, such as
  // "application/json; charset=utf-8", does not.
  return value && unicode::casefold(unicode::trim(*value)) == "application/json";
}

bool has_canonical_revision(const http::Response& response) {
  auto value = response.single_header("X-Velbrook-Revision");
  return value && relay::is_canonical_revision(*value);
}

bool is_request_id(const bj::value& v) {
  if (!v.is_string()) return false;
  std::string_view text = v.get_string();
  constexpr std::string_view PREFIX = "req_";
  if (!text.starts_with(PREFIX)) return false;
  std::string_view rest = text.substr(PREFIX.size());
  // The limits apply to the part after the prefix, so a whole id is 12 to 68 characters long.
  return rest.size() >= REQUEST_ID_MIN_CHARS && rest.size() <= REQUEST_ID_MAX_CHARS &&
         relay::is_base64url(rest);
}

// The relay's error body: exactly `schema_version` 1 and `error`, whose members are exactly
// `code` (this one), `message` (1 to 256 characters), `retryable` (a boolean, false when
// retryable_must_be_false) and `request_id` ("req_" and 8 to 64 URL-safe characters).
bool is_error_body(const http::Response& response, std::string_view code,
                   bool retryable_must_be_false) {
  auto body = relay::json_object_body(response, relay::PAIRING_MAX_BODY_BYTES);
  // The exact member check comes first, because at() below throws for a missing key.
  if (!body || !relay::has_exactly(*body, {"schema_version", "error"}) ||
      !relay::is_version(body->if_contains("schema_version"), 1))
    return false;
  const bj::value& error = body->at("error");
  if (!error.is_object()) return false;
  const bj::object& fields = error.get_object();
  if (!relay::has_exactly(fields, {"code", "message", "retryable", "request_id"})) return false;
  const bj::value& message = fields.at("message");
  const bj::value& retryable = fields.at("retryable");
  // A message that is not text gets length 0 and so fails the minimum of 1 below.
  const std::size_t message_chars = message.is_string() ? unicode::length(message.get_string()) : 0;
  return fields.at("code") == bj::value(code) && message_chars >= 1 &&
         message_chars <= ERROR_MESSAGE_MAX_CHARS && retryable.is_bool() &&
         !(retryable_must_be_false && retryable.get_bool()) &&
         is_request_id(fields.at("request_id"));
}

// The served document, when it is this channel's public state and passes the contract check.
std::optional<bj::object> served_state(const http::Response& response,
                                       const relay::UploadCredential& credential,
                                       bridge::Reader& reader) {
  if (!is_json_content_type(response) || !has_canonical_revision(response)) return std::nullopt;
  auto body = relay::json_object_body(response, relay::STATE_MAX_BODY_BYTES);
  // The contract check returns the problems it found, so an empty result is a pass.
  if (!body || !reader.validate_public_state_contract(*body).empty()) return std::nullopt;
  const bj::value* channel = body->if_contains("channel");
  const bj::value* id = value::member(channel, "twitch_channel_id");
  const bj::value* login = value::member(channel, "twitch_login");
  // A valid document of another channel is refused, so that it cannot be shown as this channel's
  // state.
  if (!id || *id != bj::value(credential.channel_id) || !login ||
      *login != bj::value(credential.channel_login))
    return std::nullopt;
  return body;
}

// Checks the credential's form before anything is sent, so a malformed one costs no request and
// its token does not leave over a URL without https.
bool could_be_relay_credential(const relay::UploadCredential& credential) {
  if (!relay::is_channel_id(credential.channel_id) ||
      !relay::is_channel_login(credential.channel_login) ||
      credential.upload_token.size() < relay::MIN_SECRET_LENGTH ||
      !credential.relay_url.starts_with("https://"))
    return false;
  try {
    // The URL must already be in canonical form. One that would only become canonical by rewriting
    // is refused, not corrected.
    return relay::canonical_relay_url(credential.relay_url) == credential.relay_url;
  } catch (const relay::PairingError&) {
    return false;
  }
}

// "0" or digits without a leading zero.
bool is_version_number(std::string_view text) {
  return !text.empty() && (text == "0" || text.front() != '0') &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The three numbers of a version text "<major>.<minor>.<patch>", as their digits.
std::optional<std::array<std::string_view, 3>> version_parts(std::string_view text) {
  const std::size_t first = text.find('.');
  const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::array<std::string_view, 3> parts = {
      text.substr(0, first), text.substr(first + 1, second - first - 1), text.substr(second + 1)};
  if (!std::all_of(parts.begin(), parts.end(), is_version_number)) return std::nullopt;
  return parts;
}

// Compared as numbers of any length: without leading zeros the longer one is the larger.
bool is_newer(const std::array<std::string_view, 3>& candidate,
              const std::array<std::string_view, 3>& current) {
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    // 1.10.0 is newer than 1.9.3 because "10" has more digits than "9". Equal lengths can be
    // compared as text, and comparing by length avoids overflow on long numbers.
    if (candidate[i].size() != current[i].size()) return candidate[i].size() > current[i].size();
    if (candidate[i] != current[i]) return candidate[i] > current[i];
  }
  return false;
}

}  // namespace

bj::object RelayInspection::observation() const {
  return bj::object{{"status", status}, {"document", document}};
}

RelayInspection inspect_relay(const relay::UploadCredential& credential,
                              http::HttpTransport* transport, std::chrono::milliseconds timeout,
                              bridge::Reader* reader) {
  // Returned for whatever proves nothing: a malformed credential, an exception, another status, or
  // an expected status with the wrong headers or body.
  RelayInspection unknown;
  if (!could_be_relay_credential(credential)) return unknown;
  try {
    http::Response response = transport_of(transport).send(
        relay::relay_request("GET", credential.relay_url, STATE_PATH, credential.upload_token,
                             std::nullopt, relay::STATE_MAX_BODY_BYTES, timeout));
    switch (response.status) {
      case 200: {
        // Built only when a 200 has to be checked and the caller passed no reader.
        std::optional<bridge::Reader> own;
        if (auto document = served_state(response, credential, reader ? *reader : own.emplace()))
          return {"valid", "serving", std::move(*document)};
        break;
      }
      case 401:
        // A bare 401 is not enough to call the credential invalid. The challenge header and the
        // exact error body, marked as not retryable, must come with it.
        if (is_json_content_type(response) &&
            response.single_header("WWW-Authenticate") == std::optional<std::string>("Bearer") &&
            is_error_body(response, "credential_invalid", true))
          return {"invalid", "unknown", nullptr};
        break;
      case 404:
        // A 404 means that nothing is served only with a revision header and the relay's own error
        // code, so a wrong path or a proxy's page stays unknown. The credential counts as valid
        // here.
        if (is_json_content_type(response) && has_canonical_revision(response) &&
            is_error_body(response, "state_offline", false))
          return {"valid", "not_serving", nullptr};
        break;
      default:
        break;
    }
  } catch (const std::exception&) {
    // No answer, or one that could not be read: nothing is known.
  }
  return unknown;
}

bj::object observe_relay(const std::optional<relay::UploadCredential>& credential,
                         http::HttpTransport* transport, bridge::Reader* reader) {
  if (!credential) return RelayInspection().observation();
  return inspect_relay(*credential, transport, relay::STATE_READ_TIMEOUT, reader).observation();
}

UpdateCheck::UpdateCheck(std::string current_version, std::string pointer_url,
                         http::HttpTransport* transport, const time::Clock* clock)
    : current_version_(std::move(current_version)),
      pointer_url_(std::move(pointer_url)),
      transport_(transport),
      clock_(clock ? clock : &time::system_clock()) {}

// The first caller makes the attempt on its own thread. Callers arriving meanwhile wait for it,
// and later ones get the stored result, so a failed attempt is not repeated.
std::optional<std::string> UpdateCheck::available_version() {
  std::unique_lock lock(mutex_);
  if (closed_) return std::nullopt;
  if (started_) {
    // close() also ends the wait, so a waiting caller need not sit out the request's timeout.
    done_.wait(lock, [&] { return !running_ || closed_; });
    return closed_ ? std::nullopt : result_;
  }
  started_ = running_ = true;
  // The lock is released during the request, so that close() and other callers are not held up by
  // the network.
  lock.unlock();
  std::optional<std::string> found;
  try {
    found = attempt();
  } catch (const std::exception&) {
    // Any failure means no notice.
  }
  lock.lock();
  // If close() came during the attempt, a version that was found is dropped.
  result_ = closed_ ? std::nullopt : std::move(found);
  running_ = false;
  done_.notify_all();
  return result_;
}

void UpdateCheck::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Wakes waiting callers but does not cancel a request under way, which ends by itself or by its
  // timeout.
  done_.notify_all();
}

std::optional<std::string> UpdateCheck::attempt() const {
  // Without a readable current version there is nothing to compare with, so no request is made.
  auto current = version_parts(current_version_);
  if (!current) return std::nullopt;
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch())
          .count();
  http::Request request;
  // The time in nanoseconds makes the URL differ between requests, so a cache keyed by the full
  // URL does not answer with an old pointer. It joins with "&" when the URL already has a query.
  request.url = pointer_url_ + (pointer_url_.find('?') == std::string::npos ? "?" : "&") +
                "t=" + std::to_string(now_ns);
  request.headers.emplace_back("Accept", "text/plain");
  request.max_body_bytes = UPDATE_POINTER_MAX_BYTES;
  request.timeout = UPDATE_CHECK_TIMEOUT;
  http::Response response = transport_of(transport_).send(request);

  auto content_types = response.header_values("Content-Type");
  const std::string& body = response.body;
  // The body must be one ASCII line ending in its only newline, like "1.10.2\n". A carriage return
  // before the newline passes here but fails version_parts, because it is not a digit.
  if (response.status != 200 || content_types.size() != 1 ||
      content_types.front() != UPDATE_POINTER_CONTENT_TYPE || response.body_exceeded ||
      body.size() > UPDATE_POINTER_MAX_BYTES || body.empty() || body.back() != '\n' ||
      std::count(body.begin(), body.end(), '\n') != 1 ||
      std::any_of(body.begin(), body.end(),
                  [](char c) { return static_cast<unsigned char>(c) > 0x7f; }))
    return std::nullopt;
  std::string_view text(body.data(), body.size() - 1);
  auto offered = version_parts(text);
  // An equal or older version gives no result, just like an unreadable one.
  if (!offered || !is_newer(*offered, *current)) return std::nullopt;
  return std::string(text);
}

}  // namespace velbrook::operator_service
