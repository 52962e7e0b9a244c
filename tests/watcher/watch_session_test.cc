/*
 * Plays scripted log histories through a SessionTracker and compares its answers with the expected
 * ones, on a made-up clock that needs no waiting. The small builders produce log lines, and the
 * reader turns the whole log so far into one read result. The tracker takes the first result
 * through start and later ones through follow, which return the notices being compared. After that
 * the test asks whether cycles are held and whether the goodbye is due, and last it tells the
 * tracker how a clear ended, so that outcome shapes the next moment.
 */
#include "companion/watcher/watch_session.h"
#include "companion/bridge/reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "companion/common/value.h"
#include "tests/support/fixtures.h"

namespace velbrook::watcher {
namespace {

using testing::line_of;
using testing::snapshot_record;
namespace bj = boost::json;

std::string snapshot(const std::string& session, std::int64_t sequence,
                     const std::string& reason = "heartbeat") {
  return line_of(snapshot_record(session, sequence, reason));
}

std::string goodbye(const std::string& session, std::int64_t sequence) {
  return line_of(bj::object{{"schema_version", 2},
                            {"addon", "Velbrook"},
                            {"record_type", "goodbye"},
                            {"session_id", session},
                            {"sequence", sequence},
                            {"reason", "ui_shutdown"}});
}

// Gives a record the short form used in the expected texts, such as s1#2 for sequence 2 of session
// s1. The record is dereferenced unchecked, so it must be set.
std::string name_of(const bridge::Record& record) {
  return value::as_text(value::member(*record, "session_id")) + "#" +
         std::to_string(value::to_int(value::member(*record, "sequence")));
}

// "pending s1#2" or "cancelled s1#2 by snapshot s2#1".
std::vector<std::string> notices_of(const SessionStep& step) {
  std::vector<std::string> texts;
  for (const SessionNotice& notice : step.notices) {
    if (notice.kind == SessionNotice::Kind::goodbye_pending) {
      // A pending notice is described by its goodbye alone; cancelling is read just in the other
      // branch, where it must be set.
      texts.push_back("pending " + name_of(notice.goodbye));
    } else {
      texts.push_back("cancelled " + name_of(notice.goodbye) + " by " +
                      value::as_text(value::member(*notice.cancelling, "record_type")) + " " +
                      name_of(notice.cancelling));
    }
  }
  return texts;
}

// After the checks of a moment, what the loop did.
enum class Then { nothing, clear_confirmed, clear_waits_for_credential, relay_context_changed };

struct Moment {
  double at;                        // seconds after the start
  // Lines stay in the log for later moments. With no lines, follow is not called at all and the
  // expected notices must be empty.
  std::vector<std::string> append;  // lines the game wrote just before (none: the log is quiet)
  std::vector<std::string> notices;
  bool reload_hello;
  bool holds_cycles;
  // Asked at the moment's own time. In the first script the goodbye is already there at the start,
  // so 19 seconds gives false and 20 gives true.
  bool goodbye_due;
  // Runs after the checks, so its effect shows in the next moment: once a clear is confirmed at
  // 20, the goodbye is no longer due at 22, though cycles are still held.
  Then then = Then::nothing;
};

struct Script {
  const char* name;
  std::vector<std::string> log;  // at the start
  StartupCycle startup;
  std::vector<std::string> startup_notices;
  std::vector<Moment> moments;
};

TEST(SessionTracker, FollowsGoodbyesReloadsAndCancellations) {
  const Script scripts[] = {
      {"the log ends with a goodbye: the grace starts with the watcher",
       {snapshot("s1", 1), goodbye("s1", 2)},
       StartupCycle::none,
       {"pending s1#2"},
       {
           {19, {}, {}, false, true, false},
           {20, {}, {}, false, true, true, Then::clear_confirmed},
           {22, {}, {}, false, true, false},
           {24, {snapshot("s1", 3)}, {}, false, false, false},
       }},
      {"a new session's hello within the grace is a reload",
       {snapshot("s1", 1)},
       StartupCycle::normal,
       {},
       {
           {2, {goodbye("s1", 2)}, {"pending s1#2"}, false, true, false},
           {6,
            {snapshot("s2", 1, "hello")},
            {"cancelled s1#2 by snapshot s2#1"},
            true,
            true,
            false},
           {8, {snapshot("s2", 2)}, {}, false, false, false},
       }},
      {"goodbye and hello read together",
       {snapshot("s1", 1)},
       StartupCycle::normal,
       {},
       {
           {2,
            {goodbye("s1", 2), snapshot("s2", 1, "hello")},
            {"cancelled s1#2 by snapshot s2#1"},
            true,
            true,
            false},
       }},
      {"the watcher starts during a reload",
       {snapshot("s1", 1), goodbye("s1", 2), snapshot("s2", 1, "hello")},
       StartupCycle::preserving,
       {"cancelled s1#2 by snapshot s2#1"},
       {
           {2, {snapshot("s2", 2)}, {}, false, false, false},
       }},
      {"a record of the same session cancels the goodbye",
       {snapshot("s1", 1), goodbye("s1", 2)},
       StartupCycle::none,
       {"pending s1#2"},
       {
           {4, {snapshot("s1", 3)}, {"cancelled s1#2 by snapshot s1#3"}, false, false, false},
       }},
      {"a clear that waits for a credential is tried again when the relay context changes",
       {snapshot("s1", 1), goodbye("s1", 2)},
       StartupCycle::none,
       {"pending s1#2"},
       {
           {20, {}, {}, false, true, true, Then::clear_waits_for_credential},
           {30, {}, {}, false, true, false, Then::relay_context_changed},
           {32, {}, {}, false, true, true, Then::clear_confirmed},
           {40, {goodbye("s1", 3)}, {"pending s1#3"}, false, true, false},
       }},
  };
  // Moments are offsets from this fixed point, so 20 simulated seconds pass without sleeping.
  const time::SteadyTime start{std::chrono::hours(1)};
  auto at = [&](double seconds) {
    return start + std::chrono::duration_cast<time::SteadyTime::duration>(
                       std::chrono::duration<double>(seconds));
  };
  bridge::Reader reader;
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    std::vector<std::string> log = script.log;
    // Reads the whole log again on each call. The views point into the strings of log, so they are
    // built anew because an append may move those strings.
    auto read = [&] {
      std::vector<std::string_view> lines(log.begin(), log.end());
      return reader.load_latest_snapshot_from_lines(lines);
    };
    // A fresh tracker per script keeps one script's goodbye from leaking into the next; the reader
    // is shared.
    SessionTracker session;
    EXPECT_EQ(notices_of(session.start(read(), start)), script.startup_notices);
    EXPECT_EQ(session.startup_cycle(), script.startup);
    for (const Moment& moment : script.moments) {
      SCOPED_TRACE(moment.at);
      // Stays at its defaults when the log is quiet, which stands for a moment with no notices and
      // no reload hello.
      SessionStep step;
      if (!moment.append.empty()) {
        log.insert(log.end(), moment.append.begin(), moment.append.end());
        step = session.follow(read(), at(moment.at));
      }
      EXPECT_EQ(notices_of(step), moment.notices);
      EXPECT_EQ(step.reload_hello, moment.reload_hello);
      // The last notice decides: a goodbye that is read together with the hello cancelling it ends
      // in "cancelled", so it must not count as new.
      EXPECT_EQ(step.new_goodbye,
                !moment.notices.empty() && moment.notices.back().rfind("pending", 0) == 0);
      EXPECT_EQ(session.holds_cycles(), moment.holds_cycles);
      EXPECT_EQ(session.goodbye_due(at(moment.at)), moment.goodbye_due);
      switch (moment.then) {
        case Then::nothing:
          break;
        case Then::clear_confirmed:
          EXPECT_TRUE(session.goodbye_cleared(true, false)) << "closes the session";
          break;
        case Then::clear_waits_for_credential:
          // A clear that did not go through must leave the session open: the goodbye is not due at
          // 30, and is due again at 32 after the relay context changed.
          EXPECT_FALSE(session.goodbye_cleared(false, true));
          break;
        case Then::relay_context_changed:
          session.relay_context_changed();
          break;
      }
    }
  }
}

}  // namespace
}  // namespace velbrook::watcher
