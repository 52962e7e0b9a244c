/*
 * Runs WatchRuntime with substitute loops and checks what it reports about crashes, restarts,
 * stops, relay credentials, operator projections and relay health. The fixture gives each test its
 * own temporary folder and builds runtimes whose restart waits return at once, so crash sequences
 * need no real delay. Loops run on the runtime's thread and share atomics, plain locals and the
 * stop event with the test, which calls wait() or stop() before it reads their results. The last
 * two tests exercise the observation normaliser and the signal handling without a runtime.
 */
#include "companion/watcher/watch_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <stdexcept>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/platform/process_control.h"
#include "companion/state/state_store/repository.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/manual_clock.h"
#include "tests/watcher/paired_relay.h"

namespace velbrook::watcher {
namespace {

using testing::ManualClock;
using testing::TempFolder;

// Asks the database itself instead of the runtime, which shows that the crashes were really
// stored. A count(*) query yields one row even when nothing matches, so a single step() is enough.
std::int64_t stored_crash_events(state_store::StateStoreRepository& repository) {
  return repository.read_scope([](state_store::Connection& c) {
    auto row = c.query("SELECT count(*) FROM operator_events WHERE event_type = 'watcher_crashed'");
    row.step();
    return row.integer(0);
  });
}

// The watcher is a local of the test body, so it is destroyed before this fixture, whose `this`
// the restart wait captures. `folder` is declared first and therefore removed last, after the
// repository member has let go of its database.
class WatchRuntimeTest : public ::testing::Test {
 public:
  // Builds fresh arguments on each call with the same paths, so runtime() can call it once for the
  // repository and again for the watcher and both refer to one database.
  WatchArgs base_args() {
    WatchArgs args;
    args.options.command = "watch";
    args.options.log = folder.file("Velbrook.log");
    args.options.feedback_out = folder.file("Velbrook_Feedback.csv");
    args.options.state_db = folder.file("state/companion-state.sqlite3");
    return args;
  }

  // A runtime whose loop is `loop` and whose restart delays are recorded instead of waited.
  std::unique_ptr<WatchRuntime> runtime(std::function<int(WatchArgs&)> loop,
                                        std::shared_ptr<JsonlEventSink> sink = nullptr) {
    // The database path lies in this folder, so the folder has to exist before the repository is
    // opened.
    std::filesystem::create_directories(folder.file("state"));
    repository = std::make_shared<state_store::StateStoreRepository>(base_args().options.state_db);
    WatchRuntimeOptions options;
    options.loop = std::move(loop);
    // Runs on the runtime's thread while the test may read `delays`, hence the lock. The result
    // tells the runtime whether a stop is already requested, without waiting for one.
    options.restart_wait = [this](StopEvent& stop, double seconds) {
      std::lock_guard lock(mutex);
      delays.push_back(seconds);
      return stop.is_set();
    };
    return std::make_unique<WatchRuntime>(base_args(), repository, nullptr, sink, options);
  }

  std::vector<double> recorded_delays() {
    std::lock_guard lock(mutex);
    return delays;
  }

  TempFolder folder;
  std::shared_ptr<state_store::StateStoreRepository> repository;
  std::mutex mutex;
  std::vector<double> delays;
};

// One first run and three restarts make four runs. The delay doubles from one second: crashes 1, 2
// and 3 are followed by waits of 1, 2 and 4 seconds, and crash 4 by none, so three delays stand
// against four crashes.
TEST_F(WatchRuntimeTest, FourCrashesRestartAfterOneTwoFourSecondsThenStayDegraded) {
  std::atomic<int> runs{0};
  auto sink = std::make_shared<JsonlEventSink>(folder.file("events.jsonl"));
  auto watcher = runtime(
      [&](WatchArgs&) -> int {
        ++runs;
        // The run number in the message lets the checks below tell which crash a text came from.
        throw std::runtime_error("boom " + std::to_string(runs.load()));
      },
      sink);
  ASSERT_TRUE(watcher->start());
  // The loop throws a plain std::runtime_error; wait() hands the final failure to its caller as a
  // BridgeError.
  EXPECT_THROW(watcher->wait(), BridgeError);

  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(recorded_delays(), (std::vector<double>{1, 2, 4}));
  bj::object status = watcher->degraded_status().to_json();
  EXPECT_EQ(status.at("degraded"), true);
  EXPECT_EQ(status.at("permanent"), true);
  EXPECT_EQ(status.at("restart_pending"), false);
  EXPECT_EQ(status.at("restart_attempts"), 3);
  EXPECT_EQ(status.at("max_restart_attempts"), 3);
  EXPECT_EQ(status.at("crash_count"), 4);
  EXPECT_EQ(status.at("last_error"), "RuntimeError: boom 4");
  const std::string crash_file = folder.file("state/watcher-crash.log");
  EXPECT_EQ(status.at("crash_file"), crash_file.c_str());
  EXPECT_FALSE(watcher->is_running());

  // Every crash reached the event log and the state store; the crash file holds the last one.
  // (each start also reports the client assets it could not refresh: no game here)
  std::vector<bj::object> events = testing::jsonl_records(sink->path(), "watcher_crashed");
  ASSERT_EQ(events.size(), 4u);
  // The last entry is null instead of 0 because no restart follows the fourth crash.
  const bj::value expected_delays[] = {1.0, 2.0, 4.0, nullptr};
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].at("event"), "watcher_crashed");
    // The number is that of the restart the crash leads to: i = 0, 1, 2 gives 1, 2, 3. The fourth
    // crash leads to none, so the count stays at 3.
    EXPECT_EQ(events[i].at("restart_attempt"), i < 3 ? int(i) + 1 : 3);
    EXPECT_EQ(events[i].at("restart_delay_seconds"), expected_delays[i]);
    EXPECT_EQ(events[i].at("permanently_degraded"), i == 3);
    EXPECT_NE(events[i].at("traceback").as_string().find("boom"), bj::string::npos);
  }
  EXPECT_EQ(stored_crash_events(*repository), 4);
  std::string crash_text = files::read_bytes(crash_file);
  EXPECT_NE(crash_text.find("boom 4"), std::string::npos);
  // The missing "boom 3" shows that each crash replaces the file's content instead of adding to
  // it.
  EXPECT_EQ(crash_text.find("boom 3"), std::string::npos);

  // A new start forgets all of it.
  EXPECT_TRUE(watcher->start());
  EXPECT_THROW(watcher->wait(), BridgeError);
  // The fixture does not clear `delays`, so the three waits of each start add up to 6. The crash
  // count below does begin again, and reads 4 instead of 8.
  EXPECT_EQ(recorded_delays().size(), 6u) << "the restarts count again from the new start";
  EXPECT_EQ(watcher->degraded_status().crash_count, 4);
}

TEST_F(WatchRuntimeTest, ANormalEndRecordsTheExitCodeAndNamesTheThread) {
  std::string thread_name;
  auto watcher = runtime([&](WatchArgs&) {
    // Written on the loop's thread without a lock; the test reads it only after wait() has
    // returned.
    thread_name = platform::current_thread_name();
    return 0;
  });
  EXPECT_EQ(watcher->wait(), 1) << "never started: no exit code";
  ASSERT_TRUE(watcher->start());
  EXPECT_EQ(watcher->wait(), 0);
  EXPECT_EQ(watcher->last_exit_code(), 0);
  EXPECT_EQ(watcher->degraded_status().degraded(), false);
  // The system keeps the first 15 bytes of a thread name.
  EXPECT_EQ(thread_name, std::string(WATCHER_THREAD_NAME).substr(0, 15));
}

// The loop requests the stop itself and then throws, so the crash is certain to find the stop
// event set. It is still counted and still reported by wait(), but no restart delay is asked for.
TEST_F(WatchRuntimeTest, ACrashWhileStoppingIsNotRestarted) {
  auto watcher = runtime([](WatchArgs& args) -> int {
    args.services.stop_event->set();
    throw std::runtime_error("late failure");
  });
  ASSERT_TRUE(watcher->start());
  EXPECT_THROW(watcher->wait(), BridgeError);
  EXPECT_TRUE(recorded_delays().empty());
  bj::object status = watcher->degraded_status().to_json();
  EXPECT_EQ(status.at("permanent"), true);
  EXPECT_EQ(status.at("restart_attempts"), 0);
  EXPECT_EQ(status.at("crash_count"), 1);
}

TEST_F(WatchRuntimeTest, StopEndsARunningLoopAndClearsTheStatus) {
  std::atomic<bool> entered{false};
  auto watcher = runtime([&](WatchArgs& args) {
    entered = true;
    // wait_for() gives false when its time runs out, so the loop goes round again and only a stop
    // request ends it.
    while (!args.services.stop_event->wait_for(60)) {
    }
    return 0;
  });
  EXPECT_FALSE(watcher->stop()) << "not running";
  ASSERT_TRUE(watcher->start());
  EXPECT_FALSE(watcher->start()) << "already running";
  while (!entered) std::this_thread::yield();

  EXPECT_TRUE(watcher->is_running());
  try {
    watcher->update_paths("other.log", "other.csv");
    ADD_FAILURE() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "stop the game link before changing its paths");
  }
  // The refused update must leave the arguments untouched.
  EXPECT_EQ(watcher->args().options.log, folder.file("Velbrook.log"));

  EXPECT_TRUE(watcher->stop());
  EXPECT_FALSE(watcher->is_running());
  // The loop's return value is already on record when stop() returns; no separate wait() is
  // needed.
  EXPECT_EQ(watcher->last_exit_code(), 0);
  watcher->update_paths("other.log", "other.csv");
  EXPECT_EQ(watcher->args().options.log, "other.log");
  EXPECT_EQ(watcher->args().options.feedback_out, "other.csv");
}

TEST_F(WatchRuntimeTest, AStopDuringARestartDelayEndsTheThread) {
  // This test bypasses runtime(), which otherwise creates the folder. It also passes no repository
  // and no event sink, so the crash is handled without either.
  std::filesystem::create_directories(folder.file("state"));
  WatchRuntimeOptions options;
  options.loop = [](WatchArgs&) -> int { throw std::runtime_error("boom"); };
  // The real wait on the stop event: a stop must wake it instead of the delay running out.
  WatchRuntime watcher(base_args(), nullptr, nullptr, nullptr, options);
  ASSERT_TRUE(watcher.start());
  while (!watcher.restart_pending()) std::this_thread::yield();
  // The spin above ends only once a restart is pending, so this stop arrives after a crash. The
  // status and error text of that crash must be gone afterwards.
  EXPECT_TRUE(watcher.stop());
  EXPECT_FALSE(watcher.is_running());
  EXPECT_EQ(watcher.degraded_status().degraded(), false);
  EXPECT_EQ(watcher.last_error(), "");
}

TEST_F(WatchRuntimeTest, CredentialUpdatesFenceAndRestoreTheAuthority) {
  auto watcher = runtime([](WatchArgs&) { return 0; });
  relay::UploadCredential credential{"https://relay.example/", "1234", "streamer", "secret", ""};
  watcher->update_credential(credential);
  RelayAuthority relay = watcher->args().relay.get();
  EXPECT_EQ(relay.channel_id, "1234");
  EXPECT_EQ(relay.ebs_channel_id, "1234");
  EXPECT_EQ(relay.relay_token, "secret");
  EXPECT_TRUE(relay_network_ready(relay));

  // Passing no credential withdraws the current one: identity, address and token are blanked,
  // while the fence remembers the relay it belonged to, without the trailing slash it was given
  // with.
  watcher->update_credential(std::nullopt);
  relay = watcher->args().relay.get();
  EXPECT_FALSE(relay_network_ready(relay));
  EXPECT_TRUE(relay.ebs_credential_disabled);
  EXPECT_EQ(relay.ebs_fenced_relay_url, "https://relay.example");
  for (const std::string* field : {&relay.channel_id, &relay.channel_login, &relay.relay_url,
                                   &relay.relay_token, &relay.ebs_channel_id})
    EXPECT_EQ(*field, "");

  // Supplying the credential again lifts both the disabled flag and the fence.
  watcher->update_credential(credential);
  relay = watcher->args().relay.get();
  EXPECT_FALSE(relay.ebs_credential_disabled);
  EXPECT_EQ(relay.ebs_fenced_relay_url, "");
}

TEST_F(WatchRuntimeTest, ProjectionRevisionsFollowChangedDocuments) {
  auto watcher = runtime([](WatchArgs&) { return 0; });
  EXPECT_EQ(watcher->refresh_operator_projection(), 0) << "no builder yet";

  int version = 1;
  // The builder captures this by reference, so assigning to it changes what the next rebuild
  // produces.
  bj::value result = bj::object{{"v", 1}};
  ManualClock clock;
  watcher->configure_operator_projection(
      [&](const bridge::SnapshotReadResult*, const bj::object&) { return result; },
      [] {
        return bj::value(bj::object{{"status", "serving"}, {"document", bj::object{}}});
      },
      &clock);
  ASSERT_TRUE(watcher->args().services.operator_projection_publisher);
  // The installed publisher rebuilds just as refresh_operator_projection() does, so it accounts
  // for the first of the two rebuilds counted below.
  EXPECT_EQ(watcher->args().services.operator_projection_publisher(nullptr, false), 1);
  EXPECT_EQ(watcher->refresh_operator_projection(), 1) << "an equal document keeps the revision";
  EXPECT_EQ(watcher->operator_projection_rebuild_count(), 2);
  result = bj::object{{"v", ++version}};
  EXPECT_EQ(watcher->refresh_operator_projection(), 2);
  // The runtime adds the revision to the builder's document. Two equal documents shared revision
  // 1, and the changed one moved it to 2.
  EXPECT_EQ(watcher->operator_projection(), (bj::object{{"v", 2}, {"revision", 2}}));

  // Failures of the builder still give the window a document.
  result = bj::array{1};
  watcher->refresh_operator_projection();
  EXPECT_EQ(watcher->operator_projection().at("error"),
            "operator projection builder must return a dict");

  // Relay health: due only once the interval has passed on the given clock.
  EXPECT_FALSE(watcher->refresh_relay_health_if_due());
  EXPECT_EQ(watcher->relay_observation().at("status"), "unknown");
  clock.advance(std::chrono::seconds(20));
  EXPECT_TRUE(watcher->refresh_relay_health_if_due());
  EXPECT_EQ(watcher->relay_observation().at("status"), "serving");
  // The refresh just made starts a new interval and the manual clock has not moved since, so
  // nothing is due.
  EXPECT_FALSE(watcher->refresh_relay_health_if_due());
}

// Observing the relay may take the whole relay time-out; the operator window's reads go on
// meanwhile.
TEST_F(WatchRuntimeTest, ProjectionReadsDoNotWaitForTheRelayObserver) {
  auto watcher = runtime([](WatchArgs&) { return 0; });
  std::vector<bool> read_during_observation;
  std::thread reader;
  watcher->configure_operator_projection(
      [](const bridge::SnapshotReadResult*, const bj::object& observation) {
        return bj::value(bj::object{{"relay", observation.at("status")}});
      },
      [&] {
        // The bound only ends the test instead of hanging when the reader is kept waiting; the
        // reader is joined once the rebuild is over.
        auto done = std::make_shared<std::promise<void>>();
        // The promise is shared with the reader thread because the observer may give up waiting
        // and return before the reader sets it.
        std::future<void> read = done->get_future();
        reader = std::thread([&watcher, done] {
          watcher->operator_projection();
          watcher->operator_projection_revision();
          done->set_value();
        });
        // If reads were blocked for the length of an observation, this wait would time out and
        // record false.
        read_during_observation.push_back(read.wait_for(std::chrono::seconds(20)) ==
                                          std::future_status::ready);
        return bj::value(bj::object{{"status", "not_serving"}, {"document", nullptr}});
      });
  EXPECT_EQ(watcher->refresh_operator_projection(nullptr, true), 1);
  // Destroying a joinable std::thread ends the process. The check covers the case in which the
  // observer never ran and no reader was started.
  if (reader.joinable()) reader.join();
  EXPECT_EQ(read_during_observation, std::vector<bool>{true});
  EXPECT_EQ(watcher->operator_projection().at("relay"), "not_serving");
}

TEST_F(WatchRuntimeTest, RelayHealthIntervalIsKeptWithinBounds) {
  auto watcher = runtime([](WatchArgs&) { return 0; });
  // Pairs of given and kept seconds: 5 is raised to 15, 60 is lowered to 30, and values from 15 to
  // 30 pass unchanged, both ends included.
  const std::pair<double, double> cases[] = {{5, 15}, {15, 15}, {20, 20}, {30, 30}, {60, 30}};
  for (auto [given, kept] : cases) {
    watcher->configure_operator_projection(nullptr, nullptr, nullptr, given);
    EXPECT_EQ(watcher->relay_health_interval_seconds(), kept) << given;
  }
}

TEST(RelayObservation, AnythingNotExactlyShapedIsUnknown) {
  // Status and document must agree: "serving" needs an object and "not_serving" needs null. A
  // swapped pair, another status or a non-object becomes "unknown".
  const std::pair<bj::value, const char*> cases[] = {
      {bj::object{{"status", "serving"}, {"document", bj::object{{"a", 1}}}}, "serving"},
      {bj::object{{"status", "not_serving"}, {"document", nullptr}}, "not_serving"},
      {bj::object{{"status", "serving"}, {"document", nullptr}}, "unknown"},
      {bj::object{{"status", "not_serving"}, {"document", bj::object{}}}, "unknown"},
      {bj::object{{"status", "busy"}}, "unknown"},
      {bj::array{}, "unknown"},
  };
  for (const auto& [observed, status] : cases) {
    bj::object normalised = normalise_relay_observation(observed);
    EXPECT_EQ(normalised.at("status"), status) << json::canonical(observed);
    if (std::string_view(status) != "serving") {
      EXPECT_TRUE(normalised.at("document").is_null());
    }
  }
}

TEST(StopSignals, ATerminationRequestReachesTheCallback) {
  std::atomic<int> received{0};
  StopEvent stopped;
  {
    // The signal is raised only while this object lives, since the default action of SIGTERM would
    // end the test process.
    platform::StopSignals signals([&](int number) {
      // Stored before the event is set, so the number is there once the wait returns.
      received = number;
      stopped.set();
    });
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(stopped.wait_for(30));
  }
  EXPECT_EQ(received.load(), SIGTERM);
}

}  // namespace
}  // namespace velbrook::watcher
