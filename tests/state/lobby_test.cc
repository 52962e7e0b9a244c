// The lobby over real bridge logs written with the game's text-log prefix, judged at a fixed time.
#include "companion/state/lobby.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "companion/bridge/reader.h"
#include "companion/common/files.h"
#include "state_test_support.h"
#include "tests/support/fixtures.h"

namespace velbrook::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velbrook::testing::line_of;
using velbrook::testing::snapshot_record;

constexpr const char* SESSION = "s-current";
// The text after the first colon is the name that character_snapshot puts into the record.
constexpr const char* GRIMBOLD = "Martyrs Square:Grimbold";

// Replaces key and name together so that they agree. A key without a colon is used whole as the
// name, since npos + 1 wraps to 0.
bj::object character_snapshot(const std::string& session, std::int64_t sequence,
                              const std::string& key = GRIMBOLD) {
  bj::object record = snapshot_record(session, sequence);
  record["character"].as_object()["key"] = key;
  record["character"].as_object()["name"] = key.substr(key.find(':') + 1);
  return record;
}

// Takes the fixture record and replaces just the session, so its sequence and export settings are
// those of the fixture.
bj::object hello(const std::string& session) {
  bj::object record = velbrook::testing::fixture_json("snapshots/hello-snapshot.json").as_object();
  record["session_id"] = session;
  return record;
}

bj::object goodbye(const std::string& session, std::int64_t sequence) {
  return {{"schema_version", 2},   {"addon", "Velbrook"},  {"record_type", "goodbye"},
          {"session_id", session}, {"sequence", sequence}, {"reason", "ui_shutdown"}};
}

bj::object keepalive(const std::string& session, std::int64_t sequence) {
  return {{"schema_version", 2},
          {"addon", "Velbrook"},
          {"record_type", "keepalive"},
          {"session_id", session},
          {"sequence", sequence}};
}

// Works on its own copy, so the caller's record stays whole. The result is still well-formed JSON,
// which the reader counts as invalid rather than malformed.
bj::object invalid(bj::object record) {
  record["equipped_gear"].as_object()["slots"].as_array().pop_back();  // a slot short
  return record;
}

// One log line: a record logged some seconds before now.
struct Line {
  // Age relative to the fixture's clock; a larger number is an older line.
  std::int64_t seconds_ago;
  bj::object record;
};

class Lobby : public state_store::testing::StateDir {
 protected:
  // The log prefix carries local time, so the clock's instant is converted first; a UTC text would
  // shift every age by the zone's offset.
  std::string prefix(std::int64_t seconds_ago) const {
    std::string local =
        time::local_text(clock_.now() - std::chrono::seconds(seconds_ago));  // YYYY-MM-DD HH:MM:SS
    return ::velbrook::testing::textlog_prefix(local);
  }
  // Lines are written in the order given, without sorting, so tests list the oldest first. The log
  // is replaced as a whole, so a scan inside a loop sees nothing of the case before it.
  std::string write_log(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines) text += prefix(line.seconds_ago) + line_of(line.record) + "\n";
    files::atomic_replace(log(), text);
    return log();
  }
  std::string log() const { return path("Velbrook.log"); }
  bj::object scan(const std::vector<Line>& lines) {
    // The null read result makes scan_lobby read the log itself.
    return scan_lobby(write_log(lines), nullptr, clock_);
  }
  LocalTime now() const { return local_now(clock_); }
  std::string local_text_ago(std::int64_t seconds) const {
    return time::local_text(clock_.now() - std::chrono::seconds(seconds));
  }

  // Not moved by the tests here, so ages are exact to the second and 180 can be told from 181.
  state_store::testing::SettableClock clock_{"2026-03-01T12:00:00Z"};
};

TEST_F(Lobby, MissingLogGivesTheEmptyDocument) {
  // Compared as a whole object, so the document must carry every field even when there is nothing
  // to report, and a new field has to be added here too.
  const bj::value expected = bj::object{{"alive", false},
                                        {"valid", 0},
                                        {"malformed", 0},
                                        {"invalid", 0},
                                        {"ignored", 0},
                                        {"latest", nullptr},
                                        {"latest_valid_snapshot", nullptr},
                                        {"latest_last_seen", ""},
                                        {"log_last_seen", ""},
                                        {"log_recent", false},
                                        {"valid_after_newest_failure", false},
                                        {"latest_bridge_record", nullptr},
                                        {"latest_bridge_last_seen", ""},
                                        {"latest_goodbye_record", nullptr},
                                        {"session_phase", "none"},
                                        {"session_ended", false},
                                        {"active_character_key", ""},
                                        {"characters", bj::object{}}};
  EXPECT_EQ(bj::value(scan_lobby(log(), nullptr, clock_)), expected);
}

TEST_F(Lobby, NewestInvalidSnapshotHidesLatestButKeepsTheValidOne) {
  // The newer snapshot fails, so latest is null while latest_valid_snapshot falls back to sequence
  // 1. The failed line still counts as activity: the log was last seen 20 seconds ago, not 30.
  bj::object lobby =
      scan({{30, character_snapshot(SESSION, 1)}, {20, invalid(character_snapshot(SESSION, 2))}});
  EXPECT_EQ(lobby.at("latest"), nullptr);
  EXPECT_EQ(lobby.at("latest_valid_snapshot").at("sequence"), 1);
  EXPECT_EQ(lobby.at("valid"), 1);
  EXPECT_EQ(lobby.at("invalid"), 1);
  EXPECT_EQ(lobby.at("alive"), true);
  EXPECT_EQ(lobby.at("log_last_seen"), bj::value(local_text_ago(20)));
  EXPECT_EQ(lobby.at("log_recent"), true);
  // With no current snapshot nothing is being played.
  EXPECT_EQ(lobby.at("active_character_key"), "");
  // The character stays in the list on the strength of its older valid snapshot, but is not live.
  EXPECT_EQ(lobby.at("characters").at(GRIMBOLD).at("live"), false);
}

TEST_F(Lobby, SessionPhase) {
  bj::object no_export = hello(SESSION);
  // An otherwise usable hello that announces no export must not start a handshake phase.
  no_export["export_enabled"] = false;
  struct Case {
    const char* label;
    std::vector<Line> lines;
    const char* phase;
  };
  // A hello is a reload when a goodbye of a different session came before it, and a plain
  // handshake without one. A goodbye carrying the hello's own session id does not make it a
  // reload. A character snapshot ends the phase.
  const Case cases[] = {
      {"hello after a goodbye of an older session",
       {{50, goodbye("s-old", 9)}, {40, hello(SESSION)}},
       "reload_handshake"},
      {"hello with no goodbye in the window", {{40, hello(SESSION)}}, "handshake"},
      {"hello after a goodbye of its own session",
       {{50, goodbye(SESSION, 9)}, {40, hello(SESSION)}},
       "handshake"},
      {"hello without export", {{40, no_export}}, "none"},
      {"a character is exported",
       {{40, hello(SESSION)}, {30, character_snapshot(SESSION, 2)}},
       "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.lines).at("session_phase"), c.phase) << c.label;
}

TEST_F(Lobby, LiveStaleAndEndedSessions) {
  struct Case {
    const char* label;
    std::vector<Line> lines;
    bool ended;
    const char* active;
    bool live, stale;
  };
  // Silence makes a session stale from 181 seconds on, and 180 is still live. A goodbye ends it
  // after a grace that 10 seconds have not used up and 25 have; an ended session has no active
  // character and is neither live nor stale. Goodbyes and keepalives count only for the session of
  // the current snapshot: a keepalive 10 seconds old revives a snapshot 181 seconds old, but not
  // if it comes from s-old.
  const Case cases[] = {
      {"recent snapshot", {{30, character_snapshot(SESSION, 5)}}, false, GRIMBOLD, true, false},
      {"goodbye within its grace",
       {{30, character_snapshot(SESSION, 5)}, {10, goodbye(SESSION, 6)}},
       false,
       GRIMBOLD,
       true,
       false},
      {"goodbye past its grace",
       {{30, character_snapshot(SESSION, 5)}, {25, goodbye(SESSION, 6)}},
       true,
       "",
       false,
       false},
      {"goodbye of another session",
       {{30, character_snapshot(SESSION, 5)}, {25, goodbye("s-old", 6)}},
       false,
       GRIMBOLD,
       true,
       false},
      {"silent for 181 seconds",
       {{181, character_snapshot(SESSION, 5)}},
       false,
       GRIMBOLD,
       false,
       true},
      {"silent for exactly 180 seconds",
       {{180, character_snapshot(SESSION, 5)}},
       false,
       GRIMBOLD,
       true,
       false},
      {"keepalive of its session",
       {{181, character_snapshot(SESSION, 5)}, {10, keepalive(SESSION, 6)}},
       false,
       GRIMBOLD,
       true,
       false},
      {"keepalive of another session",
       {{181, character_snapshot(SESSION, 5)}, {10, keepalive("s-old", 6)}},
       false,
       GRIMBOLD,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bj::object lobby = scan(c.lines);
    EXPECT_EQ(lobby.at("session_ended"), c.ended);
    EXPECT_EQ(lobby.at("active_character_key"), c.active);
    const bj::value& entry = lobby.at("characters").at(GRIMBOLD);
    EXPECT_EQ(entry.at("live"), c.live);
    EXPECT_EQ(entry.at("stale"), c.stale);
  }
}

TEST_F(Lobby, OnlyTheCurrentSessionsCharacterIsLive) {
  // The older character was seen 60 seconds ago, well within the live limit, so its session alone
  // keeps it from being live. It is not stale either, because stale describes the character of the
  // current session.
  bj::object lobby = scan({{60, character_snapshot("s-old", 3, "Martyrs Square:Older")},
                           {30, character_snapshot(SESSION, 5)}});
  const bj::object& characters = lobby.at("characters").as_object();
  ASSERT_EQ(characters.size(), 2u);
  EXPECT_EQ(characters.at("Martyrs Square:Older").at("live"), false);
  EXPECT_EQ(characters.at("Martyrs Square:Older").at("stale"), false);
  EXPECT_EQ(characters.at(GRIMBOLD).at("live"), true);

  // A roster entry of the played key that the reader tied to another session is not the one played.
  bridge::SnapshotReadResult result;
  // The read result is put together by hand to get a snapshot and a roster entry that share a key
  // but not a session.
  result.snapshot = std::make_shared<const bj::value>(character_snapshot(SESSION, 5));
  result.valid_count = 1;
  result.latest_last_seen = local_text_ago(10);
  bridge::RosterEntry entry;
  entry.key = GRIMBOLD;
  entry.session_id = "s-old";
  result.characters.push_back(entry);
  lobby = lobby_from_read_result(result, now());
  // The active key comes from the snapshot, while live and stale also need the entry's session to
  // match.
  EXPECT_EQ(lobby.at("active_character_key"), GRIMBOLD);
  EXPECT_EQ(lobby.at("characters").at(GRIMBOLD).at("live"), false);
  EXPECT_EQ(lobby.at("characters").at(GRIMBOLD).at("stale"), false);
}

TEST_F(Lobby, ReadsOnlyTheNewestWindowOfTheLog) {
  // The snapshot is the first line, and filler is added until the log is larger than the window,
  // so at least the start of that line falls outside and it can no longer be read.
  std::string text = prefix(100) + line_of(character_snapshot(SESSION, 1)) + "\n";
  const std::string filler = prefix(50) + line_of(keepalive(SESSION, 2)) + "\n";
  while (text.size() <= MAX_LOBBY_LOG_BYTES) text += filler;
  files::atomic_replace(log(), text);
  bj::object lobby = scan_lobby(log(), nullptr, clock_);
  EXPECT_EQ(lobby.at("valid"), 0);
  EXPECT_EQ(lobby.at("characters"), bj::value(bj::object{}));
  // Shows that the window was really read, so the zero above does not come from an empty or
  // missing log.
  EXPECT_GT(lobby.at("ignored").as_int64(), 0);
}

TEST_F(Lobby, GivenReadResultIsUsedWithoutTouchingTheFile) {
  write_log({{30, character_snapshot(SESSION, 5)}});
  bridge::SnapshotReadResult result = bridge::Reader().load_latest_snapshot_recent(log());
  // With the file gone, the values below can come only from the result passed in.
  fs::remove(log());
  bj::object lobby = scan_lobby(log(), &result, clock_);
  EXPECT_EQ(lobby.at("valid"), 1);
  EXPECT_EQ(lobby.at("active_character_key"), GRIMBOLD);
}

TEST_F(Lobby, TimeTests) {
  EXPECT_EQ(parse_last_seen(local_text_ago(0)), now());
  // Besides impossible dates and times, this covers texts a loose parser would let through. The
  // last two have the right length of 19 characters, so checking length alone is not enough: one
  // has its digits shifted, the other a sign in place of a digit.
  for (const char* text : {"", "2026-13-01 12:00:00", "2026-03-01 99:00:00", "2026-02-30 12:00:00",
                           "2026-03-01 12:00:60", "2026-03-01T12:00:00", " 2026-03-01 12:00:00",
                           "2026-03-01 12:00:00 ", "2026-3-01 12:00:000", "+026-03-01 12:00:00"}) {
    EXPECT_EQ(parse_last_seen(text), std::nullopt) << text;
    // An unreadable time is neither recent nor past its grace, so it cannot keep a session live or
    // end one.
    EXPECT_FALSE(last_seen_within_live_timeout(text, now())) << text;
    EXPECT_FALSE(goodbye_grace_elapsed(text, now())) << text;
  }
  struct Case {
    std::int64_t seconds_ago;
    bool recent, grace_elapsed;
  };
  // Both limits are inclusive: the grace has elapsed at 20 seconds and the live limit still holds
  // at 180. A time 60 seconds in the future counts as recent.
  const Case cases[] = {{-60, true, false}, {0, true, false},  {19, true, false},
                        {20, true, true},   {180, true, true}, {181, false, true}};
  for (const Case& c : cases) {
    std::string text = local_text_ago(c.seconds_ago);
    EXPECT_EQ(last_seen_within_live_timeout(text, now()), c.recent) << c.seconds_ago;
    EXPECT_EQ(goodbye_grace_elapsed(text, now()), c.grace_elapsed) << c.seconds_ago;
  }
}

TEST_F(Lobby, TailText) {
  std::string hundred;
  for (int i = 1; i <= 100; ++i) hundred += fmt::format("line {}\n", i);
  std::string expected_last_80;
  for (int i = 21; i <= 100; ++i)
    expected_last_80 += fmt::format("{}line {}", i > 21 ? "\n" : "", i);
  // Together with their line ends these make 80002 bytes, more than the 65536 that tail_text looks
  // at.
  const std::string long_a(40000, 'a'), long_b(40000, 'b');

  struct Case {
    const char* label;
    std::optional<std::string> bytes;  // nothing: no file
    std::size_t max_lines;
    std::string expected;
  };
  // CRLF and a lone CR end a line just as LF does, and each undecodable byte becomes its own
  // replacement character. In the window case the second line and two line ends take 40002 bytes,
  // so 25534 of the a's remain: a line cut by the window is kept in part, not dropped.
  const Case cases[] = {
      {"last 80 of 100 lines", hundred, 80, expected_last_80},
      {"fewer lines than asked", "one\r\ntwo\rthree", 80, "one\ntwo\nthree"},
      {"undecodable bytes replaced", "ok\n\xff\xfe bad\n", 80, "ok\n\xEF\xBF\xBD\xEF\xBF\xBD bad"},
      {"first line of the window cut", long_a + "\n" + long_b + "\n", 80,
       long_a.substr(long_a.size() - (65536 - long_b.size() - 2)) + "\n" + long_b},
      {"empty file", "", 80, ""},
      {"missing file", std::nullopt, 80, ""},
  };
  for (const Case& c : cases) {
    std::string file = path("events.jsonl");
    // All cases share one file name, so the previous file must go or the missing-file case would
    // read it. Removing a file that is not there is no error.
    fs::remove(file);
    if (c.bytes) files::atomic_replace(file, *c.bytes);
    EXPECT_EQ(tail_text(file, c.max_lines), c.expected) << c.label;
  }

  files::atomic_replace(path("small.bin"), std::string(2000, 'x') + "end");
  // The file has 2003 bytes. Asking for 10 returns 1021 + 3 = 1024, so a smaller limit is raised
  // to 1024; a limit beyond the file's size returns all of it.
  EXPECT_EQ(tail_bytes(path("small.bin"), 10), std::string(1021, 'x') + "end");
  EXPECT_EQ(tail_bytes(path("small.bin"), 1 << 20).size(), 2003u);
  EXPECT_EQ(tail_bytes(path("absent.bin"), 1024), "");
}

}  // namespace
}  // namespace velbrook::state
