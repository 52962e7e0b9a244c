/*
 * Runs whole watch cycles through run_once against a relay emulator that the fixture's tests
 * share, and checks four results: the poll record on standard output, the feedback CSV, the JSONL
 * event log and the document the relay then serves. A typical test writes the addon log, sets the
 * approval in the state database and then runs one or more cycles. The same args serve all of a
 * test's cycles, so what args.run gathers carries over from one to the next. A table of cases also
 * calls decide_cycle directly on inputs built in memory, with no log, database or relay involved.
 */
#include "companion/watcher/watch_cycle.h"
#include "companion/bridge/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "companion/base/errors.h"
#include "companion/bridge/snapshot_validation.h"
#include "companion/common/files.h"
#include "companion/gamedata/character_armory_ids.h"
#include "companion/relay/pairing.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/public_state.h"
#include "tests/support/armory_emulator_process.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/paired_relay.h"

namespace velbrook::watcher {
namespace {

using testing::line_of;
using testing::snapshot_record;
using testing::TempFolder;

// Must name the character in snapshot_record: approvals are stored under this key, and the poll's
// character_key is compared with it.
const std::string KEY = "Martyrs Square:Grimbold";
const std::string CHANNEL_ID = "1234";
const std::string LOGIN = "streamer";

// The session must be that of the snapshot it closes, and the sequence must follow on from it: the
// goodbye case pairs snapshot s1/1 with goodbye s1/2.
std::string goodbye_line(const std::string& session, std::int64_t sequence) {
  return line_of(bj::object{{"schema_version", 2},
                            {"addon", "Velbrook"},
                            {"record_type", "goodbye"},
                            {"session_id", session},
                            {"sequence", sequence},
                            {"reason", "ui_shutdown"}});
}

// The value of one feedback row ("<n>,<name>,<value>").
std::string feedback_value(const std::string& path, const std::string& name) {
  std::istringstream lines(files::read_bytes(path));
  std::string line;
  while (std::getline(lines, line)) {
    auto first = line.find(',');
    // The comma after the name is part of the comparison, so a name that merely begins like the
    // wanted one does not match. For "3,last_error,ok" the first comma is at 1, the 11 characters
    // from 2 are "last_error,", and the value starts at 1 + 10 + 2 = 13. The rest of the line is
    // returned raw, with any CSV quoting still in it.
    if (first != std::string::npos && line.compare(first + 1, name.size() + 1, name + ",") == 0)
      return line.substr(first + name.size() + 2);
  }
  // Kept apart from an empty value, because an empty last_error is what the tests expect when
  // nothing is wrong.
  return "<missing>";
}

std::vector<bj::object> events_named(const std::string& path, const std::string& name) {
  return testing::jsonl_records(path, name);
}

// The relay process is shared by the suite because pairing is done once. The folder and args
// belong to one test, so the log, database and event log start out empty each time.
class WatchCycleTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    paired = testing::PairedRelay::start(CHANNEL_ID, LOGIN);
    ASSERT_TRUE(paired);
    // A borrowed pointer: paired owns the process, so this is valid only until TearDownTestSuite
    // resets paired.
    emulator = paired->emulator.get();
    token = paired->upload_token;
  }
  static void TearDownTestSuite() { paired.reset(); }

  // OutcomeCodes also calls this by hand between its cases, so it must set up everything from a
  // bare folder and default args, without relying on the fixture having just been built.
  void SetUp() override {
    // Drops a fault left by the previous test, which would otherwise make the delete below fail
    // and leave an old document on the relay.
    emulator->reset();
    args.options.log = folder.file("Velbrook.log");
    // The feedback goes into the installed addon's folder.
    std::filesystem::create_directories(folder.file("addon"));
    args.options.feedback_out = folder.file("addon/Velbrook_Feedback.csv");
    args.options.state_db = folder.file("companion-state.sqlite3");
    args.options.event_log = folder.file("events.jsonl");
    // The authority is changed through update because another thread may change it too, as one of
    // the tests does during a relay call.
    args.relay.update([&](RelayAuthority& relay) {
      relay.relay_url = emulator->base_url();
      relay.relay_token = token;
      relay.channel_id = CHANNEL_ID;
      relay.ebs_channel_id = CHANNEL_ID;
      relay.channel_login = LOGIN;
      relay.relay_timeout_seconds = 5;
    });
    args.run.watch_reasons = {"log_changed"};
    // Start from an empty relay.
    delete_public_state(emulator->base_url(), token, CHANNEL_ID);
    // Forgets the delete just sent. Without this relay_calls would start at 1, and the tests that
    // expect 0 calls would fail.
    emulator->reset();
  }

  // Writing the log also renews its modification time, which makes a log fresh again after a test
  // has aged it by an hour.
  void write_log(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    folder.write("Velbrook.log", text);
  }
  // A snapshot is identified by its session and sequence. The session stays "s1", so a test raises
  // the sequence when it needs the cycle to see a new snapshot.
  void write_snapshot_log(std::int64_t sequence = 1) {
    write_log({line_of(snapshot_record("s1", sequence))});
  }
  state_store::StateStoreRepository& repository() { return state_repository_for(args); }
  // The character is handed in together with the decision, so a test can approve before any cycle
  // has seen that character. Passing false withdraws the approval again.
  void approve(bool approved = true) {
    bj::value character = snapshot_record().at("character");
    repository().registry().set_approval(LOGIN, KEY, approved, &character);
  }

  // One cycle, with its poll record as written on standard output.
  int cycle(bj::object& poll) {
    ::testing::internal::CaptureStdout();
    int outcome = -1;
    // GoogleTest allows one stdout capture at a time. If run_once throws, the capture has to be
    // ended before the error is passed on, or the next capture would abort the whole test program.
    try {
      outcome = run_once(args);
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    auto parsed = json::parse(out);
    EXPECT_TRUE(parsed && parsed->is_object()) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << "one line per cycle";
    // On unreadable output poll keeps what the previous cycle left in it. The expectation above
    // has already failed by then, so later mismatches in the same test may only be a consequence.
    if (parsed && parsed->is_object()) poll = parsed->as_object();
    return outcome;
  }

  static std::optional<bj::value> served() { return paired->served(); }
  // Counts uploads and clears alike, since both use this path, and leaves out requests to other
  // paths. The count starts at the last emulator reset.
  static std::size_t relay_calls() {
    std::size_t count = 0;
    for (const auto& request : emulator->requests())
      if (request.at("path") == "/v1/companion/state") ++count;
    return count;
  }

  static inline std::optional<testing::PairedRelay> paired;
  static inline relay::testing::EmulatorProcess* emulator = nullptr;
  static inline std::string token;
  TempFolder folder;
  // Declared after folder, so it is destroyed first and lets go of what it holds before the folder
  // with those files goes away.
  WatchArgs args;
};

// The main path end to end: unknown character, approval, a category made private, withdrawal.
TEST_F(WatchCycleTest, PublishesWhatTheStreamerAllowsAndWithdrawsIt) {
  write_snapshot_log(1);
  bj::object poll;

  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "blocked");
  EXPECT_EQ(poll.at("blocked_reason"), "companion_not_approved");
  // A block sends a clear even when the relay holds nothing yet, and the relay confirms it.
  EXPECT_EQ(poll.at("public_state_clear").at("ok"), true);
  EXPECT_FALSE(served());
  EXPECT_EQ(feedback_value(args.options.feedback_out, "character_approved_in_companion"), "false");
  EXPECT_EQ(feedback_value(args.options.feedback_out, "last_error"), "companion_not_approved");

  approve();
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  EXPECT_EQ(poll.at("relay_uploaded"), true);
  EXPECT_TRUE(poll.at("blocked_reason").is_null());
  EXPECT_NE(poll.at("public_state_id"), "");
  EXPECT_EQ(poll.at("approved"), true);
  EXPECT_EQ(poll.at("character_key"), bj::value(KEY));
  EXPECT_EQ(poll.at("latest_sequence"), 1);
  EXPECT_EQ(poll.at("watch_reasons"), (bj::array{"log_changed"}));
  std::optional<bj::value> shown = served();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->as_object().contains("stats"));
  EXPECT_EQ(shown->at("channel").at("twitch_channel_id"), bj::value(CHANNEL_ID));
  EXPECT_EQ(feedback_value(args.options.feedback_out, "backend_connected"), "true");
  // The upload time reported to the addon is the document's own generated_utc, so the two must be
  // the same text and not merely close in time.
  EXPECT_EQ(feedback_value(args.options.feedback_out, "last_upload_utc"),
            std::string(shown->at("generated_utc").as_string()));
  EXPECT_EQ(feedback_value(args.options.feedback_out, "last_error"), "");

  // Shared by the addon, made private by the streamer.
  repository().policy().set_publish_category(LOGIN, "stats", false);
  write_snapshot_log(2);
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  shown = served();
  ASSERT_TRUE(shown);
  // The fixture's snapshot still carries stats, so only the streamer's setting can have removed
  // it. Progression staying shows that the setting works on one category and not on the whole
  // document.
  EXPECT_FALSE(shown->as_object().contains("stats"));
  EXPECT_TRUE(shown->as_object().contains("progression"));

  approve(false);
  // The log is unchanged since the last cycle, so the withdrawal takes effect without a new
  // snapshot from the addon.
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "blocked");
  EXPECT_EQ(poll.at("blocked_reason"), "companion_not_approved");
  EXPECT_FALSE(served()) << "viewers lose the character at once";

  // Every poll reached the event log as well, in the same form.
  auto polls = events_named(args.options.event_log, "companion_poll");
  // One record for each of the four cycles above: blocked, published, published without stats,
  // blocked.
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(polls.back().at("publish_decision"), "blocked");
  EXPECT_EQ(polls.back().at("feedback"), bj::value(args.options.feedback_out));
}

// Each outcome code, with the decision and what the relay saw.
TEST_F(WatchCycleTest, OutcomeCodes) {
  struct Case {
    const char* name;
    std::function<void(WatchCycleTest&)> setup;
    // 0 means nothing is left to do, which includes a block whose clear succeeded or was not
    // needed. 1 is a failed upload, 2 a missing snapshot with a confirmed clear, 3 a clear the
    // relay refused, and 4 a clear that could not be sent because the credential is fenced.
    int outcome;
    std::string decision;
    bj::value blocked_reason;
    // True as soon as a clear was sent, even if it failed: the 503 delete counts as attempted, the
    // fenced one does not.
    bool clear_attempted;
    std::string feedback_error;
  };
  // Leaves the relay's address known but takes away the means to write to it, so a needed clear
  // can only be reported as unconfirmed.
  auto fenced = [](WatchCycleTest& t) {
    t.args.relay.update([&](RelayAuthority& relay) {
      // Has to come before the clear of relay_url below, or the fenced address would be empty.
      relay.ebs_fenced_relay_url = relay.relay_url;
      relay.relay_url.clear();
      relay.relay_token.clear();
      relay.ebs_channel_id.clear();
      relay.ebs_credential_disabled = true;
    });
  };
  const Case cases[] = {
      {"no log: cleared, no snapshot", [](WatchCycleTest&) {}, 2, "blocked", "no_snapshot", true,
       "no_snapshot"},
      {"no log, the delete fails",
       [](WatchCycleTest& t) {
         t.emulator->fault({{"status", 503}});
       },
       3, "blocked_clear_failed", "no_snapshot", true, "relay delete failed: HTTP 503"},
      {"no log, credential fenced", fenced, 4, "blocked_clear_failed", "no_snapshot", false,
       "production relay clear unconfirmed: a verified Twitch credential is required"},
      {"approved, the upload fails",
       [](WatchCycleTest& t) {
         // A failed upload is not followed by a clear, so the expected decision is relay_error
         // with no block reason.
         t.write_snapshot_log();
         t.approve();
         t.emulator->fault({{"status", 503}});
       },
       1, "relay_error", nullptr, false, "relay upload failed: HTTP 503"},
      {"approved, relay not paired",
       [](WatchCycleTest& t) {
         t.write_snapshot_log();
         t.approve();
         // Without a pairing the document is still produced and written on this machine. That
         // counts as success, so the outcome is 0 and the addon is told of no error.
         t.args.relay.update([&](RelayAuthority& relay) {
           relay.relay_url.clear();
           relay.relay_token.clear();
         });
       },
       0, "public_state_written", nullptr, false, ""},
      {"approved, log older than the limit: no document and no clear",
       [](WatchCycleTest& t) {
         t.write_snapshot_log();
         t.approve();
         // Only the file's age changes. The snapshot inside stays valid and approved, so the block
         // can come from nothing but the age of the log.
         std::filesystem::last_write_time(
             t.args.options.log,
             std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
       },
       0, "blocked", "stale_session_log", false, "stale_session_log"},
      {"approved, the session said goodbye",
       [](WatchCycleTest& t) {
         t.write_log({line_of(snapshot_record("s1", 1)), goodbye_line("s1", 2)});
         t.approve();
       },
       0, "blocked", "addon_session_goodbye", true, "addon_session_goodbye"},
      {"approved, a UI reload keeps what the relay shows",
       [](WatchCycleTest& t) {
         t.write_snapshot_log();
         t.approve();
         // The decision is "blocked" although the reason is "ok": nothing forbids publishing, but
         // this cycle deliberately sends nothing. The addon's last_error stays empty for the same
         // reason.
         t.args.run.preserve_public_state_for_reload_hello = true;
       },
       0, "blocked", "ok", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest builds the fixture once for the whole table, so each case rebuilds it by hand.
    // The folder has to exist again and args has to be fresh before SetUp fills both; otherwise
    // snapshots already ingested or approvals already given in one case would change the next.
    TearDown();
    std::filesystem::remove_all(folder.path());
    std::filesystem::create_directories(folder.path());
    args = WatchArgs();
    SetUp();
    c.setup(*this);
    bj::object poll;
    EXPECT_EQ(cycle(poll), c.outcome);
    EXPECT_EQ(poll.at("publish_decision"), bj::value(c.decision));
    EXPECT_EQ(poll.at("blocked_reason"), c.blocked_reason);
    const bj::value& clear = poll.at("public_state_clear");
    // The record holds null when no clear was due, so null is ruled out before the object is read.
    // Null and an object that says false both count as not attempted.
    EXPECT_EQ(!clear.is_null() && clear.at("relay_clear_attempted") == true, c.clear_attempted);
    // True for 1, 3 and 4. Outcome 2 is left out: having no snapshot while the relay is confirmed
    // empty is an ordinary state, not one that calls for the operator.
    EXPECT_EQ(poll.at("needs_operator_attention"), c.outcome == 1 || c.outcome >= 3);
    // In the poll record ok says only that the log was there. The failed upload has ok true with
    // outcome 1, and the missing log has ok false even when its clear succeeded.
    EXPECT_EQ(poll.at("ok"), std::filesystem::exists(args.options.log));
    EXPECT_EQ(feedback_value(args.options.feedback_out, "last_error"), c.feedback_error);
    // Outcome 1 is excluded because there the failed upload is itself a request. In the remaining
    // cases without a clear, the relay must have heard nothing at all.
    if (!c.clear_attempted && c.outcome != 1) {
      EXPECT_EQ(relay_calls(), 0u) << "nothing sent";
    }
  }
}

// With no relay there is no upload time to report, so last_upload_utc carries the time of the
// locally written document, while backend_connected still says false.
TEST_F(WatchCycleTest, NotPairedStillRecordsAndReportsTheGeneratedTime) {
  write_snapshot_log();
  approve();
  args.relay.update([&](RelayAuthority& relay) {
    relay.relay_url.clear();
    relay.relay_token.clear();
  });
  bj::object poll;
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("public_state_written"), true);
  EXPECT_NE(poll.at("public_state_id"), "");
  EXPECT_EQ(relay_calls(), 0u);
  std::string uploaded = feedback_value(args.options.feedback_out, "last_upload_utc");
  // Twenty characters is the length of a UTC time such as 2026-01-01T00:00:00Z. An empty value or
  // "<missing>", which has nine, would fail here.
  EXPECT_EQ(uploaded.size(), 20u) << uploaded;
  EXPECT_EQ(feedback_value(args.options.feedback_out, "backend_connected"), "false");
}

// Without the addon's folder there is no addon to read the feedback: the cycle makes no folder in
// the game (which the addon setup would take for a damaged installation) and says it wrote none.
TEST_F(WatchCycleTest, NoAddonFolderGetsNoFeedbackAndIsNotMade) {
  write_snapshot_log();
  approve();
  // SetUp makes this folder, so it has to be removed again to act as a game without the addon.
  std::filesystem::remove_all(folder.file("addon"));
  bj::object poll;
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("public_state_written"), true);
  EXPECT_EQ(poll.at("feedback_written"), false);
  EXPECT_EQ(poll.at("feedback_signature"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder.file("addon")));

  // The folder appears between two cycles of the same run. The earlier skip must not be
  // remembered: the next cycle writes the feedback although the log has not changed.
  std::filesystem::create_directories(folder.file("addon"));
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("feedback_written"), true);
  EXPECT_EQ(feedback_value(args.options.feedback_out, "character_approved_in_companion"), "true");
}

TEST_F(WatchCycleTest, AnInvalidNewestLineIsReportedWhileTheOlderSnapshotIsPublished) {
  bj::object broken = snapshot_record("s1", 2);
  broken["export_enabled"] = "yes";  // a schema violation
  // The last line is the newest, so the reader meets the broken sequence 2 first and has to fall
  // back to sequence 1.
  write_log({line_of(snapshot_record("s1", 1)), line_of(broken)});
  approve();
  bj::object poll;
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  EXPECT_EQ(poll.at("newest_line_is_invalid"), true);
  // Attention is asked for although the outcome is 0, so the outcome code alone does not tell
  // whether the operator is needed.
  EXPECT_EQ(poll.at("needs_operator_attention"), true);
  EXPECT_EQ(poll.at("error_text"), "snapshot_schema_invalid");
  // The sequence reported is that of the snapshot in use, not the 2 of the rejected line.
  EXPECT_EQ(poll.at("latest_sequence"), 1);
  EXPECT_EQ(feedback_value(args.options.feedback_out, "last_error"), "snapshot_schema_invalid");
  EXPECT_EQ(feedback_value(args.options.feedback_out, "snapshot_schema_invalid_count"), "1");
  EXPECT_TRUE(served());
}

// When the store cannot say what is allowed, the cycle throws before it prints a poll record,
// calls the relay or writes feedback. The prefix of the message names the read that failed.
TEST_F(WatchCycleTest, AnUnreadableAuthorityPublishesNothing) {
  struct Case {
    const char* table;  // made unreadable
    const char* prefix;
  };
  const Case cases[] = {
      {"operator_events", "latest_character_action: "},
      {"current_character_state", "publish_source: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    write_snapshot_log();
    approve();
    // The table is renamed and not dropped, so its rows survive and the next case starts from a
    // complete database.
    std::string sql = std::string("ALTER TABLE ") + c.table + " RENAME TO hidden_" + c.table;
    // The read scope serves here only as a way to the raw connection; the statement itself changes
    // the schema.
    repository().read_scope([&](state_store::Connection& connection) { connection.run(sql); });
    emulator->reset();
    // Removed so that its absence after the error proves that this cycle wrote none.
    std::filesystem::remove(args.options.feedback_out);
    try {
      ::testing::internal::CaptureStdout();
      // Called directly and not through cycle(), which throws away the captured output on an
      // error. Here that output has to be inspected: it must be empty.
      run_once(args);
      ::testing::internal::GetCapturedStdout();
      ADD_FAILURE() << "no error";
    } catch (const StateStoreAuthorityError& e) {
      // The throw skipped the call that ends the capture in the normal path, so it is ended here.
      EXPECT_TRUE(::testing::internal::GetCapturedStdout().empty());
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
    }
    EXPECT_EQ(relay_calls(), 0u);
    EXPECT_FALSE(std::filesystem::exists(args.options.feedback_out));
    std::string back = std::string("ALTER TABLE hidden_") + c.table + " RENAME TO " + c.table;
    repository().read_scope([&](state_store::Connection& connection) { connection.run(back); });
  }
}

// The seven category decisions come from one read; when it fails nothing the streamer may have
// made private is shown, and every category the addon shared says why it is missing.
TEST_F(WatchCycleTest, AnUnreadableCategoryPolicyWithholdsEveryCategory) {
  write_snapshot_log();
  approve();
  repository().read_scope([](state_store::Connection& c) {
    c.run("ALTER TABLE publish_category_settings RENAME TO hidden_settings");
  });
  bj::object poll;
  // Losing the policy costs the categories but not the publish: a document without them still goes
  // out, and the outcome is 0.
  EXPECT_EQ(cycle(poll), 0);
  std::optional<bj::value> shown = served();
  ASSERT_TRUE(shown);
  for (std::string_view category : TRANSPORTED_ADDON_CATEGORIES)
    EXPECT_FALSE(shown->as_object().contains(category)) << category;
  std::vector<std::string> warned;
  for (const bj::object& warning :
       events_named(args.options.event_log, "state_store_composition_warning")) {
    EXPECT_EQ(warning.at("operation"), "publish_category_is_public");
    EXPECT_EQ(warning.at("channel_login"), bj::value(LOGIN));
    EXPECT_NE(warning.at("warning"), "");
    warned.emplace_back(warning.at("category").as_string());
  }
  // Comparing whole lists checks that each category is warned about exactly once and in the order
  // of TRANSPORTED_ADDON_CATEGORIES. It has to run before the next cycle adds to the log.
  EXPECT_EQ(warned, std::vector<std::string>(TRANSPORTED_ADDON_CATEGORIES.begin(),
                                             TRANSPORTED_ADDON_CATEGORIES.end()));

  // Once the table is back, the next cycle shows stats again, so a failed read is not remembered
  // as a choice by the streamer.
  repository().read_scope([](state_store::Connection& c) {
    c.run("ALTER TABLE hidden_settings RENAME TO publish_category_settings");
  });
  write_snapshot_log(2);
  EXPECT_EQ(cycle(poll), 0);
  shown = served();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->as_object().contains("stats"));
}

// A store that refuses writes withholds data and warns; the relay side goes on, and a snapshot
// that could not be recorded is recorded by a later cycle.
TEST_F(WatchCycleTest, StoreWriteFailuresAreWarningsAndIngestIsRetried) {
  write_snapshot_log(1);
  approve();
  auto run_sql = [&](const char* sql) {
    repository().read_scope([&](state_store::Connection& c) { c.run(sql); });
  };
  // The trigger makes inserts into this one table fail while reads and the other tables keep
  // working, which is narrower than hiding the table.
  run_sql(
      "CREATE TRIGGER refuse_public_state BEFORE INSERT ON public_state_snapshots "
      "BEGIN SELECT RAISE(ABORT, 'injected audit failure'); END");
  bj::object poll;
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  // The document reached the relay but its audit row was refused, so there is no id to report, and
  // the poll record carries the warning in its place.
  EXPECT_EQ(poll.at("public_state_id"), "");
  const bj::array& warnings = poll.at("state_store_audit_warnings").as_array();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].at("operation"), "record_public_state_snapshot");
  EXPECT_EQ(
      warnings[0].at("warning").as_string().find("injected audit failure") != bj::string::npos,
      true);

  run_sql(
      "CREATE TRIGGER refuse_observation BEFORE INSERT ON addon_observations "
      "BEGIN SELECT RAISE(ABORT, 'injected observation failure'); END");
  // A new sequence is needed to reach the trigger: s1/1 was recorded by the first cycle and is not
  // inserted again.
  write_snapshot_log(2);
  cycle(poll);
  auto ingest_warnings = events_named(args.options.event_log, "state_store_ingest_warning");
  ASSERT_EQ(ingest_warnings.size(), 1u);
  EXPECT_EQ(ingest_warnings[0].at("snapshot_sequence"), 2);
  // Only a recorded snapshot may enter this set. If the failed one were added, later cycles would
  // take it as stored and never try again.
  EXPECT_EQ(args.run.ingested_snapshot_identities.count({"s1", 2}), 0u);
  // The approval of an unrecorded snapshot cannot be confirmed: the most private choice.
  EXPECT_EQ(poll.at("publish_decision"), "blocked");

  run_sql("DROP TRIGGER refuse_observation");
  // The log is the same as before, so it is the missing identity that makes this cycle record the
  // snapshot after all.
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  // One more cycle over a recorded snapshot must add nothing: the warning count stays at 1 and the
  // set holds just s1/1 and s1/2.
  cycle(poll);
  EXPECT_EQ(events_named(args.options.event_log, "state_store_ingest_warning").size(), 1u);
  EXPECT_EQ(args.run.ingested_snapshot_identities.size(), 2u);
}

// With the watch loop's retention: a category that drops out of one snapshot is bridged from the
// value the relay last accepted, the evidence is stored, and a quiet log forgets it.
TEST_F(WatchCycleTest, RetentionBridgesAMissingCategory) {
  args.run.category_retention = std::make_shared<CategoryRetention>();
  write_snapshot_log(1);
  approve();
  bj::object poll;
  EXPECT_EQ(cycle(poll), 0);
  // The first snapshot is complete, so nothing is bridged yet. This accepted upload is what
  // supplies the value used for sequence 2.
  EXPECT_EQ(poll.at("retained_categories"), bj::array());
  std::optional<bj::value> first = served();
  ASSERT_TRUE(first);

  bj::object without = snapshot_record("s1", 2);
  without.erase("currencies");
  write_log({line_of(without)});
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  EXPECT_EQ(poll.at("retained_categories"), (bj::array{"currencies"}));
  std::optional<bj::value> second = served();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->at("currencies"), first->at("currencies"));
  // The document comes from the new snapshot; only currencies is carried over from the earlier
  // one.
  EXPECT_EQ(second->at("source").at("snapshot_sequence"), 2);
  std::int64_t stored = repository().read_scope([](state_store::Connection& c) {
    auto row =
        c.query("SELECT count(*) FROM operator_events WHERE event_type = 'category_retained'");
    row.step();
    return row.integer(0);
  });
  EXPECT_EQ(stored, 1);

  std::filesystem::last_write_time(
      args.options.log, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("blocked_reason"), "stale_session_log");
  // The quiet log blocks publishing and also empties the retention, so an old value cannot return
  // when the log comes back to life.
  EXPECT_TRUE(args.run.category_retention->retained_category_names().empty());
}

// A relay call can take the whole time-out; the operator service must be able to change the
// authority meanwhile, and its change outlives whatever the call would have written back.
// A clear that failed is owed until the relay confirms one or a confirmed upload replaces the
// state, even once the log goes quiet (which on its own never clears).
TEST_F(WatchCycleTest, AnOwedClearIsRetriedWhateverBlocksPublishingLater) {
  auto make_stale = [&] {
    std::filesystem::last_write_time(
        args.options.log, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  };
  write_snapshot_log();
  approve();
  bj::object poll;
  ASSERT_EQ(cycle(poll), 0);
  ASSERT_TRUE(served());

  repository().policy().set_channel_publishing(LOGIN, false);
  // The two faults are used up by the clear in the next cycle and by the first retry, so the
  // second retry is the first clear the relay accepts.
  emulator->fault({{"status", 503}, {"count", 2}});
  EXPECT_EQ(cycle(poll), 3);
  EXPECT_EQ(poll.at("blocked_reason"), "channel_publishing_paused");

  make_stale();
  for (int retry = 1; retry <= 2; ++retry) {
    SCOPED_TRACE(retry);
    int outcome = cycle(poll);
    EXPECT_EQ(poll.at("blocked_reason"), "stale_session_log");
    const bj::value& clear = poll.at("public_state_clear");
    ASSERT_TRUE(clear.is_object()) << "the retry's poll record shows the pending clear";
    EXPECT_EQ(clear.at("relay_clear_attempted"), true);
    // Retry 1 meets the second 503 and gives 3; retry 2 is confirmed and gives 0.
    EXPECT_EQ(outcome, retry == 1 ? 3 : 0) << "the relay answers again at the second retry";
  }
  EXPECT_FALSE(served());
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_TRUE(poll.at("public_state_clear").is_null()) << "confirmed: nothing is owed";

  // A confirmed upload replaces an owed clear too.
  repository().policy().set_channel_publishing(LOGIN, true);
  write_snapshot_log(2);
  // One fault, for the clear that the withdrawn approval causes. That clear is then owed when the
  // approval comes back.
  emulator->fault({{"status", 503}, {"count", 1}});
  approve(false);
  EXPECT_EQ(cycle(poll), 3);
  approve();
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  make_stale();
  // A stale log sends a clear only while one is owed. The null below therefore shows that the
  // upload settled the debt, and the document stays on the relay.
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_TRUE(poll.at("public_state_clear").is_null());
  EXPECT_TRUE(served()) << "a quiet log leaves the last real state to expire";
}

TEST_F(WatchCycleTest, TheOperatorChangesTheAuthorityDuringARelayCall) {
  // Takes the relay's place and changes the credential from a second thread while the cycle waits
  // inside send. If the cycle held the authority's lock during the call, update could not finish
  // and the wait would time out.
  class OperatorDuringCall final : public http::HttpTransport {
   public:
    explicit OperatorDuringCall(WatchArgs& args) : args_(args) {}
    http::Response send(const http::Request& request) override {
      methods.push_back(request.method);
      // The operator service's thread replaces the credential on the same channel. The bound
      // only ends the test instead of hanging when that thread is kept waiting; it is joined
      // once the cycle is over.
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> replaced = done->get_future();
      // Assigning to a thread that is still joinable ends the program, so this relies on one call
      // per cycle and on the join after each cycle.
      operator_thread = std::thread([this, done] {
        args_.relay.update([](RelayAuthority& relay) { relay.relay_token = "replaced"; });
        done->set_value();
      });
      changed_during_call.push_back(replaced.wait_for(std::chrono::seconds(20)) ==
                                    std::future_status::ready);
      http::Response answer;
      answer.status = 204;
      answer.headers.emplace_back("X-Velbrook-Revision", "3");
      return answer;
    }
    std::vector<std::string> methods;
    std::vector<bool> changed_during_call;
    std::thread operator_thread;

   private:
    WatchArgs& args_;
  };
  OperatorDuringCall transport(args);
  args.services.transport = &transport;
  for (bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "upload" : "clear");
    // Puts the original token back in each round, so the "replaced" seen at the end must come from
    // this round's call.
    args.relay.update([](RelayAuthority& relay) {
      relay.relay_url = "https://relay.example";
      relay.relay_token = "original";
    });
    write_snapshot_log();
    approve(approved);
    bj::object poll;
    EXPECT_EQ(cycle(poll), 0);
    // Not joinable if the cycle never called the transport; the count of methods below then
    // reports the failure.
    if (transport.operator_thread.joinable()) transport.operator_thread.join();
    EXPECT_EQ(poll.at("publish_decision"), approved ? "published_to_relay" : "blocked");
    ASSERT_EQ(transport.methods.size(), 1u);
    EXPECT_EQ(transport.methods[0], approved ? "PUT" : "DELETE");
    EXPECT_EQ(transport.changed_during_call, std::vector<bool>{true});
    // What the cycle writes back after the call must leave the operator's new token in place.
    EXPECT_EQ(args.relay.get().relay_token, "replaced");
    transport.methods.clear();
    transport.changed_during_call.clear();
  }
}

// The armory never holds a publish: a lookup still in flight leaves the id out, and once it
// answers the loop is told to publish again. An answer that is not exactly shaped gives no id, so
// nothing of it reaches the relay.
TEST_F(WatchCycleTest, TheArmoryNeverHoldsAPublishAndOnlyExactAnswersReachTheRelay) {
  std::promise<void> answer;
  // Shared because the fetch function is copied into the resolver and each copy must be able to
  // wait. The lookup stays in flight until the test sets the value.
  std::shared_future<void> answered = answer.get_future().share();
  gamedata::CharacterArmoryIdResolverOptions waiting;
  waiting.fetch = [answered](const std::string& name, std::int64_t, const std::string&, double) {
    answered.wait();
    // Returns the searched name and the fixture's career, so the answer counts as a match and its
    // id is usable.
    return std::optional<gamedata::FoundCharacter>(
        gamedata::FoundCharacter{4242, name, "IRON_BREAKER", 40, 62});
  };
  auto blocked = std::make_shared<gamedata::CharacterArmoryIdResolver>(
      folder.file("character-armory-ids.json"), waiting);
  args.services.character_armory_id_resolver = blocked;
  write_snapshot_log();
  approve();
  bj::object poll;
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  ASSERT_TRUE(served());
  EXPECT_FALSE(served()->at("character").as_object().contains("armory_id"));
  // A wait of 0 only asks for the state: false means that the lookup was still running while the
  // cycle published, so the cycle did not wait for it.
  EXPECT_FALSE(blocked->wait_for_idle(0)) << "the lookup is still waiting for the armory";
  answer.set_value();
  ASSERT_TRUE(blocked->wait_for_idle(30));
  EXPECT_TRUE(blocked->consume_updates());
  write_snapshot_log(2);
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(served()->at("character").at("armory_id"), 4242);

  testing::ArmoryEmulatorProcess armory;
  // Each of the first three is wrong in one respect: an id with a leading zero, another career,
  // and a number one above 2147483647, the largest signed 32-bit value.
  const std::string answers[] = {
      R"({"characters": [{"id": "0123", "name": "Grimbold", "career": "IRON_BREAKER"}]})",
      R"({"characters": [{"id": "77", "name": "Grimbold", "career": "SORCERER"}]})",
      R"({"characters": [{"id": 2147483648, "name": "Grimbold", "career": "IRON_BREAKER"}]})",
      // The same search well answered: its id is published.
      R"({"characters": [{"id": "31337", "name": "Grimbold", "career": "IRON_BREAKER"}]})",
  };
  for (std::size_t i = 0; i < std::size(answers); ++i) {
    SCOPED_TRACE(answers[i]);
    const bool accepted = i + 1 == std::size(answers);
    armory.seed(testing::parse(answers[i]).as_object());
    gamedata::CharacterArmoryIdResolverOptions options;
    options.connection.graphql_url = armory.graphql_url();
    // Each answer gets a resolver with its own cache file, so an id found or refused for one
    // answer cannot decide the next.
    auto resolver = std::make_shared<gamedata::CharacterArmoryIdResolver>(
        folder.file("armory-" + std::to_string(i) + ".json"), options);
    args.services.character_armory_id_resolver = resolver;
    // Two new sequences for each answer, after the 1 and 2 used above: 3 and 4 for the first, 5
    // and 6 for the second, up to 9 and 10. The first cycle starts the lookup, and the second
    // publishes with whatever it brought.
    write_snapshot_log(3 + 2 * static_cast<std::int64_t>(i));
    EXPECT_EQ(cycle(poll), 0);
    ASSERT_TRUE(resolver->wait_for_idle(30));
    write_snapshot_log(4 + 2 * static_cast<std::int64_t>(i));
    EXPECT_EQ(cycle(poll), 0);
    const std::optional<bj::value> document = served();
    ASSERT_TRUE(document);
    const bj::object& published = document->at("character").as_object();
    if (accepted) {
      EXPECT_EQ(published.at("armory_id"), 31337);
    } else {
      EXPECT_FALSE(published.contains("armory_id"));
    }
  }
}

// Enrichment and asset work never stop a cycle: a failing talisman provisioner leaves its
// diagnostic, a failing armory id resolver reports its own trouble, and the character is
// published all the same.
TEST_F(WatchCycleTest, FailingSideServicesLeaveTheirRecordAndPublishingGoesOn) {
  // Throws an int from one service and a standard exception from the other, so both kinds have to
  // be caught. The int carries no text, which is why the diagnostic reads "unknown error".
  struct Failing final : TalismanIconService, gamedata::CharacterArmoryIdService {
    bj::object provision_talismans(const bj::value*) override { throw 42; }
    void request(std::string_view, const bj::value&) override {
      throw std::runtime_error("armory down");
    }
    std::optional<std::int64_t> cached_armory_id(std::string_view) override { return {}; }
    bool consume_updates() override { return false; }
  };
  auto failing = std::make_shared<Failing>();
  args.run.talisman_icon_provisioner = failing;
  args.services.character_armory_id_resolver = failing;
  write_snapshot_log();
  approve();
  bj::object poll;
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  auto diagnostics =
      events_named(args.options.event_log, "local_talisman_icon_provisioning_failed");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0].at("ok"), false);
  EXPECT_EQ(diagnostics[0].at("warning"), "unknown error");
  EXPECT_EQ(testing::jsonl_records(args.options.event_log).size(), 2u)
      << "the diagnostic and the poll record, nothing for the resolver";
}

// ---- the decision alone, from what a cycle gathered ----

// What decide is given in the common case: the realistic snapshot's character, approved, every
// category shared, the relay paired.
CycleInputs approved_inputs() {
  bj::value snapshot = snapshot_record();
  // Dereferenced unchecked, which relies on the fixture's snapshot giving a source. The fields set
  // below are those a cycle would otherwise take from the state store.
  bj::object source = *publish_source_for_latest_snapshot(nullptr, &snapshot);
  source["approved"] = true;
  source["publishing_enabled"] = true;
  source["public_character_id"] = "pc-1";
  CycleInputs in;
  in.source = std::move(source);
  for (std::string_view category : TRANSPORTED_ADDON_CATEGORIES)
    in.gates[std::string(category)] = true;
  in.channel_id = CHANNEL_ID;
  in.channel_login = LOGIN;
  // A fixed time in place of the clock, so the same inputs give the same document on every run.
  in.generated_at = time::SystemTime(std::chrono::seconds(1750000000));
  return in;
}

// A retention cycle whose composite source carries `payload` for a category the snapshot lacks.
void retain(CycleInputs& in, const std::string& category, bj::value payload) {
  in.has_retention = true;
  // Removed before the composite copies the source. The category then exists only in the
  // composite, and decide_cycle still has a source without it to fall back on.
  in.source.as_object().erase(category);
  CategoryRetentionCycle cycle;
  cycle.publish_source = in.source;
  cycle.publish_source.as_object()[category] = std::move(payload);
  cycle.retained_categories = {{category, RetainedEvidence{"obs-1", "2026-01-01T00:00:00Z", ""}}};
  in.retention_cycle = std::move(cycle);
}

TEST(DecideCycle, PlansFromWhatWasGathered) {
  struct BrokenIcons final : gamedata::ItemIconEnricher {
    bj::object enrich(const bj::object&) override { return bj::object{{"slots", "none"}}; }
  };
  // Static so that the captureless functions in the table can refer to it.
  static BrokenIcons broken_icons;
  // The cases are filled by position, and three of the fields are neighbouring bools: clear, then
  // wipe, then validation_error. A new field belongs at the end with a default, as check has.
  struct Case {
    const char* name;
    std::function<void(CycleInputs&)> gathered;
    bool document;
    std::string block_reason;
    bool clear;
    bool wipe;
    bool validation_error;
    std::vector<std::string> retained;
    std::function<void(const bj::object& document)> check = {};
  };
  auto without = [](const char* category) {
    return [category](const bj::object& document) { EXPECT_FALSE(document.contains(category)); };
  };
  const bj::value stored_currencies = snapshot_record().at("currencies");
  const Case cases[] = {
      {"approved and shared", [](CycleInputs&) {}, true, "ok", false, false, false, {}},
      {"stats made private",
       [](CycleInputs& in) { in.gates["stats"] = false; },
       true,
       "ok",
       false,
       false,
       false,
       {},
       without("stats")},
      {"not approved",
       [](CycleInputs& in) { in.source.as_object()["approved"] = false; },
       false,
       "companion_not_approved",
       true,
       false,
       false,
       {}},
      {"publishing paused",
       [](CycleInputs& in) { in.source.as_object()["publishing_enabled"] = false; },
       false,
       "channel_publishing_paused",
       true,
       false,
       false,
       {}},
      {"no snapshot",
       [](CycleInputs& in) { in.source = nullptr; },
       false,
       "no_snapshot",
       true,
       false,
       false,
       {}},
      {"the log went quiet: no document, no clear",
       [](CycleInputs& in) {
         // Wiping needs a retention to wipe, so has_retention is set here. The cases that leave it
         // false expect no wipe.
         in.source.as_object()["stale_log"] = true;
         in.has_retention = true;
       },
       false,
       "stale_session_log",
       false,
       true,
       false,
       {}},
      {"a goodbye closes the session at once",
       [](CycleInputs& in) { in.close_on_goodbye = true; },
       false,
       "addon_session_goodbye",
       true,
       false,
       false,
       {}},
      {"a UI reload keeps what the relay shows",
       [](CycleInputs& in) {
         // A reload also forgets the retained values, although what the relay shows is left alone.
         in.preserve_for_reload = true;
         in.has_retention = true;
       },
       false,
       "ok",
       false,
       true,
       false,
       {}},
      {"an enrichment that breaks the contract is never sent",
       [](CycleInputs& in) { in.item_icons = &broken_icons; },
       false,
       "public_state_schema_invalid",
       true,
       false,
       true,
       {}},
      {"the log went quiet while a clear is owed: the clear goes on",
       [](CycleInputs& in) {
         // Differs from the plain quiet log only in the owed clear, which turns clear from false
         // to true while the reason stays the same.
         in.source.as_object()["stale_log"] = true;
         in.has_retention = true;
         in.clear_owed = true;
       },
       false,
       "stale_session_log",
       true,
       true,
       false,
       {}},
      {"a UI reload while a clear is owed and publishing is paused",
       [](CycleInputs& in) {
         // The pause outweighs the reload: with publishing forbidden no later upload can replace
         // the state, so the owed clear has to go out now.
         in.source.as_object()["publishing_enabled"] = false;
         in.preserve_for_reload = true;
         in.clear_owed = true;
       },
       false,
       "channel_publishing_paused",
       true,
       false,
       false,
       {}},
      {"a UI reload while a clear is owed and nothing blocks: the next upload replaces it",
       [](CycleInputs& in) {
         in.preserve_for_reload = true;
         in.clear_owed = true;
       },
       false,
       "ok",
       false,
       false,
       false,
       {}},
      {"a retained value is published",
       [&](CycleInputs& in) { retain(in, "currencies", stored_currencies); },
       true,
       "ok",
       false,
       false,
       false,
       {"currencies"},
       [](const bj::object& document) { EXPECT_TRUE(document.contains("currencies")); }},
      {"a retained value that breaks the contract is dropped, the rest published",
       [](CycleInputs& in) {
         // Text where the contract wants a number. The plan falls back to the source without
         // progression, reports no validation error and lists nothing as retained.
         retain(in, "progression", bj::object{{"level", "forty"}});
       },
       true,
       "ok",
       false,
       false,
       false,
       {},
       [](const bj::object& document) {
         EXPECT_FALSE(document.contains("progression"));
         EXPECT_TRUE(document.contains("stats"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleInputs in = approved_inputs();
    c.gathered(in);
    PublishPlan plan = decide_cycle(in);
    EXPECT_EQ(plan.document.has_value(), c.document);
    EXPECT_EQ(plan.block_reason, c.block_reason);
    EXPECT_EQ(plan.clear, c.clear);
    EXPECT_EQ(plan.wipe_retention, c.wipe);
    EXPECT_EQ(
        plan.validation_error.rfind("generated public state schema validation failed: ", 0) == 0,
        c.validation_error)
        << plan.validation_error;
    std::vector<std::string> retained;
    for (const auto& item : plan.retained) retained.push_back(item.first);
    EXPECT_EQ(retained, c.retained);
    // Promotion follows from having both a document and a retention cycle, whether or not a value
    // was used: the case with the dropped progression still promotes.
    EXPECT_EQ(plan.promote_retention, plan.document && in.retention_cycle);
    if (plan.document) {
      EXPECT_TRUE(bridge::Reader().validate_public_state_contract(*plan.document).empty());
      if (c.check) c.check(*plan.document);
    }
  }
}

// A document that breaks the contract never reaches the relay, and whatever the relay still
// shows is cleared.
TEST_F(WatchCycleTest, APublicStateThatFailsValidationClearsAndIsNeverUploaded) {
  struct BrokenIcons final : gamedata::ItemIconService {
    bj::object enrich(const bj::object&) override { return bj::object{{"slots", "none"}}; }
    // Gives the broken result on the cached path too, so the document is invalid whichever of the
    // two the cycle calls.
    bj::object enrich_cached(const bj::object& gear) override { return enrich(gear); }
    bool consume_updates() override { return false; }
  };
  write_snapshot_log();
  approve();
  bj::object poll;
  ASSERT_EQ(cycle(poll), 0);
  ASSERT_TRUE(served());
  // Forgets the recorded upload of the good cycle, so the list of methods below covers the broken
  // cycle alone.
  emulator->reset();

  args.run.armory_icon_resolver = std::make_shared<BrokenIcons>();
  // The outcome is 1 although the clear succeeds: a document that breaks the contract calls for
  // the operator even when the relay is confirmed empty.
  EXPECT_EQ(cycle(poll), 1);
  EXPECT_EQ(poll.at("publish_decision"), "contract_error");
  EXPECT_EQ(poll.at("blocked_reason"), "public_state_schema_invalid");
  EXPECT_EQ(poll.at("validation_error")
                .as_string()
                .find("generated public state schema validation failed: "),
            0u);
  EXPECT_EQ(poll.at("public_state_clear").at("ok"), true);
  EXPECT_EQ(poll.at("needs_operator_attention"), true);
  std::vector<std::string> methods;
  for (const auto& request : emulator->requests())
    if (request.at("path") == "/v1/companion/state")
      methods.emplace_back(request.at("method").as_string());
  EXPECT_EQ(methods, std::vector<std::string>{"DELETE"}) << "no upload";
  EXPECT_FALSE(served());
  // The message is put through csv_field because feedback_value returns the field as it stands in
  // the file, without undoing the quoting.
  EXPECT_EQ(feedback_value(args.options.feedback_out, "last_error"),
            csv_field(poll.at("validation_error").as_string()));
}

// A retained value that would break the contract is dropped; the snapshot's own categories are
// still published.
TEST_F(WatchCycleTest, ARetainedValueThatFailsValidationIsDroppedAndTheRestPublished) {
  args.run.category_retention = std::make_shared<CategoryRetention>();
  write_snapshot_log(1);
  approve();
  bj::object poll;
  ASSERT_EQ(cycle(poll), 0);
  // What the relay accepted for progression is now, somehow, not a valid progression.
  bj::object source = snapshot_record("s1", 1);
  source["progression"] = bj::object{{"level", "forty"}};
  // Plants the bad value through the same call that records an accepted upload, with the current
  // generation, so the next cycle finds it as an ordinary retained value.
  ASSERT_TRUE(args.run.category_retention->promote_current(
      args.run.category_retention->generation(), source, {"progression"}, *served(),
      "2026-01-01T00:00:00Z"));
  std::vector<std::string> retainable = args.run.category_retention->retained_category_names();
  // Without this check the test could pass for the wrong reason: if nothing were retained,
  // progression would be absent anyway.
  ASSERT_NE(std::find(retainable.begin(), retainable.end(), "progression"), retainable.end());

  bj::object without = snapshot_record("s1", 2);
  without.erase("progression");
  write_log({line_of(without)});
  EXPECT_EQ(cycle(poll), 0);
  EXPECT_EQ(poll.at("publish_decision"), "published_to_relay");
  EXPECT_EQ(poll.at("retained_categories"), bj::array());
  // Dropping a retained value is not reported as an error, because the document that was finally
  // sent passed validation.
  EXPECT_EQ(poll.at("validation_error"), "");
  std::optional<bj::value> shown = served();
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->as_object().contains("progression"));
  EXPECT_TRUE(shown->as_object().contains("stats"));
  EXPECT_EQ(shown->at("source").at("snapshot_sequence"), 2);
}

// An unset database path is refused with an exception and not with an outcome code. A cycle
// without a store could not know what the streamer allows.
TEST_F(WatchCycleTest, WithoutStateDatabase) {
  args.options.state_db.clear();
  try {
    run_once(args);
    ADD_FAILURE() << "no error";
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "--state-db is required");
  }
}

}  // namespace
}  // namespace velbrook::watcher
