/*
 * Checks what inspect_relay, observe_relay and UpdateCheck conclude from an HTTP answer and what
 * requests they send. Table-driven tests hand each case a canned answer through a fake transport,
 * compare the verdict, and then read the recorded requests to see what was asked, or that nothing
 * was. Two further tests repeat the main paths over real connections, one to a relay emulator and
 * one to a loopback HTTPS server. The threaded tests use a transport that blocks inside send, so
 * the order of ask, close and answer is fixed by the test rather than by timing.
 */
#include "companion/operator/relay_observation.h"
#include "companion/bridge/reader.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/bridge/snapshot_validation.h"
#include "companion/common/build_settings.h"
#include "companion/common/resources.h"
#include "companion/relay/relay_conventions.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/manual_clock.h"
#include "tests/watcher/paired_relay.h"
#include "tools/emulator-support/certificates.h"

namespace velbrook::operator_service {
namespace {

using testing::parse;

// Answers every request with the one response it holds (or a transport failure), and keeps the
// requests.
class FakeTransport final : public http::HttpTransport {
 public:
  // The request is recorded before the throw, so a refused attempt still counts in requests. That
  // lets the "no answer" cases prove that exactly one attempt was made.
  http::Response send(const http::Request& request) override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    if (!answer) throw http::TransportError(http::FailureKind::connect, "refused");
    return *answer;
  }
  std::mutex mutex;
  // Empty means that send throws a connect failure. Tests set it directly, without the mutex,
  // while no send is running.
  std::optional<http::Response> answer;
  std::vector<http::Request> requests;
};

http::Response response(int status, http::Headers headers, std::string body = "") {
  http::Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Names are compared with their exact case and the first match wins. A missing header gives
// nullopt, so comparing the result with a string fails the expectation instead of crashing.
std::optional<std::string> header(const http::Request& request, std::string_view name) {
  for (const auto& [n, v] : request.headers)
    if (n == name) return v;
  return std::nullopt;
}

const std::string TOKEN =
    build_settings::upload_token_prefix() + ".AAAAAAAAAAAAAAAAAAAAAA." + std::string(43, 'B');

// The relay address comes last here because few tests change it, but the braces fill the struct in
// its own order, with the address first. Reordering the struct's members would silently swap these
// strings.
relay::UploadCredential credential(std::string channel_id = "1234",
                                   std::string channel_login = "streamer",
                                   std::string token = TOKEN,
                                   std::string relay_url = "https://relay.example") {
  return {std::move(relay_url), std::move(channel_id), std::move(channel_login), std::move(token),
          "2025-06-15T15:00:00Z"};
}

// The default channel id and login equal those of credential(), so the two agree unless a test
// changes one side. The default expiry is a fixed time, and the cases expect "serving" on whatever
// day they run; the emulator test passes a real future time instead.
bj::object public_state(std::string_view channel_id = "1234", std::string_view login = "streamer",
                        const std::string& expires = "2025-06-15T15:16:40Z") {
  return bj::object{
      {"schema_version", 2},
      {"generated_utc", "2025-06-15T15:06:40Z"},
      {"expires_utc", expires},
      {"source",
       {{"addon_version", "1.0.0"},
        {"companion_version", "1.0.0"},
        {"snapshot_sequence", 4},
        {"session_id", "s1"},
        {"snapshot_reason", "heartbeat"},
        {"content_hash", "abc"}}},
      {"channel", {{"twitch_channel_id", channel_id}, {"twitch_login", login}}},
      {"character",
       {{"public_character_id", "velbrook-char:0011223344556677"},
        {"name", "Ana"},
        {"server", "Martyrs Square"},
        {"realm", "order"},
        {"career_id", 20},
        {"career_name", "Ironbreaker"},
        {"level", 40},
        {"renown_rank", 80}}},
  };
}

// The relay's error body, with the members given replacing the usual ones (null removes one).
std::string error_body(std::string code, bool retryable, const bj::object& changes = {},
                       const bj::object& top_changes = {}) {
  bj::object error = {{"code", code},
                      {"message", "Nothing is served."},
                      {"retryable", retryable},
                      {"request_id", "req_abcdEFGH12-_"}};
  for (const auto& [key, value] : changes) {
    // Null stands for removal here, so {"message", nullptr} produces an error with three members,
    // not one with a null message.
    if (value.is_null())
      error.erase(key);
    else
      error[key] = value;
  }
  bj::object body = {{"schema_version", 1}, {"error", error}};
  // These are applied last and can replace schema_version or add a member beside the error. Unlike
  // in the loop above, a null is stored as null and removes nothing.
  for (const auto& [key, value] : top_changes) body[key] = value;
  return json::canonical(body);
}

const http::Headers JSON_WITH_REVISION = {{"Content-Type", "application/json"},
                                          {"X-Velbrook-Revision", "7"}};
const http::Headers REFUSED = {{"Content-Type", "application/json"},
                               {"WWW-Authenticate", "Bearer"}};

TEST(RelayInspection, BelievesOnlyTheExpectedShapes) {
  // Proves that the unchanged fixture meets the contract, so a rejected variant below is rejected
  // for its one change and not for a flaw shared by all of them.
  ASSERT_TRUE(bridge::Reader().validate_public_state_contract(public_state()).empty());
  const std::string served = json::canonical(public_state());
  const std::string offline = error_body("state_offline", false);
  const std::string refused = error_body("credential_invalid", false);
  // The brackets balance, so this is well-formed JSON, nested 100 levels deep.
  std::string deep = std::string(100, '[') + std::string(100, ']');
  // Each step adds one two-byte UTF-8 character: 256 characters in 512 bytes. As the message limit
  // is 256, this text passes only if characters are counted; a byte count would reject it.
  std::string accents;
  for (int i = 0; i < 256; ++i) accents += "\xC3\xA9";
  bj::object no_character = public_state();
  no_character.erase("character");

  // The two expectations are separate: authority says whether the relay accepted the credential,
  // status whether it serves a state. A 404 with state_offline is therefore "valid" with
  // "not_serving", while a refused token is "invalid" with an "unknown" status.
  struct Case {
    const char* name;
    http::Response answer;
    const char* authority;
    const char* status;
  };
  // Most rows change one detail of an accepted answer and expect both verdicts to fall back to
  // "unknown". Limits are tested on both sides: after "req_", 8 and 64 characters pass while 7 and
  // 65 fail. The retryable flag may be either value on state_offline, but credential_invalid
  // counts as a refusal only when it is false, so a doubtful 401 does not mark a token invalid.
  const Case cases[] = {
      {"served", response(200, JSON_WITH_REVISION, served), "valid", "serving"},
      {"served, content type in capitals, revision 0",
       response(200, {{"Content-Type", "APPLICATION/JSON"}, {"X-Velbrook-Revision", "0"}}, served),
       "valid", "serving"},
      {"served with a charset",
       response(200,
                {{"Content-Type", "application/json; charset=utf-8"}, {"X-Velbrook-Revision", "7"}},
                served),
       "unknown", "unknown"},
      {"served without a revision", response(200, {{"Content-Type", "application/json"}}, served),
       "unknown", "unknown"},
      {"served with a padded revision",
       response(200, {{"Content-Type", "application/json"}, {"X-Velbrook-Revision", "007"}},
                served),
       "unknown", "unknown"},
      {"served with two revisions",
       response(200,
                {{"Content-Type", "application/json"},
                 {"X-Velbrook-Revision", "7"},
                 {"X-Velbrook-Revision", "8"}},
                served),
       "unknown", "unknown"},
      {"another login's state",
       response(200, JSON_WITH_REVISION, json::canonical(public_state("1234", "someone"))),
       "unknown", "unknown"},
      {"another channel's state",
       response(200, JSON_WITH_REVISION, json::canonical(public_state("999"))), "unknown",
       "unknown"},
      {"a state that breaks the contract",
       response(200, JSON_WITH_REVISION, json::canonical(no_character)), "unknown", "unknown"},
      {"not JSON", response(200, JSON_WITH_REVISION, "{"), "unknown", "unknown"},
      {"nested too deep", response(200, JSON_WITH_REVISION, deep), "unknown", "unknown"},
      {"not UTF-8", response(200, JSON_WITH_REVISION, "{\"a\": \"\xff\"}"), "unknown", "unknown"},
      {"nothing served", response(404, JSON_WITH_REVISION, offline), "valid", "not_serving"},
      {"nothing served, retryable",
       response(404, JSON_WITH_REVISION, error_body("state_offline", true)), "valid",
       "not_serving"},
      {"nothing served, request id of 8",
       response(404, JSON_WITH_REVISION,
                error_body("state_offline", false, {{"request_id", "req_abcdefgh"}})),
       "valid", "not_serving"},
      {"nothing served, request id of 64",
       response(
           404, JSON_WITH_REVISION,
           error_body("state_offline", false, {{"request_id", "req_" + std::string(64, 'a')}})),
       "valid", "not_serving"},
      {"nothing served, request id of 7",
       response(404, JSON_WITH_REVISION,
                error_body("state_offline", false, {{"request_id", "req_abcdefg"}})),
       "unknown", "unknown"},
      {"nothing served, request id of 65",
       response(
           404, JSON_WITH_REVISION,
           error_body("state_offline", false, {{"request_id", "req_" + std::string(65, 'a')}})),
       "unknown", "unknown"},
      {"nothing served, request id with a dot",
       response(404, JSON_WITH_REVISION,
                error_body("state_offline", false, {{"request_id", "req_abcd.efgh"}})),
       "unknown", "unknown"},
      {"an error with a fifth member",
       response(404, JSON_WITH_REVISION, error_body("state_offline", false, {{"detail", "x"}})),
       "unknown", "unknown"},
      {"an error without its message",
       response(404, JSON_WITH_REVISION,
                error_body("state_offline", false, {{"message", nullptr}})),
       "unknown", "unknown"},
      {"an empty message",
       response(404, JSON_WITH_REVISION, error_body("state_offline", false, {{"message", ""}})),
       "unknown", "unknown"},
      {"a message of 256 characters in 512 bytes",
       response(404, JSON_WITH_REVISION,
                error_body("state_offline", false, {{"message", accents}})),
       "valid", "not_serving"},
      {"a message of 257 characters",
       response(404, JSON_WITH_REVISION,
                error_body("state_offline", false, {{"message", std::string(257, 'm')}})),
       "unknown", "unknown"},
      {"retryable as text",
       response(404, JSON_WITH_REVISION, error_body("state_offline", false, {{"retryable", "no"}})),
       "unknown", "unknown"},
      {"schema version true",
       response(404, JSON_WITH_REVISION,
                error_body("state_offline", false, {}, {{"schema_version", true}})),
       "unknown", "unknown"},
      {"schema version 1.0",
       response(404, JSON_WITH_REVISION,
                error_body("state_offline", false, {}, {{"schema_version", 1.0}})),
       "unknown", "unknown"},
      {"a body member besides the error",
       response(404, JSON_WITH_REVISION, error_body("state_offline", false, {}, {{"hint", 1}})),
       "unknown", "unknown"},
      {"404 without a revision", response(404, {{"Content-Type", "application/json"}}, offline),
       "unknown", "unknown"},
      {"404 with another code", response(404, JSON_WITH_REVISION, refused), "unknown", "unknown"},
      {"404 oversized error",
       response(404, JSON_WITH_REVISION,
                error_body("state_offline", false, {{"message", "x"}},
                           {{"pad", std::string(33000, 'p')}})),
       "unknown", "unknown"},
      {"token refused", response(401, REFUSED, refused), "invalid", "unknown"},
      {"token refused, retryable", response(401, REFUSED, error_body("credential_invalid", true)),
       "unknown", "unknown"},
      {"token refused without WWW-Authenticate",
       response(401, {{"Content-Type", "application/json"}}, refused), "unknown", "unknown"},
      {"token refused with a realm",
       response(401, {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Bearer realm=x"}},
                refused),
       "unknown", "unknown"},
      {"token refused as text",
       response(401, {{"Content-Type", "text/plain"}, {"WWW-Authenticate", "Bearer"}}, refused),
       "unknown", "unknown"},
      {"redirect", response(302, {{"Location", "https://elsewhere.example/"}}), "unknown",
       "unknown"},
      {"server error", response(500, JSON_WITH_REVISION, error_body("internal", true)), "unknown",
       "unknown"},
      {"forbidden", response(403, JSON_WITH_REVISION, offline), "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each row keeps one row's answer and requests out of the next.
    FakeTransport transport;
    transport.answer = c.answer;
    RelayInspection inspection = inspect_relay(credential(), &transport);
    EXPECT_EQ(inspection.authority, c.authority);
    EXPECT_EQ(inspection.status, c.status);
    if (inspection.status == "serving") {
      EXPECT_EQ(inspection.document, parse(c.answer.body));
    } else {
      // A document comes only with "serving". A body that was received but not believed must not
      // leak out through the inspection.
      EXPECT_TRUE(inspection.document.is_null());
    }
    // Compares the whole object, so the observation must hold exactly these two members; authority
    // is not part of it.
    EXPECT_EQ(inspection.observation(),
              (bj::object{{"status", c.status}, {"document", inspection.document}}));
  }
}

TEST(RelayInspection, OneBoundedRequestWithTheToken) {
  FakeTransport transport;
  transport.answer = response(404, JSON_WITH_REVISION, error_body("state_offline", false));
  // Ends the test here if the answer was not believed, since the checks below index the first
  // recorded request.
  ASSERT_EQ(inspect_relay(credential(), &transport).status, "not_serving");
  ASSERT_EQ(transport.requests.size(), 1u);
  const http::Request& sent = transport.requests[0];
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url, "https://relay.example/v1/companion/state");
  EXPECT_FALSE(sent.body);
  EXPECT_EQ(header(sent, "Authorization"), "Bearer " + TOKEN);
  EXPECT_EQ(header(sent, "Accept"), "application/json");
  EXPECT_EQ(sent.max_body_bytes, relay::STATE_MAX_BODY_BYTES);
  // The emulator test depends on this limit: its 1500 ms delay has to outlast one second to count
  // as too slow.
  EXPECT_EQ(sent.timeout, std::chrono::seconds(1));

  // From here on the transport throws, and the inspection has to turn that into "unknown" rather
  // than let the exception out. The next call also appends to requests, which may move its
  // elements, so the reference sent must not be used after it.
  transport.answer.reset();  // no answer at all
  EXPECT_EQ(inspect_relay(credential(), &transport).authority, "unknown");
}

TEST(RelayInspection, ACredentialThatCouldNotBeTheRelaysAsksNothing) {
  // Each entry spoils one field: a leading zero or a letter in the channel id, a capital or
  // nothing in the login, a 31-character token, and addresses that are not a plain lower-case
  // https origin. Even a single trailing slash is refused.
  const relay::UploadCredential cases[] = {
      credential("0123"),
      credential("12a4"),
      credential("1234", "Streamer"),
      credential("1234", ""),
      credential("1234", "streamer", std::string(31, 't')),
      credential("1234", "streamer", TOKEN, "http://relay.example"),
      credential("1234", "streamer", TOKEN, "HTTPS://relay.example"),
      credential("1234", "streamer", TOKEN, "https://relay.example/"),
      credential("1234", "streamer", TOKEN, "https://relay.example/api"),
      credential("1234", "streamer", TOKEN, "https://user@relay.example"),
  };
  FakeTransport transport;
  // This answer would give "valid" and "not_serving" if it were ever fetched, so the "unknown"
  // results below cannot come from the transport.
  transport.answer = response(404, JSON_WITH_REVISION, error_body("state_offline", false));
  for (const auto& c : cases) {
    // The token is left out of the trace, so the short-token case shows up with the default id,
    // login and address.
    SCOPED_TRACE(c.channel_id + " " + c.channel_login + " " + c.relay_url);
    RelayInspection inspection = inspect_relay(c, &transport);
    EXPECT_EQ(inspection.authority, "unknown");
    EXPECT_EQ(inspection.status, "unknown");
  }
  // Checked once after the loop, because the one transport gathers the requests of all the cases.
  EXPECT_TRUE(transport.requests.empty());
  // Having no credential at all gives the same observation as an unusable one, again without a
  // request.
  EXPECT_EQ(observe_relay(std::nullopt, &transport),
            (bj::object{{"status", "unknown"}, {"document", nullptr}}));
  EXPECT_TRUE(transport.requests.empty());
}

TEST(RelayInspection, AgainstTheEmulator) {
  auto paired = velbrook::testing::PairedRelay::start("1234", "streamer");
  ASSERT_TRUE(paired);
  // A reference into what paired holds, so paired has to stay alive for the whole test.
  relay::testing::EmulatorProcess& emulator = *paired->emulator;
  const relay::UploadCredential paired_credential =
      credential("1234", "streamer", paired->upload_token, emulator.base_url());

  // Served until a while from now: the emulator stops serving at the expiry.
  bj::object document = public_state(
      "1234", "streamer", time::utc_text(time::system_clock().now() + std::chrono::hours(1)));
  // Used only for the uploads in put. The inspections below are given no transport and so run on
  // their own default.
  http::CurlTransport transport;
  auto put = [&] {
    bj::object body = {{"schema_version", 1},
                       {"channel_id", "1234"},
                       {"companion_version", "1.0.0"},
                       {"state", document}};
    return transport.send(relay::relay_request("PUT", emulator.base_url(), "/v1/companion/state",
                                               paired->upload_token, json::canonical(body), 32768,
                                               std::chrono::seconds(10)));
  };

  // A row's arrange step changes the emulator's state and its fault distorts the answer to the
  // inspection that follows. Either may do nothing.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::optional<bj::object> fault;
    const char* authority;
    const char* status;
  };
  // The order of the rows matters, because the emulator's state carries over. "served" uploads the
  // document that the later rows rely on, "still served" shows that it outlived the faults, and
  // "revoked" comes last because the credential is refused from then on. The ASSERT_EQ in the
  // upload leaves only its lambda, so after a failed upload the remaining rows still run.
  const Case cases[] = {
      {"nothing served yet", [] {}, std::nullopt, "valid", "not_serving"},
      {"served", [&] { ASSERT_EQ(put().status, 204); }, std::nullopt, "valid", "serving"},
      {"served with a charset", [] {},
       bj::object{{"content_type", "application/json; charset=utf-8"}}, "unknown", "unknown"},
      {"redirected", [] {}, bj::object{{"redirect", true}}, "unknown", "unknown"},
      {"an extra member", [] {}, bj::object{{"extra_member", true}}, "unknown", "unknown"},
      {"too slow", [] {}, bj::object{{"delay_ms", 1500}}, "unknown", "unknown"},
      {"oversized", [] {}, bj::object{{"oversized", true}}, "unknown", "unknown"},
      {"still served", [] {}, std::nullopt, "valid", "serving"},
      {"revoked", [&] { relay::revoke_credential(paired_credential); }, std::nullopt, "invalid",
       "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row set up. "still served" expects a normal answer right after a
    // fault without uploading again, so the reset must drop faults but keep the uploaded state.
    emulator.reset();
    // Runs before the fault is set, so that an upload made here would not meet the fault meant for
    // the inspection.
    c.arrange();
    if (c.fault) emulator.fault(*c.fault);
    RelayInspection inspection = inspect_relay(paired_credential);
    EXPECT_EQ(inspection.authority, c.authority);
    EXPECT_EQ(inspection.status, c.status);
    if (inspection.status == "serving") {
      EXPECT_EQ(inspection.document, bj::value(document));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The update check.

const std::string POINTER = "https://site.example/velbrook/latest-companion-version.txt";
// The check wants this value exactly: the rows below refuse plain "text/plain", "charset=UTF-8" in
// capitals, and the header given twice.
const http::Headers TEXT = {{"Content-Type", "text/plain; charset=utf-8"}};

TEST(UpdateCheck, BelievesOnlyANewerVersionExactlyWritten) {
  struct Case {
    const char* name;
    std::optional<http::Response> answer;  // nothing: no answer at all
    const char* current;
    std::optional<std::string> available;
  };
  // The fake transport does not apply max_body_bytes, so the flag for a cut-off body is set by
  // hand, along with 65 bytes of text, one over the limit.
  auto exceeded = response(200, TEXT, std::string(65, '1'));
  exceeded.body_exceeded = true;
  // Parts are compared as numbers, not as text: 1.2.10 is newer than 1.2.9 although it sorts
  // before it. The long patch numbers do not fit in 64 bits, so converting them to integers would
  // break the comparison. The text must be three parts without leading zeros and then one line
  // feed. In the "64 bytes" row, 4 characters of "1.2.", 59 nines and the line feed make exactly
  // 64.
  const Case cases[] = {
      {"a newer patch", response(200, TEXT, "1.2.10\n"), "1.2.9", "1.2.10"},
      {"a newer major", response(200, TEXT, "2.0.0\n"), "1.9.9", "2.0.0"},
      {"numbers longer than any integer",
       response(200, TEXT, "1.0.100000000000000000000000000000\n"), "1.0.99999999999999999999",
       "1.0.100000000000000000000000000000"},
      {"the same version", response(200, TEXT, "1.2.9\n"), "1.2.9", std::nullopt},
      {"an older version", response(200, TEXT, "1.2.8\n"), "1.2.9", std::nullopt},
      {"older by its minor", response(200, TEXT, "1.1.99\n"), "1.2.0", std::nullopt},
      {"a leading zero", response(200, TEXT, "1.02.0\n"), "1.0.0", std::nullopt},
      {"zeros", response(200, TEXT, "0.0.1\n"), "0.0.0", "0.0.1"},
      {"a carriage return", response(200, TEXT, "1.2.10\r\n"), "1.2.9", std::nullopt},
      {"no line feed", response(200, TEXT, "1.2.10"), "1.2.9", std::nullopt},
      {"two line feeds", response(200, TEXT, "1.2.10\n\n"), "1.2.9", std::nullopt},
      {"a blank", response(200, TEXT, "1.2.10 \n"), "1.2.9", std::nullopt},
      {"two parts", response(200, TEXT, "1.3\n"), "1.2.9", std::nullopt},
      {"four parts", response(200, TEXT, "1.2.10.1\n"), "1.2.9", std::nullopt},
      {"an empty part", response(200, TEXT, "1..10\n"), "1.2.9", std::nullopt},
      {"a prefix", response(200, TEXT, "v1.2.10\n"), "1.2.9", std::nullopt},
      {"not ASCII", response(200, TEXT, "1.2.1\xD9\xA0\n"), "1.2.9", std::nullopt},
      {"64 bytes", response(200, TEXT, "1.2." + std::string(59, '9') + "\n"), "1.2.9",
       "1.2." + std::string(59, '9')},
      {"more than 64 bytes", exceeded, "1.2.9", std::nullopt},
      {"another content type", response(200, {{"Content-Type", "text/plain"}}, "1.2.10\n"), "1.2.9",
       std::nullopt},
      {"the charset in capitals",
       response(200, {{"Content-Type", "text/plain; charset=UTF-8"}}, "1.2.10\n"), "1.2.9",
       std::nullopt},
      {"two content types", response(200, {TEXT[0], TEXT[0]}, "1.2.10\n"), "1.2.9", std::nullopt},
      {"no content type", response(200, {}, "1.2.10\n"), "1.2.9", std::nullopt},
      {"not found", response(404, TEXT, "1.2.10\n"), "1.2.9", std::nullopt},
      {"a redirect", response(302, TEXT, "1.2.10\n"), "1.2.9", std::nullopt},
      {"no answer", std::nullopt, "1.2.9", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport transport;
    transport.answer = c.answer;
    UpdateCheck check(c.current, POINTER, &transport);
    EXPECT_EQ(check.available_version(), c.available);
    // The second call must repeat the first result without a new request. This holds for failed
    // attempts too: a refused or missing answer is not tried again during the life of the object.
    EXPECT_EQ(check.available_version(), c.available);
    EXPECT_EQ(transport.requests.size(), 1u);
  }
}

TEST(UpdateCheck, OneBoundedRequestPerRun) {
  velbrook::testing::ManualClock clock;
  FakeTransport transport;
  transport.answer = response(200, TEXT, "9.0.0\n");
  UpdateCheck check("1.0.0", POINTER, &transport, &clock);
  EXPECT_EQ(check.available_version(), "9.0.0");
  ASSERT_EQ(transport.requests.size(), 1u);
  const http::Request& sent = transport.requests[0];
  // Read after the check has run, so the expected URL matches only because the manual clock does
  // not move by itself.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.url, POINTER + "?t=" + std::to_string(ns));
  EXPECT_EQ(header(sent, "Accept"), "text/plain");
  // The same 64 bytes as the longest body accepted above, line feed included.
  EXPECT_EQ(sent.max_body_bytes, 64u);
  EXPECT_EQ(sent.timeout, std::chrono::seconds(2));

  // A current version the check cannot compare asks nothing.
  FakeTransport unused;
  // The "-dev" suffix means this is not three plain numbers, so no answer could be judged newer
  // and the request is skipped.
  EXPECT_EQ(UpdateCheck("0.1.0-dev", POINTER, &unused).available_version(), std::nullopt);
  EXPECT_TRUE(unused.requests.empty());
}

// A transport that holds its one answer until released, so callers pile up behind the attempt.
class HeldTransport final : public http::HttpTransport {
 public:
  // Counts the request and wakes wait_for_request before blocking. Waiting gives up the mutex,
  // which is what lets release() and requests() get in while the attempt is held.
  http::Response send(const http::Request&) override {
    std::unique_lock lock(mutex_);
    ++requests_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    return response(200, TEXT, "9.0.0\n");
  }
  // Returns once a send is under way. A send that came earlier is seen through the count, so no
  // wake-up can be missed.
  void wait_for_request() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return requests_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    // Senders and wait_for_request share one condition variable with different predicates, so all
    // waiters are woken; waking a single one could pick the wrong thread.
    changed_.notify_all();
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  // Stays true once set, so a send that starts after the release returns at once.
  bool released_ = false;
};

TEST(UpdateCheck, CallersAtOnceShareTheOneAttempt) {
  HeldTransport transport;
  UpdateCheck check("1.0.0", POINTER, &transport);
  // Sized before the threads start and not resized afterwards, because each thread writes through
  // a reference to its own element.
  std::vector<std::optional<std::string>> answers(8);
  std::vector<std::thread> callers;
  for (auto& answer : answers) callers.emplace_back([&] { answer = check.available_version(); });
  // Guarantees only that one caller is inside send. The others may be waiting behind it or may not
  // have asked yet, and the expected count is 1 either way.
  transport.wait_for_request();
  transport.release();
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(transport.requests(), 1);
  for (const auto& answer : answers) EXPECT_EQ(answer, "9.0.0");
}

TEST(UpdateCheck, ClosingAnswersNothing) {
  HeldTransport transport;
  UpdateCheck check("1.0.0", POINTER, &transport);
  // Starts with a text the check would not return, so the nullopt expected later proves that the
  // caller assigned it.
  std::optional<std::string> first = "unset";
  std::thread caller([&] { first = check.available_version(); });
  transport.wait_for_request();
  // Closes while the attempt is still held in send. The next call must return straight away: the
  // release comes only after it, so a call that waited would hang the test.
  check.close();
  // A caller after the close does not wait for the attempt still under way.
  EXPECT_EQ(check.available_version(), std::nullopt);
  // The held attempt now delivers a good "9.0.0". Both the first caller and the later call must
  // still get nothing, so an answer arriving after the close is dropped.
  transport.release();
  caller.join();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(check.available_version(), std::nullopt);
  EXPECT_EQ(transport.requests(), 1);

  // Closing before the first question is the other order: there is no attempt to abandon, and none
  // may be started.
  FakeTransport unused;
  UpdateCheck closed("1.0.0", POINTER, &unused);
  closed.close();
  EXPECT_EQ(closed.available_version(), std::nullopt);
  EXPECT_TRUE(unused.requests.empty());
}

// The public site's version pointer on a loopback HTTPS server of its own.
TEST(UpdateCheck, AgainstALoopbackSite) {
  // Declared before the server so that the folder with the certificate files is destroyed after
  // it.
  testing::TempFolder folder;
  auto certificates = emulator_support::generate_certificates(folder.path().string());
  httplib::SSLServer server(certificates.cert_file.c_str(), certificates.key_file.c_str());
  ASSERT_TRUE(server.is_valid());
  // Atomic because the handler runs on the server's threads. The plain query_t beside it is read
  // only after the serving thread has been joined.
  std::atomic<int> requests{0};
  std::string query_t;
  server.Get("/velbrook/latest-companion-version.txt",
             [&](const httplib::Request& request, httplib::Response& answer) {
               ++requests;
               query_t = request.get_param_value("t");
               answer.set_content("99.0.0\n", "text/plain; charset=utf-8");
             });
  // Bound on this thread so that the port is known before the URL is built. The assertion that
  // follows can still end the test early, as no thread has been started yet.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  // The value is copied into a string because the setenv below may invalidate the pointer that
  // getenv returned.
  const char* saved = std::getenv(http::EXTRA_CA_FILE_VARIABLE);
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv(http::EXTRA_CA_FILE_VARIABLE, certificates.ca_file.c_str(), 1);
  // With no transport passed, the check makes a real TLS connection, and the variable set above
  // names the CA file for the server's certificate. The application version must be one that the
  // check can compare, or it would send nothing and the count below would be 0.
  UpdateCheck check(resources::application_version(), "https://127.0.0.1:" + std::to_string(port) +
                                                          "/velbrook/latest-companion-version.txt");
  std::vector<std::optional<std::string>> answers(4);
  std::vector<std::thread> callers;
  for (auto& answer : answers) callers.emplace_back([&] { answer = check.available_version(); });
  // The callers are joined before the environment is restored, since changing it while another
  // thread may be reading it is a data race.
  for (auto& caller : callers) caller.join();
  // Puts back the earlier value, or removes the variable if there was none, so that later tests in
  // this process do not inherit the CA file.
  previous ? ::setenv(http::EXTRA_CA_FILE_VARIABLE, previous->c_str(), 1)
           : ::unsetenv(http::EXTRA_CA_FILE_VARIABLE);
  // listen_after_bind returns only once the server is stopped, so joining first would block for
  // good.
  server.stop();
  serving.join();

  EXPECT_EQ(requests.load(), 1);
  EXPECT_FALSE(query_t.empty());
  for (const auto& answer : answers) EXPECT_EQ(answer, "99.0.0");
}

}  // namespace
}  // namespace velbrook::operator_service
