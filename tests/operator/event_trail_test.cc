/*
 * Checks how an operator event log, one JSON record per line, becomes the rows, the pending-clear
 * flag and the latest poll that a projected trail holds. Most tests build log text with text_of
 * and the record builders, pass it to project_event_trail and compare the rows with expectations
 * made by row(). Each case projects a log of its own, so the order of records within that one log
 * is what the collapsing and pending cases turn on. The last test goes through a file instead, to
 * pin down how many lines read_event_trail keeps.
 */
#include "companion/operator/event_trail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace velbrook::operator_service {
namespace {

using Lines = std::vector<std::string>;
using Rows = std::vector<std::string>;

// The log text of the lines; a record written over several lines in a test is one line here.
std::string text_of(const Lines& lines) {
  std::string text;
  // Taken by value, since the line is edited below and the caller's list is const.
  for (std::string line : lines) {
    // Raw strings in the cases keep their source line breaks. These fall between JSON tokens,
    // where a space means the same; left in, they would cut one record into two unreadable log
    // lines.
    std::replace(line.begin(), line.end(), '\n', ' ');
    text += line + "\n";
  }
  return text;
}

// A row of a record without a time.
std::string row(const std::string& text) { return "--:--:--  " + text; }

// Each record is the sole line of its log, so no neighbour can collapse or alter its row.
TEST(EventTrail, FormatsEachKindOfRecord) {
  struct Case {
    std::string line;
    // The complete row. Text that is not a JSON object is expected trimmed and without the time
    // column, which is why the last two cases do not use row().
    std::string shown;
  };
  // Near-miss values matter most here. The key srv:anna-maria-f gives Anna Maria, but x:-f has no
  // name between colon and ending and is shown whole. An approved of 1 reads not-approved, and an
  // enabled of "true" in quotes reads paused, while an ok that is missing or 0 still reads ok.
  // Sequence 0 is printed in a poll row but becomes a dash in a character row. A category whose
  // value is no boolean, such as currencies, is dropped.
  const Case cases[] = {
      {R"({"event": "companion_poll", "character_key": "srv:anna-maria-f", "latest_sequence": 7,
          "approved": true, "publish_decision": "publish", "relay_uploaded": true,
          "watch_reasons": ["log_changed", "", "feedback"]})",
       row("poll Anna Maria seq=7 approved publish=publish relay=upload "
           "reasons=log_changed,feedback")},
      {R"({"event": "companion_poll"})", row("poll - seq=- not-approved publish=blocked")},
      {R"({"event": "companion_poll", "display_name": "Gr\u00fcnhilde", "latest_sequence": 0,
          "approved": 1, "publish_decision": "", "blocked_reason": "companion_not_approved",
          "watch_reasons": [""]})",
       row("poll Gr\xC3\xBCnhilde seq=0 not-approved publish=- block=companion_not_approved")},
      {R"({"event": "companion_poll", "character_key": "x:-f"})",
       row("poll x:-f seq=- not-approved publish=blocked")},
      {R"({"event": "companion_poll", "character_key": "x:bRAM-iRONFIST-m", "name": ""})",
       row("poll Bram Ironfist seq=- not-approved publish=blocked")},
      {R"({"event": "addon_session_goodbye_pending"})",
       row("Game session closing; waiting 20s for reload")},
      {R"({"event": "addon_session_goodbye_cancelled"})",
       row("Game session continued; pending close cancelled")},
      {R"({"event": "addon_session_goodbye_closed"})",
       row("Game session ended; viewer state cleared")},
      {R"({"event": "public_state_cleared_due_to_block", "blocked_reason": "addon_session_goodbye",
          "ok": false})",
       row("Game session ended; viewer clear failed")},
      {R"({"event": "public_state_cleared_due_to_block", "blocked_reason": "addon_session_goodbye",
          "ok": true, "character_key": "x:bo-m"})",
       row("clear public-state Bo block=addon_session_goodbye ok")},
      {R"({"event": "public_state_cleared_due_to_block", "blocked_reason": "companion_not_approved",
          "ok": false, "character_name": "Ana"})",
       row("clear public-state Ana block=companion_not_approved failed")},
      {R"({"event": "operator_service_action", "action": "start_services", "ok": true,
          "companion_pid": 0})",
       row("service start_services ok companion_pid=-")},
      {R"({"event": "operator_service_action", "ok": false, "companion_pid": 4242})",
       row("service service failed companion_pid=4242")},
      {R"({"event": "operator_character_action", "action": "approve", "name": "Ana",
          "snapshot_sequence": 12})",
       row("character approve Ana seq=12")},
      {R"({"event": "operator_character_action", "snapshot_sequence": 0})",
       row("character action - seq=-")},
      {R"({"event": "operator_clear_public_state", "action": "unapprove",
          "character_key": "x:ana-f", "ok": false})",
       row("clear after unapprove Ana failed")},
      {R"({"event": "operator_clear_public_state"})", row("clear after clear - ok")},
      {R"({"event": "operator_settings_changed", "changed_fields": ["install_root", "x"],
          "services_restarted": true})",
       row("settings changed install_root,x services=restarted")},
      {R"({"event": "operator_settings_changed", "changed_fields": []})",
       row("settings changed -")},
      {R"({"event": "addon_categories_changed", "changes": {"build": false, "stats": true,
          "currencies": "on"}})",
       row("addon sharing changed: build off, stats on")},
      {R"({"event": "addon_categories_changed"})", row("addon sharing changed: -")},
      {R"({"event": "relay_serving_changed", "serving": true, "display_name": "Ana",
          "public_character_id": "velbrook-char:1"})",
       row("relay now serving Ana")},
      {R"({"event": "relay_serving_changed", "serving": true, "display_name": "",
          "public_character_id": "velbrook-char:1"})",
       row("relay now serving velbrook-char:1")},
      {R"({"event": "relay_serving_changed", "serving": true})", row("relay now serving -")},
      {R"({"event": "relay_serving_changed", "serving": false, "display_name": "Ana"})",
       row("relay stopped serving (cleared or expired)")},
      {R"({"event": "snapshot_schema_rejection_changed", "rejecting": true, "invalid_records": 3})",
       row("snapshot schema rejected 3 line(s)")},
      {R"({"event": "snapshot_schema_rejection_changed", "rejecting": true})",
       row("snapshot schema rejected 0 line(s)")},
      {R"({"event": "snapshot_schema_rejection_changed", "rejecting": false})",
       row("snapshot schema accepting new lines again")},
      {R"({"event": "operator_publishing_action", "enabled": true, "channel_login": "streamer"})",
       row("went live (streamer)")},
      {R"({"event": "operator_publishing_action", "enabled": "true", "channel_login": "streamer"})",
       row("publishing paused (streamer)")},
      {R"({"event": "operator_app_start"})", row("app started")},
      {R"({"event": "operator_app_close", "stopped_companion": true})",
       row("app closed stopped_companion=yes")},
      {R"({"event": "operator_app_close"})", row("app closed stopped_companion=no")},
      {R"({"event": "watcher_crashed", "ok": false})", row("watcher_crashed failed")},
      {R"({"ok": 0})", row("event ok")},
      {"  not json at all \t", "not json at all"},
      {"[1, 2]", "[1, 2]"},
  };
  for (const Case& c : cases) {
    // Names the record in a failure message, as the comparison below is shared by the whole table.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(project_event_trail(text_of({c.line})).formatted_rows, Rows{c.shown});
  }
}

// Runs with the computer's local time five and a half hours ahead of UTC.
class LocalZone {
 public:
  // POSIX gives the offset as what is added to local time to reach UTC, so -5:30 means ahead of
  // UTC. The old value is copied into a string first, because the pointer from getenv may not
  // survive the setenv that follows.
  LocalZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "VBT-5:30", 1);
    ::tzset();
  }
  ~LocalZone() {
    // A variable that was unset is removed again rather than set to some text. The tzset after it
    // is needed for the C library to take up the restored zone.
    saved_ ? ::setenv("TZ", saved_->c_str(), 1) : ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // No value means TZ was not set at all before the constructor ran.
  std::optional<std::string> saved_;
};

// Only a full UTC time ending in Z is moved to local time: 03:04:05 plus 5:30 gives 08:34:05, and
// 23:59:59 wraps past midnight to 05:29:59. A time with an offset, a fraction or a month of 13
// keeps its own clock digits, so 03:04:05+01:00 stays 03:04:05.
TEST(EventTrail, ShortTimes) {
  // A named object, so the zone holds until the test ends; an unnamed one would restore TZ before
  // the first case ran.
  LocalZone zone;
  struct Case {
    const char* times;  // the record's time members
    const char* shown;
  };
  // Two malformed times part ways: 12:00 falls back to the dashes, while the text with an
  // underscore between date and time is shown whole.
  const Case cases[] = {
      {R"("logged_utc": "2025-01-02T03:04:05Z")", "08:34:05"},
      {R"("logged_utc": "2025-01-02 03:04:05")", "03:04:05"},
      {R"("logged_utc": "12:00")", "--:--:--"},
      {R"("logged_utc": "2025-01-02T03:04:05+01:00")", "03:04:05"},
      {R"("logged_utc": "2025-01-02T03:04:05.250Z")", "03:04:05"},
      {R"("logged_utc": "2025-13-02T03:04:05Z")", "03:04:05"},
      {R"("logged_utc": "2025-01-02_03:04:05")", "2025-01-02_03:04:05"},
      {R"("logged_utc": "", "generated_utc": "2025-01-02 10:00:00")", "10:00:00"},
      {R"("generated_utc": "2025-01-02T23:59:59Z")", "05:29:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.times);
    std::string line = std::string(R"({"event": "operator_app_start", )") + c.times + "}";
    // This log has no final newline, so it also checks that an unterminated last line is read.
    EXPECT_EQ(project_event_trail(line).formatted_rows,
              Rows{std::string(c.shown) + "  app started"});
  }
}

// Builds a poll record without the approved and publish_decision members, which is why the rows
// below read not-approved and publish=blocked. Equal arguments give identical text, so repeated
// calls stand for a repeated poll.
std::string poll(const std::string& blocked = "companion_not_approved", bool uploaded = false,
                 int sequence = 1) {
  // The reason is pasted in unescaped, so it must not contain quotes or backslashes.
  return R"({"event": "companion_poll", "character_key": "x:ana-f", "blocked_reason": ")" +
         blocked + R"(", "relay_uploaded": )" + (uploaded ? "true" : "false") +
         R"(, "latest_sequence": )" + std::to_string(sequence) + "}";
}

// The text spans two lines and therefore has to pass through text_of before projection. The error
// is pasted in unescaped.
std::string failed_clear(const std::string& error = "HTTP 500") {
  return R"({"event": "public_state_cleared_due_to_block", "ok": false, "channel_login": "streamer",
             "blocked_reason": "companion_not_approved", "relay_error": ")" +
         error + R"(", "retry_generation": 2})";
}

// The expected rows match the builders' default arguments; changing a default means changing these
// texts too.
const std::string POLL_ROW =
    row("poll Ana seq=1 not-approved publish=blocked block=companion_not_approved");
const std::string PAUSED_POLL_ROW = row("poll Ana seq=1 not-approved publish=blocked block=paused");
const std::string UPLOADED_ROW = row("poll Ana seq=1 not-approved publish=blocked relay=upload");
// The name is a dash because failed_clear gives no character. The relay error does not appear
// either, so clears failing with HTTP 500 and HTTP 502 have the same row text.
const std::string FAILED_CLEAR_ROW =
    row("clear public-state - block=companion_not_approved failed");

// Polls and failed clears are remembered separately. A failed clear does not end a run of polls,
// nor does an ordinary poll end a run of failed clears, so the two can alternate without filling
// the trail.
TEST(EventTrail, CollapsesRepeatedPollsAndFailedClears) {
  const std::string start = R"({"event": "operator_app_start"})";
  struct Case {
    const char* name;
    Lines lines;
    Rows rows;
  };
  // What ends a run differs by kind. An app start between equal polls brings the poll row back,
  // but leaves a failed clear collapsed. The failed clear is listed anew after an upload, a relay
  // stop, an operator clear, a session close or a clear that worked, and also when its relay error
  // changes, although both rows then read alike. An unreadable line gets a row without ending the
  // poll run, and blank lines get none.
  const Case cases[] = {
      {"ten identical polls", Lines(10, poll()), {POLL_ROW}},
      {"a different poll between",
       {poll(), poll(), poll("paused"), poll(), poll()},
       {POLL_ROW, PAUSED_POLL_ROW, POLL_ROW}},
      {"another record between polls",
       {poll(), start, poll()},
       {POLL_ROW, row("app started"), POLL_ROW}},
      {"a failed clear between polls",
       {poll(), failed_clear(), poll()},
       {POLL_ROW, FAILED_CLEAR_ROW}},
      {"a poll between failed clears",
       {failed_clear(), poll(), failed_clear()},
       {FAILED_CLEAR_ROW, POLL_ROW}},
      {"an upload between failed clears",
       {failed_clear(), poll("", true), failed_clear()},
       {FAILED_CLEAR_ROW, UPLOADED_ROW, FAILED_CLEAR_ROW}},
      {"another relay error",
       {failed_clear(), failed_clear("HTTP 502")},
       {FAILED_CLEAR_ROW, FAILED_CLEAR_ROW}},
      {"the relay stopped serving",
       {failed_clear(), R"({"event": "relay_serving_changed", "serving": false})", failed_clear()},
       {FAILED_CLEAR_ROW, row("relay stopped serving (cleared or expired)"), FAILED_CLEAR_ROW}},
      {"an operator clear",
       {failed_clear(), R"({"event": "operator_clear_public_state", "action": "delete"})",
        failed_clear()},
       {FAILED_CLEAR_ROW, row("clear after delete - ok"), FAILED_CLEAR_ROW}},
      {"the session closed",
       {failed_clear(), R"({"event": "addon_session_goodbye_closed"})", failed_clear()},
       {FAILED_CLEAR_ROW, row("Game session ended; viewer state cleared"), FAILED_CLEAR_ROW}},
      {"a clear that worked",
       {failed_clear(),
        R"({"event": "public_state_cleared_due_to_block", "ok": true, "blocked_reason": "x"})",
        failed_clear()},
       {FAILED_CLEAR_ROW, row("clear public-state - block=x ok"), FAILED_CLEAR_ROW}},
      {"an unrelated record keeps the failed clear",
       {failed_clear(), start, failed_clear()},
       {FAILED_CLEAR_ROW, row("app started")}},
      {"a broken line leaves the run alone",
       {"", "   ", poll(), "{broken", poll()},
       {POLL_ROW, "{broken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(project_event_trail(text_of(c.lines)).formatted_rows, c.rows);
  }
}

// Projects for the channel streamer. A record naming another channel does not touch the flag,
// while one with no channel_login, such as the stop record here, does count.
TEST(EventTrail, ClearPendingFollowsThisChannelOnly) {
  const std::string uploaded = poll("", true);
  const std::string stopped = R"({"event": "relay_serving_changed", "serving": false})";
  // Used to show that the relay serving again does not settle a pending clear; an upload does.
  const std::string serving = R"({"event": "relay_serving_changed", "serving": true})";
  struct Case {
    const char* name;
    Lines lines;
    bool pending;
  };
  // A clear reported as worked does not always mean the flag is off. A successful operator clear
  // raises it until an upload follows, and a successful block clear leaves an earlier failure
  // pending. An upload or a relay stop takes it down.
  const Case cases[] = {
      {"nothing", {}, false},
      {"a poll whose clear failed",
       {R"({"event": "companion_poll", "public_state_clear": {"ok": false}})"},
       true},
      {"a poll whose clear worked",
       {R"({"event": "companion_poll", "public_state_clear": {"ok": true}})"},
       false},
      {"then an upload",
       {R"({"event": "companion_poll", "public_state_clear": {"error": "x"}})", uploaded},
       false},
      {"a failed block clear", {failed_clear()}, true},
      {"a worked block clear leaves it",
       {failed_clear(), R"({"event":
        "public_state_cleared_due_to_block", "ok": true})"},
       true},
      {"then the relay stopped serving", {failed_clear(), stopped}, false},
      {"an operator clear that worked",
       {R"({"event": "operator_clear_public_state", "ok": true})", serving},
       true},
      {"an operator clear, then an upload",
       {R"({"event": "operator_clear_public_state", "ok": true})", uploaded},
       false},
      {"an operator clear that skipped the published character",
       {R"({"event": "operator_clear_public_state", "skipped_published_public_character_id": "c1"})"},
       false},
      {"another channel's failed clear",
       {R"({"event": "public_state_cleared_due_to_block", "ok": false, "channel_login": "other"})"},
       false},
      {"another channel's stop",
       {failed_clear(), R"({"event": "relay_serving_changed",
        "serving": false, "channel_login": "other"})"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventTrail trail = project_event_trail(text_of(c.lines), "streamer");
    EXPECT_EQ(trail.clear_pending, c.pending);
    // Records of every channel are listed.
    EXPECT_EQ(trail.formatted_rows.size(), c.lines.size());
  }
}

// The two polls differ in sequence alone and still share one row, yet latest_poll must come from
// the second. Three lines thus give two rows and a latest sequence of 2.
TEST(EventTrail, LatestPollIsTheNewestEvenWhenCollapsed) {
  EventTrail trail = project_event_trail(
      text_of({poll("x", false, 1), poll("x", false, 2), R"({"event": "operator_app_start"})"}));
  // Stops the test here if there is no poll, since the next line dereferences it.
  ASSERT_TRUE(trail.latest_poll);
  EXPECT_EQ(trail.latest_poll->at("latest_sequence"), 2);
  EXPECT_EQ(trail.formatted_rows.size(), 2u);
  // Without a poll in the log, latest_poll stays empty.
  EXPECT_FALSE(project_event_trail(text_of({R"({"event": "operator_app_start"})"})).latest_poll);
}

TEST(EventTrail, ReadsTheLogsLastLines) {
  testing::TempFolder folder;
  // A log that does not exist yet gives an empty trail, not an error.
  EXPECT_TRUE(read_event_trail(folder.file("missing.jsonl"), "").formatted_rows.empty());
  std::string log;
  // The running number ties each row to its line, so the rows at both ends show which part of the
  // file was read.
  for (int i = 1; i <= 700; ++i)
    log += R"({"event": "operator_character_action", "action": "approve", "snapshot_sequence": )" +
           std::to_string(i) + "}\n";
  EventTrail trail = read_event_trail(folder.write("events.jsonl", log), "");
  // Must be fatal, as front() and back() need a row to exist.
  ASSERT_EQ(trail.formatted_rows.size(), EVENT_TRAIL_TAIL_LINES);
  // Of 700 lines the last 600 remain, so the first one kept is 700 - 600 + 1 = 101. A different
  // tail limit changes this number.
  EXPECT_EQ(trail.formatted_rows.front(), row("character approve - seq=101"));
  EXPECT_EQ(trail.formatted_rows.back(), row("character approve - seq=700"));
}

}  // namespace
}  // namespace velbrook::operator_service
