/*
 * Checks publishing a character's public state to a relay: the upload and delete calls, the clear
 * that runs when publishing is blocked, the retry timing after failures, and the fencing of a
 * stored credential. The first tests drive the calls through a scripted transport that records
 * requests, so both the exact bytes sent and the absence of any request can be asserted. The
 * middle tests use a hand-moved clock, a temporary folder and an authority built field by field,
 * which the functions under test read and sometimes rewrite. The last group pairs once with an
 * emulator process and repeats the central cases over real HTTPS, sharing the token from that
 * pairing. Answers must be queued before the call that consumes them, and credential changes reach
 * an authority only when it is reloaded or its fence is enforced.
 */
#include "companion/watcher/relay_publishing.h"
#include "companion/bridge/reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>

#include "companion/base/errors.h"
#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/resources.h"
#include "companion/relay/credential_store.h"
#include "companion/relay/pairing.h"
#include "tests/relay/emulator_process.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/manual_clock.h"

namespace velbrook::watcher {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::TempFolder;

// Shaped like a real upload token, so the credential store takes it.
const std::string TOKEN =
    build_settings::upload_token_prefix() + ".AAAAAAAAAAAAAAAAAAAAAA." + std::string(43, 'B');

// Answers from a script, and keeps every request it was sent.
class FakeTransport final : public http::HttpTransport {
 public:
  // The request is recorded before the script is looked at, so even a call that ends in an
  // exception leaves a trace in requests. That is what lets the refusal tests prove that nothing
  // was sent. An empty script throws instead of inventing a response.
  http::Response send(const http::Request& request) override {
    requests.push_back(request);
    if (answers.empty()) throw std::logic_error("no answer scripted");
    // Copied out before the pop, which destroys the queued function. Popping before the call also
    // means that a scripted failure is used up like any other answer.
    auto answer = answers.front();
    answers.pop_front();
    return answer();
  }
  // The defaults describe an answer with one well-formed revision header. Passing {} for revisions
  // sends no such header and two entries send it twice, so a case can break the header without
  // touching the status or the body.
  void answer(int status, std::string body = "", std::vector<std::string> revisions = {"7"},
              bool exceeded = false) {
    // Captures by value, because the closure runs later, inside send, when the arguments of this
    // call are gone.
    answers.push_back([=] {
      http::Response r;
      r.status = status;
      r.body = body;
      // The flag is set by hand: this transport applies no size limit of its own, so a long body
      // alone would not count as exceeded.
      r.body_exceeded = exceeded;
      for (const auto& revision : revisions)
        r.headers.emplace_back("X-Velbrook-Revision", revision);
      return r;
    });
  }
  // Queues an exception in place of a response. The return type is spelled out because the lambda
  // only throws and would otherwise be deduced as returning void.
  void fail(http::FailureKind kind, std::string message) {
    answers.push_back([=]() -> http::Response { throw http::TransportError(kind, message); });
  }
  std::deque<std::function<http::Response()>> answers;
  std::vector<http::Request> requests;
};

std::string header(const http::Request& request, std::string_view name) {
  std::string found = "<none>";
  for (const auto& [n, v] : request.headers)
    if (n == name) found = v;
  return found;
}

// The two times are ten minutes apart. Both also stand as literals inside expected_body, which
// searches for them; changing a constant here without changing that text makes find return npos
// and replace throw std::out_of_range.
const std::string GENERATED = "2025-06-15T15:06:40Z";
const std::string EXPIRES = "2025-06-15T15:16:40Z";

bj::value public_state(std::string_view channel_id = "1234",
                       const std::string& generated = GENERATED,
                       const std::string& expires = EXPIRES) {
  return bj::object{
      {"schema_version", 2},
      {"generated_utc", generated},
      {"expires_utc", expires},
      {"source",
       {{"addon_version", "1.0.0"},
        {"companion_version", "1.0.0"},
        {"snapshot_sequence", 4},
        {"session_id", "s1"},
        {"snapshot_reason", "heartbeat"},
        {"content_hash", "abc"}}},
      {"channel", {{"twitch_channel_id", channel_id}, {"twitch_login", "streamer"}}},
      {"character",
       {{"public_character_id", "velbrook-char:0011223344556677"},
        {"name", "Gr\xC3\xBCnhilde"},
        {"server", "Martyrs Square"},
        {"realm", "order"},
        {"career_id", 20},
        {"career_name", "Ironbreaker"},
        {"level", 40},
        {"renown_rank", 80}}},
  };
}

// The exact upload body for public_state with the same arguments: keys sorted at each level, no
// spaces, ASCII only. The outer object has its own schema_version 1 and the running application's
// version, separate from the state's schema_version 2 and its source versions.
std::string expected_body(std::string_view channel_id = "1234",
                          const std::string& generated = GENERATED,
                          const std::string& expires = EXPIRES) {
  std::string body =
      R"({"channel_id":")" + std::string(channel_id) + R"(","companion_version":")" +
      resources::application_version() +
      R"(","schema_version":1,"state":{"channel":{"twitch_channel_id":")" +
      std::string(channel_id) +
      R"(","twitch_login":"streamer"},"character":{"career_id":20,"career_name":"Ironbreaker",)"
      R"("level":40,"name":"Gr\u00fcnhilde","public_character_id":"velbrook-char:0011223344556677",)"
      R"("realm":"order","renown_rank":80,"server":"Martyrs Square"},"expires_utc":"2025-06-15T15:16:40Z",)"
      R"("generated_utc":"2025-06-15T15:06:40Z","schema_version":2,"source":{"addon_version":"1.0.0",)"
      R"("companion_version":"1.0.0","content_hash":"abc","session_id":"s1","snapshot_reason":"heartbeat",)"
      R"("snapshot_sequence":4}}})";
  // Swaps the default times for the caller's. Each default occurs once in the text, so the first
  // match is the right one.
  body.replace(body.find(EXPIRES), EXPIRES.size(), expires);
  body.replace(body.find(GENERATED), GENERATED.size(), generated);
  return body;
}

// Starts with a full stop because it is appended straight to the error text, after "HTTP 401" or
// after "response was too large" alike. Of the statuses tried here, only 401 carries it.
const std::string ADVICE =
    ". The relay did not accept this Companion's Twitch connection. Use Connect Twitch to pair "
    "again.";

// A valid public state whose upload body is exactly `bytes` long: 64 currency rows whose
// descriptions take characters outside the basic plane (12 bytes each once escaped as a pair),
// then plain letters for the rest.
bj::value state_with_body_of(std::size_t bytes, const std::string& generated = GENERATED,
                             const std::string& expires = EXPIRES) {
  const std::string wide_character = "\xF0\x9F\x98\x80";
  bj::value state = public_state("1234", generated, expires);
  bj::array rows;
  for (int i = 0; i < 64; ++i)
    rows.push_back(bj::object{{"key", "coin_" + std::to_string(i)},
                              {"label", "Coin"},
                              {"amount", i},
                              {"description", "x"}});
  state.as_object()["currencies"] = bj::object{{"values", std::move(rows)}};
  // The rows already hold a one-letter description, so this is the number of bytes still to add.
  // The subtraction is unsigned: bytes must not be below the size of the body at this point, or
  // the value wraps and the size check at the end fails.
  std::size_t missing = bytes - relay_state_body("1234", state).size();
  for (bj::value& row : state.at("currencies").at("values").as_array()) {
    // A row takes at most 255 more characters, 256 with its leading "x". With 3065 bytes missing,
    // the first row takes 255 wide characters (3060 bytes) and no narrow ones, and the next takes
    // 0 wide and 5 narrow. All 64 rows together can add 195840 bytes, well over the relay's limit.
    std::size_t wide = std::min<std::size_t>(255, missing / 12);
    std::size_t narrow = std::min<std::size_t>(255 - wide, missing - 12 * wide);
    std::string description = "x";
    for (std::size_t i = 0; i < wide; ++i) description += wide_character;
    description.append(narrow, 'x');
    row.as_object()["description"] = description;
    missing -= 12 * wide + narrow;
  }
  // Guards the helper itself: if the escaping or the row layout changes, the failure shows up here
  // and not as a puzzling result at the bound.
  EXPECT_EQ(relay_state_body("1234", state).size(), bytes);
  return state;
}

TEST(RelayStateCalls, UploadSendsTheContract) {
  // The fixture has to satisfy the contract first; otherwise the upload would be refused by
  // validation and the assertions below would say nothing about the request.
  ASSERT_TRUE(bridge::Reader().validate_public_state_contract(public_state()).empty());
  FakeTransport transport;
  transport.answer(204, "", {"12"});
  // The spaces around the origin and its trailing slash must both disappear, as the exact URL
  // checked below shows.
  bj::object result = upload_public_state(" https://relay.example/ ", public_state(), TOKEN, "1234",
                                          12, &transport);
  // The revision stays a string all the way through, so values too large for a signed 64-bit
  // integer survive.
  EXPECT_EQ(json::canonical(result), R"({"ok":true,"revision":"12"})");
  ASSERT_EQ(transport.requests.size(), 1u);
  const http::Request& sent = transport.requests[0];
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.url, "https://relay.example/v1/companion/state");
  EXPECT_EQ(header(sent, "Accept"), "application/json");
  EXPECT_EQ(header(sent, "Content-Type"), "application/json");
  EXPECT_EQ(header(sent, "Authorization"), "Bearer " + TOKEN);
  EXPECT_EQ(sent.timeout, 12s);
  EXPECT_EQ(sent.body, expected_body());
}

TEST(RelayStateCalls, DeleteSendsTheContract) {
  FakeTransport transport;
  transport.answer(204, "", {"0"});
  bj::object result = delete_public_state("https://relay.example", TOKEN, "1234", 3.5, &transport);
  EXPECT_EQ(json::canonical(result), R"({"ok":true,"revision":"0"})");
  const http::Request& sent = transport.requests.at(0);
  EXPECT_EQ(sent.method, "DELETE");
  EXPECT_EQ(sent.url, "https://relay.example/v1/companion/state");
  // A delete has no body to name the channel in, so the channel travels in a header.
  EXPECT_EQ(header(sent, "X-Velbrook-Channel-ID"), "1234");
  EXPECT_EQ(header(sent, "Authorization"), "Bearer " + TOKEN);
  EXPECT_EQ(header(sent, "Content-Type"), "<none>");
  // The body must be absent, not merely empty, and accordingly no Content-Type is sent either.
  EXPECT_FALSE(sent.body.has_value());
  // Fractional seconds are kept: 3.5 becomes 3500 ms and is not cut to 3 s.
  EXPECT_EQ(sent.timeout, 3500ms);
}

// Each case breaks one precondition and expects its own message. Where the channel id is the
// broken part, the document carries the same id, so that the refusal cannot come from the check
// that compares the two.
TEST(RelayStateCalls, RefusalsBeforeAnyRequest) {
  struct Case {
    const char* name;
    const char* url;
    std::string token;
    const char* channel;
    bj::value state;
    const char* upload_message;  // nullptr: the case is about the upload only
    // Null skips the delete. A delete takes no document, so a mismatched channel or an invalid
    // state has no counterpart there.
    const char* delete_message;
  };
  bj::value no_character = public_state();
  no_character.as_object().erase("character");
  const Case cases[] = {
      {"empty token", "https://relay.example", "", "1234", public_state(),
       "relay upload blocked: a verified Twitch credential is required",
       "relay delete blocked: a verified Twitch credential is required"},
      {"channel id with a leading zero", "https://relay.example", TOKEN, "0123",
       public_state("0123"), "relay upload blocked: a verified Twitch credential is required",
       "relay delete blocked: a verified Twitch credential is required"},
      {"upper-case scheme", "HTTPS://relay.example", TOKEN, "1234", public_state(),
       "relay upload blocked: production relay requires HTTPS",
       "relay delete blocked: production relay requires HTTPS"},
      {"a path", "https://relay.example/api", TOKEN, "1234", public_state(),
       "relay upload blocked: invalid production relay origin",
       "relay delete blocked: invalid production relay origin"},
      {"plain HTTP", "http://relay.example", TOKEN, "1234", public_state(),
       "relay upload blocked: invalid production relay origin",
       "relay delete blocked: invalid production relay origin"},
      {"another channel", "https://relay.example", TOKEN, "1234", public_state("999"),
       "relay upload blocked: paired channel does not match public state", nullptr},
      {"invalid document", "https://relay.example", TOKEN, "1234", no_character,
       "generated public state schema validation failed: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport transport;
    try {
      upload_public_state(c.url, c.state, c.token, c.channel, 12, &transport);
      ADD_FAILURE() << "no error";
    } catch (const BridgeError& e) {
      // rfind with position 0 is a prefix test. It is needed for the invalid document, where the
      // list of validation errors follows the colon; delete messages are compared in full.
      EXPECT_EQ(std::string(e.what()).rfind(c.upload_message, 0), 0u) << e.what();
    }
    if (c.delete_message) {
      try {
        delete_public_state(c.url, c.token, c.channel, 12, &transport);
        ADD_FAILURE() << "no error";
      } catch (const BridgeError& e) {
        EXPECT_STREQ(e.what(), c.delete_message);
      }
    }
    // Checked after both calls, so neither may have reached the transport.
    EXPECT_TRUE(transport.requests.empty());
  }
}

// The relay refuses a state body over its bound every time, so such a document is a validation
// failure: never sent, with the bound's error among the validation errors.
TEST(RelayStateCalls, BodyOverTheRelaysBoundFailsValidationBeforeAnyRequest) {
  bridge::Reader reader;
  // The bound is inclusive: a body of exactly 126976 bytes passes validation and is sent, and one
  // of 126977 is not.
  bj::value largest = state_with_body_of(relay::STATE_MAX_BODY_BYTES);
  EXPECT_TRUE(public_state_upload_errors(reader, largest).empty());
  FakeTransport transport;
  transport.answer(204);
  upload_public_state("https://relay.example", largest, TOKEN, "1234", 12, &transport);
  ASSERT_EQ(transport.requests.size(), 1u);
  EXPECT_EQ(transport.requests[0].body->size(), relay::STATE_MAX_BODY_BYTES);

  bj::value too_large = state_with_body_of(relay::STATE_MAX_BODY_BYTES + 1);
  const std::string bound_error =
      "$: the upload body of 126977 bytes exceeds the relay's limit of 126976 bytes";
  // The size error is expected to be the only one, which shows that the long descriptions and the
  // 64 rows break no other rule of the contract.
  EXPECT_EQ(public_state_upload_errors(reader, too_large), bridge::ErrorList{bound_error});
  // Drops the request left by the accepted upload, so that the final check is about the oversized
  // document alone.
  transport.requests.clear();
  try {
    upload_public_state("https://relay.example", too_large, TOKEN, "1234", 12, &transport);
    ADD_FAILURE() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_EQ(e.what(), "generated public state schema validation failed: " + bound_error);
    EXPECT_EQ(e.error_code(), ErrorCode::invalid_argument);
  }
  EXPECT_TRUE(transport.requests.empty());
}

// Success needs three things at once: status 204, no body, and exactly one well-formed revision
// header. The 204 and 200 cases that keep the default revision fail on the body or the status
// alone. A transport failure is reported with its own message in place of a status.
TEST(RelayStateCalls, AnswersThatAreNotASuccess) {
  struct Case {
    const char* name;
    std::function<void(FakeTransport&)> script;
    std::string message;  // with <action> for the action word
  };
  const Case cases[] = {
      {"204 with a body", [](FakeTransport& t) { t.answer(204, "{}"); },
       "production relay <action> failed: expected empty HTTP 204"},
      {"200 without a body", [](FakeTransport& t) { t.answer(200); },
       "production relay <action> failed: expected empty HTTP 204"},
      {"no revision", [](FakeTransport& t) { t.answer(204, "", {}); },
       "production relay <action> failed: expected canonical X-Velbrook-Revision"},
      {"revision twice",
       [](FakeTransport& t) {
         t.answer(204, "", {"1", "2"});
       },
       "production relay <action> failed: expected canonical X-Velbrook-Revision"},
      {"302", [](FakeTransport& t) { t.answer(302, "", {}); }, "relay <action> failed: HTTP 302"},
      {"500", [](FakeTransport& t) { t.answer(500, R"({"error":{"code":"x"}})"); },
       "relay <action> failed: HTTP 500"},
      {"401", [](FakeTransport& t) { t.answer(401, "{}", {}); },
       "relay <action> failed: HTTP 401" + ADVICE},
      {"401 too large", [](FakeTransport& t) { t.answer(401, std::string(32769, 'x'), {}, true); },
       "relay <action> failed: HTTP 401: response was too large" + ADVICE},
      {"time-out",
       [](FakeTransport& t) {
         t.fail(http::FailureKind::timeout, "the HTTPS exchange failed: Timeout was reached");
       },
       "relay <action> failed: the HTTPS exchange failed: Timeout was reached"},
  };
  for (const Case& c : cases) {
    for (std::string action : {"upload", "delete"}) {
      // Upload and delete share one table because their messages differ only in the action word.
      // The placeholder is 8 characters long, which is the length replaced below.
      SCOPED_TRACE(std::string(c.name) + " / " + action);
      FakeTransport transport;
      c.script(transport);
      std::string expected = c.message;
      expected.replace(expected.find("<action>"), 8, action);
      try {
        if (action == "upload")
          upload_public_state("https://relay.example", public_state(), TOKEN, "1234", 12,
                              &transport);
        else
          delete_public_state("https://relay.example", TOKEN, "1234", 12, &transport);
        ADD_FAILURE() << "no error";
      } catch (const BridgeError& e) {
        EXPECT_EQ(e.what(), expected);
      }
    }
  }
}

// A canonical revision is "0" or a run of digits without a leading zero, sign or space. Twenty
// digits are accepted, as in 18446744073709551615, the largest unsigned 64-bit value; twenty-one
// are not.
TEST(RelayStateCalls, RevisionForms) {
  const std::pair<std::string, bool> cases[] = {
      {"0", true},
      {"7", true},
      {"18446744073709551615", true},
      {"12345678901234567890", true},
      {"00", false},
      {"012", false},
      {"123456789012345678901", false},
      {"", false},
      {"-1", false},
      {" 7", false},
  };
  for (const auto& [revision, accepted] : cases) {
    SCOPED_TRACE(revision);
    FakeTransport transport;
    transport.answer(204, "", {revision});
    if (accepted) {
      EXPECT_EQ(delete_public_state("https://relay.example", TOKEN, "1234", 12, &transport)
                    .at("revision"),
                revision.c_str());
    } else {
      EXPECT_THROW(delete_public_state("https://relay.example", TOKEN, "1234", 12, &transport),
                   BridgeError);
    }
  }
}

// An authority that passes relay_network_ready. The trailing slash on the URL is intended: later
// tests check that the origin is compared and hashed without it.
RelayAuthority ready_authority() {
  RelayAuthority authority;
  authority.relay_url = "https://relay.example/";
  authority.relay_token = TOKEN;
  authority.channel_id = "1234";
  authority.ebs_channel_id = "1234";
  authority.channel_login = "streamer";
  return authority;
}

// The unchanged authority is checked first, so each false result below can be put down to the one
// field its case changes.
TEST(RelayNetworkReady, EveryFieldCounts) {
  const std::pair<const char*, std::function<void(RelayAuthority&)>> cases[] = {
      {"no relay URL", [](RelayAuthority& a) { a.relay_url.clear(); }},
      {"no token", [](RelayAuthority& a) { a.relay_token.clear(); }},
      {"leading zero", [](RelayAuthority& a) { a.ebs_channel_id = "0123"; }},
      {"fenced", [](RelayAuthority& a) { a.ebs_credential_disabled = true; }},
  };
  EXPECT_TRUE(relay_network_ready(ready_authority()));
  for (const auto& [name, change] : cases) {
    RelayAuthority authority = ready_authority();
    change(authority);
    EXPECT_FALSE(relay_network_ready(authority)) << name;
  }
}

// The services struct holds plain pointers to the other members, so those must live as long as it
// is used. folder is declared before sink because members are built in declaration order and the
// sink's path comes from the folder; on destruction the sink goes first.
class ClearTest : public ::testing::Test {
 public:
  ClearTest() : sink(folder.file("events.jsonl")) {
    services.transport = &transport;
    services.retention = &retention;
    services.events.event_sink = &sink;
    services.events.clock = &clock;
  }
  // The authority is taken by mutable reference because a clear leaves a mark in it: what was last
  // logged is remembered there, and repeated clears are recognised by passing the same object
  // again.
  bj::object clear(RelayAuthority& authority, const bj::value* snapshot = nullptr) {
    return clear_public_state_due_to_block(authority, services, "companion_not_approved", snapshot);
  }
  // Counts newline characters, one per finished event line. A log file that does not exist yet
  // counts as zero.
  std::size_t logged() const {
    auto bytes = files::read_bytes_if_exists(sink.path());
    return bytes ? static_cast<std::size_t>(std::count(bytes->begin(), bytes->end(), '\n')) : 0;
  }
  TempFolder folder;
  FakeTransport transport;
  CategoryRetention retention;
  ManualClock clock;
  JsonlEventSink sink;
  ClearServices services;
};

// A failed delete asks for a retry on a timer, while a fenced credential with a known origin waits
// for a credential, since no request can be made without one. With neither credential nor origin
// there is nothing to remove, so the clear counts as confirmed without a request.
TEST_F(ClearTest, Outcomes) {
  struct Case {
    const char* name;
    std::function<void(RelayAuthority&, FakeTransport&)> setup;
    bool attempted, confirmed, ok, credential_retry, timed_retry;
    const char* error;
    int outcome;
  };
  const Case cases[] = {
      {"ready and deleted", [](RelayAuthority&, FakeTransport& t) { t.answer(204, "", {"3"}); },
       true, true, true, false, false, "", 0},
      {"ready and failing", [](RelayAuthority&, FakeTransport& t) { t.answer(503, "", {}); }, true,
       false, false, false, true, "relay delete failed: HTTP 503", 3},
      {"no credential, no origin", [](RelayAuthority& a, FakeTransport&) { a = RelayAuthority{}; },
       false, true, true, false, false, "", 0},
      {"fenced with a remembered origin",
       [](RelayAuthority& a, FakeTransport&) {
         a.ebs_credential_disabled = true;
         a.ebs_fenced_relay_url = "https://relay.example";
         a.relay_url.clear();
       },
       false, false, false, true, false, CLEAR_UNCONFIRMED_ERROR.data(), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new authority for each case, while transport, retention and log are shared by the whole
    // loop. The remembered event starts empty each time, so no case is coalesced with the one
    // before.
    RelayAuthority authority = ready_authority();
    c.setup(authority, transport);
    transport.requests.clear();
    bj::value source = bj::object{{"categories", {{"stats", true}}}, {"stats", {{"v", 1}}}};
    // Puts a stats category into the retention through a full prepare and promote cycle, so that
    // the check for an empty retention after the clear has something to find. The promotion must
    // name the generation that prepare returned.
    auto cycle = retention.prepare(source, {}, {{"stats", true}}, clock.monotonic(), clock.now());
    retention.promote_current(cycle.generation, source, cycle.current_categories, source, "t");

    bj::value snapshot = bj::object{{"session_id", "s1"}, {"character", {{"key", "k1"}}}};
    bj::object event = clear(authority, &snapshot);
    EXPECT_EQ(event.at("event"), "public_state_cleared_due_to_block");
    EXPECT_EQ(event.at("logged_utc"), "2025-06-15T15:06:40Z");
    EXPECT_EQ(event.at("blocked_reason"), "companion_not_approved");
    EXPECT_EQ(event.at("session_id"), "s1");
    EXPECT_EQ(event.at("character_key"), "k1");
    EXPECT_EQ(event.at("relay_clear_attempted"), c.attempted);
    EXPECT_EQ(event.at("relay_clear_confirmed"), c.confirmed);
    EXPECT_EQ(event.at("ok"), c.ok);
    EXPECT_EQ(event.at("retry_when_credential_available"), c.credential_retry);
    EXPECT_EQ(event.at("timed_retry_required"), c.timed_retry);
    EXPECT_EQ(event.at("relay_error"), c.error);
    // The outcome number is derived from the finished event: 0 covers both ways of being
    // confirmed, 3 the failed request and 4 the clear that waits for a credential.
    EXPECT_EQ(clear_event_outcome(event), c.outcome);
    EXPECT_EQ(transport.requests.size(), c.attempted ? 1u : 0u);
    // A response object is present only when a request was made and succeeded. The case without a
    // credential is ok as well, yet has no response.
    EXPECT_EQ(event.at("relay_response").is_object(), c.ok && c.attempted);
    EXPECT_FALSE(event.contains("event_log_coalesced"));
    EXPECT_TRUE(retention.retained_category_names().empty()) << "every clear wipes the retention";
    // The token never reaches the event.
    EXPECT_EQ(json::canonical(event).find(TOKEN), std::string::npos);
  }
}

// Each clear still sends its own request; only the log line is left out when the event repeats.
// The four lines come from the first 503, the 503 after the generation changed, revision 5 and
// revision 6.
TEST_F(ClearTest, RepeatedClearsAreWrittenOncePerRetryGeneration) {
  RelayAuthority authority = ready_authority();
  for (int i = 0; i < 3; ++i) transport.answer(503, "", {});
  EXPECT_FALSE(clear(authority).contains("event_log_coalesced"));
  EXPECT_EQ(clear(authority).at("event_log_coalesced"), true);
  EXPECT_EQ(logged(), 1u);
  authority.relay_event_generation += 1;  // the back-off was reset
  EXPECT_FALSE(clear(authority).contains("event_log_coalesced"));
  EXPECT_EQ(logged(), 2u);

  // A success after the failures is written, its repeat is not; a new revision is news.
  transport.answer(204, "", {"5"});
  transport.answer(204, "", {"5"});
  transport.answer(204, "", {"6"});
  EXPECT_FALSE(clear(authority).contains("event_log_coalesced"));
  EXPECT_TRUE(clear(authority).contains("event_log_coalesced"));
  EXPECT_FALSE(clear(authority).contains("event_log_coalesced"));
  EXPECT_EQ(logged(), 4u);

  // Without an event log nothing is coalesced, and nothing is remembered.
  ClearServices quiet = services;
  // The copied services still point at the same transport and retention; only the event target is
  // replaced by an empty one.
  quiet.events = RuntimeEventTarget{};
  RelayAuthority fresh = ready_authority();
  transport.answer(503, "", {});
  transport.answer(503, "", {});
  EXPECT_FALSE(
      clear_public_state_due_to_block(fresh, quiet, "x", nullptr).contains("event_log_coalesced"));
  EXPECT_FALSE(
      clear_public_state_due_to_block(fresh, quiet, "x", nullptr).contains("event_log_coalesced"));
  EXPECT_FALSE(fresh.last_clear_failure_event_signature.has_value());
}

// The delay is 5 s doubled per failure plus the stagger, capped at 300 s after the stagger is
// added: the sixth is 160 + 1.5 = 161.5, the seventh would be 321.5 and becomes 300. With no
// failure recorded, nothing is due.
TEST(RelayRetrySchedule, DelaysWithStagger) {
  RelayRetrySchedule schedule;
  ManualClock clock;
  EXPECT_FALSE(schedule.is_due(clock.monotonic()));
  const double expected[] = {6.5, 11.5, 21.5, 41.5, 81.5, 161.5, 300, 300, 300};
  for (double delay : expected) {
    EXPECT_DOUBLE_EQ(schedule.record_failure(clock.monotonic(), 1.5), delay);
    // A copy of the clock looks just short of the deadline without moving the real one, which then
    // lands exactly on it. The deadline itself already counts as due.
    ManualClock before = clock;
    before.advance(std::chrono::duration<double>(delay - 0.01));
    EXPECT_FALSE(schedule.is_due(before.monotonic()));
    clock.advance(std::chrono::duration<double>(delay));
    EXPECT_TRUE(schedule.is_due(clock.monotonic()));
  }
  for (int i = 0; i < 30; ++i) schedule.record_failure(clock.monotonic(), 1.5);  // no overflow
  EXPECT_DOUBLE_EQ(schedule.record_failure(clock.monotonic(), 0), 300);
  // After a reset nothing is due, however much time has passed, because there is no failure left
  // to retry.
  schedule.reset();
  EXPECT_FALSE(schedule.is_due(clock.monotonic()));
  EXPECT_EQ(schedule.failures(), 0);
}

// The stagger is derived from the channel, the login and the relay origin, so it needs no stored
// state and comes out the same on each call.
TEST(RelayRetryStagger, FixedPerInstallationAndChannel) {
  RelayAuthority a = ready_authority();
  // The digest of "1234\0streamer\0https://relay.example" starts with these two bytes.
  std::string joined("1234\0streamer\0https://relay.example", 35);
  // The length 35 is given because a plain C string would end at the first NUL: 4 + 1 + 8 + 1 +
  // 21. The first two digest bytes form a number from 0 to 65535, scaled to 0 to 2 seconds; bytes
  // 0x80 0x00 would give about 1.00002.
  auto digest = hash::sha256(joined);
  double expected = 2.0 * ((digest[0] << 8) | digest[1]) / 65535.0;
  EXPECT_DOUBLE_EQ(relay_retry_stagger_seconds(a), expected);  // trailing "/" does not count
  RelayAuthority b = a;
  b.channel_login = "another";
  EXPECT_NE(relay_retry_stagger_seconds(b), relay_retry_stagger_seconds(a));
  EXPECT_GE(relay_retry_stagger_seconds(b), 0);
  EXPECT_LE(relay_retry_stagger_seconds(b), 2);
}

// A changed context means that the credential situation is no longer the one the earlier failures
// belonged to. The token enters it only as a digest.
TEST(RelayRetryContext, ChangesWithTheCredential) {
  TempFolder folder;
  RelayAuthority authority = ready_authority();
  authority.ebs_credential_file = folder.file("credential.json");
  RelayRetryContext before = relay_retry_context(authority);
  EXPECT_EQ(before.token_digest, hash::sha256_hex(TOKEN));
  EXPECT_EQ(before.relay_origin, "https://relay.example");
  // Two empty halves mean that a path is set but neither file exists. The extra parentheses keep
  // the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(before.credential_revision, (CredentialRevision{std::nullopt, std::nullopt}));
  // An empty marker file beside the credential is enough to change the context, although token and
  // origin are the same.
  folder.write("credential.json.disabled", "");
  EXPECT_NE(relay_retry_context(authority), before);
  RelayAuthority no_file = ready_authority();
  // Without a credential path there is no revision at all, which is different from a revision with
  // two empty halves.
  EXPECT_FALSE(ebs_credential_revision(no_file).has_value());
}

TEST(CredentialFence, FenceAndReload) {
  TempFolder folder;
  auto store = std::make_shared<relay::CredentialStore>(
      folder.file("credential.json"),
      std::vector<std::shared_ptr<platform::DataProtection>>{platform::owner_only_protection()});
  RelayAuthority authority;
  authority.ebs_credential_file = store->path();
  authority.credential_store = store;

  // No credential on disk: unpaired, and a clear has nothing to confirm against.
  authority.relay_url = "https://old.example/";
  // The reload takes the origin out of relay_url and keeps it, without its slash, as the fenced
  // origin. A later clear can then still tell which relay may hold a state.
  reload_ebs_credential(authority);
  EXPECT_TRUE(authority.ebs_credential_disabled);
  EXPECT_EQ(authority.relay_url, "");
  EXPECT_EQ(authority.ebs_fenced_relay_url, "https://old.example");

  store->stage("https://relay.example", "1234", "streamer", TOKEN);
  // Storing takes two steps: the credential is staged, read back, and then promoted. The authority
  // sees none of this until the reload, which fills in its fields and forgets the fenced origin.
  store->promote_staged(*store->load_staged());
  reload_ebs_credential(authority);
  EXPECT_TRUE(relay_network_ready(authority));
  EXPECT_EQ(authority.ebs_channel_id, "1234");
  EXPECT_EQ(authority.channel_login, "streamer");
  EXPECT_EQ(authority.relay_token, TOKEN);
  EXPECT_EQ(authority.ebs_fenced_relay_url, "");

  EXPECT_FALSE(enforce_ebs_credential_fence(authority));
  store->disable();
  // Disabling the store does not touch the authority by itself; this call notices the fence, drops
  // the token and moves the origin aside. It returns true when the fence is in force and false
  // when nothing had to be done.
  EXPECT_TRUE(enforce_ebs_credential_fence(authority));
  EXPECT_FALSE(relay_network_ready(authority));
  EXPECT_EQ(authority.relay_token, "");
  EXPECT_EQ(authority.channel_id, "1234") << "the channel stays named";
  EXPECT_EQ(authority.channel_login, "streamer");
  EXPECT_EQ(authority.ebs_fenced_relay_url, "https://relay.example");

  reload_ebs_credential(authority);  // still fenced
  EXPECT_FALSE(relay_network_ready(authority));
  // Enabling lifts the fence without a new pairing, because the promoted credential was still
  // stored all along.
  store->enable();
  reload_ebs_credential(authority);
  EXPECT_TRUE(relay_network_ready(authority));
}

// Against the relay emulator: a real HTTPS exchange with its own certificate authority.
class AgainstEmulator : public ::testing::Test {
 public:
  // Runs once for the whole group, since starting a process and pairing are shared costs. The code
  // has to be entered before the poll, so that a single poll delivers the token, and the pairing
  // is committed with the commit token from that same delivery.
  static void SetUpTestSuite() {
    emulator = new relay::testing::EmulatorProcess();
    relay::PairingSession session = relay::create_pairing(emulator->base_url());
    emulator->enter_code(session.user_code, "1234", "streamer");
    relay::PollResult delivered = relay::poll_pairing(session);
    ASSERT_TRUE(delivered.delivered());
    relay::commit_pairing(session, delivered.commit_token);
    token = delivered.upload_token;
  }
  static void TearDownTestSuite() {
    delete emulator;
    emulator = nullptr;
  }
  // Gives each test an empty request list and no leftover faults. The pairing has to outlast the
  // reset, because the tests go on using the token obtained at suite start.
  void SetUp() override { emulator->reset(); }

  // Reads the stored state through the emulator's control interface, not through the code under
  // test. These reads do not appear in the recorded requests. The channel must be the one entered
  // during pairing.
  static http::Response served() { return emulator->control("GET", "/__emulator/state/1234"); }

  static relay::testing::EmulatorProcess* emulator;
  static std::string token;
};
relay::testing::EmulatorProcess* AgainstEmulator::emulator = nullptr;
std::string AgainstEmulator::token;

TEST_F(AgainstEmulator, PutThenDelete) {
  // The emulator stops serving a state at its expiry, so this one lies in the future.
  auto now = time::system_clock().now();
  std::string generated = time::utc_text(now),
              expires = time::utc_text(now + std::chrono::seconds(600));
  bj::value document = public_state("1234", generated, expires);
  // No transport is passed, so this takes the default one and goes over the network.
  bj::object put = upload_public_state(emulator->base_url(), document, token, "1234");
  EXPECT_TRUE(relay::is_canonical_revision(std::string(put.at("revision").as_string())));
  http::Response shown = served();
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(json::parse(shown.body)->at("document"), document);

  bj::array requests = emulator->requests();
  ASSERT_EQ(requests.size(), 1u);
  const bj::value& received = requests[0];
  EXPECT_EQ(received.at("method"), "PUT");
  EXPECT_EQ(received.at("path"), "/v1/companion/state");
  // The body is compared byte for byte after decoding, so the escaping and key order checked with
  // the fake transport are confirmed on the wire too.
  EXPECT_EQ(*relay::decode_base64_strict(received.at("body_base64").as_string()),
            expected_body("1234", generated, expires));
  // The emulator records a hash of the Authorization header, so the expected value has to be
  // hashed before comparing.
  EXPECT_EQ(received.at("headers").at("Authorization"),
            hash::sha256_hex("Bearer " + token).c_str());
  EXPECT_EQ(received.at("headers").at("Content-Type"), "application/json");

  bj::object deleted = delete_public_state(emulator->base_url(), token, "1234");
  // Deleting counts as a change of its own and yields a new revision, after which the state is no
  // longer served.
  EXPECT_NE(deleted.at("revision"), put.at("revision"));
  EXPECT_EQ(served().status, 404);
  EXPECT_EQ(emulator->requests().at(1).at("headers").at("X-Velbrook-Channel-ID"), "1234");
}

// The emulator holds the relay's bound on the put body: the largest body the companion sends is
// taken, one byte more is refused with 413 in the relay's error shape.
TEST_F(AgainstEmulator, StateBodyBoundIsTheRelays) {
  auto now = time::system_clock().now();
  std::string generated = time::utc_text(now),
              expires = time::utc_text(now + std::chrono::seconds(600));
  bj::value largest = state_with_body_of(relay::STATE_MAX_BODY_BYTES, generated, expires);
  upload_public_state(emulator->base_url(), largest, token, "1234");
  http::Response shown = served();
  ASSERT_EQ(shown.status, 200);
  EXPECT_EQ(json::parse(shown.body)->at("document"), largest);

  // The request is built and sent by hand because upload_public_state would refuse this body
  // before sending it, and the relay's own answer would never be seen.
  std::string body = relay_state_body(
      "1234", state_with_body_of(relay::STATE_MAX_BODY_BYTES + 1, generated, expires));
  http::Response refused = http::default_transport().send(
      relay::relay_request("PUT", emulator->base_url(), std::string(RELAY_STATE_PATH), token, body,
                           RELAY_ERROR_BODY_MAX_BYTES, std::chrono::seconds(5)));
  EXPECT_EQ(refused.status, 413);
  relay::ErrorBodyHints hints = relay::read_error_hints(refused);
  EXPECT_EQ(hints.code, "state_too_large");
  // Marked as not retryable: the same body would be over the limit on each attempt.
  EXPECT_EQ(hints.retryable, false);
  EXPECT_EQ(json::parse(served().body)->at("document"), largest)
      << "the refused put changed nothing";
}

// The same messages as with the scripted transport, now produced by real responses. The document's
// fixed dates do not matter here, since each case ends in an error and nothing is read back.
TEST_F(AgainstEmulator, FaultsBecomeTheirMessages) {
  struct Case {
    const char* name;
    bj::object fault;
    std::string message;  // with <action>; a prefix for the time-out
  };
  const Case cases[] = {
      {"401", {{"status", 401}}, "relay <action> failed: HTTP 401" + ADVICE},
      {"401 oversized",
       {{"status", 401}, {"oversized", 40000}},
       "relay <action> failed: HTTP 401: response was too large" + ADVICE},
      {"302", {{"redirect", true}}, "relay <action> failed: HTTP 302"},
      {"200 without a body",
       {{"status", 200}},
       "production relay <action> failed: expected empty HTTP 204"},
      {"no revision",
       {{"revision", nullptr}},
       "production relay <action> failed: expected canonical X-Velbrook-Revision"},
      {"non-canonical revision",
       {{"revision", "007"}},
       "production relay <action> failed: expected canonical X-Velbrook-Revision"},
      {"time-out", {{"delay_ms", 1500}}, "relay <action> failed: the HTTPS exchange failed"},
  };
  for (const Case& c : cases) {
    for (std::string action : {"upload", "delete"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + action);
      // Clears what the previous round left behind before the next fault is set; the order
      // matters, as a reset after the fault would remove it.
      emulator->reset();
      emulator->fault(c.fault);
      std::string expected = c.message;
      expected.replace(expected.find("<action>"), 8, action);
      try {
        if (action == "upload")
          upload_public_state(emulator->base_url(), public_state(), token, "1234", 1);
        else
          delete_public_state(emulator->base_url(), token, "1234", 1);
        ADD_FAILURE() << "no error";
      } catch (const BridgeError& e) {
        // Compared as a prefix, because the text that follows the time-out message comes from the
        // HTTP layer.
        EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace velbrook::watcher
