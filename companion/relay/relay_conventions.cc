/*
 * Decides which texts count as well-formed relay values, reads relay answers and assembles
 * requests, without sending anything or keeping state between calls. The is_ tests answer yes or
 * no, and the canonical_ functions throw a PairingError with a fixed message instead. An answer
 * passes through json_object_body, which bounds and parses it, before read_error_hints picks out
 * members by type. A base URL should go through canonical_relay_url before relay_request, which
 * joins it to the path as it stands.
 */
#include "companion/relay/relay_conventions.h"

#include <algorithm>

#include "companion/common/build_settings.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"

namespace velbrook::relay {

namespace {

// Also thrown for a bad port or host name, not just for a wrong scheme.
constexpr const char* URL_NOT_HTTPS = "Connection URL must be a valid HTTPS URL.";
constexpr const char* URL_HAS_EXTRAS =
    "Connection URL must not contain credentials, a query, or a fragment.";
constexpr const char* URL_HAS_PATH = "Connection URL must be the relay origin without a path.";
constexpr const char* BAD_CHANNEL_ID = "Twitch did not return a valid numeric channel ID.";
constexpr const char* BAD_CHANNEL_LOGIN = "Twitch did not return a valid canonical channel login.";

// Plain ASCII ranges, independent of the locale; bytes of a multi-byte UTF-8 character fall
// outside them whether char is signed or not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    // An IPv6 literal: hexadecimal digits, colons and dots between the brackets.
    if (host.size() < 3 || host.back() != ']') return false;
    // Checks the characters only, not the grouping of the IPv6 literal; the size test above
    // guarantees at least one character between the brackets.
    return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
      return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
             c == '.';
    });
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return is_alnum(c) || c == '-' || c == '.'; });
}

bool is_port(std::string_view port) {
  // The five-character limit comes before std::stoi, so the largest number converted is 99999 and
  // the conversion cannot overflow; 65535 passes and 65536 does not.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), is_digit))
    return false;
  return std::stoi(std::string(port)) <= 65535;
}

}  // namespace

// Validates in a fixed order: scheme, credentials or query or fragment, port, host, path. The
// first rule broken picks the message, so a URL with both a path and a query is reported for the
// query. The result is the input without surrounding blanks and trailing slashes.
std::string canonical_relay_url(std::string_view value) {
  std::string_view text = unicode::trim(value);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  constexpr std::string_view SCHEME = "https://";
  // Only the input side is folded to lower case, by adding 32 to A-Z, so the scheme matches in any
  // letter case. A bare scheme has already lost its slashes to the loop above and fails the length
  // test.
  bool https = text.size() >= SCHEME.size() &&
               std::equal(SCHEME.begin(), SCHEME.end(), text.begin(),
                          [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); });
  if (!https) throw PairingError(ErrorCode::invalid_argument, URL_NOT_HTTPS);
  std::string_view rest = text.substr(SCHEME.size());
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Without a delimiter, end is npos: authority takes everything and tail must be set empty,
  // because substr(npos) would throw.
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos ||
      tail.find_first_of("?#") != std::string_view::npos)
    throw PairingError(ErrorCode::invalid_argument, URL_HAS_EXTRAS);
  std::string_view host = authority;
  std::size_t colon = authority.rfind(':');
  // In a bracketed IPv6 literal without a port, the last colon lies inside the brackets. A ']'
  // after it shows this, and the whole authority stays the host.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!is_port(authority.substr(colon + 1)))
      throw PairingError(ErrorCode::invalid_argument, URL_NOT_HTTPS);
  }
  if (!is_host_name(host)) throw PairingError(ErrorCode::invalid_argument, URL_NOT_HTTPS);
  if (!tail.empty()) throw PairingError(ErrorCode::invalid_argument, URL_HAS_PATH);
  return std::string(text);
}

ErrorCode relay_status_error_code(int status) {
  if (status == 401) return ErrorCode::unauthorised;
  if (status >= 500) return ErrorCode::relay_unreachable;
  return ErrorCode::relay_rejected;
}

// 429 is the status where the two mappings part: relay_status_error_code calls it rejected, yet it
// is worth retrying.
bool relay_status_retryable(int status) { return status == 429 || status >= 500; }

// A leading zero is refused so that one number has one spelling: "42" passes, "042" and "0" do
// not.
bool is_channel_id(std::string_view text) {
  return !text.empty() && text.front() != '0' && std::all_of(text.begin(), text.end(), is_digit);
}

bool is_channel_login(std::string_view text) {
  return !text.empty() && text.size() <= CHANNEL_LOGIN_MAX_LENGTH &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || c == '_'; });
}

// Nothing is normalised: a value either passes unchanged or throws, and the message leaves the
// value out.
std::string canonical_channel_id(std::string_view value) {
  if (!is_channel_id(value))
    throw PairingError(ErrorCode::relay_rejected, BAD_CHANNEL_ID,
                       std::string(CODE_INVALID_RESPONSE));
  return std::string(value);
}

// Upper-case letters are not folded, so a display form such as "Some_Name" throws while
// "some_name" passes.
std::string canonical_channel_login(std::string_view value) {
  if (!is_channel_login(value))
    throw PairingError(ErrorCode::relay_rejected, BAD_CHANNEL_LOGIN,
                       std::string(CODE_INVALID_RESPONSE));
  return std::string(value);
}

// An empty text passes, and '=' padding does not; callers that need a length must test it
// themselves, as the token tests below do.
bool is_base64url(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return is_alnum(c) || c == '-' || c == '_'; });
}

bool is_upload_token(std::string_view text) {
  // The prefix comes from the build settings, so the total length is the prefix plus 67
  // characters. The exact size test must stay first, since it keeps the fixed indexes below in
  // range.
  const std::string& prefix = build_settings::upload_token_prefix();
  // prefix . 22 characters . 43 characters
  if (text.size() != prefix.size() + 1 + 22 + 1 + 43) return false;
  if (text.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = text.substr(prefix.size());
  // Within rest the dots sit at 0 and 23, with the 22 characters at 1 to 22 and the 43 at 24 to
  // 66.
  return rest[0] == '.' && rest[23] == '.' && is_base64url(rest.substr(1, 22)) &&
         is_base64url(rest.substr(24, 43));
}

bool is_commit_token(std::string_view text) {
  return text.size() == COMMIT_TOKEN_LENGTH && is_base64url(text);
}

// The alphabet has no I, O, 0 or 1, and lower-case letters fail, so typed input needs upper-casing
// before this test.
bool is_user_code(std::string_view text) {
  return text.size() == USER_CODE_LENGTH && std::all_of(text.begin(), text.end(), [](char c) {
           return USER_CODE_ALPHABET.find(c) != std::string_view::npos;
         });
}

// Works on the text without converting it, so a 20-digit value cannot overflow here.
bool is_canonical_revision(std::string_view text) {
  if (text == "0") return true;
  return !text.empty() && text.size() <= 20 && text.front() != '0' &&
         std::all_of(text.begin(), text.end(), is_digit);
}

// Equal counts plus every name present means the two sets match, provided the caller lists no name
// twice.
bool has_exactly(const bj::object& object, std::initializer_list<std::string_view> names) {
  if (object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(),
                     [&](std::string_view name) { return object.contains(name); });
}

bool is_version(const bj::value* v, std::int64_t version) {
  // The type test must come first, because integer_of is given the dereferenced pointer.
  return value::is_integer(v) && value::integer_of(*v) == version;
}

std::optional<bj::object> json_object_body(const http::Response& response, std::size_t limit) {
  // body_exceeded covers an answer cut off at the request's own bound; the size test covers a
  // caller whose limit is smaller than that bound.
  if (response.body_exceeded || response.body.size() > limit) return std::nullopt;
  if (!unicode::is_valid_utf8(response.body)) return std::nullopt;
  auto parsed = json::parse(response.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// The two hints are judged separately: an error of {"code": "", "retryable": true} yields no code
// but keeps retryable as true.
ErrorBodyHints read_error_hints(const http::Response& response) {
  ErrorBodyHints hints;
  auto body = json_object_body(response, PAIRING_MAX_BODY_BYTES);
  if (!body) return hints;
  const bj::value* error = body->if_contains("error");
  if (!error || !error->is_object()) return hints;
  const bj::object& fields = error->get_object();
  if (const bj::value* code = fields.if_contains("code");
      code && code->is_string() && !code->get_string().empty())
    hints.code = std::string(code->get_string());
  if (const bj::value* retryable = fields.if_contains("retryable");
      retryable && retryable->is_bool())
    hints.retryable = retryable->get_bool();
  return hints;
}

http::Request relay_request(std::string method, const std::string& base_url,
                            const std::string& path, std::optional<std::string> bearer,
                            std::optional<std::string> body, std::size_t max_body_bytes,
                            std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = std::move(method);
  // Joined without a separator: the canonical base URL has no trailing slash, so path must begin
  // with one or it would run into the host name.
  request.url = base_url + path;
  request.headers.emplace_back("Accept", "application/json");
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  if (bearer) request.headers.emplace_back("Authorization", "Bearer " + *bearer);
  request.body = std::move(body);
  request.max_body_bytes = max_body_bytes;
  request.timeout = timeout;
  return request;
}

}  // namespace velbrook::relay
