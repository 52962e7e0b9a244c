// The relay as the companion sees it: the canonical forms of its base URL, channel ids, logins
// and tokens, the pairing error, and the shape of a request to it. Everything that talks to the
// relay (pairing, credential store, publishing, observation) uses these rules, so a value that
// passes one of them passes all of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "companion/base/errors.h"
#include "companion/common/http_transport.h"
#include "companion/common/json.h"

namespace velbrook::relay {

namespace bj = boost::json;

// Protocol version of the pairing and credential bodies.
inline constexpr int PAIRING_SCHEMA_VERSION = 3;
// Largest pairing answer or error body; one byte more is read to tell a longer one apart.
inline constexpr std::size_t PAIRING_MAX_BODY_BYTES = 32768;
// Largest state the relay takes: the whole body of a put, and the public state it serves back.
inline constexpr std::size_t STATE_MAX_BODY_BYTES = 126976;
inline constexpr std::size_t MIN_SECRET_LENGTH = 32;
inline constexpr std::size_t CHANNEL_LOGIN_MAX_LENGTH = 25;
inline constexpr std::size_t USER_CODE_LENGTH = 8;
inline constexpr std::string_view USER_CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t COMMIT_TOKEN_LENGTH = 43;
inline constexpr std::chrono::milliseconds PAIRING_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds STATE_READ_TIMEOUT{1000};

// Error codes the pairing calls report.
inline constexpr std::string_view CODE_PAIRING_FAILED = "pairing_failed";
inline constexpr std::string_view CODE_INVALID_RESPONSE = "invalid_pairing_response";
inline constexpr std::string_view CODE_NETWORK_ERROR = "network_error";
inline constexpr std::string_view CODE_PAIRING_EXPIRED = "pairing_expired";
inline constexpr std::string_view CODE_REDIRECT_BLOCKED = "redirect_blocked";
inline constexpr std::string_view CODE_COMMIT_CONFIRMATION_INVALID = "commit_confirmation_invalid";

// A pairing or relay-link failure whose message is safe to show: it never holds a body the relay
// sent, nor a token. code() is the pairing code the pairing flow decides on ("pairing_failed",
// "network_error", ...), error_code() the failure's place in the error taxonomy.
class PairingError : public Error {
 public:
  PairingError(ErrorCode error_code, const std::string& message,
               std::string code = std::string(CODE_PAIRING_FAILED), bool retryable = false,
               std::optional<int> http_status = std::nullopt)
      : Error(error_code, message, retryable), code_(std::move(code)), http_status_(http_status) {}
  const char* kind() const noexcept override { return "PairingError"; }
  const std::string& code() const noexcept { return code_; }
  std::optional<int> http_status() const noexcept { return http_status_; }

 private:
  std::string code_;
  std::optional<int> http_status_;
};

// How a relay answer with an error status (300 and above) counts: 401 unauthorised, 500 and
// above unreachable, any other rejected; and whether the status alone makes it worth retrying
// (429 and 500 and above).
ErrorCode relay_status_error_code(int status);
bool relay_status_retryable(int status);

// Canonical rules. Each returns the canonical text or raises PairingError with the rule's message
// (code "pairing_failed" for the base URL, "invalid_pairing_response" for the channel rules).
std::string canonical_relay_url(std::string_view value);
std::string canonical_channel_id(std::string_view value);
std::string canonical_channel_login(std::string_view value);

// Format tests that do not raise.
bool is_channel_id(std::string_view text);
bool is_channel_login(std::string_view text);
bool is_base64url(std::string_view text);
bool is_upload_token(std::string_view text);
bool is_commit_token(std::string_view text);
bool is_user_code(std::string_view text);
// "0", or 1 to 20 decimal digits without a leading zero.
bool is_canonical_revision(std::string_view text);

// The error member of a relay error body, as far as its shape can be believed: an object with
// an object "error" whose "code" is non-empty text and "retryable" a boolean. Each is absent
// when the body does not carry it (or is not JSON, not UTF-8, or longer than the bound).
struct ErrorBodyHints {
  std::optional<std::string> code;
  std::optional<bool> retryable;
};
ErrorBodyHints read_error_hints(const http::Response& response);

// A request to the relay with the common headers: Accept and, with a body, Content-Type as
// application/json; Authorization: Bearer when a bearer is given. The user agent comes from the
// transport.
http::Request relay_request(std::string method, const std::string& base_url,
                            const std::string& path, std::optional<std::string> bearer,
                            std::optional<std::string> body, std::size_t max_body_bytes,
                            std::chrono::milliseconds timeout);

// Whether object has exactly these members, no more and no fewer.
bool has_exactly(const bj::object& object, std::initializer_list<std::string_view> names);
// A whole number (never a boolean, never written with a fraction) equal to version.
bool is_version(const bj::value* v, std::int64_t version);

// The parsed body when it is at most `limit` bytes of UTF-8 JSON forming an object.
std::optional<bj::object> json_object_body(const http::Response& response, std::size_t limit);

}  // namespace velbrook::relay
