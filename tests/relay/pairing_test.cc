// Pairing calls against a scripted transport: the answers HTTP itself cannot carry (a body on a
// 204), the answer shapes of a new pairing, and the safe error of every HTTP error status.
#include "companion/relay/pairing.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "companion/common/build_settings.h"

namespace velbrook::relay {
namespace {

namespace bj = boost::json;

class ScriptedTransport : public http::HttpTransport {
 public:
  http::Response send(const http::Request& request) override {
    requests.push_back(request);
    if (fail) throw http::TransportError(*fail, "scripted failure");
    if (answers.empty()) throw std::logic_error("no answer scripted");
    http::Response response = answers.front();
    answers.pop_front();
    // Like the real transport: at most one byte past the bound.
    if (response.body.size() > request.max_body_bytes) {
      response.body.resize(request.max_body_bytes + 1);
      response.body_exceeded = true;
    }
    return response;
  }
  void answer(int status, std::string body = "", http::Headers headers = {}) {
    answers.push_back(http::Response{status, std::move(headers), std::move(body), false});
  }

  std::deque<http::Response> answers;
  std::vector<http::Request> requests;
  std::optional<http::FailureKind> fail;
};

class FixedClock : public time::Clock {
 public:
  time::SystemTime now() const override {
    return time::SystemTime(std::chrono::seconds(*time::parse_utc_seconds("2030-01-01T12:00:00Z")));
  }
  time::SteadyTime monotonic() const override { return {}; }
};

const std::string POLL_TOKEN(40, 'p');
const std::string PAIRING_ID = "pairing/id with spaces and more than 32 characters";

PairingSession session() {
  return PairingSession{"https://relay.example", PAIRING_ID, POLL_TOKEN, "ABCD2345",
                        "2030-01-01T12:10:00Z",  5};
}

std::string upload_token() {
  return build_settings::upload_token_prefix() + "." + std::string(22, 'u') + "." +
         std::string(43, 'v');
}

bj::object create_body() {
  return bj::object{
      {"user_code", "ABCD2345"},  {"pairing_id", std::string(32, 'i')},
      {"poll_token", POLL_TOKEN}, {"expires_utc", "2030-01-01T12:10:00Z"},
      {"schema_version", 3},      {"verification_uri", build_settings::twitch_dashboard_url()},
      {"poll_after_seconds", 5}};
}

struct Fixture : ::testing::Test {
  ScriptedTransport transport;
  FixedClock clock;
  PairingContext context{&transport, &clock};

  template <typename Call>
  PairingError failure(Call call) {
    try {
      call();
    } catch (const PairingError& error) {
      return error;
    }
    ADD_FAILURE() << "no PairingError";
    return PairingError(ErrorCode::invalid_argument, "none");
  }
};

using CreatePairing = Fixture;

TEST_F(CreatePairing, AcceptsTheExactAnswerAndSendsTheContract) {
  transport.answer(201, json::canonical(create_body()));
  PairingSession created = create_pairing(" https://relay.example/ ", context);
  EXPECT_EQ(created.relay_url, "https://relay.example");
  EXPECT_EQ(created.poll_after_seconds, 5);
  EXPECT_EQ(created.user_code, "ABCD2345");
  ASSERT_EQ(transport.requests.size(), 1u);
  const auto& request = transport.requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://relay.example/v1/companion/pairings");
  EXPECT_EQ(request.body, "{}");
  EXPECT_EQ(request.max_body_bytes, 32768u);
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(5000));
  http::Headers expected{{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  EXPECT_EQ(request.headers, expected);  // and no bearer
}

TEST_F(CreatePairing, RefusesEveryAnswerThatIsNotExactlyShaped) {
  struct Case {
    const char* name;
    std::function<void(bj::object&)> change;
  };
  const Case cases[] = {
      {"eighth member", [](bj::object& b) { b["extra"] = 1; }},
      {"missing member", [](bj::object& b) { b.erase("user_code"); }},
      {"schema_version 2", [](bj::object& b) { b["schema_version"] = 2; }},
      {"schema_version 3.0", [](bj::object& b) { b["schema_version"] = 3.0; }},
      {"schema_version text", [](bj::object& b) { b["schema_version"] = "3"; }},
      {"poll_after 0", [](bj::object& b) { b["poll_after_seconds"] = 0; }},
      {"poll_after 61", [](bj::object& b) { b["poll_after_seconds"] = 61; }},
      {"poll_after true", [](bj::object& b) { b["poll_after_seconds"] = true; }},
      {"poll_after 5.5", [](bj::object& b) { b["poll_after_seconds"] = 5.5; }},
      {"expires with offset",
       [](bj::object& b) { b["expires_utc"] = "2030-01-01T12:10:00+00:00"; }},
      {"expires in the past", [](bj::object& b) { b["expires_utc"] = "2030-01-01T11:59:59Z"; }},
      {"expires now", [](bj::object& b) { b["expires_utc"] = "2030-01-01T12:00:00Z"; }},
      {"expires not a time", [](bj::object& b) { b["expires_utc"] = "tomorrowZ"; }},
      // Long expired, before and after the first year a UTC text may carry: never the future.
      {"expires far in the past", [](bj::object& b) { b["expires_utc"] = "1971-01-01T00:00:00Z"; }},
      {"expires before 1970", [](bj::object& b) { b["expires_utc"] = "1600-01-01T00:00:00Z"; }},
      {"expires in year 10000", [](bj::object& b) { b["expires_utc"] = "10000-01-01T00:00:00Z"; }},
      {"pairing id of 31", [](bj::object& b) { b["pairing_id"] = std::string(31, 'i'); }},
      {"poll token of 31", [](bj::object& b) { b["poll_token"] = std::string(31, 'p'); }},
      {"poll token with a line break",
       [](bj::object& b) { b["poll_token"] = std::string(40, 'p') + "\r\nX: y"; }},
      {"user code alphabet", [](bj::object& b) { b["user_code"] = "ABCD0000"; }},
      {"other dashboard",
       [](bj::object& b) { b["verification_uri"] = "https://elsewhere.example/"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object body = create_body();
    c.change(body);
    transport.answer(201, json::canonical(body));
    PairingError error = failure([&] { create_pairing("https://relay.example", context); });
    EXPECT_STREQ(error.what(), "The pairing service returned an invalid response.");
    EXPECT_EQ(error.code(), "invalid_pairing_response");
  }
}

TEST_F(CreatePairing, AcceptsOtherIsoFormsOfAFutureTime) {
  for (const char* expires : {"2030-01-01T12:00:01.5Z", "2030-01-01 12:10Z", "2031-02-28T00:00:00Z",
                              "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(expires);
    bj::object body = create_body();
    body["expires_utc"] = expires;
    transport.answer(201, json::canonical(body));
    EXPECT_EQ(create_pairing("https://relay.example", context).expires_utc, expires);
  }
}

TEST_F(CreatePairing, BodyAndStatusFailures) {
  struct Case {
    int status;
    std::string body;
    const char* message;
    const char* code;
  };
  const Case cases[] = {
      {200, json::canonical(create_body()), "The pairing service did not start a new connection.",
       "pairing_failed"},
      {201, std::string(32769, ' '), "Twitch pairing returned an oversized response.",
       "invalid_pairing_response"},
      {201, "[]", "Twitch pairing returned an invalid response.", "invalid_pairing_response"},
      {201, "{\"a\":\"\xff\"}", "Twitch pairing returned an invalid response.",
       "invalid_pairing_response"},
      {201, "", "Twitch pairing returned an invalid response.", "invalid_pairing_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    transport.answer(c.status, c.body);
    PairingError error = failure([&] { create_pairing("https://relay.example", context); });
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.code(), c.code);
  }
}

TEST_F(CreatePairing, RefusedBaseUrlSendsNothing) {
  PairingError error = failure([&] { create_pairing("https://relay.example/api", context); });
  EXPECT_STREQ(error.what(), "Connection URL must be the relay origin without a path.");
  EXPECT_TRUE(transport.requests.empty());
}

TEST(SafeHttpError, StatusAndBelievableBodyDecide) {
  auto body = [](std::string inner) { return "{\"error\":" + inner + "}"; };
  struct Case {
    int status;
    std::string body;
    const char* code;
    bool retryable;
    const char* message;
  };
  const char* FALLBACK = "fallback text";
  const Case cases[] = {
      {400, "", "pairing_failed", false, FALLBACK},
      {404, body("{\"code\":\"pairing_not_found\",\"message\":\"relay text\"}"),
       "pairing_not_found", false, FALLBACK},
      {400, body("{\"code\":\"pairing_expired\",\"retryable\":true}"), "pairing_expired", false,
       "This pairing code expired. Start again to get a new code."},
      {410, "", "pairing_failed", false,
       "This pairing code expired. Start again to get a new code."},
      {302, body("{\"code\":\"moved\",\"retryable\":false}"), "redirect_blocked", true,
       "Twitch pairing returned an unsafe redirect. Try again."},
      {429, "", "pairing_failed", true, "Twitch pairing is busy. Wait a moment and try again."},
      {503, "", "pairing_failed", true,
       "Twitch pairing is temporarily unavailable. Try again in a moment."},
      {503, body("{\"retryable\":false}"), "pairing_failed", false,
       "Twitch pairing is temporarily unavailable. Try again in a moment."},
      {400, body("{\"code\":\"\",\"retryable\":\"yes\"}"), "pairing_failed", false, FALLBACK},
      {400, body("\"not an object\""), "pairing_failed", false, FALLBACK},
      {500, "not json", "pairing_failed", true,
       "Twitch pairing is temporarily unavailable. Try again in a moment."},
      // An error body past the bound is not read: the status alone decides.
      {400, body("{\"code\":\"pairing_expired\",\"pad\":\"" + std::string(32768, 'x') + "\"}"),
       "pairing_failed", false, FALLBACK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    http::Response response{c.status, {}, c.body, false};
    if (response.body.size() > PAIRING_MAX_BODY_BYTES) {
      response.body.resize(PAIRING_MAX_BODY_BYTES + 1);
      response.body_exceeded = true;
    }
    PairingError error = safe_http_error(response, FALLBACK);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.retryable(), c.retryable);
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.http_status(), c.status);
  }
}

using PairingCalls = Fixture;

TEST_F(PairingCalls, PollSendsTheBearerAndOneEncodedSegment) {
  transport.answer(202, "{\"schema_version\":3,\"status\":\"pending\"}");
  EXPECT_FALSE(poll_pairing(session(), context).delivered());
  const auto& request = transport.requests.at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url,
            "https://relay.example/v1/companion/pairings/"
            "pairing%2Fid%20with%20spaces%20and%20more%20than%2032%20characters");
  EXPECT_FALSE(request.body.has_value());
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[1],
            (std::pair<std::string, std::string>{"Authorization", "Bearer " + POLL_TOKEN}));
}

TEST_F(PairingCalls, PollDeliveryShapes) {
  auto delivery = [](bj::object change) {
    bj::object body{{"status", "delivery"},
                    {"channel_id", "1234"},
                    {"channel_login", "streamer"},
                    {"upload_token", upload_token()},
                    {"commit_token", std::string(43, 'c')},
                    {"schema_version", 3}};
    for (auto& [key, v] : change) body[key] = v;
    return json::canonical(body);
  };
  transport.answer(200, delivery({}));
  PollResult result = poll_pairing(session(), context);
  EXPECT_TRUE(result.delivered());
  EXPECT_EQ(result.channel_login, "streamer");

  struct Case {
    int status;
    std::string body;
    const char* message;
  };
  const char* INVALID = "The pairing service returned an invalid response.";
  const Case cases[] = {
      {202, "{\"schema_version\":3,\"status\":\"pending\",\"x\":1}", INVALID},
      {202, "{\"schema_version\":3,\"status\":\"delivery\"}", INVALID},
      {200, "{\"schema_version\":3,\"status\":\"pending\"}", INVALID},
      {204, "", INVALID},
      {200, delivery({{"status", "pending"}}), INVALID},
      {200, delivery({{"commit_token", std::string(42, 'c')}}), INVALID},
      {200, delivery({{"upload_token", "short"}}), INVALID},
      {200, delivery({{"channel_id", "0123"}}),
       "Twitch did not return a valid numeric channel ID."},
      {200, delivery({{"channel_id", 1234}}), "Twitch did not return a valid numeric channel ID."},
      {200, delivery({{"channel_login", "Streamer"}}),
       "Twitch did not return a valid canonical channel login."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    transport.answer(c.status, c.body);
    PairingError error = failure([&] { poll_pairing(session(), context); });
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.code(), "invalid_pairing_response");
  }
}

// Answers that HTTP cannot carry from a real server: a 204 with a body.
TEST_F(PairingCalls, NoContentAnswersWithABodyAreRefused) {
  const std::string commit_token(43, 'c');
  UploadCredential credential{"https://relay.example", "1234", "streamer", upload_token(),
                              "2030-01-01T12:00:00Z"};
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* message;
    const char* code;
    bool retryable;
  };
  const Case cases[] = {
      {"commit", [&] { commit_pairing(session(), commit_token, context); },
       "The pairing service returned an invalid response.", "commit_confirmation_invalid", true},
      {"cancel", [&] { cancel_pairing(session(), context); },
       "The pairing service returned an invalid response.", "invalid_pairing_response", false},
      {"revoke", [&] { revoke_credential(credential, context); },
       "The service returned an invalid disconnection response.", "invalid_pairing_response", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport.answer(204, "x");
    PairingError error = failure(c.call);
    EXPECT_STREQ(error.what(), c.message);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.retryable(), c.retryable);
    transport.answer(204, "");
    EXPECT_NO_THROW(c.call());
  }
}

TEST_F(PairingCalls, OutcomesThatEndOrRetry) {
  const std::string commit_token(43, 'c');
  UploadCredential credential{"https://relay.example", "1234", "streamer", upload_token(),
                              "2030-01-01T12:00:00Z"};
  const std::string not_retryable = "{\"error\":{\"code\":\"busy\",\"retryable\":false}}";

  transport.answer(409, not_retryable);
  PairingError pending = failure([&] { commit_pairing(session(), commit_token, context); });
  EXPECT_STREQ(pending.what(),
               "The new Twitch connection is still being confirmed. Retry in a moment.");
  EXPECT_TRUE(pending.retryable());
  EXPECT_EQ(pending.code(), "busy");

  transport.answer(200, "");
  PairingError unconfirmed = failure([&] { commit_pairing(session(), commit_token, context); });
  EXPECT_STREQ(unconfirmed.what(),
               "The pairing service did not confirm the new Twitch connection.");
  EXPECT_EQ(unconfirmed.code(), "commit_confirmation_invalid");

  transport.answer(400, "");
  EXPECT_STREQ(failure([&] { commit_pairing(session(), commit_token, context); }).what(),
               "Could not confirm the new Twitch connection.");

  std::size_t sent = transport.requests.size();
  EXPECT_STREQ(failure([&] { commit_pairing(session(), "not a commit token", context); }).what(),
               "The pairing service returned an invalid response.");
  EXPECT_EQ(transport.requests.size(), sent);

  transport.answer(410, "");
  EXPECT_NO_THROW(cancel_pairing(session(), context));
  transport.answer(400, "{\"error\":{\"code\":\"pairing_expired\"}}");
  EXPECT_NO_THROW(cancel_pairing(session(), context));
  transport.answer(409, not_retryable);
  PairingError cancel_busy = failure([&] { cancel_pairing(session(), context); });
  EXPECT_STREQ(cancel_busy.what(), "Could not cancel this code yet. Choose Cancel pairing again.");
  EXPECT_TRUE(cancel_busy.retryable());
  transport.answer(403, "");
  EXPECT_STREQ(failure([&] { cancel_pairing(session(), context); }).what(),
               "Could not cancel this pairing code.");
  transport.answer(200, "");
  EXPECT_STREQ(failure([&] { cancel_pairing(session(), context); }).what(),
               "The pairing service did not confirm cancellation.");

  transport.answer(401, "");
  EXPECT_NO_THROW(revoke_credential(credential, context));
  transport.answer(403, "");
  EXPECT_STREQ(failure([&] { revoke_credential(credential, context); }).what(),
               "The service did not confirm the Twitch disconnection.");
  const auto& revoke = transport.requests.back();
  EXPECT_EQ(revoke.method, "DELETE");
  EXPECT_EQ(revoke.url, "https://relay.example/v1/companion/credentials");
}

TEST_F(PairingCalls, NetworkFailuresAreRetryableWithTheCallsMessage) {
  const std::string commit_token(43, 'c');
  UploadCredential credential{"https://relay.example", "1234", "streamer", upload_token(),
                              "2030-01-01T12:00:00Z"};
  struct Case {
    const char* message;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"Could not reach Twitch pairing. Check your connection and try again.",
       [&] { create_pairing("https://relay.example", context); }},
      {"We could not check the code yet. Your code is still active; retry in a moment.",
       [&] { poll_pairing(session(), context); }},
      {"We could not confirm the new Twitch connection yet. Retry in a moment.",
       [&] { commit_pairing(session(), commit_token, context); }},
      {"Could not cancel this code yet. Choose Cancel pairing again.",
       [&] { cancel_pairing(session(), context); }},
      {"Could not confirm the Twitch disconnection. Publishing has stopped; try again to finish "
       "disconnecting.",
       [&] { revoke_credential(credential, context); }},
  };
  for (auto kind :
       {http::FailureKind::timeout, http::FailureKind::resolve, http::FailureKind::tls}) {
    transport.fail = kind;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.message);
      PairingError error = failure(c.call);
      EXPECT_STREQ(error.what(), c.message);
      EXPECT_EQ(error.code(), "network_error");
      EXPECT_TRUE(error.retryable());
      EXPECT_FALSE(error.http_status().has_value());
    }
  }
}

TEST(PrintableForms, SecretsAreRedacted) {
  PairingSession s = session();
  UploadCredential credential{"https://relay.example", "1234", "streamer", upload_token(),
                              "2030-01-01T12:00:00Z"};
  PollResult delivered{"delivery", "1234", "streamer", upload_token(), std::string(43, 'c')};
  std::ostringstream out;
  out << s << credential << delivered << json::canonical(credential.to_json());
  std::string printed = out.str();
  for (const std::string& secret : {POLL_TOKEN, PAIRING_ID, upload_token(), std::string(43, 'c')})
    EXPECT_EQ(printed.find(secret), std::string::npos);
  EXPECT_NE(printed.find("upload_token=<redacted>"), std::string::npos);
  EXPECT_NE(printed.find("PairingSession(relay_url='https://relay.example', user_code='ABCD2345'"),
            std::string::npos);

  bj::object status = s.public_status("pending", std::nullopt);
  EXPECT_EQ(status.size(), 5u);
  EXPECT_EQ(status.at("verification_uri"), bj::value(build_settings::twitch_dashboard_url()));
  EXPECT_EQ(s.public_status("expired", std::string("gone")).at("message"), "gone");
}

}  // namespace
}  // namespace velbrook::relay
