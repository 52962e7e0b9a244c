#include "companion/entry/worker_cli.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "companion/common/files.h"
#include "companion/platform/data_protection.h"
#include "companion/platform/process_control.h"
#include "companion/relay/credential_store.h"
#include "companion/relay/pairing.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/paired_relay.h"

namespace velbrook::entry {

using namespace watcher;
namespace {

using testing::line_of;
using testing::snapshot_record;
using testing::TempFolder;

struct WorkerRun {
  int code;
  std::string out;
  std::string err;
};

// Output capture covers the whole process and allows one capture per stream at a time. Calls must
// therefore not overlap, and the watch test, which needs a second thread, does its own capturing.
WorkerRun run_worker(const std::vector<std::string>& arguments) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = worker_main(arguments);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {code, out, err};
}

// The four options that both commands require. The file names are relative and serve for parsing;
// tests that expect the worker to use its files pass paths in their own folder.
std::vector<std::string> required(const std::string& command) {
  return {command, "--log",      "a.log", "--feedback-out",
          "f.csv", "--state-db", "s.db",  "--ebs-credential-file",
          "c.json"};
}

// Takes the list by value, so the caller's copy stays as it was.
std::vector<std::string> with(std::vector<std::string> arguments,
                              const std::vector<std::string>& more) {
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

TEST(WorkerCommandLine, UsageErrorsExitTwoWithTheUsage) {
  // The option --interval-seconds belongs to watch, so once refuses it even with a valid value.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"no sub-command", {}},
      {"unknown sub-command", {"serve"}},
      {"missing --log",
       {"once", "--feedback-out", "f", "--state-db", "s", "--ebs-credential-file", "c"}},
      {"missing --ebs-credential-file",
       {"watch", "--log", "l", "--feedback-out", "f", "--state-db", "s"}},
      {"unknown option", with(required("once"), {"--colour"})},
      {"watch-only option on once", with(required("once"), {"--interval-seconds", "1"})},
      {"fractional ttl", with(required("once"), {"--ttl-seconds", "1.5"})},
      {"unparsable interval", with(required("watch"), {"--interval-seconds", "soon"})},
      {"unparsable tail", with(required("watch"), {"--watch-tail-bytes", "many"})},
  };
  for (const auto& [name, arguments] : cases) {
    SCOPED_TRACE(name);
    WorkerRun run = run_worker(arguments);
    EXPECT_EQ(run.code, 2);
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
    // Usage goes to stderr only, because stdout is where the worker prints its records.
    EXPECT_EQ(run.out, "");
  }
}

// A number that is not finite, negative or past what the watcher can honour is refused up front:
// it would make the loop spin, wrap the public state's expiry into the past, or read the log
// without bound.
TEST(WorkerCommandLine, NumbersOutsideTheirBoundsAreUsageErrorsNamingTheOption) {
  // Each entry holds the option that the message must name, then the command, the option and its
  // value. The values lie just past the limits (3600.5, 86401, 120.5, 67108865) or are negative,
  // not finite or far too large. Zero is refused for the TTL and the relay timeout, but taken for
  // the interval and the tail below.
  const std::pair<const char*, std::vector<std::string>> refused[] = {
      {"--interval-seconds", {"watch", "--interval-seconds", "nan"}},
      {"--interval-seconds", {"watch", "--interval-seconds", "inf"}},
      {"--interval-seconds", {"watch", "--interval-seconds", "-1"}},
      {"--interval-seconds", {"watch", "--interval-seconds", "3600.5"}},
      {"--interval-seconds", {"watch", "--interval-seconds", "1e300"}},
      {"--heartbeat-seconds", {"watch", "--heartbeat-seconds", "-0.5"}},
      {"--heartbeat-seconds", {"watch", "--heartbeat-seconds", "86401"}},
      {"--heartbeat-seconds", {"watch", "--heartbeat-seconds", "nan"}},
      {"--ttl-seconds", {"once", "--ttl-seconds", "0"}},
      {"--ttl-seconds", {"watch", "--ttl-seconds", "-5"}},
      {"--ttl-seconds", {"once", "--ttl-seconds", "86401"}},
      {"--ttl-seconds", {"watch", "--ttl-seconds", "9223372036854775807"}},
      {"--relay-timeout-seconds", {"once", "--relay-timeout-seconds", "0"}},
      {"--relay-timeout-seconds", {"watch", "--relay-timeout-seconds", "-1"}},
      {"--relay-timeout-seconds", {"once", "--relay-timeout-seconds", "120.5"}},
      {"--relay-timeout-seconds", {"watch", "--relay-timeout-seconds", "inf"}},
      {"--relay-timeout-seconds", {"once", "--relay-timeout-seconds", "nan"}},
      {"--watch-tail-bytes", {"watch", "--watch-tail-bytes", "-1"}},
      {"--watch-tail-bytes", {"watch", "--watch-tail-bytes", "67108865"}},
  };
  for (const auto& [option, given] : refused) {
    // The required options are all present, so the value under test is the only reason to refuse.
    std::vector<std::string> arguments = with(required(given[0]), {given[1], given[2]});
    SCOPED_TRACE(given[1] + " " + given[2]);
    WorkerRun run = run_worker(arguments);
    EXPECT_EQ(run.code, 2);
    // This wording separates a refused range from a usage error of another kind.
    EXPECT_NE(run.err.find(std::string(option) + " must be"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }

  // The bounds themselves are taken, and so are values below the floors that the loop and the
  // log reader apply (0.25 s, 1024 bytes).
  WatchArgs edges;
  // A result that tests false means that the arguments were accepted and stored in edges.
  ASSERT_FALSE(parse_worker_arguments(
      with(required("watch"),
           {"--interval-seconds", "0", "--heartbeat-seconds", "86400", "--ttl-seconds", "1",
            "--relay-timeout-seconds", "120", "--watch-tail-bytes", "0"}),
      edges));
  // The parser keeps the zero as given and does not raise it to the 0.25 s floor.
  EXPECT_EQ(edges.options.interval_seconds, 0);
  EXPECT_EQ(edges.options.watch_tail_bytes, 0);
  // Fills the same object again, now with the interval, TTL and tail at their upper limits and a
  // relay timeout just above the refused zero.
  ASSERT_FALSE(parse_worker_arguments(
      with(required("watch"),
           {"--interval-seconds", "3600", "--ttl-seconds", "86400", "--relay-timeout-seconds",
            "0.001", "--watch-tail-bytes", "67108864"}),
      edges));
  EXPECT_EQ(edges.options.ttl_seconds, 86400);
}

TEST(WorkerCommandLine, HelpNamesTheCommandsAndOptions) {
  // Help that was asked for exits with 0 and goes to stdout, unlike the usage text after an error.
  WorkerRun top = run_worker({"--help"});
  EXPECT_EQ(top.code, 0);
  for (const char* text :
       {"Quorvane Velbrook companion service", "Process the current log once and write feedback",
        "Poll the log and write feedback repeatedly"})
    EXPECT_NE(top.out.find(text), std::string::npos) << text;

  WorkerRun watch = run_worker({"watch", "--help"});
  EXPECT_EQ(watch.code, 0);
  for (const char* text :
       {"Path to Velbrook.log", "Path to write Velbrook_Feedback.csv",
        "SQLite companion state database", "Public state TTL in seconds",
        "Protected companion credential file for production EBS upload",
        "Relay request timeout in seconds (default: 12.0)",
        "Optional JSONL event log for companion polls", "--interval-seconds",
        "Refresh feedback at this interval even when inputs are unchanged; disabled by default",
        "After the startup full read, scan only this many recent log bytes when the log changes"})
    EXPECT_NE(watch.out.find(text), std::string::npos) << text;
}

TEST(WorkerCommandLine, DefaultsAndGivenValues) {
  WatchArgs defaults;
  ASSERT_FALSE(parse_worker_arguments(required("watch"), defaults));
  EXPECT_EQ(defaults.options.command, "watch");
  EXPECT_EQ(defaults.options.log, "a.log");
  EXPECT_EQ(defaults.options.feedback_out, "f.csv");
  EXPECT_EQ(defaults.options.state_db, "s.db");
  EXPECT_EQ(defaults.relay.get().ebs_credential_file, "c.json");
  EXPECT_EQ(defaults.options.ttl_seconds, 600);
  EXPECT_EQ(defaults.relay.get().relay_timeout_seconds, 12.0);
  EXPECT_EQ(defaults.options.event_log, "");
  EXPECT_EQ(defaults.options.interval_seconds, 2.0);
  // Zero means no periodic refresh, which the help text calls disabled by default.
  EXPECT_EQ(defaults.options.heartbeat_seconds, 0.0);
  EXPECT_EQ(defaults.options.watch_tail_bytes, 131072);
  EXPECT_EQ(defaults.options.publish_max_log_age, 180);
  EXPECT_TRUE(defaults.run.goodbye_close_immediate);

  WatchArgs given;
  // Each value here differs from its default, so an option that was parsed but not stored would
  // show up below.
  ASSERT_FALSE(parse_worker_arguments(
      with(required("watch"), {"--ttl-seconds", "90", "--relay-timeout-seconds", "3.5",
                               "--event-log", "e.jsonl", "--interval-seconds", "0.5",
                               "--heartbeat-seconds", "30", "--watch-tail-bytes", "4096"}),
      given));
  EXPECT_EQ(given.options.ttl_seconds, 90);
  EXPECT_EQ(given.relay.get().relay_timeout_seconds, 3.5);
  EXPECT_EQ(given.options.event_log, "e.jsonl");
  EXPECT_EQ(given.options.interval_seconds, 0.5);
  EXPECT_EQ(given.options.heartbeat_seconds, 30);
  EXPECT_EQ(given.options.watch_tail_bytes, 4096);

  WatchArgs once;
  ASSERT_FALSE(parse_worker_arguments(required("once"), once));
  EXPECT_EQ(once.options.command, "once");
}

TEST(WorkerCommandLine, AMissingCredentialFileIsAUsageError) {
  TempFolder folder;
  for (const char* command : {"once", "watch"}) {
    WorkerRun run = run_worker({command, "--log", folder.file("a.log"), "--feedback-out",
                                folder.file("f.csv"), "--state-db", folder.file("s.db"),
                                "--ebs-credential-file", folder.file("absent.json")});
    EXPECT_EQ(run.code, 2) << command;
    EXPECT_NE(run.err.find("the production EBS credential file does not exist"), std::string::npos)
        << run.err;
    // The state database stands as the sign of work begun: the credential file must be checked
    // before it is created.
    EXPECT_FALSE(std::filesystem::exists(folder.file("s.db"))) << "nothing ran";
  }
}

// A termination request that comes while the worker still sets up (after the handlers are in
// place, before the runtime runs) stops it as soon as it runs.
TEST(WorkerForeground, AStopAskedForBeforeTheStartStopsTheWorker) {
  // The loop is replaced by one that only waits for the stop event, so the runtime gets by with
  // default arguments and null pointers. An exit code of 7 would mean that the stop was lost.
  WatchRuntimeOptions options;
  // Ends with 0 when it sees the stop; the bound only ends the test when the stop was lost.
  options.loop = [](WatchArgs& args) { return args.services.stop_event->wait_for(20) ? 0 : 7; };
  WatchRuntime runtime(WatchArgs(), nullptr, nullptr, nullptr, options);
  // Declared before the signal handlers because their callback refers to it; destruction in
  // reverse order then removes the handlers first.
  ForegroundStop stop;
  // Must come before the kill below, since the default action of SIGTERM would end the test
  // process.
  platform::StopSignals signals([&stop](int) { stop.request(); });
  ::kill(::getpid(), SIGTERM);
  while (!stop.requested()) std::this_thread::yield();
  // The loop above has waited until the request was recorded, so the runtime surely starts with
  // the stop already asked for.
  EXPECT_EQ(run_in_foreground(runtime, stop), 0);
  EXPECT_EQ(runtime.last_exit_code(), 0) << "the loop saw the stop";
}

// The worker against the relay emulator with a real paired credential.
class WorkerAgainstEmulator : public ::testing::Test {
 public:
  // Starts one relay and pairs once for the whole suite. The emulator pointer refers into paired,
  // so it is valid only until TearDownTestSuite resets that.
  static void SetUpTestSuite() {
    paired = testing::PairedRelay::start("1234", "streamer");
    ASSERT_TRUE(paired);
    emulator = paired->emulator.get();
    token = paired->upload_token;
  }
  static void TearDownTestSuite() { paired.reset(); }

  // Stages the credential and then promotes it, so the worker finds it through the file named on
  // its command line.
  void SetUp() override {
    relay::CredentialStore store(folder.file("companion-credential.json"),
                                 {platform::owner_only_protection()});
    relay::UploadCredential staged = store.stage(emulator->base_url(), "1234", "streamer", token);
    store.promote_staged(staged);
  }

  // All paths lie in the test's own folder. The addon subfolder is not made by these tests, yet
  // the feedback file is expected in it.
  std::vector<std::string> arguments(const std::string& command) {
    return {command,
            "--log",
            folder.file("Velbrook.log"),
            "--feedback-out",
            folder.file("addon/Velbrook_Feedback.csv"),
            "--state-db",
            folder.file("companion-state.sqlite3"),
            "--ebs-credential-file",
            folder.file("companion-credential.json"),
            "--event-log",
            folder.file("events.jsonl")};
  }

  // Shared by the whole suite, so a fault set on the emulator outlasts the test that set it unless
  // it is reset.
  static inline std::optional<testing::PairedRelay> paired;
  static inline relay::testing::EmulatorProcess* emulator = nullptr;
  static inline std::string token;
  TempFolder folder;
};

TEST_F(WorkerAgainstEmulator, OnceExitsWithTheCycleOutcome) {
  WorkerRun no_log = run_worker(arguments("once"));
  EXPECT_EQ(no_log.code, 2) << no_log.err;
  EXPECT_NE(no_log.out.find("\"publish_decision\": \"blocked\""), std::string::npos) << no_log.out;
  EXPECT_FALSE(std::filesystem::exists(folder.file("addon"))) << "no addon, no feedback folder";

  std::filesystem::create_directories(folder.file("addon"));
  folder.write("Velbrook.log", line_of(snapshot_record()) + "\n");
  WorkerRun with_log = run_worker(arguments("once"));
  EXPECT_EQ(with_log.code, 0) << with_log.err;
  EXPECT_NE(with_log.out.find("\"blocked_reason\": \"companion_not_approved\""), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(folder.file("addon/Velbrook_Feedback.csv")));
  EXPECT_EQ(with_log.out.find(token), std::string::npos) << "the token never reaches a record";

  emulator->fault({{"status", 503}});
  WorkerRun failing = run_worker(arguments("once"));
  EXPECT_EQ(failing.code, 3) << "the clear failed";
  emulator->reset();
}

TEST_F(WorkerAgainstEmulator, WatchEndsWithZeroOnATerminationRequest) {
  // Written before the worker starts, so that its first poll already has a snapshot to read.
  folder.write("Velbrook.log", line_of(snapshot_record()) + "\n");
  std::vector<std::string> args =
      with(arguments("watch"), {"--interval-seconds", "0.25", "--relay-timeout-seconds", "2"});
  ::testing::internal::CaptureStdout();
  // A watch run returns only once it is stopped, so it needs its own thread while this one waits
  // and sends the signal.
  std::future<int> exit_code = std::async(std::launch::async, [&] { return worker_main(args); });
  // Wait for the first poll record, then ask the process to end as a service manager would.
  const std::string events = folder.file("events.jsonl");
  bool polled = false;
  // Looks up to 600 times with 50 ms between, about 30 seconds in all. The record shows that the
  // worker is past its set-up and polling.
  for (int i = 0; i < 600 && !polled; ++i) {
    // The worker may not have created the event log yet, so a missing file just means another
    // round.
    auto text = files::read_bytes_if_exists(events);
    polled = text && text->find("companion_poll") != std::string::npos;
    if (!polled) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(polled);
  ::kill(::getpid(), SIGTERM);
  // The limit turns a worker that ignores the signal into a failed check. Once it is ready, the
  // capture can end without missing output, and get returns at once.
  ASSERT_EQ(exit_code.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(exit_code.get(), 0);
}

}  // namespace
}  // namespace velbrook::entry
