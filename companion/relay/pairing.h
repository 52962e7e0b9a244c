// The companion's side of the relay's short-code pairing: start a session, poll it until the
// streamer entered the code on Twitch, commit the delivered credential, cancel an unfinished
// session, revoke a credential. Each call is one blocking HTTPS request and holds nothing
// between calls; the records it returns are immutable and print their secrets as <redacted>.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "companion/common/http_transport.h"
#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/relay/relay_conventions.h"

namespace velbrook::relay {

inline constexpr std::string_view REDACTED = "<redacted>";

struct PairingSession {
  std::string relay_url;
  std::string pairing_id;  // secret
  std::string poll_token;  // secret
  std::string user_code;
  std::string expires_utc;
  int poll_after_seconds = 1;

  // What the operator window may see: status, user_code, verification_uri (the dashboard
  // address), expires_utc, poll_after_seconds, and message only when one is given.
  bj::object public_status(std::string_view status = "pending",
                           std::optional<std::string> message = std::nullopt) const;
  std::string to_string() const;
};

struct UploadCredential {
  std::string relay_url;
  std::string channel_id;
  std::string channel_login;
  std::string upload_token;  // secret
  std::string paired_utc;

  bool operator==(const UploadCredential&) const = default;
  // Every field but the token, which reads <redacted>.
  bj::object to_json() const;
  std::string to_string() const;
};

// The answer to a poll: "pending" alone, or "delivery" with the channel and both tokens.
struct PollResult {
  std::string status;
  std::string channel_id;
  std::string channel_login;
  std::string upload_token;  // secret
  std::string commit_token;  // secret

  bool delivered() const { return status == "delivery"; }
  std::string to_string() const;
};

std::ostream& operator<<(std::ostream& out, const PairingSession& session);
std::ostream& operator<<(std::ostream& out, const UploadCredential& credential);
std::ostream& operator<<(std::ostream& out, const PollResult& result);

// What each call needs besides its arguments. The defaults are the real transport, the system
// clock and the protocol's 5 s time-out.
struct PairingContext {
  http::HttpTransport* transport = nullptr;
  const time::Clock* clock = nullptr;
  std::chrono::milliseconds timeout = PAIRING_TIMEOUT;

  http::HttpTransport& http() const { return transport ? *transport : http::default_transport(); }
  const time::Clock& now_clock() const { return clock ? *clock : time::system_clock(); }
};

PairingSession create_pairing(std::string_view relay_url, const PairingContext& context = {});
PollResult poll_pairing(const PairingSession& session, const PairingContext& context = {});
void commit_pairing(const PairingSession& session, std::string_view commit_token,
                    const PairingContext& context = {});
void cancel_pairing(const PairingSession& session, const PairingContext& context = {});
void revoke_credential(const UploadCredential& credential, const PairingContext& context = {});

// The safe error for an HTTP error answer (any status of 300 and above): the code and retryable
// flag the error body carries, if it is shaped to be believed, and the message of the status,
// else the fallback. The relay's own texts never reach the message.
PairingError safe_http_error(const http::Response& response, std::string_view fallback);

// Whether text is an ISO 8601 UTC date-time written with a trailing Z (a year from 1970 to
// 9999) that lies after now, compared in whole seconds.
bool is_future_utc(std::string_view text, time::SystemTime now);

}  // namespace velbrook::relay
