/*
 * Plays the relay from memory: pairings, upload credentials, served channel states and their
 * revision counters live in maps that one mutex guards. Requests enter through handle, which sends
 * control paths to the test endpoints and the rest through logging, fault injection and the relay
 * routes. A pairing moves from created, to delivered once its code is entered on a control path,
 * to committed, and only the commit makes its upload token usable for the state endpoints. Request
 * handlers take the mutex themselves, while the lookup and expiry helpers they call expect it to
 * be held already and must not lock again.
 */
#include "tools/relay-emulator/relay_emulator.h"

#include <openssl/rand.h>

#include <thread>

#include "companion/base/errors.h"
#include "companion/common/build_settings.h"
#include "companion/common/hash.h"
#include "companion/common/time.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/relay/credential_store.h"
#include "companion/relay/relay_conventions.h"
#include "tools/emulator-support/https_server.h"

namespace velbrook::relay_emulator {

namespace {

using Clock = std::chrono::system_clock;

constexpr std::string_view CONTROL_PREFIX = "/__emulator/";
constexpr std::string_view PAIRINGS_PATH = "/v1/companion/pairings";
constexpr std::size_t DEFAULT_OVERSIZED_BYTES = 200000;

// Draws one random byte per character and keeps its low six bits. The 256 byte values fall evenly
// on the 64 letters, so none is favoured: byte 197 gives 197 & 63 = 5, the letter F.
std::string random_base64url(std::size_t characters) {
  static constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes(characters, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) !=
      1)
    throw Error(ErrorCode::unavailable, "no random bytes");
  std::string out;
  for (unsigned char b : bytes) out.push_back(ALPHABET[b & 63]);
  return out;
}

std::string random_user_code() {
  // The alphabet has 32 letters, so five random bits pick one without bias.
  std::string bytes(relay::USER_CODE_LENGTH, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(bytes.size())) !=
      1)
    throw Error(ErrorCode::unavailable, "no random bytes");
  std::string out;
  for (unsigned char b : bytes) out.push_back(relay::USER_CODE_ALPHABET[b & 31]);
  return out;
}

// Returns the token after "Bearer ", or nothing when the header is absent, repeated, spelled with
// another prefix or without a token. The match is case-sensitive: "Bearer abc" yields "abc",
// "bearer abc" yields nothing.
std::optional<std::string> bearer_of(const httplib::Request& request) {
  if (request.get_header_value_count("Authorization") != 1) return std::nullopt;
  std::string value = request.get_header_value("Authorization");
  constexpr std::string_view PREFIX = "Bearer ";
  if (value.size() <= PREFIX.size() || value.compare(0, PREFIX.size(), PREFIX) != 0)
    return std::nullopt;
  return value.substr(PREFIX.size());
}

// Yields nothing for a body that is not valid UTF-8, not JSON, or JSON other than an object. An
// empty object is still a value, which create_pairing relies on to tell "{}" from an unusable
// body.
std::optional<bj::object> object_body(const httplib::Request& request) {
  if (!unicode::is_valid_utf8(request.body)) return std::nullopt;
  auto parsed = json::parse(request.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

}  // namespace

RelayEmulator::RelayEmulator() = default;

// The handler keeps a pointer to this emulator, so the emulator must outlive the server it is
// installed on.
void RelayEmulator::install(httplib::Server& server) {
  emulator_support::route_every_request(
      server, [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
      });
}

// Builds the error envelope shared by the relay routes, the control endpoints and injected faults.
// Each call draws a new request_id, so two otherwise equal errors differ in their bodies.
RelayEmulator::Answer RelayEmulator::error(int status, std::string code, std::string message,
                                           bool retryable) {
  bj::object inner;
  inner["code"] = code;
  inner["message"] = message;
  inner["request_id"] = "req_" + random_base64url(16);
  inner["retryable"] = retryable;
  bj::object body;
  body["error"] = std::move(inner);
  body["schema_version"] = 1;
  return json_answer(status, body);
}

// One answer for a missing, malformed or unknown bearer, so a client cannot tell these cases
// apart.
RelayEmulator::Answer RelayEmulator::credential_refused() {
  Answer answer = error(401, "credential_invalid", "The upload credential is not accepted.", false);
  answer.headers.emplace("WWW-Authenticate", "Bearer");
  return answer;
}

RelayEmulator::Answer RelayEmulator::json_answer(int status, const bj::value& body) {
  Answer answer;
  answer.status = status;
  answer.body = json::canonical(body);
  answer.content_type = "application/json";
  return answer;
}

// Leaves body and content type unset, which handle takes as the sign to set no content on the
// response.
RelayEmulator::Answer RelayEmulator::empty(int status) {
  Answer answer;
  answer.status = status;
  return answer;
}

// Builds the whole Answer first and copies it to the response at the end, so an exception on the
// way replaces a half-built answer with a plain 500.
void RelayEmulator::handle(const httplib::Request& request, httplib::Response& response) {
  Answer answer;
  try {
    if (request.path.rfind(CONTROL_PREFIX, 0) == 0) {
      // The control endpoints act for the streamer and the test; they answer loopback only.
      if (request.remote_addr != "127.0.0.1") {
        answer = error(403, "forbidden", "Control endpoints answer local callers only.", false);
      } else {
        answer = control(request);
      }
    } else {
      // Logging comes before the fault is taken, so a request that then meets a fault still shows
      // up in the log. Control requests are neither logged nor counted against a fault.
      record(request);
      std::optional<Fault> fault = take_fault(request.path);
      // take_fault has released the mutex by now, so a delayed request does not hold up others on
      // other threads.
      if (fault && fault->delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(*fault->delay_ms));
      // A status or redirect fault answers in place of the relay, so the request changes no
      // pairing, credential or state. With other faults the relay does run and only its answer is
      // altered: a PUT under a "body" fault still stores its state.
      if (fault && (fault->status || fault->redirect)) {
        int status = fault->status.value_or(302);
        // A redirect needs a 3xx status. Redirect with status 307 stays 307, while redirect with
        // status 500 becomes 302.
        if (fault->redirect && (status < 300 || status > 399)) status = 302;
        // Statuses from 400 up carry an error body, marked retryable for 429 and from 500 up;
        // lower ones start empty. The apply call below may still change either.
        answer = status >= 400 ? error(status, "emulated_fault", "An injected fault.",
                                       status == 429 || status >= 500)
                               : empty(status);
        if (fault->redirect) answer.headers.emplace("Location", *fault->redirect);
      } else {
        answer = relay(request);
      }
      if (fault) apply(*fault, answer);
    }
  } catch (const std::exception&) {
    answer = error(500, "internal_error", "The emulator failed.", true);
  }
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  // A content type without a body still counts, so a fault that empties the body keeps its
  // declared type.
  if (!answer.body.empty() || !answer.content_type.empty())
    response.set_content(answer.body, answer.content_type);
}

// Appends one request to the log as a JSON object. The entry is built before the lock is taken, so
// hashing and encoding do not block other requests.
void RelayEmulator::record(const httplib::Request& request) {
  bj::object entry;
  entry["method"] = request.method;
  entry["path"] = request.path;
  bj::object headers;
  for (const auto& [name, value] : request.headers) {
    // Tests see that a bearer was sent, and which one, without the token itself in any log.
    std::string shown =
        name == "Authorization" || name == "authorization" ? hash::sha256_hex(value) : value;
    // A repeated header is joined in the order it is iterated: values "a" and "b" show as "a, b".
    // For a bearer the hash covers the full header value, "Bearer " included, so a test must hash
    // that same text to compare.
    if (headers.contains(name)) {
      headers[name] = std::string(headers[name].as_string()) + ", " + shown;
    } else {
      headers[name] = shown;
    }
  }
  entry["headers"] = std::move(headers);
  // Base64, because a request body may hold bytes that JSON text cannot carry.
  entry["body_base64"] = relay::encode_base64(request.body);
  std::lock_guard lock(mutex_);
  // The newest entry goes to the back and the oldest leave from the front, which keeps the log at
  // REQUEST_LOG_SIZE entries at most.
  requests_.push_back(std::move(entry));
  while (requests_.size() > REQUEST_LOG_SIZE) requests_.pop_front();
}

// Hands out a copy of the armed fault and uses up one of its turns. A path that does not end in
// path_suffix uses none, so a fault aimed at "/state" waits through pairing calls.
std::optional<RelayEmulator::Fault> RelayEmulator::take_fault(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!fault_ || fault_->remaining <= 0) return std::nullopt;
  if (fault_->path_suffix && !path.ends_with(*fault_->path_suffix)) return std::nullopt;
  Fault out = *fault_;
  // With count 2, the first match leaves 1 and the second clears the slot. The caller works on its
  // copy, so clearing it here is harmless.
  if (--fault_->remaining <= 0) fault_.reset();
  return out;
}

// Alters an answer in a fixed order, where later steps win: "body" first, then the extra member
// added to it, then oversized and malformed, which each replace the body outright, then the
// content type and revision header.
void RelayEmulator::apply(const Fault& fault, Answer& answer) const {
  if (fault.body) answer.body = *fault.body;
  if (fault.extra_member) {
    auto parsed = json::parse(answer.body);
    // A body that is empty or not a JSON object is replaced by a new object, so even a 204 answer
    // gains a body here. The body {"a":1} with extra member "x" becomes {"a":1,"x":true}.
    bj::object object = parsed && parsed->is_object() ? parsed->get_object() : bj::object();
    object[*fault.extra_member] = true;
    answer.body = json::canonical(object);
    if (answer.content_type.empty()) answer.content_type = "application/json";
  }
  if (fault.oversized) {
    // The text around the padding takes 14 bytes, 12 before and 2 after, so the body comes out at
    // exactly this size. The minimum of 32 keeps the subtraction from wrapping below zero: a
    // request for 0 gives 32 bytes, 18 of them padding.
    std::size_t size = std::max<std::size_t>(*fault.oversized, 32);
    // Still a JSON object, so only the size can be what a client refuses.
    answer.body = "{\"padding\":\"" + std::string(size - 14, 'x') + "\"}";
    if (answer.content_type.empty()) answer.content_type = "application/json";
  }
  // "not_json" breaks off inside an object and "not_object" is valid JSON of the wrong kind. Any
  // other text selects the last form, whose bytes 0xFF and 0xFE cannot occur in UTF-8.
  if (fault.malformed) {
    if (*fault.malformed == "not_json") {
      answer.body = "{\"schema_version\": 3,";
    } else if (*fault.malformed == "not_object") {
      answer.body = "[3]";
    } else {
      answer.body = "{\"status\":\"\xff\xfe\"}";
    }
    if (answer.content_type.empty()) answer.content_type = "application/json";
  }
  if (fault.content_type) answer.content_type = *fault.content_type;
  // set_revision tells "leave the header alone" from "remove it": with it set and no revision
  // given, the header is only erased. Erasing first also ensures the relay's own value does not
  // survive beside the injected one.
  if (fault.set_revision) {
    answer.headers.erase("X-Velbrook-Revision");
    if (fault.revision) answer.headers.emplace("X-Velbrook-Revision", *fault.revision);
  }
}

// Routes the test endpoints. A known path with the wrong method falls through to the 404, unlike
// the relay routes, which answer 405.
RelayEmulator::Answer RelayEmulator::control(const httplib::Request& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (path == "/__emulator/pairings/enter" && method == "POST") return enter_code(request);
  if (path == "/__emulator/faults" && method == "POST") return set_fault(request);
  if (path == "/__emulator/faults" && method == "DELETE") {
    std::lock_guard lock(mutex_);
    fault_.reset();
    return empty(204);
  }
  if (path == "/__emulator/requests" && method == "GET") return request_log();
  if (path == "/__emulator/requests" && method == "DELETE") {
    std::lock_guard lock(mutex_);
    requests_.clear();
    return empty(204);
  }
  constexpr std::string_view STATE_PREFIX = "/__emulator/state/";
  if (path.rfind(STATE_PREFIX, 0) == 0 && method == "GET")
    return viewer_state(path.substr(STATE_PREFIX.size()));
  return error(404, "not_found", "No such control endpoint.", false);
}

// Plays the streamer typing the code: it marks the matching pairing delivered and creates its
// tokens. The caller only learns "ok"; the tokens go out through poll_pairing to the holder of the
// poll token.
RelayEmulator::Answer RelayEmulator::enter_code(const httplib::Request& request) {
  auto body = object_body(request);
  std::string user_code, channel_id, channel_login;
  // Also returns false when the body was unusable, so a bad body and a missing or non-text member
  // end in the same 400.
  auto text = [&](std::string_view name, std::string& out) {
    const bj::value* v = body ? body->if_contains(name) : nullptr;
    if (!v || !v->is_string()) return false;
    out = std::string(v->get_string());
    return true;
  };
  if (!text("user_code", user_code) || !text("channel_id", channel_id) ||
      !text("channel_login", channel_login))
    return error(400, "invalid_request", "user_code, channel_id and channel_login must be text.",
                 false);
  std::lock_guard lock(mutex_);
  auto now = Clock::now();
  for (auto& [id, pairing] : pairings_) {
    // A code works once and only before its expiry. Entering it a second time finds no open
    // pairing and gives 404.
    if (pairing.user_code != user_code || pairing.delivered || pairing.expires <= now) continue;
    // Channel id and login are taken as given, so tests can deliver values the companion refuses.
    pairing.delivered = true;
    pairing.channel_id = channel_id;
    pairing.channel_login = channel_login;
    // The token is only stored with the pairing here. It is refused as a credential until
    // commit_pairing enters it in credentials_.
    pairing.upload_token = build_settings::upload_token_prefix() + "." + random_base64url(22) +
                           "." + random_base64url(43);
    pairing.commit_token = random_base64url(relay::COMMIT_TOKEN_LENGTH);
    bj::object out;
    out["ok"] = true;
    return json_answer(200, out);
  }
  return error(404, "pairing_not_found", "No open pairing has this user code.", false);
}

// Arms one fault, replacing any earlier one rather than merging with it. All members are read
// before the lock, so an unknown or mistyped member returns 400 and leaves the armed fault as it
// was.
RelayEmulator::Answer RelayEmulator::set_fault(const httplib::Request& request) {
  auto body = object_body(request);
  if (!body) return error(400, "invalid_request", "The fault must be a JSON object.", false);
  Fault fault;
  // Without a "count" the fault serves a single matching request.
  fault.remaining = 1;
  for (const auto& [key, v] : *body) {
    if (key == "count" && value::is_integer(&v)) {
      fault.remaining = static_cast<int>(value::integer_of(v));
    } else if (key == "status" && value::is_integer(&v)) {
      fault.status = static_cast<int>(value::integer_of(v));
    } else if (key == "redirect" && (v.is_string() || v.is_bool())) {
      if (v.is_string())
        fault.redirect = std::string(v.get_string());
      else if (v.get_bool())
        fault.redirect = "https://127.0.0.1:9/elsewhere";
    } else if (key == "delay_ms" && value::is_integer(&v)) {
      fault.delay_ms = static_cast<long>(value::integer_of(v));
    } else if (key == "oversized" && (v.is_bool() || value::is_integer(&v))) {
      // For the members that also take a boolean, true picks a default value and false leaves that
      // effect off, as if the member were absent.
      if (v.is_bool()) {
        if (v.get_bool()) fault.oversized = DEFAULT_OVERSIZED_BYTES;
      } else {
        fault.oversized = static_cast<std::size_t>(value::integer_of(v));
      }
    } else if (key == "malformed" && (v.is_bool() || v.is_string())) {
      if (v.is_string())
        fault.malformed = std::string(v.get_string());
      else if (v.get_bool())
        fault.malformed = "invalid_utf8";
    } else if (key == "extra_member" && (v.is_bool() || v.is_string())) {
      if (v.is_string())
        fault.extra_member = std::string(v.get_string());
      else if (v.get_bool())
        fault.extra_member = "unexpected";
    } else if (key == "body" && v.is_string()) {
      fault.body = std::string(v.get_string());
    } else if (key == "content_type" && v.is_string()) {
      fault.content_type = std::string(v.get_string());
    } else if (key == "path_suffix" && v.is_string()) {
      fault.path_suffix = std::string(v.get_string());
    } else if (key == "revision" && (v.is_string() || v.is_null())) {
      // Null is meaningful here: it asks apply to remove the revision header, while leaving the
      // member out keeps the header.
      fault.set_revision = true;
      if (v.is_string()) fault.revision = std::string(v.get_string());
    } else {
      return error(400, "invalid_request", "Unknown or mistyped fault member: " + std::string(key),
                   false);
    }
  }
  std::lock_guard lock(mutex_);
  // A count of zero or less disarms the current fault, the same result as DELETE on the faults
  // path.
  if (fault.remaining > 0)
    fault_ = fault;
  else
    fault_.reset();
  return empty(204);
}

// Lists the entries oldest first. Reading does not clear them; a test that wants a fresh log sends
// DELETE.
RelayEmulator::Answer RelayEmulator::request_log() const {
  std::lock_guard lock(mutex_);
  bj::array list;
  for (const auto& entry : requests_) list.push_back(entry);
  bj::object out;
  out["requests"] = std::move(list);
  return json_answer(200, out);
}

// Shows what a viewer of the channel would get, without a credential. Expired state is dropped
// first, and the 404 still carries the channel and its revision, so a test can watch the counter
// while nothing is served.
RelayEmulator::Answer RelayEmulator::viewer_state(const std::string& channel_id) {
  std::lock_guard lock(mutex_);
  drop_expired_state(channel_id);
  bj::object out;
  out["channel_id"] = channel_id;
  out["revision"] = revision_of(channel_id);
  auto served = served_.find(channel_id);
  if (served == served_.end()) return json_answer(404, out);
  out["document"] = served->second.document;
  return json_answer(200, out);
}

// Branches by path first and method second. A known path whose method matches nothing leaves its
// branch and reaches the 405 at the end; an unknown path gets 404.
RelayEmulator::Answer RelayEmulator::relay(const httplib::Request& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  if (path == PAIRINGS_PATH) {
    if (method == "POST") return create_pairing(request);
  } else if (path.rfind(std::string(PAIRINGS_PATH) + "/", 0) == 0) {
    std::string rest = path.substr(PAIRINGS_PATH.size() + 1);
    constexpr std::string_view COMMIT = "/commit";
    // The strict size comparison demands an id before "/commit": "abc/commit" commits "abc".
    // Anything else with a further slash, such as "abc/x", ends in the 405.
    if (rest.size() > COMMIT.size() &&
        rest.compare(rest.size() - COMMIT.size(), COMMIT.size(), COMMIT) == 0) {
      if (method == "POST")
        return commit_pairing(rest.substr(0, rest.size() - COMMIT.size()), request);
    } else if (rest.find('/') == std::string::npos) {
      if (method == "GET") return poll_pairing(rest, request);
      if (method == "DELETE") return cancel_pairing(rest, request);
    }
  } else if (path == "/v1/companion/credentials") {
    if (method == "DELETE") return revoke_credential(request);
  } else if (path == "/v1/companion/state") {
    if (method == "GET") return get_state(request);
    if (method == "PUT") return put_state(request);
    if (method == "DELETE") return delete_state(request);
  } else {
    return error(404, "not_found", "No such endpoint.", false);
  }
  return error(405, "method_not_allowed", "This endpoint does not take that method.", false);
}

// Accepts exactly an empty JSON object; an empty body is refused. Random values and the answer are
// made before the lock, which covers only the insertion.
RelayEmulator::Answer RelayEmulator::create_pairing(const httplib::Request& request) {
  auto body = object_body(request);
  if (!body || !body->empty())
    return error(400, "invalid_request", "A new pairing takes an empty object.", false);
  Pairing pairing;
  pairing.pairing_id = random_base64url(43);
  pairing.poll_token = random_base64url(43);
  pairing.user_code = random_user_code();
  // Drops the fraction of the current second before adding the lifetime: a pairing made at
  // 12:00:00.7 counts from 12:00:00.
  pairing.expires = std::chrono::floor<std::chrono::seconds>(Clock::now()) + PAIRING_LIFETIME;
  bj::object out;
  out["user_code"] = pairing.user_code;
  out["pairing_id"] = pairing.pairing_id;
  out["poll_token"] = pairing.poll_token;
  out["expires_utc"] = time::utc_text(pairing.expires);
  out["verification_uri"] = build_settings::twitch_dashboard_url();
  out["poll_after_seconds"] = POLL_AFTER_SECONDS;
  out["schema_version"] = relay::PAIRING_SCHEMA_VERSION;
  std::lock_guard lock(mutex_);
  pairings_[pairing.pairing_id] = pairing;
  return json_answer(201, out);
}

// The caller must hold mutex_ and keep it while using the returned pointer, which points into
// pairings_ and dies with the entry. On null, refusal holds the answer to send.
RelayEmulator::Pairing* RelayEmulator::authorised_pairing(const std::string& pairing_id,
                                                          const httplib::Request& request,
                                                          Answer& refusal) {
  auto found = pairings_.find(pairing_id);
  if (found == pairings_.end()) {
    refusal = error(404, "pairing_not_found", "No such pairing.", false);
    return nullptr;
  }
  auto bearer = bearer_of(request);
  // The token is checked before the expiry, so a caller without it learns only that the pairing
  // exists.
  if (!bearer || *bearer != found->second.poll_token) {
    refusal = error(401, "pairing_unauthorized", "The poll token is not accepted.", false);
    refusal.headers.emplace("WWW-Authenticate", "Bearer");
    return nullptr;
  }
  // Expired pairings are removed when next asked for: the first such call gets 410, later ones
  // 404. A committed pairing is exempt, which lets a client repeat a commit whose answer it lost.
  if (!found->second.committed && found->second.expires <= Clock::now()) {
    pairings_.erase(found);
    refusal = error(410, "pairing_expired", "This pairing expired.", false);
    return nullptr;
  }
  return &found->second;
}

// Answers 202 until the code is entered, then 200 with both tokens. Until the commit, further
// polls return the same tokens, so a lost delivery can be fetched again.
RelayEmulator::Answer RelayEmulator::poll_pairing(const std::string& pairing_id,
                                                  const httplib::Request& request) {
  std::lock_guard lock(mutex_);
  Answer refusal;
  Pairing* pairing = authorised_pairing(pairing_id, request, refusal);
  if (!pairing) return refusal;
  if (pairing->committed) return error(410, "pairing_expired", "This pairing is finished.", false);
  bj::object out;
  out["schema_version"] = relay::PAIRING_SCHEMA_VERSION;
  if (!pairing->delivered) {
    out["status"] = "pending";
    return json_answer(202, out);
  }
  out["status"] = "delivery";
  out["channel_id"] = pairing->channel_id;
  out["channel_login"] = pairing->channel_login;
  out["upload_token"] = pairing->upload_token;
  out["commit_token"] = pairing->commit_token;
  return json_answer(200, out);
}

RelayEmulator::Answer RelayEmulator::commit_pairing(const std::string& pairing_id,
                                                    const httplib::Request& request) {
  auto body = object_body(request);
  std::lock_guard lock(mutex_);
  Answer refusal;
  Pairing* pairing = authorised_pairing(pairing_id, request, refusal);
  if (!pairing) return refusal;
  // Checked before the body, so an early commit gets this retryable 409 whatever it sends.
  if (!pairing->delivered)
    return error(409, "pairing_not_confirmed", "The code was not entered yet.", true);
  const bj::value* token = body ? body->if_contains("commit_token") : nullptr;
  if (!body || !relay::has_exactly(*body, {"commit_token", "schema_version"}) ||
      !relay::is_version(body->if_contains("schema_version"), relay::PAIRING_SCHEMA_VERSION) ||
      !token || !token->is_string() || token->get_string() != pairing->commit_token)
    return error(400, "commit_token_invalid", "The commit token is not accepted.", false);
  // A repeated valid commit skips this block and still gets 204. Running it again could bring back
  // a revoked credential or remove one from a newer pairing of the channel.
  if (!pairing->committed) {
    // The new credential replaces every earlier one of the channel.
    for (auto it = credentials_.begin(); it != credentials_.end();) {
      if (it->second.channel_id == pairing->channel_id)
        it = credentials_.erase(it);
      else
        ++it;
    }
    credentials_[pairing->upload_token] = Credential{pairing->channel_id, pairing->channel_login};
    pairing->committed = true;
  }
  return empty(204);
}

RelayEmulator::Answer RelayEmulator::cancel_pairing(const std::string& pairing_id,
                                                    const httplib::Request& request) {
  std::lock_guard lock(mutex_);
  Answer refusal;
  Pairing* pairing = authorised_pairing(pairing_id, request, refusal);
  if (!pairing) return refusal;
  // Once committed, the credential exists and is withdrawn through revoke_credential instead. A
  // delivered but uncommitted pairing can still be cancelled.
  if (pairing->committed)
    return error(409, "pairing_committed", "This pairing is already committed.", false);
  pairings_.erase(pairing_id);
  return empty(204);
}

// The caller must hold mutex_; the pointer stays good only while the entry remains in
// credentials_. Null covers a bad header as well as an unknown token.
const RelayEmulator::Credential* RelayEmulator::authorised_credential(
    const httplib::Request& request) {
  auto bearer = bearer_of(request);
  if (!bearer) return nullptr;
  auto found = credentials_.find(*bearer);
  return found == credentials_.end() ? nullptr : &found->second;
}

RelayEmulator::Answer RelayEmulator::revoke_credential(const httplib::Request& request) {
  std::lock_guard lock(mutex_);
  if (!authorised_credential(request)) return credential_refused();
  // The check above has proved that a bearer is present, so the dereference holds. Served state
  // and revision stay; a second revoke with the same token gets 401.
  credentials_.erase(*bearer_of(request));
  return empty(204);
}

// A channel without a counter reads as "0", and the lookup adds no entry for it.
std::string RelayEmulator::revision_of(const std::string& channel_id) const {
  auto found = revisions_.find(channel_id);
  return std::to_string(found == revisions_.end() ? 0 : found->second);
}

// Expiry is applied lazily, when get_state or viewer_state reads the channel, with mutex_ held.
// The end is inclusive: state expiring at second 100 is gone at 100. The removal counts as a
// change, so revision 4 becomes 5.
void RelayEmulator::drop_expired_state(const std::string& channel_id) {
  auto served = served_.find(channel_id);
  if (served != served_.end() && served->second.expires &&
      *served->second.expires <= time::epoch_seconds(Clock::now())) {
    served_.erase(served);
    ++revisions_[channel_id];
  }
}

RelayEmulator::Answer RelayEmulator::get_state(const httplib::Request& request) {
  std::lock_guard lock(mutex_);
  const Credential* credential = authorised_credential(request);
  if (!credential) return credential_refused();
  drop_expired_state(credential->channel_id);
  auto served = served_.find(credential->channel_id);
  Answer answer = served == served_.end()
                      ? error(404, "state_offline", "Nothing is served for this channel.", false)
                      : json_answer(200, served->second.document);
  // Sent with the 404 as well, so a client learns the current revision even when nothing is
  // served.
  answer.headers.emplace("X-Velbrook-Revision", revision_of(credential->channel_id));
  return answer;
}

RelayEmulator::Answer RelayEmulator::put_state(const httplib::Request& request) {
  std::lock_guard lock(mutex_);
  const Credential* credential = authorised_credential(request);
  if (!credential) return credential_refused();
  // The size is tested before parsing, so an oversized body gets 413 even if it is also malformed.
  if (request.body.size() > relay::STATE_MAX_BODY_BYTES)
    return error(413, "state_too_large", "The state is too large.", false);
  auto body = object_body(request);
  const bj::value* channel = body ? body->if_contains("channel_id") : nullptr;
  const bj::value* version = body ? body->if_contains("companion_version") : nullptr;
  const bj::value* state = body ? body->if_contains("state") : nullptr;
  // The order of these tests matters: the three pointers are null for missing members, and the
  // dereferences at the end rely on has_exactly having refused such a body first.
  if (!body ||
      !relay::has_exactly(*body, {"schema_version", "channel_id", "companion_version", "state"}) ||
      !relay::is_version(body->if_contains("schema_version"), 1) || !channel->is_string() ||
      !version->is_string() || !state->is_object())
    return error(400, "invalid_state", "The state body is not shaped as expected.", false);
  if (channel->get_string() != credential->channel_id)
    return error(403, "channel_mismatch", "The state names another channel.", false);
  Served served;
  served.document = *state;
  // Without a text expires_utc the state has no end and stays until it is replaced or deleted.
  if (const bj::value* expires = value::member(*state, "expires_utc");
      expires && expires->is_string())
    served.expires = time::parse_utc_seconds(expires->get_string());
  // Replaces the earlier document whole. A state already past its expiry is accepted too: storing
  // it takes revision 3 to 4, and the next read drops it and makes 5.
  served_[credential->channel_id] = std::move(served);
  ++revisions_[credential->channel_id];
  Answer answer = empty(204);
  answer.headers.emplace("X-Velbrook-Revision", revision_of(credential->channel_id));
  return answer;
}

RelayEmulator::Answer RelayEmulator::delete_state(const httplib::Request& request) {
  std::lock_guard lock(mutex_);
  const Credential* credential = authorised_credential(request);
  if (!credential) return credential_refused();
  // The channel must be named exactly once and match the credential, so a token alone does not
  // delete the state.
  if (request.get_header_value_count("X-Velbrook-Channel-ID") != 1 ||
      request.get_header_value("X-Velbrook-Channel-ID") != credential->channel_id)
    return error(403, "channel_mismatch",
                 "X-Velbrook-Channel-ID must name this credential's channel.", false);
  served_.erase(credential->channel_id);
  // The revision rises even when nothing was served: two deletes in a row both answer 204 and take
  // it from 5 to 6 to 7.
  ++revisions_[credential->channel_id];
  Answer answer = empty(204);
  answer.headers.emplace("X-Velbrook-Revision", revision_of(credential->channel_id));
  return answer;
}

}  // namespace velbrook::relay_emulator
