#include "companion/watcher/watch_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "companion/common/value.h"
#include "companion/relay/credential_store.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/watch_args.h"
#include "companion/watcher/watch_runtime.h"
#include "tests/gamedata/armory_fakes.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/manual_clock.h"
#include "tests/watcher/paired_relay.h"

namespace velbrook::watcher {
namespace {

using testing::line_of;
using testing::ManualClock;
using testing::snapshot_record;
using testing::TempFolder;

const std::string CHANNEL_ID = "5150";
const std::string LOGIN = "streamer";
const std::string KEY = "Martyrs Square:Grimbold";  // the fixture snapshot's character

std::string snapshot_line(std::int64_t sequence, const std::string& session = "s1",
                          const std::string& reason = "heartbeat") {
  return line_of(snapshot_record(session, sequence, reason)) + "\n";
}

std::string goodbye_line(std::int64_t sequence, const std::string& session = "s1") {
  return line_of(bj::object{{"schema_version", 2},
                            {"addon", "Velbrook"},
                            {"record_type", "goodbye"},
                            {"session_id", session},
                            {"sequence", sequence},
                            {"reason", "ui_shutdown"}}) +
         "\n";
}

// As the game client saves its text log: UTF-16LE with a byte-order mark, CR LF line ends.
std::string utf16_log(const std::string& text) {
  std::string out = "\xFF\xFE";
  for (char c : text) {
    if (c == '\n') out += std::string("\r\0", 2);
    out += c;
    out += '\0';
  }
  return out;
}

void append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

void replace(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// One watch run against the real relay emulator, a real state database and a real log file, on a
// manual clock: every poll's wait moves the clock by the interval and then plays the script's
// step for that poll.
class WatchLoopTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    paired = testing::PairedRelay::start(CHANNEL_ID, LOGIN);
    ASSERT_TRUE(paired);
    emulator = paired->emulator.get();
    token = paired->upload_token;
  }
  static void TearDownTestSuite() {
    emulator = nullptr;
    paired.reset();
  }

 protected:
  void SetUp() override {
    emulator->reset();
    log = folder.file("Velbrook.log");
    args.options.command = "watch";
    args.options.log = log;
    args.options.feedback_out = folder.file("Velbrook_Feedback.csv");
    args.options.event_log = folder.file("events.jsonl");
    args.services.clock = &clock;
    args.relay.update([&](RelayAuthority& relay) {
      relay.relay_url = emulator->base_url();
      relay.relay_token = token;
      relay.channel_id = CHANNEL_ID;
      relay.ebs_channel_id = CHANNEL_ID;
      relay.channel_login = LOGIN;
      relay.relay_timeout_seconds = 5;
    });
    fresh_state_store("state.sqlite3");
  }

  // Each case of a table starts from a store of its own: the store remembers the newest sequence.
  void fresh_state_store(const std::string& name) {
    args.options.state_db = folder.file(name);
    args.services.state_repository =
        std::make_shared<state_store::StateStoreRepository>(args.options.state_db, clock);
    args.services.state_repository->registry().set_approval(LOGIN, KEY, true);
    args.run.ingested_snapshot_identities.clear();
  }

  void TearDown() override {
    // Nothing a test leaves behind may be served to the next one.
    emulator->control("DELETE", "/__emulator/faults");
    clear_served();
  }

  static void clear_served() {
    try {
      delete_public_state(emulator->base_url(), token, CHANNEL_ID, 5);
    } catch (const std::exception&) {
    }
  }

  // Runs the loop for `polls` polls; step(n) runs after the wait before poll n (1-based).
  int run(int polls, const std::function<void(int)>& step = {}) {
    int poll = 0;
    PollWait wait = [&](double seconds) {
      if (poll == polls) return true;
      clock.advance(std::chrono::duration<double>(seconds));
      ++poll;
      if (step) step(poll);
      return false;
    };
    return run_watch(args, wait);
  }

  // The sequence of the public state viewers are served, or -1 when none is.
  static std::int64_t served_sequence() {
    std::optional<bj::value> document = paired->served();
    if (!document) return -1;
    return value::to_int(value::member(value::member(&*document, "source"), "snapshot_sequence"),
                         -2);
  }

  static int relay_state_calls() {
    int calls = 0;
    for (const auto& request : emulator->requests())
      if (value::as_text(value::member(request, "path")) == RELAY_STATE_PATH) ++calls;
    return calls;
  }

  std::string feedback_value(std::string_view key) const {
    std::string text = files::read_bytes(args.options.feedback_out);
    std::string marker = "," + std::string(key) + ",";
    auto at = text.find(marker);
    if (at == std::string::npos) return "<missing>";
    auto start = at + marker.size();
    return text.substr(start, text.find('\n', start) - start);
  }

  std::vector<bj::object> events(const std::string& name) const {
    return testing::jsonl_records(args.options.event_log, name);
  }

  static std::optional<testing::PairedRelay> paired;
  static relay::testing::EmulatorProcess* emulator;
  static std::string token;

  TempFolder folder;
  ManualClock clock{std::chrono::system_clock::now()};
  WatchArgs args;
  std::string log;
};

std::optional<testing::PairedRelay> WatchLoopTest::paired;
relay::testing::EmulatorProcess* WatchLoopTest::emulator = nullptr;
std::string WatchLoopTest::token;

// The game (or the streamer) does something to the log file while watch runs.
struct LogChange {
  const char* name;
  std::function<void(const std::string& log, int poll)> change;  // called before polls 1 to 4
  std::int64_t served_at_end;                                    // -1: nothing served
};

TEST_F(WatchLoopTest, FollowsTheLogThroughRotationTruncationLossAndReencoding) {
  const LogChange cases[] = {
      {"rotated",
       [](const std::string& log, int poll) {
         if (poll != 2) return;
         std::filesystem::rename(log, log + ".1");
         replace(log, snapshot_line(4, "s2", "hello"));
       },
       4},
      {"truncated and rewritten",
       [](const std::string& log, int poll) {
         if (poll == 2) replace(log, snapshot_line(7));
       },
       7},
      {"deleted",
       [](const std::string& log, int poll) {
         if (poll == 2) std::filesystem::remove(log);
       },
       -1},
      {"deleted and recreated",
       [](const std::string& log, int poll) {
         if (poll == 2) std::filesystem::remove(log);
         if (poll == 3) replace(log, snapshot_line(9));
       },
       9},
      {"rewritten in UTF-16 and grown",
       [](const std::string& log, int poll) {
         if (poll == 2)
           replace(log, utf16_log(snapshot_line(1) + snapshot_line(2) + snapshot_line(3)));
         if (poll == 3)
           append(log, std::string(utf16_log(snapshot_line(11))).substr(2));  // no second mark
       },
       11},
  };
  int index = 0;
  for (const LogChange& c : cases) {
    SCOPED_TRACE(c.name);
    clear_served();
    fresh_state_store("state-" + std::to_string(++index) + ".sqlite3");
    replace(log, snapshot_line(1) + snapshot_line(2) + snapshot_line(3));
    std::int64_t served_before_change = -3;
    EXPECT_EQ(run(5,
                  [&](int poll) {
                    if (poll == 1) served_before_change = served_sequence();
                    c.change(log, poll);
                  }),
              0);
    EXPECT_EQ(served_before_change, 3);
    EXPECT_EQ(served_sequence(), c.served_at_end);
  }
}

TEST_F(WatchLoopTest, RelayOutageFollowsTheBackOffAndRecovers) {
  replace(log, snapshot_line(1));
  const double stagger = relay_retry_stagger_seconds(args.relay.get());
  const int failing_answers = 4;
  std::int64_t sequence = 1;
  int calls_before = 0;
  std::vector<double> attempt_times;  // simulated seconds of each relay call after the fault
  std::vector<std::string> connected_after_attempt;
  const int polls = 60;  // 120 s: four failures need 5 + 10 + 20 + 40 s and the stagger
  run(polls, [&](int poll) {
    const double now = poll * 2.0;
    int calls = relay_state_calls();
    if (poll == 1) {
      calls_before = calls;
      emulator->fault(bj::object{{"status", 503}, {"count", failing_answers}});
    } else if (calls > calls_before) {
      // The call made at the previous poll.
      for (int i = calls_before; i < calls; ++i) attempt_times.push_back(now - 2.0);
      calls_before = calls;
      connected_after_attempt.push_back(feedback_value("backend_connected"));
    }
    // A heartbeat that carries nothing new, at every poll.
    append(log, snapshot_line(++sequence));
  });
  ASSERT_GE(attempt_times.size(), static_cast<std::size_t>(failing_answers + 1));
  // The first failing call happens at the first heartbeat; each retry waits its back-off.
  const double delays[] = {5, 10, 20, 40};
  for (int i = 1; i <= failing_answers; ++i) {
    double gap = attempt_times[i] - attempt_times[i - 1];
    double expected = delays[i - 1] + stagger;
    EXPECT_GE(gap, expected) << "retry " << i;
    EXPECT_LT(gap, expected + 2.0 + 1e-6) << "retry " << i;
  }
  // Only the third failure in a row tells the addon that the relay is gone; recovery heals it.
  ASSERT_GE(connected_after_attempt.size(), 5u);
  EXPECT_EQ(connected_after_attempt[0], "true");
  EXPECT_EQ(connected_after_attempt[1], "true");
  EXPECT_EQ(connected_after_attempt[2], "false");
  EXPECT_EQ(connected_after_attempt[3], "false");
  EXPECT_EQ(connected_after_attempt[4], "true");
  // After the recovery every heartbeat is uploaded again, so viewers get the newest one.
  EXPECT_EQ(served_sequence(), sequence);
}

TEST_F(WatchLoopTest, DisabledMarkerStopsRelayCallsFromTheNextPoll) {
  auto store = std::make_shared<relay::CredentialStore>(
      folder.file("credential.json"),
      std::vector<std::shared_ptr<platform::DataProtection>>{platform::owner_only_protection()});
  store->stage(emulator->base_url(), CHANNEL_ID, LOGIN, token);
  store->promote_staged(*store->load_staged());
  args.relay.update([&](RelayAuthority& relay) {
    relay.ebs_credential_file = store->path();
    relay.credential_store = store;
  });
  replace(log, snapshot_line(1));
  std::int64_t sequence = 1;
  int calls_when_disabled = -1;
  run(6, [&](int poll) {
    if (poll == 3) {
      calls_when_disabled = relay_state_calls();
      store->disable();
    }
    append(log, snapshot_line(++sequence));
  });
  EXPECT_GT(calls_when_disabled, 0);
  EXPECT_EQ(relay_state_calls(), calls_when_disabled);
  EXPECT_EQ(served_sequence(), 3) << "the fenced watcher can no longer clear what was served";
}

TEST_F(WatchLoopTest, StateStoreThatCannotAnswerClearsTheRelayOnce) {
  replace(log, snapshot_line(1));
  int calls_before = 0;
  run(4, [&](int poll) {
    if (poll != 1) return;
    calls_before = relay_state_calls();
    for (std::string suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(args.options.state_db + suffix);
    replace(args.options.state_db, std::string(4096, 'x'));  // no longer a database
  });
  EXPECT_EQ(served_sequence(), -1)
      << "viewers lose the character the store can no longer vouch for";
  EXPECT_EQ(relay_state_calls(), calls_before + 1) << "one clear while nothing changes";
  auto warnings = events("state_store_authority_unavailable");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["operation"], "approvals_fingerprint");
}

TEST_F(WatchLoopTest, GoodbyeGraceThenClearAndReloadKeepsThePublicState) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log, int poll)> game;
    std::int64_t served_at_end;
    std::vector<std::string> goodbye_events;
  };
  const Case cases[] = {
      {"quit: cleared once the grace has run out",
       [](const std::string& log, int poll) {
         if (poll == 1) append(log, goodbye_line(2));
       },
       -1,
       {"addon_session_goodbye_pending", "addon_session_goodbye_closed"}},
      {"reload: a new session's hello within the grace",
       [](const std::string& log, int poll) {
         if (poll == 1) append(log, goodbye_line(2));
         if (poll == 4) append(log, snapshot_line(1, "s2", "hello"));
       },
       1,
       {"addon_session_goodbye_pending", "addon_session_goodbye_cancelled"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    args.options.event_log = folder.file("events-" + std::to_string(++index) + ".jsonl");
    fresh_state_store("state-" + std::to_string(index) + ".sqlite3");
    clear_served();
    replace(log, snapshot_line(1));
    std::map<int, std::int64_t> served;
    run(15, [&](int poll) {
      served[poll] = served_sequence();
      c.game(log, poll);
    });
    EXPECT_EQ(served[9], 1) << "still served 16 s into the grace";
    EXPECT_EQ(served_sequence(), c.served_at_end);
    std::vector<std::string> seen;
    for (const char* name : {"addon_session_goodbye_pending", "addon_session_goodbye_cancelled",
                             "addon_session_goodbye_closed"})
      for (std::size_t i = 0; i < events(name).size(); ++i) seen.emplace_back(name);
    EXPECT_EQ(seen, c.goodbye_events);
  }
}

TEST_F(WatchLoopTest, CategorySwitchesAndSchemaRejectionsAreReported) {
  bj::object without_currencies = snapshot_record("s1", 2);
  without_currencies["categories"].as_object()["currencies"] = false;
  bj::object invalid = snapshot_record("s1", 3);
  invalid["equipped_gear"].as_object()["slots"].as_array().pop_back();  // a slot short
  replace(log, snapshot_line(1));
  run(4, [&](int poll) {
    if (poll == 1) append(log, line_of(without_currencies) + "\n");
    if (poll == 2) append(log, line_of(invalid) + "\n");
    if (poll == 3) append(log, snapshot_line(1, "s2", "hello"));  // a new session: no event
  });
  auto changed = events("addon_categories_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(json::canonical(changed[0]["changes"]), R"({"currencies":false})");
  EXPECT_EQ(served_sequence(), 1) << "the new session is published";
  auto rejections = events("snapshot_schema_rejection_changed");
  ASSERT_EQ(rejections.size(), 2u);
  EXPECT_EQ(rejections[0]["rejecting"], true);
  EXPECT_EQ(rejections[1]["rejecting"], false);
}

// The state calls the relay got since `from` (an index into its request list): their methods.
std::vector<std::string> state_calls_since(relay::testing::EmulatorProcess& emulator,
                                           std::size_t from) {
  std::vector<std::string> methods;
  bj::array requests = emulator.requests();
  for (std::size_t i = from; i < requests.size(); ++i)
    if (value::as_text(value::member(requests[i], "path")) == RELAY_STATE_PATH)
      methods.push_back(value::as_text(value::member(requests[i], "method")));
  return methods;
}

TEST_F(WatchLoopTest, StartingOnALogThatEndsWithAGoodbyeRunsNoCycleUntilTheGraceEnds) {
  replace(log, snapshot_line(1));
  run(1);
  ASSERT_EQ(served_sequence(), 1);
  append(log, goodbye_line(2));
  const std::size_t polls_before = events("companion_poll").size();
  const std::size_t requests_before = emulator->requests().size();
  std::map<int, std::int64_t> served;
  run(12, [&](int poll) { served[poll] = served_sequence(); });
  EXPECT_EQ(events("addon_session_goodbye_pending").size(), 1u) << "the grace starts at start";
  EXPECT_EQ(events("companion_poll").size(), polls_before) << "no cycle runs";
  EXPECT_EQ(served[10], 1) << "still served 18 s after the start";
  EXPECT_EQ(served_sequence(), -1);
  EXPECT_EQ(state_calls_since(*emulator, requests_before), std::vector<std::string>{"DELETE"});
  EXPECT_EQ(events("addon_session_goodbye_closed").size(), 1u);
  EXPECT_EQ(feedback_value("backend_connected"), "false");
}

// A store that cannot answer one of the two deciding reads inside a cycle clears the relay, and
// like any failed clear (outcome 3) the cycle is tried again on the back-off until the store
// answers.
TEST_F(WatchLoopTest, AnAuthorityFailureInsideACycleClearsAndIsRetried) {
  replace(log, snapshot_line(1));
  auto rename = [&](const std::string& from, const std::string& to) {
    args.services.state_repository->read_scope(
        [&](state_store::Connection& c) { c.run("ALTER TABLE " + from + " RENAME TO " + to); });
  };
  std::map<int, std::int64_t> served;
  run(14, [&](int poll) {
    served[poll] = served_sequence();
    if (poll == 1) {
      rename("current_character_state", "hidden_state");
      append(log, snapshot_line(2));
    }
    if (poll == 6) rename("hidden_state", "current_character_state");
  });
  EXPECT_EQ(served[1], 1);
  EXPECT_EQ(served[2], -1) << "viewers lose what the store can no longer vouch for";
  auto warnings = events("state_store_authority_unavailable");
  ASSERT_EQ(warnings.size(), 2u) << "the failed cycle and one retry while nothing changed";
  for (const auto& warning : warnings) EXPECT_EQ(warning.at("operation"), "watch_poll");
  EXPECT_EQ(served_sequence(), 2) << "the next retry publishes once the store answers";
}

TEST_F(WatchLoopTest, AChangedApprovalResetsTheBackOff) {
  replace(log, snapshot_line(1));
  const double stagger = relay_retry_stagger_seconds(args.relay.get());
  std::int64_t sequence = 1;
  int calls_seen = 0;
  std::vector<double> attempts;  // simulated seconds of each relay call after the fault
  double changed_at = -1;
  run(30, [&](int poll) {
    const double now = poll * 2.0;
    const int calls = relay_state_calls();
    if (poll == 1) {
      emulator->fault(bj::object{{"status", 503}, {"count", 1000}});
    } else {
      for (int i = calls_seen; i < calls; ++i) attempts.push_back(now - 2.0);
    }
    calls_seen = calls;
    // Two polls into the third back-off (20 s), the streamer makes a category private.
    if (changed_at < 0 && attempts.size() == 3 && now >= attempts.back() + 4) {
      changed_at = now;
      args.services.state_repository->policy().set_publish_category(LOGIN, "stats", false);
    }
    append(log, snapshot_line(++sequence));  // a heartbeat that carries nothing new
  });
  ASSERT_GT(changed_at, 0);
  auto after = std::find(attempts.begin(), attempts.end(), changed_at);
  ASSERT_NE(after, attempts.end()) << "the change is tried at once, not after the back-off";
  ASSERT_NE(after + 1, attempts.end());
  EXPECT_GE(*(after + 1) - changed_at, 5 + stagger) << "the back-off starts again at 5 s";
  EXPECT_LT(*(after + 1) - changed_at, 5 + stagger + 2.0 + 1e-6);
}

// A clear that failed while publishing was paused is still owed once the log goes quiet, which
// on its own never clears: it is retried on the back-off until the relay confirms it.
TEST_F(WatchLoopTest, AnOwedClearIsRetriedAfterTheLogGoesQuiet) {
  replace(log, snapshot_line(1));
  // Written 175 s ago: fresh at the start, quiet from the fourth poll on.
  std::filesystem::last_write_time(
      log, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(175));
  std::size_t requests_before = 0;
  run(30, [&](int poll) {
    if (poll != 1) return;
    EXPECT_EQ(served_sequence(), 1);
    requests_before = emulator->requests().size();
    args.services.state_repository->policy().set_channel_publishing(LOGIN, false);
    emulator->fault(bj::object{{"status", 503}, {"count", 3}});
  });
  EXPECT_EQ(state_calls_since(*emulator, requests_before),
            (std::vector<std::string>{"DELETE", "DELETE", "DELETE", "DELETE"}))
      << "three failures, then the confirmed clear, then nothing more";
  EXPECT_EQ(served_sequence(), -1);
  std::vector<bj::object> retries;
  for (const auto& poll : events("companion_poll"))
    if (poll.at("blocked_reason") == "stale_session_log") retries.push_back(poll);
  ASSERT_GE(retries.size(), 3u);
  for (const auto& retry : retries)
    EXPECT_TRUE(retry.at("public_state_clear").is_object()) << "each retry shows its clear";
}

// Every item and talisman of the served gear that shows an armory icon, and the ability names.
struct ServedEnrichment {
  int icons = 0;
  int talisman_item_ids = 0;
  std::vector<std::string> ability_names;
};

ServedEnrichment served_enrichment(const bj::value& document) {
  ServedEnrichment found;
  for (const bj::value& slot : document.at("equipped_gear").at("slots").as_array()) {
    const bj::object& item = slot.at("item").as_object();
    found.icons += item.contains("armory_icon");
    if (const bj::value* talismans = item.if_contains("talisman_slots"))
      for (const bj::value& talisman : talismans->as_array()) {
        found.icons += talisman.at("talisman").as_object().contains("armory_icon");
        found.talisman_item_ids += talisman.at("talisman").as_object().contains("item_id");
      }
  }
  for (const auto& [id, metadata] : document.at("build").at("abilities").as_object())
    found.ability_names.emplace_back(metadata.at("name").as_string());
  return found;
}

// Waits (without asserting anything about time) until ready() holds; false after a long while.
bool eventually(const std::function<bool()>& ready) {
  for (int n = 0; n < 4000 && !ready(); ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ready();
}

// The armory is asked in the background: a publish never waits for it, what it answers well is
// published at the next poll, and an answer that breaks a rule reaches viewers in no part.
TEST_F(WatchLoopTest, TheArmoryNeverHoldsUpAPublishAndOnlyWhatItAnswersWellIsPublished) {
  using Mode = testing::EchoArmory::Mode;
  struct Case {
    const char* name;
    Mode mode;
  } cases[] = {{"well_formed", Mode::well_formed},
               {"misshapen", Mode::misshapen},
               {"refusing", Mode::refusing}};
  // The resolvers' workers may still hold an armory when a case ends.
  static std::deque<testing::EchoArmory> armories;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(folder.file(c.name));
    fresh_state_store(std::string(c.name) + "/state.sqlite3");
    replace(log, snapshot_line(1));
    testing::EchoArmory& armory =
        armories.emplace_back(build_settings::allowed_icon_hosts().front(), c.mode);
    args.services.armory = {"https://armory.test/graphql/", {}, &armory};
    apply_loop_preparation(args);
    const std::string icon_cache = folder.file(std::string(c.name) + "/armory-icons.json");
    const std::string ability_cache = folder.file(std::string(c.name) + "/ability-metadata.json");
    run(2, [&](int poll) {
      if (poll != 1) return;
      // Published while every armory request still waits for its answer.
      std::optional<bj::value> first = paired->served();
      ASSERT_TRUE(first);
      ServedEnrichment bare = served_enrichment(*first);
      EXPECT_EQ(bare.icons, 0);
      EXPECT_TRUE(bare.ability_names.empty());
      armory.gate.open();
      if (c.mode == Mode::well_formed)
        ASSERT_TRUE(eventually([&] {
          return std::filesystem::exists(icon_cache) && std::filesystem::exists(ability_cache);
        }));
      else
        ASSERT_TRUE(eventually([&] { return armory.answered() >= 3; }));
    });
    std::optional<bj::value> last = paired->served();
    ASSERT_TRUE(last);
    ServedEnrichment enriched = served_enrichment(*last);
    if (c.mode == Mode::well_formed) {
      EXPECT_EQ(enriched.icons, 15 + 5);  // every item with an id, every talisman
      EXPECT_EQ(enriched.talisman_item_ids, 5);
      ASSERT_FALSE(enriched.ability_names.empty());
      EXPECT_EQ(enriched.ability_names.front().rfind("Ability ", 0), 0u);
    } else {
      EXPECT_EQ(enriched.icons, 0);
      EXPECT_EQ(enriched.talisman_item_ids, 0);
      EXPECT_TRUE(enriched.ability_names.empty());
      EXPECT_FALSE(std::filesystem::exists(ability_cache));
    }
  }
}

}  // namespace
}  // namespace velbrook::watcher
