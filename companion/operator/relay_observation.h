// The operator service's two read-only outside checks. The relay inspection asks the relay what
// it serves for the paired channel and whether it still takes the credential; the update check
// reads, once per run, the public text file that names the newest companion version. Both believe
// only exactly shaped answers: anything else is "unknown" or no version, no failure reaches the
// caller, and no outside text is ever passed on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "companion/common/http_transport.h"
#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/relay/pairing.h"
#include "companion/relay/relay_conventions.h"

namespace velbrook::bridge {
class Reader;
}

namespace velbrook::operator_service {

namespace bj = boost::json;

struct RelayInspection {
  std::string authority = "unknown";  // "valid", "invalid" or "unknown": the relay takes the token
  std::string status = "unknown";     // "serving", "not_serving" or "unknown"
  bj::value document;                 // the served public state with "serving", else null

  // The relay observation: {"status": ..., "document": ...}.
  bj::object observation() const;
};

// One read of the served state with the credential. Believed: 200 with this channel's valid public
// state ("valid", "serving"), 404 "state_offline" ("valid", "not_serving"), 401
// "credential_invalid" ("invalid", "unknown"), each with its exact headers and error body; every
// other answer, or none, is "unknown" twice. A credential that could not be the relay's makes no
// request. transport: the process's when null. reader: the one whose schema cache checks a served
// document (the watcher's, so the schema is not read again per inspection); one of the call's own
// when null.
RelayInspection inspect_relay(const relay::UploadCredential& credential,
                              http::HttpTransport* transport = nullptr,
                              std::chrono::milliseconds timeout = relay::STATE_READ_TIMEOUT,
                              bridge::Reader* reader = nullptr);

// The relay observer of the watcher runtime: the observation with the usable credential, or
// "unknown" without one (no request).
bj::object observe_relay(const std::optional<relay::UploadCredential>& credential,
                         http::HttpTransport* transport = nullptr,
                         bridge::Reader* reader = nullptr);

// The update check of one run. The first caller reads the version pointer (one request, 2 s);
// callers that come while it runs wait for it; every caller gets the same answer: the pointer's
// version when it is newer than the current one, else nothing.
class UpdateCheck {
 public:
  // current_version: the application version; pointer_url: the build setting; transport and
  // clock: the process's when null.
  UpdateCheck(std::string current_version, std::string pointer_url,
              http::HttpTransport* transport = nullptr, const time::Clock* clock = nullptr);
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;

  std::optional<std::string> available_version();
  // The run ends: from now on every answer is nothing, waiting callers return at once, and an
  // attempt still under way stores nothing.
  void close();

 private:
  std::optional<std::string> attempt() const;

  const std::string current_version_;
  const std::string pointer_url_;
  http::HttpTransport* const transport_;
  const time::Clock* const clock_;

  std::mutex mutex_;
  std::condition_variable done_;
  bool started_ = false;
  bool running_ = false;
  bool closed_ = false;
  std::optional<std::string> result_;
};

}  // namespace velbrook::operator_service
