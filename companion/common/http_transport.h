// The one HTTPS client of the program. Every outside call (relay, armory, update pointer) goes
// through an HttpTransport, so tests can put a fake in its place and every call shares the same
// rules: one hop unless the request asks otherwise (a 3xx answer is returned, never followed), a
// byte bound on every body, connect and total time-outs, and certificate verification that cannot
// be switched off.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/base/errors.h"
#include "companion/platform/env.h"

namespace velbrook::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a redirect answer does to an exchange.
enum class Redirects {
  // The 3xx answer is the answer (every relay call is one hop, so a relay cannot send the
  // credential elsewhere).
  answer,
  // 307 and 308, which keep the method and the body, are followed to an https address, at most
  // MAX_REDIRECT_HOPS times; any other redirect, or one more, fails the exchange.
  follow_keeping_method,
};

inline constexpr int MAX_REDIRECT_HOPS = 3;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;                          // sent as given, after the common ones they replace
  std::optional<std::string> body;          // a body is sent (even an empty one) when set
  std::size_t max_body_bytes = 32768;       // the answer's bound; at most one byte more is read
  std::chrono::milliseconds timeout{5000};  // the whole exchange, connecting and hops included
  Redirects redirects = Redirects::answer;
};

struct Response {
  int status = 0;
  Headers headers;   // in the order received, names as the server wrote them
  std::string body;  // at most max_body_bytes + 1 bytes

  // True when the server sent more than the request's bound (the read stopped one byte past it).
  bool body_exceeded = false;

  // Every value of a header, compared without regard to case of the name.
  std::vector<std::string> header_values(std::string_view name) const;
  // The value of a header that appears exactly once, else nothing.
  std::optional<std::string> single_header(std::string_view name) const;
};

// Why an exchange produced no answer. Callers map these to their own messages.
enum class FailureKind {
  resolve,   // the host name could not be resolved
  connect,   // no connection (refused, unreachable)
  timeout,   // the connect or total time-out passed
  tls,       // the handshake or certificate check failed
  socket,    // the connection broke while sending or receiving
  invalid,   // the request itself could not be made (bad URL, unsupported scheme)
  redirect,  // a redirect the request does not follow, or too many of them
};

const char* failure_kind_name(FailureKind kind);

// No answer came back: unavailable and retryable, or an invalid argument when the request
// itself could not be made. The message never holds a header value or a body.
class TransportError : public Error {
 public:
  TransportError(FailureKind failure, const std::string& message)
      : Error(code_of(failure), message, failure != FailureKind::invalid), failure_(failure) {}
  const char* kind() const noexcept override { return "TransportError"; }
  FailureKind failure() const noexcept { return failure_; }

 private:
  static ErrorCode code_of(FailureKind failure) {
    return failure == FailureKind::invalid ? ErrorCode::invalid_argument : ErrorCode::unavailable;
  }
  FailureKind failure_;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One exchange. Any HTTP status is an answer; only a missing answer raises TransportError.
  virtual Response send(const Request& request) = 0;
};

// "VelbrookCompanion/<version>", the user agent of every call.
std::string user_agent();

// Environment variable naming a PEM file of certificates trusted in addition to the system's
// (the local emulators' certificate authority). Verification stays on either way.
inline constexpr const char* EXTRA_CA_FILE_VARIABLE = "VELBROOK_EXTRA_CA_FILE";

// The libcurl transport. Adds User-Agent, Accept: application/json and, with a body,
// Content-Type: application/json, unless the request names its own value for them.
// The environment variable and the CA file are read from env (the system's by default).
class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(platform::Env* env = nullptr)
      : env_(env ? *env : platform::Env::system()) {}
  Response send(const Request& request) override;

 private:
  // One hop to url; with redirect_url, also the address a redirect answer names (resolved).
  Response send_once(const Request& request, const std::string& url,
                     std::chrono::milliseconds timeout, std::string* redirect_url = nullptr);
  platform::Env& env_;
};

// The process's transport (a CurlTransport).
HttpTransport& default_transport();

// Text that may stand as one path segment: everything but unreserved characters percent-encoded.
std::string percent_encode_segment(std::string_view text);

}  // namespace velbrook::http
