// The relay's side of the companion's contract, in memory: short-code pairing, credentials,
// per-channel public state with revisions and expiry, plus the local control endpoints under
// /__emulator/ that tests and the demo use to act as the streamer and to inject faults.
//
// Control endpoints:
//   POST /__emulator/pairings/enter   {"user_code", "channel_id", "channel_login"}: the streamer
//                                     enters the code on Twitch; the next poll delivers.
//   POST /__emulator/faults           the next `count` (default 1) relay answers misbehave:
//       "status"        answer with this status instead; the call has no effect
//       "redirect"      answer 302 (or "status" when it is a 3xx) to this Location (true: a
//                       fixed address); the call has no effect
//       "delay_ms"      wait this long before answering
//       "oversized"     replace the body by a JSON object of this many bytes (true: 200000)
//       "malformed"     replace the body: true or "invalid_utf8", "not_json", "not_object"
//       "extra_member"  add a member (true: "unexpected") to the body's object
//       "body"          the exact body text
//       "content_type"  the Content-Type value
//       "revision"      the X-Velbrook-Revision value; null removes the header
//       "path_suffix"   only answers to paths ending with this text misbehave (a commit, say:
//                       "/commit"); the others pass untouched and do not count
//   DELETE /__emulator/faults         clears the pending fault
//   GET /__emulator/requests          the last relay requests received (method, path, headers
//                                     with the Authorization value replaced by its SHA-256,
//                                     body_base64); DELETE clears them
//   GET /__emulator/state/{channel_id}  what viewers are served now, or 404
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "companion/common/json.h"

namespace velbrook::relay_emulator {

namespace bj = boost::json;

class RelayEmulator {
 public:
  RelayEmulator();
  // Registers every route on the server.
  void install(httplib::Server& server);

  // How long a new pairing stays open, and the pause it asks the companion to keep between polls.
  static constexpr std::chrono::seconds PAIRING_LIFETIME{600};
  static constexpr int POLL_AFTER_SECONDS = 2;
  static constexpr std::size_t REQUEST_LOG_SIZE = 200;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type;
    httplib::Headers headers;
  };

  struct Pairing {
    std::string pairing_id;
    std::string poll_token;
    std::string user_code;
    std::chrono::system_clock::time_point expires;
    bool delivered = false;
    bool committed = false;
    std::string channel_id;
    std::string channel_login;
    std::string upload_token;
    std::string commit_token;
  };

  struct Credential {
    std::string channel_id;
    std::string channel_login;
  };

  struct Served {
    bj::value document;
    std::optional<std::int64_t> expires;  // whole seconds since the epoch
  };

  struct Fault {
    int remaining = 0;
    std::optional<int> status;
    std::optional<std::string> redirect;
    std::optional<long> delay_ms;
    std::optional<std::size_t> oversized;
    std::optional<std::string> malformed;
    std::optional<std::string> extra_member;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    bool set_revision = false;
    std::optional<std::string> revision;  // set_revision with nothing: remove the header
    std::optional<std::string> path_suffix;
  };

  void handle(const httplib::Request& request, httplib::Response& response);
  Answer control(const httplib::Request& request);
  Answer relay(const httplib::Request& request);

  Answer create_pairing(const httplib::Request& request);
  Answer poll_pairing(const std::string& pairing_id, const httplib::Request& request);
  Answer commit_pairing(const std::string& pairing_id, const httplib::Request& request);
  Answer cancel_pairing(const std::string& pairing_id, const httplib::Request& request);
  Answer revoke_credential(const httplib::Request& request);
  Answer get_state(const httplib::Request& request);
  Answer put_state(const httplib::Request& request);
  Answer delete_state(const httplib::Request& request);

  Answer enter_code(const httplib::Request& request);
  Answer set_fault(const httplib::Request& request);
  Answer request_log() const;
  Answer viewer_state(const std::string& channel_id);

  void record(const httplib::Request& request);
  std::optional<Fault> take_fault(const std::string& path);
  void apply(const Fault& fault, Answer& answer) const;

  // The pairing of this id whose poll token the request carries; an error answer otherwise.
  Pairing* authorised_pairing(const std::string& pairing_id, const httplib::Request& request,
                              Answer& refusal);
  const Credential* authorised_credential(const httplib::Request& request);
  std::string revision_of(const std::string& channel_id) const;
  void drop_expired_state(const std::string& channel_id);

  static Answer error(int status, std::string code, std::string message, bool retryable);
  static Answer credential_refused();
  static Answer json_answer(int status, const bj::value& body);
  static Answer empty(int status);

  mutable std::mutex mutex_;
  std::map<std::string, Pairing> pairings_;         // by pairing id
  std::map<std::string, Credential> credentials_;   // active, by upload token
  std::map<std::string, Served> served_;            // by channel id
  std::map<std::string, std::uint64_t> revisions_;  // by channel id
  std::optional<Fault> fault_;
  std::deque<bj::object> requests_;
};

}  // namespace velbrook::relay_emulator
