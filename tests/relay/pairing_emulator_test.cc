// The pairing protocol end to end against the relay emulator over real HTTPS, and every refusal
// driven from the relay's side through the emulator's fault switches.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "companion/common/hash.h"
#include "companion/relay/credential_store.h"
#include "companion/relay/pairing.h"
#include "tests/relay/emulator_process.h"

namespace velbrook::relay {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Drives the pairing calls, the credential store and the relay's state endpoint against one
// emulator process shared by the whole suite. SetUp clears the faults and the request log before
// each test, but pairings already made at the emulator survive a reset, and several tests rely on
// that. The usual path is to create a pairing, enter its code through a control call, poll for the
// delivery and then commit, after which the delivered token is accepted. Refusals are caught by
// failure() and compared by message, code and status.
class RelayEmulatorTest : public ::testing::Test {
 protected:
  // The process must be running before the first SetUp, which already sends it control calls;
  // deleting the object at the end is what stops the child.
  static void SetUpTestSuite() { emulator = new testing::EmulatorProcess(); }
  static void TearDownTestSuite() {
    delete emulator;
    emulator = nullptr;
  }
  void SetUp() override { emulator->reset(); }

  // Sends a state request straight through the transport, so a refusal such as 401 or 403 comes
  // back as a response to inspect rather than as a PairingError. Extra headers are appended after
  // those relay_request sets. Failures of the transport itself still throw http::TransportError.
  static http::Response relay_call(const std::string& method, const std::string& path,
                                   const std::string& token,
                                   std::optional<std::string> body = std::nullopt,
                                   http::Headers extra = {}) {
    http::Request request =
        relay_request(method, emulator->base_url(), path, token, std::move(body),
                      STATE_MAX_BODY_BYTES, std::chrono::seconds(5));
    request.headers.insert(request.headers.end(), extra.begin(), extra.end());
    return http::default_transport().send(request);
  }

  // A pairing whose code the streamer entered; returns the delivery.
  static std::pair<PairingSession, PollResult> delivered(const std::string& channel_id = "4711",
                                                         const std::string& login = "streamer") {
    // The pairing is left uncommitted: a test that wants the relay to accept the upload token has
    // to call commit_pairing with the delivered commit token.
    PairingSession session = create_pairing(emulator->base_url());
    emulator->enter_code(session.user_code, channel_id, login);
    return {session, poll_pairing(session)};
  }

  // Exceptions of other types pass through and fail the test on their own. When nothing is thrown,
  // the failure is recorded and a placeholder is returned, so the caller's remaining checks still
  // run.
  static PairingError failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const PairingError& error) {
      return error;
    }
    ADD_FAILURE() << "no PairingError";
    return PairingError(ErrorCode::invalid_argument, "none");
  }

  static testing::EmulatorProcess* emulator;
};

testing::EmulatorProcess* RelayEmulatorTest::emulator = nullptr;

// Takes one pairing through its whole life, and each step depends on the state the previous one
// left at the relay, so the order cannot be changed freely.
TEST_F(RelayEmulatorTest, PairsCommitsPromotesAndRevokes) {
  // The trailing slash is there to show that create_pairing drops it: the session's URL must equal
  // the base URL without it.
  PairingSession session = create_pairing(emulator->base_url() + "/");
  EXPECT_EQ(session.relay_url, emulator->base_url());
  EXPECT_TRUE(is_user_code(session.user_code));
  EXPECT_EQ(poll_pairing(session).status, "pending");

  // Committing before the streamer entered the code is "not yet confirmed".
  PairingError early = failure([&] { commit_pairing(session, std::string(43, 'c')); });
  // The commit token was made up, 43 times the letter c, yet the answer is 409 and retryable,
  // because the code has not been entered at this point.
  EXPECT_EQ(early.http_status(), 409);
  EXPECT_TRUE(early.retryable());
  emulator->enter_code(session.user_code, "4711", "streamer");
  PollResult delivery = poll_pairing(session);
  ASSERT_TRUE(delivery.delivered());
  EXPECT_EQ(delivery.channel_id, "4711");

  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  fs::path folder = fs::temp_directory_path() / ("velbrook-pairing-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  CredentialStore store((folder / CREDENTIAL_FILE_NAME).string(),
                        {platform::owner_only_protection()});
  // Staging comes before the commit and promotion after it, so the token is already stored when
  // the relay starts to accept it.
  UploadCredential staged = store.stage(session.relay_url, delivery.channel_id,
                                        delivery.channel_login, delivery.upload_token);

  // Not committed yet: the relay refuses the delivered token.
  EXPECT_EQ(relay_call("GET", "/v1/companion/state", staged.upload_token).status, 401);
  commit_pairing(session, delivery.commit_token);
  UploadCredential active = store.promote_staged(staged);
  EXPECT_EQ(store.load(), active);

  // The same token that got 401 before the commit now gets 404: it is accepted, but no state has
  // been stored, which is also why the revision is 0.
  http::Response offline = relay_call("GET", "/v1/companion/state", active.upload_token);
  EXPECT_EQ(offline.status, 404);
  EXPECT_EQ(offline.single_header("Content-Type"), "application/json");
  EXPECT_EQ(offline.single_header("X-Velbrook-Revision"), "0");
  auto error_body = json::parse(offline.body);
  ASSERT_TRUE(error_body);
  EXPECT_EQ(error_body->at("schema_version"), 1);
  const auto& error = error_body->at("error").as_object();
  // The exact count makes an added or missing member fail the test, although only two of the four
  // are looked at below.
  EXPECT_EQ(error.size(), 4u);
  EXPECT_EQ(error.at("code"), "state_offline");
  EXPECT_TRUE(std::string(error.at("request_id").as_string()).starts_with("req_"));

  // The far expiry keeps the state served for the rest of this test; a date in the past would turn
  // the read below into a 404.
  bj::object state{{"channel", bj::object{{"twitch_channel_id", "4711"}}},
                   {"expires_utc", "2099-01-01T00:00:00Z"}};
  bj::object put{{"schema_version", 1},
                 {"channel_id", "4711"},
                 {"companion_version", "1.0.0"},
                 {"state", state}};
  http::Response stored =
      relay_call("PUT", "/v1/companion/state", active.upload_token, json::canonical(put));
  EXPECT_EQ(stored.status, 204);
  EXPECT_EQ(stored.single_header("X-Velbrook-Revision"), "1");
  http::Response served = relay_call("GET", "/v1/companion/state", active.upload_token);
  EXPECT_EQ(served.status, 200);
  // The answer is the bare state object, without the schema version, channel and companion version
  // that wrapped it in the PUT.
  EXPECT_EQ(json::parse(served.body), bj::value(state));
  EXPECT_EQ(served.single_header("X-Velbrook-Revision"), "1");
  EXPECT_EQ(emulator->control("GET", "/__emulator/state/4711").status, 200);

  EXPECT_EQ(relay_call("DELETE", "/v1/companion/state", active.upload_token).status,
            403);  // no channel header
  http::Response cleared = relay_call("DELETE", "/v1/companion/state", active.upload_token,
                                      std::nullopt, {{"X-Velbrook-Channel-ID", "4711"}});
  EXPECT_EQ(cleared.status, 204);
  // The revision counts changes: 0 at the start, 1 after the PUT, still 1 after the read, 2 after
  // this DELETE. Had the refused DELETE above changed anything, this would be 3.
  EXPECT_EQ(cleared.single_header("X-Velbrook-Revision"), "2");
  EXPECT_EQ(emulator->control("GET", "/__emulator/state/4711").status, 404);

  revoke_credential(active);
  revoke_credential(active);  // already revoked: 401 counts as done
  http::Response refused = relay_call("GET", "/v1/companion/state", active.upload_token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.single_header("WWW-Authenticate"), "Bearer");

  // What went over the wire: the common headers, and never a token in the emulator's log.
  bj::array requests = emulator->requests();
  // This must stop the test, because front() on an empty array is undefined.
  ASSERT_FALSE(requests.empty());
  // SetUp emptied the log, so its first entry is this test's create_pairing call; the control
  // calls themselves are not listed.
  const auto& create = requests.front().as_object();
  EXPECT_EQ(create.at("method"), "POST");
  EXPECT_EQ(create.at("body_base64"), bj::value(encode_base64("{}")));
  const auto& headers = create.at("headers").as_object();
  EXPECT_EQ(headers.at("Accept"), "application/json");
  EXPECT_EQ(headers.at("Content-Type"), "application/json");
  // rfind with position 0 matches at the start only, so this is a prefix test that leaves the
  // version after the slash open.
  EXPECT_EQ(std::string(headers.at("User-Agent").as_string()).rfind("VelbrookCompanion/", 0), 0u);
  // No token exists yet when a pairing is created, so there is nothing to authorize with.
  EXPECT_FALSE(headers.contains("Authorization"));
  std::string log = json::canonical(requests);
  for (const std::string* secret :
       {&active.upload_token, &session.poll_token, &delivery.commit_token})
    EXPECT_EQ(log.find(*secret), std::string::npos);
  // The log keeps a SHA-256 of the whole header value, so the scheme and the space belong to the
  // hashed text. Finding it shows that the token was really sent, which its absence in plain form
  // alone would not.
  const std::string hashed = hash::sha256_hex("Bearer " + active.upload_token);
  EXPECT_NE(log.find(hashed), std::string::npos);
  fs::remove_all(folder);
}

// The session object is still held here after the cancel, but the relay no longer knows the
// pairing, so the next poll meets a 404.
TEST_F(RelayEmulatorTest, CancelEndsThePairing) {
  PairingSession session = create_pairing(emulator->base_url());
  cancel_pairing(session);
  PairingError gone = failure([&] { poll_pairing(session); });
  EXPECT_EQ(gone.http_status(), 404);
  EXPECT_EQ(gone.code(), "pairing_not_found");
  EXPECT_STREQ(gone.what(), "Could not check this pairing code.");
}

// The emulator takes these values as they are, since enter_code throws on anything but 200. The
// refusal therefore comes from the checks poll_pairing makes on the delivery.
TEST_F(RelayEmulatorTest, DeliveredChannelRulesAreEnforced) {
  struct Case {
    const char* channel_id;
    const char* login;
    const char* message;
  };
  // Each row breaks one field and keeps the other valid, so the message shows which check fired: a
  // leading zero in the ID, then a capital letter in the login.
  const Case cases[] = {
      {"0123", "streamer", "Twitch did not return a valid numeric channel ID."},
      {"4711", "Streamer", "Twitch did not return a valid canonical channel login."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    PairingSession session = create_pairing(emulator->base_url());
    emulator->enter_code(session.user_code, c.channel_id, c.login);
    PairingError error = failure([&] { poll_pairing(session); });
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.code(), "invalid_pairing_response");
  }
}

// Each row: a fault the emulator injects into the next answer, the call that meets it, and what
// the companion must make of it.
TEST_F(RelayEmulatorTest, FaultsAreRefusedWithSafeMessages) {
  const char* INVALID = "The pairing service returned an invalid response.";
  // These two pairings are made once and reused by all the rows: one whose code is never entered,
  // and one that is delivered and waiting for its commit. A row that used either of them up would
  // break the rows after it.
  PairingSession pending = create_pairing(emulator->base_url());
  auto [committing, delivery] = delivered();
  std::string commit_token = delivery.commit_token;
  PairingContext short_timeout;
  // The slow row delays the answer by 1500 ms, so with 400 ms the client gives up long before it
  // arrives.
  short_timeout.timeout = std::chrono::milliseconds(400);

  // This is well-formed JSON with a usable error code, but the padding alone makes it longer than
  // the 32769 bytes of the oversized row. The code inside must then be ignored: its row expects
  // pairing_failed and not pairing_expired.
  std::string big_error =
      "{\"error\":{\"code\":\"pairing_expired\",\"retryable\":false,\"pad\":\"" +
      std::string(33000, 'x') + "\"},\"schema_version\":1}";
  // The first three members describe the row, its fault and the call that meets it; the last three
  // are what the resulting PairingError must carry.
  struct Case {
    const char* name;
    bj::object fault;
    std::function<void()> call;
    const char* message;
    const char* code;
    bool retryable;
  };
  auto create = [&] { create_pairing(emulator->base_url()); };
  auto create_slow = [&] { create_pairing(emulator->base_url(), short_timeout); };
  auto poll = [&] { poll_pairing(pending); };
  auto commit = [&] { commit_pairing(committing, commit_token); };
  auto cancel = [&] { cancel_pairing(pending); };
  // The status can outweigh what the body says. In the row "commit still confirming" the body has
  // retryable false, yet true is expected because a 409 on commit means try again, while the code
  // "wait" is still taken from the body. Success statuses are exact as well: a 200 is refused for
  // both create and commit.
  const Case cases[] = {
      {"extra member on create",
       {{"extra_member", true}},
       create,
       INVALID,
       "invalid_pairing_response",
       false},
      {"extra member on pending",
       {{"extra_member", true}},
       poll,
       INVALID,
       "invalid_pairing_response",
       false},
      {"wrong success status",
       {{"status", 200}},
       create,
       "The pairing service did not start a new connection.",
       "pairing_failed",
       false},
      {"redirect",
       {{"redirect", true}},
       create,
       "Twitch pairing returned an unsafe redirect. Try again.",
       "redirect_blocked",
       true},
      {"redirect on poll",
       {{"status", 307}, {"redirect", true}},
       poll,
       "Twitch pairing returned an unsafe redirect. Try again.",
       "redirect_blocked",
       true},
      {"oversized",
       {{"oversized", 32769}},
       create,
       "Twitch pairing returned an oversized response.",
       "invalid_pairing_response",
       false},
      {"not UTF-8",
       {{"malformed", "invalid_utf8"}},
       create,
       "Twitch pairing returned an invalid response.",
       "invalid_pairing_response",
       false},
      {"not JSON",
       {{"malformed", "not_json"}},
       poll,
       "Twitch pairing returned an invalid response.",
       "invalid_pairing_response",
       false},
      {"not an object",
       {{"malformed", "not_object"}},
       create,
       "Twitch pairing returned an invalid response.",
       "invalid_pairing_response",
       false},
      {"slow answer",
       {{"delay_ms", 1500}},
       create_slow,
       "Could not reach Twitch pairing. Check your connection and try again.",
       "network_error",
       true},
      {"unavailable",
       {{"status", 503}},
       poll,
       "Twitch pairing is temporarily unavailable. Try again in a moment.",
       "emulated_fault",
       true},
      {"busy",
       {{"status", 429}},
       create,
       "Twitch pairing is busy. Wait a moment and try again.",
       "emulated_fault",
       true},
      {"expired",
       {{"status", 410}},
       poll,
       "This pairing code expired. Start again to get a new code.",
       "emulated_fault",
       false},
      {"oversized error body",
       {{"status", 400}, {"body", big_error}},
       poll,
       "Could not check this pairing code.",
       "pairing_failed",
       false},
      {"commit still confirming",
       {{"status", 409}, {"body", "{\"error\":{\"code\":\"wait\",\"retryable\":false}}"}},
       commit,
       "The new Twitch connection is still being confirmed. Retry in a moment.",
       "wait",
       true},
      {"commit confirmed with 200",
       {{"status", 200}},
       commit,
       "The pairing service did not confirm the new Twitch connection.",
       "commit_confirmation_invalid",
       true},
      {"cancel answered 409",
       {{"status", 409}},
       cancel,
       "Could not cancel this code yet. Choose Cancel pairing again.",
       "emulated_fault",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log for every row is what lets the count below stand for this row's call alone,
    // and it drops any fault left from the row before.
    emulator->reset();
    emulator->fault(c.fault);
    PairingError error = failure(c.call);
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.retryable(), c.retryable);
    // One request per call: a redirect is never followed.
    EXPECT_EQ(emulator->requests().size(), 1u);
  }

  // The faults had no lasting effect: the pairings still work.
  emulator->reset();
  // The same sessions that met the faults are used again, so a client or relay that had given up
  // on them would show here.
  EXPECT_EQ(poll_pairing(pending).status, "pending");
  commit_pairing(committing, commit_token);
  emulator->fault({{"status", 410}});
  EXPECT_NO_THROW(cancel_pairing(pending));  // 410: gone anyway
}

// A 3xx answer is never followed: commit, cancel and revoke each fail with the redirect's safe
// error, and the session or credential is still there to finish afterwards.
TEST_F(RelayEmulatorTest, RedirectsOfCommitCancelAndRevokeAreFailures) {
  // Each of the three calls gets a target of its own: this pairing to commit, a second one to
  // cancel, and a credential built by hand around the delivered token to revoke.
  auto [committing, delivery] = delivered("7070", "redirected");
  PairingSession cancelling = create_pairing(emulator->base_url());
  UploadCredential credential{emulator->base_url(), "7070", "redirected", delivery.upload_token,
                              "2030-01-01T00:00:00Z"};
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"commit", [&] { commit_pairing(committing, delivery.commit_token); }},
      {"cancel", [&] { cancel_pairing(cancelling); }},
      {"revoke", [&] { revoke_credential(credential); }},
  };
  // Clients commonly turn a redirected POST into a GET on 302, while 308 keeps method and body, so
  // both kinds are tried.
  for (int status : {302, 308}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " answered " + std::to_string(status));
      emulator->reset();
      // The fault has to be set after the reset, which would otherwise remove it, and directly
      // before the call that should meet it.
      emulator->fault({{"status", status}, {"redirect", true}});
      PairingError error = failure(c.call);
      EXPECT_STREQ(error.what(), "Twitch pairing returned an unsafe redirect. Try again.");
      EXPECT_EQ(error.code(), "redirect_blocked");
      EXPECT_TRUE(error.retryable());
      // The redirect's own status is kept in the error, so a caller can still tell 302 from 308
      // although message and code are the same.
      EXPECT_EQ(error.http_status(), status);
      EXPECT_EQ(error.error_code(), ErrorCode::relay_rejected);
      EXPECT_EQ(emulator->requests().size(), 1u) << "the redirect was followed";
    }
  }

  // Nothing happened at the relay: each call still completes once answered directly.
  emulator->reset();
  // The commit has to come before the revoke, because it makes the credential's token valid.
  // Revoking first would meet a 401, which revoke_credential counts as done, and would prove
  // nothing.
  commit_pairing(committing, delivery.commit_token);
  cancel_pairing(cancelling);
  revoke_credential(credential);
  // A 404 here shows that the cancel really reached the relay this time.
  EXPECT_EQ(failure([&] { poll_pairing(cancelling); }).http_status(), 404);
}

TEST_F(RelayEmulatorTest, ServedStateExpiresAndHeaderSwitchesApply) {
  auto [session, delivery] = delivered("6160", "expiring");
  commit_pairing(session, delivery.commit_token);
  // The expiry lies in the past, yet the PUT is still accepted with 204; the state is found to be
  // expired when it is read.
  bj::object put{{"schema_version", 1},
                 {"channel_id", "6160"},
                 {"companion_version", "1.0.0"},
                 {"state", bj::object{{"expires_utc", "2000-01-01T00:00:00Z"}}}};
  EXPECT_EQ(
      relay_call("PUT", "/v1/companion/state", delivery.upload_token, json::canonical(put)).status,
      204);
  http::Response expired = relay_call("GET", "/v1/companion/state", delivery.upload_token);
  EXPECT_EQ(expired.status, 404);
  EXPECT_EQ(expired.single_header("X-Velbrook-Revision"), "2");  // the put, then the expiry

  // The token belongs to channel 6160, so a PUT that names another channel is refused with 403.
  put["channel_id"] = "1";
  EXPECT_EQ(
      relay_call("PUT", "/v1/companion/state", delivery.upload_token, json::canonical(put)).status,
      403);

  // A null revision removes the header from the answer, while content_type replaces its value. The
  // status remains 404, since the expired state is gone and the refused PUT stored nothing.
  emulator->fault({{"content_type", "application/json; charset=utf-8"}, {"revision", nullptr}});
  http::Response altered = relay_call("GET", "/v1/companion/state", delivery.upload_token);
  EXPECT_EQ(altered.status, 404);
  EXPECT_EQ(altered.single_header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(altered.header_values("X-Velbrook-Revision").empty());
}

TEST_F(RelayEmulatorTest, TransportBoundsAndTrust) {
  // A state answer is read to its bound and one byte more, never further.
  auto [session, delivery] = delivered("5150", "bounded");
  commit_pairing(session, delivery.commit_token);
  emulator->fault({{"oversized", 500000}});
  http::Response big = relay_call("GET", "/v1/companion/state", delivery.upload_token);
  EXPECT_TRUE(big.body_exceeded);
  // The one extra byte tells a body that exactly fills the bound from one that goes past it,
  // without reading the rest of the 500000 bytes.
  EXPECT_EQ(big.body.size(), STATE_MAX_BODY_BYTES + 1);

  // Without the extra authority the emulator's certificate is refused: verification is never off.
  std::string ca = emulator->ca_file();
  ::unsetenv(http::EXTRA_CA_FILE_VARIABLE);
  // Earlier calls in this process succeeded with the variable set, so this also shows that
  // removing it takes effect on the next call. It is put back afterwards because the control calls
  // to the shared emulator need it too.
  try {
    create_pairing(emulator->base_url());
    ADD_FAILURE() << "an unknown authority was trusted";
  } catch (const PairingError& error) {
    EXPECT_EQ(error.code(), "network_error");
  }
  ::setenv(http::EXTRA_CA_FILE_VARIABLE, ca.c_str(), 1);

  // A header value with a line break would smuggle in a header of its own: nothing is sent.
  emulator->reset();
  // The log was just emptied, so finding it still empty after this attempt shows that the request
  // was stopped before it reached the emulator.
  try {
    relay_call("GET", "/v1/companion/state", delivery.upload_token + "\r\nX-Injected: 1");
    ADD_FAILURE() << "a header with a line break was sent";
  } catch (const http::TransportError& error) {
    // The failure kind matters: the request itself is rejected as invalid, which is different from
    // a connection that failed.
    EXPECT_EQ(error.failure(), http::FailureKind::invalid);
  }
  EXPECT_TRUE(emulator->requests().empty());

  // Plain HTTP is not spoken at all.
  http::Request plain;
  plain.url = "http" + emulator->base_url().substr(5) + "/v1/companion/state";
  try {
    http::default_transport().send(plain);
    ADD_FAILURE() << "plain HTTP was sent";
  } catch (const http::TransportError& error) {
    EXPECT_EQ(error.failure(), http::FailureKind::invalid);
  }
}

}  // namespace
}  // namespace velbrook::relay
