// The Twitch pairing transaction driven through the dispatcher, as the page drives it, against the
// relay emulator and its fault switches: a first pairing, replacements whose commit is slow, lost
// or uncertain, recoveries, a delivery for another channel, disconnects with the relay down, and a
// process killed at each step of a replacement. Whatever happens, no credential the relay may
// have dropped is ever usable, and no secret reaches a status, an event or the settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "companion/common/value.h"
#include "companion/operator/dispatcher.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/operator_paths.h"
#include "companion/operator/relay_observation.h"
#include "tests/operator/service_fixture.h"

namespace velbrook::operator_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempFolder;

// The refusal start_services gives, under "error", when it finds no usable credential. The tests
// meet it in two states: a replacement whose commit is undecided, and a fenced disconnect.
constexpr const char* CONNECT_REFUSED = "Connect Twitch before starting the game link.";

// The wall clock as it is; monotonic time moves only when the test says so.
class ManualClock : public time::Clock {
 public:
  time::SystemTime now() const override { return time::system_clock().now(); }
  // Polling pauses are measured on this time, so a test passes a two second pause with advance(2s)
  // instead of sleeping. How long the test itself takes to run does not count.
  time::SteadyTime monotonic() const override { return start_ + offset_; }
  void advance(std::chrono::milliseconds by) { offset_ += by; }

 private:
  // Taken once when the clock is built, so monotonic() returns the same value until advance() is
  // called. Two calls of 200 ms and 1800 ms together move it exactly 2 s.
  time::SteadyTime start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds offset_{0};
};

// Reads one member of an answer as text. Callers also use it for members that may be absent: an
// empty "error" is taken to mean that the operation was not refused.
std::string text(const bj::value& status, std::string_view name) {
  return value::as_text(value::member(status, name));
}

// Fixture for pairing tests. A test drives the service through call() and then checks three
// independent witnesses: the credential files on disk, what the relay accepts, and the event log.
// The service itself is a local of each test, so a test can close it and open another on the same
// folder to play a restart.
class PairingFlowTest : public testing::PairedRelaySuite {
 protected:
  // The emulator outlives a single test, so its recorded requests and pending faults are cleared
  // first. No credential is stored here: each test starts unpaired and makes its own first
  // pairing.
  void SetUp() override {
    emulator().reset();
    paths = paths_inside(folder);
  }

  // relay_timeout: the time-out of every pairing call, short where a slow answer must time out.
  std::unique_ptr<OperatorApi> open_service(std::chrono::milliseconds relay_timeout = 5000ms) {
    OperatorApiOptions options;
    // The callback captures the fixture and records the address instead of opening a browser. The
    // service must therefore not outlive the fixture, which holds because the tests keep it in a
    // local variable.
    options.open_browser = [this](const std::string& url) {
      opened_urls.push_back(url);
      return true;
    };
    options.pairing.relay_base_url = emulator().base_url();
    // The service gets a pointer to the fixture's clock, not a clock of its own. Services opened
    // one after another in a test share it, so time already advanced stays advanced after a
    // restart.
    options.pairing.context.clock = &clock;
    options.pairing.context.timeout = relay_timeout;
    options.armory = gamedata::ArmoryConnection{};  // no armory asked
    return std::make_unique<OperatorApi>(paths, std::move(options));
  }

  // One operation as the page calls it; every answer is kept for the secrets check.
  bj::value call(OperatorApi& api, std::string_view operation) {
    bj::value result = dispatch(api, operation, bj::object());
    answers.push_back(result);
    return result;
  }

  // Start, the streamer enters the code for this channel, the pause passes, poll.
  bj::value pair_channel(OperatorApi& api, const std::string& channel_id,
                         const std::string& login) {
    // Drives a whole pairing and returns the answer of its last poll, which may be a refusal. The
    // status check below is an EXPECT because the fatal ASSERT macros cannot be used in a function
    // that returns a value.
    bj::value started = call(api, "start_twitch_pairing");
    EXPECT_EQ(text(started, "status"), "pending");
    emulator().enter_code(text(started, "user_code"), channel_id, login);
    clock.advance(2s);
    return call(api, "poll_twitch_pairing");
  }

  // Builds a new store over the credential file at each call, so active() and staged() report what
  // is on disk now, whatever the running service holds in memory. This is also what lets a test
  // look at the files after the service's process has died.
  relay::CredentialStore store() const {
    return relay::CredentialStore(paths.credential_file(), {platform::owner_only_protection()});
  }
  std::optional<relay::UploadCredential> active() const { return store().load(); }
  // The credential of a replacement that was delivered but not yet settled. It lies beside the
  // active one until the commit is confirmed or recovery decides between the two.
  std::optional<relay::UploadCredential> staged() const { return store().load_staged(); }
  // Gives the relay's own verdict on a credential, "valid" or "invalid" in these tests. "none" is
  // this helper's word for having no credential, so such a case fails a comparison instead of
  // dereferencing an empty optional.
  static std::string authority(const std::optional<relay::UploadCredential>& credential) {
    return credential ? inspect_relay(*credential).authority : "none";
  }

  // Whether the service would publish now, and with which credential the relay must still take.
  void expect_usable_only_if_relay_takes_it(OperatorApi& api) {
    // Starting the game link serves as the probe: no error means the service would publish. A
    // refusal passes here without further checks, so a test that needs one particular outcome
    // asserts it separately.
    const bool usable = text(call(api, "start_services"), "error").empty();
    if (usable) {
      EXPECT_EQ(authority(active()), "valid") << "publishing with a dropped credential";
    }
    // Runs after a refused start as well, so the probe leaves no game link running for the steps
    // that follow.
    call(api, "stop_services");
  }

  // Waits, bounded, until the relay takes this credential (a slow commit took effect).
  static void await_authority(const relay::UploadCredential& credential, const char* wanted) {
    // Up to 100 probes with 50 ms between them, so at least five seconds before giving up. The
    // assertion below asks once more and reports the last verdict; being fatal, it leaves this
    // helper but not the test that called it.
    for (int i = 0; i < 100 && inspect_relay(credential).authority != wanted; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(inspect_relay(credential).authority, wanted);
  }

  std::vector<bj::object> events(const std::string& name) const {
    return testing::jsonl_records(paths.event_log_path, name);
  }

  // Declared before the other members and so destroyed after them, which keeps the folder in place
  // while anything that refers to paths inside it goes away.
  TempFolder folder;
  OperatorPaths paths;
  ManualClock clock;
  std::vector<std::string> opened_urls;
  std::vector<bj::value> answers;
};

TEST_F(PairingFlowTest, AFirstPairingConnectsAndStartsTheGameLink) {
  auto api = open_service();
  bj::value started = call(*api, "start_twitch_pairing");
  // The code and the expiry differ from run to run, so they are copied from the answer itself.
  // Comparing the whole object still fixes the other values and catches any extra or missing
  // member.
  EXPECT_EQ(started,
            bj::value({{"status", "pending"},
                       {"user_code", started.at("user_code")},
                       {"verification_uri", build_settings::twitch_dashboard_url()},
                       {"expires_utc", started.at("expires_utc")},
                       {"poll_after_seconds", 2},
                       {"message", "Enter this code in the Extension configuration on Twitch."}}));
  EXPECT_EQ(call(*api, "start_twitch_pairing"), started) << "a second start shows the same code";
  EXPECT_EQ(events("twitch_pairing_started").size(), 1u);
  // The page draws the pairing from the projection: the code shows there at once.
  EXPECT_EQ(call(*api, "get_state").at("twitch_pairing").at("user_code"), started.at("user_code"));

  // Before the pause is over no request is made.
  emulator().reset();
  // 200 ms into a 2 s pause, 1.8 s remain and the answer says 2 whole seconds. The 1800 ms added
  // further down reach exactly 2 s, which shows that a poll on the boundary is already due.
  clock.advance(200ms);
  bj::value early = call(*api, "poll_twitch_pairing");
  EXPECT_EQ(text(early, "status"), "pending");
  EXPECT_EQ(early.at("retry_after_seconds"), 2);
  EXPECT_EQ(emulator().requests().size(), 0u);
  clock.advance(1800ms);
  EXPECT_EQ(text(call(*api, "poll_twitch_pairing"), "status"), "pending");
  EXPECT_EQ(emulator().requests().size(), 1u);

  emulator().enter_code(text(started, "user_code"), "5001", "first_channel");
  clock.advance(2s);
  // One poll does the rest of the pairing: it collects the delivery, stages it, commits it at the
  // relay and makes it the active credential. That is why the answer is already "connected" and
  // nothing is staged afterwards.
  bj::value connected = call(*api, "poll_twitch_pairing");
  EXPECT_EQ(connected, bj::value({{"status", "connected"},
                                  {"channel_id", "5001"},
                                  {"channel_login", "first_channel"},
                                  {"paired_utc", active()->paired_utc},
                                  {"protection", "owner-only-file"}}));
  EXPECT_FALSE(staged());
  EXPECT_EQ(authority(active()), "valid");
  bj::object completed = events("twitch_pairing_completed").at(0);
  EXPECT_EQ(completed.at("twitch_channel_id"), "5001");
  EXPECT_EQ(completed.at("twitch_channel_login"), "first_channel");
  // The two flags tell a first pairing from a replacement. Here no watcher was running, so the
  // services were started and no live watcher was reconfigured; a replacement made under a running
  // watcher reports the second flag as true.
  EXPECT_EQ(completed.at("services_restarted"), true);
  EXPECT_EQ(completed.at("live_watcher_reconfigured"), false);
  bj::value state = call(*api, "get_state");
  EXPECT_EQ(state.at("cards").at("watcher").at("value"), "Watching");
  EXPECT_EQ(state.at("twitch_pairing"), connected);
  EXPECT_EQ(state.at("config").at("channel_id"), "5001");

  // Without a pairing, poll and cancel show the connection; the dashboard is the built-in one.
  EXPECT_EQ(call(*api, "poll_twitch_pairing"), connected);
  EXPECT_EQ(call(*api, "cancel_twitch_pairing"), connected);
  EXPECT_EQ(call(*api, "open_twitch_extensions"),
            bj::value({{"ok", true}, {"url", build_settings::twitch_dashboard_url()}}));
  EXPECT_EQ(opened_urls, std::vector<std::string>{build_settings::twitch_dashboard_url()});

  // A replacement shows its fact; cancelling it keeps the connection.
  bj::value replacing = call(*api, "start_twitch_pairing");
  EXPECT_EQ(replacing.at("replacement"), true);
  bj::value cancelled = call(*api, "cancel_twitch_pairing");
  EXPECT_EQ(text(cancelled, "status"), "connected");
  EXPECT_EQ(text(cancelled, "message"),
            "Pairing canceled. Your existing Twitch connection is unchanged.");
  // False because the user gave the replacement up. A replacement refused for belonging to another
  // channel also answers "connected", but with this flag true.
  EXPECT_EQ(cancelled.at("replacement_failed"), false);
  EXPECT_EQ(events("twitch_pairing_cancelled").size(), 1u);
  // The service is stopped before its event log and settings are read, so that it writes nothing
  // more while they are searched.
  api->shutdown();

  // No secret of any of it in an answer, the event log or the settings: the pairing ids and
  // commit tokens as the emulator saw them, the upload token as the store keeps it.
  std::vector<std::string> secrets{active()->upload_token};
  for (const auto& request : emulator().requests()) {
    const std::string path = text(request, "path");
    // Takes the 43 characters after the prefix, so an ending such as "/commit" stays out. With the
    // ending included, the search would miss a pairing id shown by itself.
    if (path.rfind("/v1/companion/pairings/", 0) == 0)
      secrets.push_back(path.substr(std::string("/v1/companion/pairings/").size(), 43));
    // Bodies are recorded in base64. One that does not decode becomes an empty string, fails to
    // parse as JSON and is passed over, as is a body without a commit token.
    auto body = relay::decode_base64_strict(text(request, "body_base64"));
    if (auto parsed = json::parse(body.value_or("")); parsed && parsed->is_object())
      if (const bj::value* token = parsed->as_object().if_contains("commit_token"))
        secrets.push_back(std::string(token->as_string()));
  }
  // Keeps the search below from passing because nothing was collected. Pairing ids are added once
  // per request, repeats included, so this is a lower bound on entries and not a count of
  // different secrets.
  ASSERT_GE(secrets.size(), 3u);
  std::string shown;
  for (const auto& answer : answers) shown += json::canonical(answer);
  shown += files::read_bytes_if_exists(paths.event_log_path).value_or("");
  shown += files::read_bytes_if_exists(paths.settings_file()).value_or("");
  // On a failure the message gives the length of the secret and not its text, so the test output
  // does not show what the test is there to keep hidden.
  for (const std::string& secret : secrets)
    EXPECT_EQ(shown.find(secret), std::string::npos)
        << "a secret of " << secret.size() << " characters is shown";
}

// What a poll makes of the relay's refusals: only a retryable one keeps the session.
TEST_F(PairingFlowTest, APollRefusedByTheRelayEndsThePairingUnlessItIsRetryable) {
  // Two cases share this message but not the status: a bare 410 gives "error", while a 410 whose
  // body carries the code pairing_expired gives "expired".
  const char* EXPIRED = "This pairing code expired. Start again to get a new code.";
  struct Case {
    const char* name;
    bj::object fault;
    const char* status;
    const char* message;
    // Decides what the second poll must do. If the session stays, it sends one request and answers
    // "pending"; if it ended, it repeats the refused status and sends none.
    bool session_stays;
  } cases[] = {
      {"unavailable",
       {{"status", 503}},
       "network_error",
       "Twitch pairing is temporarily unavailable. Try again in a moment.",
       true},
      {"gone without saying why", {{"status", 410}}, "error", EXPIRED, false},
      {"expired",
       {{"status", 410},
        {"body",
         R"({"error":{"code":"pairing_expired","message":"x","retryable":false},"schema_version":1})"}},
       "expired",
       EXPIRED,
       false},
  };
  // One service runs all the cases. Each case therefore ends with a cancel, so the next start
  // opens a new pairing instead of showing the earlier one again.
  auto api = open_service();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call(*api, "start_twitch_pairing");
    emulator().fault(c.fault);
    clock.advance(2s);
    bj::value refused = call(*api, "poll_twitch_pairing");
    EXPECT_EQ(text(refused, "status"), c.status);
    EXPECT_EQ(text(refused, "message"), c.message);
    EXPECT_TRUE(refused.as_object().contains("user_code"));
    emulator().reset();
    // The pause has to be over before the second poll. Otherwise a count of zero requests could
    // mean "too early" just as well as "the session has ended".
    clock.advance(2s);
    bj::value next = call(*api, "poll_twitch_pairing");
    EXPECT_EQ(text(next, "status"), c.session_stays ? "pending" : c.status);
    EXPECT_EQ(emulator().requests().size(), c.session_stays ? 1u : 0u);
    call(*api, "cancel_twitch_pairing");
  }
}

TEST_F(PairingFlowTest, ACommitThatTimesOutIsRetriedUntilTheRelayConfirmsIt) {
  // The short time-out is what makes the commit uncertain: the relay answers after 1500 ms, but
  // the service stops waiting after 800 ms and cannot tell whether the commit took effect.
  auto api = open_service(800ms);
  ASSERT_EQ(text(pair_channel(*api, "5101", "slow_commit"), "status"), "connected");
  const relay::UploadCredential older = *active();

  bj::value started = call(*api, "start_twitch_pairing");
  emulator().enter_code(text(started, "user_code"), "5101", "slow_commit");
  // The suffix aims the delay at the commit alone. The request that fetches the delivery, sent by
  // the same poll, is answered normally, so the new credential is already staged when the time-out
  // comes.
  emulator().fault({{"delay_ms", 1500}, {"path_suffix", "/commit"}});
  clock.advance(2s);
  bj::value retrying = call(*api, "poll_twitch_pairing");
  EXPECT_EQ(text(retrying, "status"), "network_error");
  EXPECT_EQ(text(retrying, "message"),
            "We could not confirm the new Twitch connection yet. Retry in a moment. Viewer state "
            "stays in place while Companion retries.");
  EXPECT_EQ(retrying.at("retryable"), true);
  EXPECT_EQ(retrying.at("commit_confirmation"), true);
  ASSERT_TRUE(staged());
  EXPECT_EQ(active(), older) << "nothing is replaced before the relay confirmed";

  // While the commit is unconfirmed the session can be neither cancelled nor disconnected.
  EXPECT_EQ(text(call(*api, "cancel_twitch_pairing"), "message"),
            "Companion must finish confirming this Twitch replacement before it can be canceled. "
            "Retry in a moment.");
  EXPECT_EQ(call(*api, "disconnect_twitch"),
            bj::value({{"status", "credential_error"},
                       {"message",
                        "Finish confirming the current Twitch replacement before disconnecting."},
                       {"recoverable", true}}));

  // The delay was used up by the first commit, so no reset is needed here. Once the pause is over,
  // the poll repeats the commit and is answered within the time-out.
  clock.advance(2s);
  bj::value connected = call(*api, "poll_twitch_pairing");
  EXPECT_EQ(text(connected, "status"), "connected");
  EXPECT_FALSE(staged());
  EXPECT_NE(active()->upload_token, older.upload_token);
  // A confirmed commit makes the relay drop the older credential. Keeping that one active would
  // leave the service publishing with something the relay refuses.
  await_authority(older, "invalid");
  EXPECT_EQ(authority(active()), "valid");
  // The last event is the replacement's; the first one with this name belongs to the pairing at
  // the start of the test.
  EXPECT_EQ(events("twitch_pairing_completed").back().at("live_watcher_reconfigured"), true);
  expect_usable_only_if_relay_takes_it(*api);
}

// A commit whose first attempt timed out and whose retry the relay refuses for good: the relay
// may hold either credential. Recovery probes both; until it can prove one, none is usable.
TEST_F(PairingFlowTest, AnUncertainCommitStopsPublishingUntilRecoveryProvesACredential) {
  struct Case {
    const char* name;
    bj::object first_commit;  // the fault the first commit meets
    // What the relay holds in the end. To the service both cases look the same, a time-out after
    // 800 ms, so it must not guess. With the plain delay the commit lands and the newer credential
    // counts; with the delayed 503 the older one stays.
    bool relay_committed;
  } cases[] = {
      {"the slow commit reached the relay", {{"delay_ms", 1500}}, true},
      {"the slow commit never took effect", {{"delay_ms", 1500}, {"status", 503}}, false},
  };
  // Raised before use, so the cases run on channels 5201 and 5202. A reset of the emulator does
  // not undo the credentials it has issued, and a channel for each case keeps them apart.
  int channel = 5200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string channel_id = std::to_string(++channel);
    // Empties the state folder so that the next pair_channel() is a first pairing and not a
    // replacement of the previous case's connection.
    fs::remove_all(paths.state_folder());
    fs::create_directories(paths.state_folder());
    auto api = open_service(800ms);
    ASSERT_EQ(text(pair_channel(*api, channel_id, "uncertain"), "status"), "connected");
    const relay::UploadCredential older = *active();

    bj::value started = call(*api, "start_twitch_pairing");
    emulator().enter_code(text(started, "user_code"), channel_id, "uncertain");
    bj::object fault = c.first_commit;
    fault["path_suffix"] = "/commit";
    emulator().fault(fault);
    clock.advance(2s);
    ASSERT_EQ(text(call(*api, "poll_twitch_pairing"), "status"), "network_error");
    // Copied now, because recovery clears the staged credential and the comparison at the end of
    // the case still needs it.
    const relay::UploadCredential newer = *staged();
    await_authority(newer, c.relay_committed ? "valid" : "invalid");

    // A 410 is not retryable, so the next poll cannot go on confirming the commit. As the earlier
    // attempt may still have succeeded, the service cannot fall back to the older credential
    // either.
    emulator().fault({{"status", 410}, {"path_suffix", "/commit"}});
    clock.advance(2s);
    const bj::value undecided{
        {"status", "credential_error"},
        {"message",
         "Companion could not determine which Twitch credential the relay committed. Publishing "
         "stays stopped so the older connection is not reused."},
        {"recoverable", true}};
    EXPECT_EQ(call(*api, "poll_twitch_pairing"), undecided);
    // The same question again without moving the clock: the undecided state is lasting and not a
    // one-time answer.
    EXPECT_EQ(call(*api, "poll_twitch_pairing"), undecided);
    EXPECT_EQ(text(call(*api, "start_services"), "error"), CONNECT_REFUSED);
    EXPECT_EQ(text(call(*api, "start_twitch_pairing"), "error"),
              "Finish recovery of the interrupted Twitch replacement before pairing again.");
    EXPECT_EQ(text(call(*api, "disconnect_twitch"), "status"), "credential_error");
    // Both credentials must survive the refused operations. Without the staged one, recovery could
    // not test whether the relay had taken it.
    ASSERT_TRUE(staged());

    // The relay cannot be asked: nothing is decided, nothing becomes usable.
    emulator().fault({{"status", 503}, {"count", 2}});
    // The fault covers two requests, one for each credential that recovery probes. An unreachable
    // relay proves nothing about either, so this must not be read as a rejection.
    bj::value unreachable = call(*api, "recover_twitch_replacement");
    EXPECT_EQ(text(unreachable, "message"),
              "Companion could not yet prove which Twitch connection is active. Publishing stays "
              "stopped. Retry recovery when the relay is reachable.");
    EXPECT_EQ(unreachable.at("recoverable"), true);
    EXPECT_EQ(text(call(*api, "start_services"), "error"), CONNECT_REFUSED);
    call(*api, "stop_services");

    // Once the relay answers, the credential it takes is the one kept.
    emulator().reset();
    bj::value recovered = call(*api, "recover_twitch_replacement");
    EXPECT_EQ(text(recovered, "status"), "connected");
    EXPECT_FALSE(staged());
    // Recovery follows the relay and not the age of a credential: the newer one is kept in the
    // first case, the older one in the second.
    EXPECT_EQ(active(), c.relay_committed ? newer : older);
    EXPECT_EQ(authority(active()), "valid");
    expect_usable_only_if_relay_takes_it(*api);
    api->shutdown();
  }
}

TEST_F(PairingFlowTest, AReplacementDeliveredForAnotherChannelIsCancelled) {
  auto api = open_service();
  ASSERT_EQ(text(pair_channel(*api, "5301", "mine"), "status"), "connected");
  const relay::UploadCredential mine = *active();
  // Clears the requests of the first pairing, so the DELETE counted below can come only from the
  // refused replacement.
  emulator().reset();
  bj::value refused = pair_channel(*api, "5302", "someone_else");
  // The status describes the connection that remains, not the attempt. The refusal itself is told
  // by the message and by replacement_failed.
  EXPECT_EQ(text(refused, "status"), "connected");
  EXPECT_EQ(text(refused, "channel_id"), "5301");
  EXPECT_EQ(text(refused, "message"),
            "This code was approved for a different Twitch channel. Disconnect Twitch before "
            "changing channels. Your existing Twitch connection is unchanged.");
  EXPECT_EQ(refused.at("replacement_failed"), true);
  EXPECT_FALSE(fs::exists(paths.credential_file() + ".staged"));
  EXPECT_EQ(active(), mine);
  EXPECT_EQ(authority(active()), "valid");
  int cancels = 0;
  for (const auto& request : emulator().requests())
    if (text(request, "method") == "DELETE" &&
        text(request, "path").rfind("/v1/companion/pairings/", 0) == 0)
      ++cancels;
  // The delivery is given up at the relay too, and once only, instead of being left there
  // uncommitted.
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(text(call(*api, "poll_twitch_pairing"), "status"), "connected") << "the session ended";
}

TEST_F(PairingFlowTest, ADisconnectWithTheRelayDownStaysFencedUntilARetryFinishesIt) {
  auto api = open_service();
  ASSERT_EQ(text(pair_channel(*api, "5401", "leaving"), "status"), "connected");
  // A copy in memory, because a finished disconnect deletes the file and the test must still ask
  // the relay about this credential afterwards.
  const relay::UploadCredential credential = *active();
  ASSERT_EQ(text(call(*api, "get_state").at("cards").at("watcher"), "value"), "Watching");

  // The revoke meets the fault, not the clear the stopping watcher sends.
  emulator().fault({{"status", 503}, {"path_suffix", "/v1/companion/credentials"}});
  // The service stops publishing and sets its local fence even though the relay cannot be reached
  // for the revoke. The failed answer therefore says that publishing has stopped and that the
  // fence did not fail.
  bj::value failed = call(*api, "disconnect_twitch");
  EXPECT_EQ(
      failed,
      bj::value({{"status", "disconnect_failed"},
                 {"channel_id", "5401"},
                 {"channel_login", "leaving"},
                 {"paired_utc", credential.paired_utc},
                 {"protection", "owner-only-file"},
                 {"message", "Twitch pairing is temporarily unavailable. Try again in a moment."},
                 {"publishing_stopped", true},
                 {"local_fence_failed", false}}));
  // The fence is recorded twice, as a marker file beside the credential and as a flag in the
  // settings. Both must be gone after a completed disconnect.
  EXPECT_TRUE(fs::exists(paths.credential_file() + ".disabled"));
  EXPECT_EQ(read_settings_file(paths.settings_file()).twitch_credential_disabled, true);
  // A fenced channel's projection is the refusal; the window asks the pairing status directly.
  EXPECT_EQ(call(*api, "poll_twitch_pairing"), failed);
  EXPECT_EQ(text(call(*api, "get_state"), "error"), CHANNEL_NEEDS_CREDENTIAL_ERROR);
  EXPECT_EQ(text(call(*api, "start_services"), "error"), CONNECT_REFUSED);
  EXPECT_EQ(text(call(*api, "start_twitch_pairing"), "error"),
            "Finish disconnecting the current Twitch connection before pairing again.");
  bj::object event = events("twitch_disconnect_failed").at(0);
  EXPECT_EQ(event.at("publishing_stopped"), true);
  EXPECT_EQ(event.at("error_code"), "emulated_fault");
  EXPECT_EQ(event.at("twitch_channel_id"), "5401");
  EXPECT_EQ(authority(credential), "valid") << "the relay still takes it: fenced, not revoked";

  // A restart keeps the fence; the retry revokes and removes everything.
  api.reset();
  // The previous service was destroyed before this line. Assignment alone would open the new one
  // first and have two services on the same folder for a moment.
  api = open_service();
  EXPECT_EQ(text(call(*api, "poll_twitch_pairing"), "status"), "disconnect_failed");
  EXPECT_EQ(api->log_application_start().at("watcher_autostarted"), false);
  // The fault was spent on the first revoke, so this one reaches the relay. The credential kept
  // behind the fence is what makes the retry possible.
  bj::value done = call(*api, "disconnect_twitch");
  EXPECT_EQ(done, bj::value({{"status", "disconnected"},
                             {"message",
                              "Twitch is disconnected. Publishing remains stopped until you "
                              "connect again."}}));
  for (const char* suffix : {"", ".disabled", ".staged"})
    EXPECT_FALSE(fs::exists(paths.credential_file() + suffix)) << suffix;
  EXPECT_EQ(read_settings_file(paths.settings_file()).twitch_credential_disabled, false);
  EXPECT_EQ(authority(credential), "invalid");
  bj::object disconnected = events("twitch_disconnected").at(0);
  EXPECT_EQ(disconnected.at("twitch_channel_id"), "5401");
  EXPECT_EQ(disconnected.at("local_fence_error"), "");
  EXPECT_EQ(call(*api, "get_state").at("config").at("channel_id"), "");
  // Nothing is left to disconnect: the same answer again.
  EXPECT_EQ(text(call(*api, "disconnect_twitch"), "status"), "disconnected");
}

TEST_F(PairingFlowTest, ADisconnectOfAnUnreadableCredentialKeepsTheFence) {
  // Without readable JSON there is no token to send to the relay, so the revoke cannot even be
  // tried. The fence must hold all the same.
  files::atomic_replace(paths.credential_file(), "{not json");
  auto api = open_service();
  bj::value failed = call(*api, "disconnect_twitch");
  // Unlike the failure with a relay that is down, this answer names no channel or pairing time,
  // since those come from the credential that cannot be read.
  EXPECT_EQ(failed, bj::value({{"status", "disconnect_failed"},
                               {"message",
                                "Publishing is stopped, but the saved Twitch credential is "
                                "unreadable and could not be revoked. Keep this Companion "
                                "disconnected and repair or remove the protected credential "
                                "before reconnecting."},
                               {"publishing_stopped", true},
                               {"local_fence_failed", false}}));
  EXPECT_TRUE(fs::exists(paths.credential_file() + ".disabled"));
  // The damaged file is left in place, because the answer asks the user to repair or remove it.
  EXPECT_TRUE(fs::exists(paths.credential_file()));
  EXPECT_EQ(events("twitch_disconnect_failed").at(0).at("error_code"), "credential_unreadable");
  EXPECT_EQ(call(*api, "poll_twitch_pairing"), failed);
}

// The process dies (SIGKILL) at each step of a replacement. Whatever the relay did meanwhile, the
// next start never uses a credential the relay may have dropped, and recovery keeps the one the
// relay takes.
TEST_F(PairingFlowTest, AReplacementKilledAtAnyStepNeverLeavesADroppedCredentialUsable) {
  // Where the child stands when it is killed: waiting for the go byte with a code shown, inside a
  // poll whose commit the relay is delaying, or idle after it has reported its final status.
  enum class Kill { after_start, during_commit, after_completion };
  struct Case {
    const char* name;
    Kill kill;
    bj::object commit_fault;  // empty: none
    bool relay_takes_newer;
  } cases[] = {
      {"after the code was shown", Kill::after_start, {}, false},
      {"while a commit that reaches the relay is under way",
       Kill::during_commit,
       {{"delay_ms", 1500}, {"path_suffix", "/commit"}},
       true},
      {"while a commit that never takes effect is under way",
       Kill::during_commit,
       {{"delay_ms", 1500}, {"status", 503}, {"path_suffix", "/commit"}},
       false},
      {"after the replacement completed", Kill::after_completion, {}, true},
  };
  // Gives the four cases the channels 5501 to 5504, so that no case meets a credential the relay
  // issued in another.
  int channel = 5500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string channel_id = std::to_string(++channel);
    fs::remove_all(paths.state_folder());
    fs::create_directories(paths.state_folder());
    {
      // This service lives in its own block and is gone before the fork. A forked child has only
      // the thread that called fork, so a service still running its threads could not be carried
      // over.
      auto api = open_service();
      ASSERT_EQ(text(pair_channel(*api, channel_id, "killed"), "status"), "connected");
      api->shutdown();
    }
    const relay::UploadCredential older = *active();
    emulator().reset();

    // One pipe for each direction: the child sends the code and later the status, each ended by a
    // newline, and the parent sends one byte to let the poll begin.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Uses the default time-out of 5 s, longer than the 1500 ms delay, so the child is still
      // waiting for the commit's answer when it is killed. It calls dispatch directly: answers
      // kept by call() would go into the child's copy of the fixture.
      auto api = open_service();
      std::string code = text(dispatch(*api, "start_twitch_pairing", bj::object()), "user_code");
      code += "\n";
      (void)!::write(from_child[1], code.data(), code.size());
      // Holds the child until the parent has entered the code and set the fault. A case killed
      // after the start never gets past this read.
      char go = 0;
      (void)!::read(to_child[0], &go, 1);
      // Moves the child's own copy of the clock; the parent's stays where it was.
      clock.advance(2s);
      std::string status = text(dispatch(*api, "poll_twitch_pairing", bj::object()), "status");
      status += "\n";
      (void)!::write(from_child[1], status.data(), status.size());
      ::pause();
      ::_exit(0);
    }
    auto read_line = [&] {
      std::string line;
      char ch = 0;
      while (::read(from_child[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
      return line;
    };
    const std::string code = read_line();
    if (c.kill != Kill::after_start) {
      emulator().enter_code(code, channel_id, "killed");
      if (!c.commit_fault.empty()) emulator().fault(c.commit_fault);
      ASSERT_EQ(::write(to_child[1], "g", 1), 1);
      if (c.kill == Kill::during_commit) {
        bool committing = false;
        // Looks for the commit among the emulator's recorded requests for up to 200 rounds of 20
        // ms, about 4 s. Seeing it there proves that the kill falls after the commit was sent and
        // not before.
        for (int i = 0; i < 200 && !committing; ++i) {
          for (const auto& request : emulator().requests())
            committing = committing || text(request, "path").ends_with("/commit");
          if (!committing) std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(committing);
      } else {
        EXPECT_EQ(read_line(), "connected");
      }
    }
    ::kill(child, SIGKILL);
    int wait_status = 0;
    ::waitpid(child, &wait_status, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
    // Confirms that the child was ended by the signal. An ordinary exit would mean that the
    // intended step was not interrupted.
    EXPECT_TRUE(WIFSIGNALED(wait_status));

    std::optional<relay::UploadCredential> newer = staged();
    if (c.kill == Kill::during_commit) {
      ASSERT_TRUE(newer) << "the delivery is staged before the commit is sent";
      // The relay goes on with a delayed commit although its client is dead. The restart below
      // should meet the settled outcome, so the test waits for it first.
      await_authority(*newer, c.relay_takes_newer ? "valid" : "invalid");
    }

    auto api = open_service();
    // A staged credential left on disk is the sign of an interrupted commit. A pairing that had
    // only shown its code leaves none, so that restart is simply connected and starts its watcher.
    const bool recovery = newer.has_value();
    EXPECT_EQ(text(call(*api, "poll_twitch_pairing"), "status"),
              recovery ? "credential_error" : "connected");
    EXPECT_EQ(api->log_application_start().at("watcher_autostarted"), !recovery);
    expect_usable_only_if_relay_takes_it(*api);
    if (recovery) {
      EXPECT_EQ(text(call(*api, "recover_twitch_replacement"), "status"), "connected");
      EXPECT_EQ(active(), c.relay_takes_newer ? *newer : older);
    }
    EXPECT_FALSE(staged());
    EXPECT_EQ(authority(active()), "valid");
    // Checks each case from the other side as well. Killed after the code was shown, the relay
    // never took a newer credential, so the active one must equal the older; after a completed
    // replacement it must differ.
    EXPECT_EQ(active() == older, !c.relay_takes_newer);
    expect_usable_only_if_relay_takes_it(*api);
    api->shutdown();
  }
}

}  // namespace
}  // namespace velbrook::operator_service
