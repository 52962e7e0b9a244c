/*
 * Exercises Reader from a single log line up to whole files. Small builders turn bridge records
 * into log lines, and select walks a list of them with a fresh Reader, giving the counts, the
 * latest snapshot, the last-seen times and the roster that the selection and session tests check.
 * The decoding tests call parse_bridge_line directly and also cover its cache. The file tests
 * write logs to a temporary folder and compare full, tail and in-memory reads. Career names are
 * checked on their own at the end.
 */
#include "companion/bridge/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "companion/base/errors.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"
#include "tests/support/fixtures.h"

namespace velbrook::bridge {
namespace {

using testing::line_of;
using testing::snapshot_record;
using testing::TempFolder;

// A record that passes the identity rules but carries no snapshot, so the reader reports it as
// ignored and still as a bridge record. padded_keepalive relies on the text ending in the closing
// brace.
std::string keepalive(const std::string& session, std::int64_t sequence) {
  return line_of(bj::object{{"schema_version", 2},
                            {"addon", "Velbrook"},
                            {"record_type", "keepalive"},
                            {"session_id", session},
                            {"sequence", sequence}});
}

// The members matter exactly: goodbye_record turns the record down once a member is added or the
// reason is another one, as SessionRules shows.
std::string goodbye(const std::string& session, std::int64_t sequence) {
  return line_of(bj::object{{"schema_version", 2},
                            {"addon", "Velbrook"},
                            {"record_type", "goodbye"},
                            {"session_id", session},
                            {"sequence", sequence},
                            {"reason", "ui_shutdown"}});
}

// The reason matters to the session tests: a snapshot with "hello" marks the start of a new
// session, while the default "heartbeat" is an ordinary one.
std::string snapshot_line(const std::string& session = "s1", std::int64_t sequence = 1,
                          const std::string& reason = "heartbeat") {
  return line_of(snapshot_record(session, sequence, reason));
}

// Removing one gear slot leaves the identity members intact, so the line still counts as a bridge
// record and comes out as invalid, not as ignored. The default sequence of 2 lets it follow the
// default snapshot_line.
std::string invalid_snapshot_line(const std::string& session = "s1", std::int64_t sequence = 2) {
  auto record = snapshot_record(session, sequence);
  record["equipped_gear"].as_object()["slots"].as_array().pop_back();  // 16 slots
  return line_of(record);
}

// Each call uses a new Reader, so no cached line carries over between checks. The fallback stands
// in for the file's time and goes to the last non-blank line if that line has no time prefix.
SnapshotReadResult select(const std::vector<std::string>& lines, const std::string& fallback = "") {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return Reader().load_latest_snapshot_from_lines(views, fallback);
}

// The verdicts differ by how far a line gets. Malformed means that no JSON object could be read
// from it, ignored that it is blank or no snapshot of this addon and schema, and invalid that it
// is such a snapshot but fails its checks. Only a valid line yields a snapshot.
TEST(LineDecoding, ClassifiesLines) {
  auto record = snapshot_record();
  auto other_addon = record;
  other_addon["addon"] = "Other";
  auto old_schema = record;
  old_schema["schema_version"] = 1;
  auto float_schema = record;
  // The schema version is compared as a number, so 2.0 is as good as 2; the sequence is stricter
  // and must be an integer.
  float_schema["schema_version"] = 2.0;
  struct Case {
    std::string line;
    LineStatus status;
    bool bridge_record;
  };
  // Text in front of the first brace is skipped, whether it is a time prefix or noise, but after
  // the object only blanks may follow. The lines with 100000 brackets must end as malformed
  // instead of using up the stack. The last line gives its length of 9 because it holds a NUL
  // byte, where a plain C string would end after 6 characters.
  const Case cases[] = {
      {snapshot_line(), LineStatus::valid, true},
      {"[25/06/14][21:03:07] " + snapshot_line(), LineStatus::valid, true},
      {"  noise before " + snapshot_line() + "  ", LineStatus::valid, true},
      {line_of(float_schema), LineStatus::valid, true},
      {invalid_snapshot_line(), LineStatus::invalid, true},
      {snapshot_line() + " trailing", LineStatus::malformed, false},
      {"[25/06/14][21:03:07] plain text, no brace", LineStatus::malformed, false},
      {"[1, 2]", LineStatus::malformed, false},
      {"{\"a\": ", LineStatus::malformed, false},
      {std::string(100000, '[') + "{" + std::string(100000, ']'), LineStatus::malformed, false},
      {"{" + std::string(100000, '[') + std::string(100000, ']') + "}", LineStatus::malformed,
       false},
      {line_of(other_addon), LineStatus::ignored, false},
      {line_of(old_schema), LineStatus::ignored, false},
      {keepalive("s1", 3), LineStatus::ignored, true},
      {"   ", LineStatus::ignored, false},
      {std::string("{\"a\":\"\0\"}", 9), LineStatus::malformed, false},
  };
  Reader reader;
  for (const auto& c : cases) {
    auto parsed = reader.parse_bridge_line(c.line);
    // Statuses are compared as text so that a failure prints readable names, and the line is cut
    // to 80 characters because some cases are 200001 long.
    EXPECT_EQ(line_status_text(parsed->snapshot_status), line_status_text(c.status))
        << c.line.substr(0, 80);
    EXPECT_EQ(parsed->is_bridge_record, c.bridge_record) << c.line.substr(0, 80);
    EXPECT_EQ(parsed->snapshot != nullptr, c.status == LineStatus::valid);
  }
}

// The base record passes with sequence 0, the lowest value allowed. Every failing case then
// changes one member only, so a failure points at one rule. The addon name is case-sensitive, and
// 1.0, true and "1" are all refused as a sequence.
TEST(LineDecoding, IdentityRules) {
  auto base = bj::object{{"schema_version", 2},
                         {"addon", "Velbrook"},
                         {"record_type", "x"},
                         {"session_id", "s"},
                         {"sequence", 0}};
  EXPECT_TRUE(passes_identity_rules(base));
  struct Case {
    const char* member;
    bj::value value;
  };
  const Case failing[] = {{"schema_version", 3}, {"schema_version", "2"}, {"addon", "velbrook"},
                          {"record_type", ""},   {"session_id", 7},       {"sequence", -1},
                          {"sequence", 1.0},     {"sequence", true},      {"sequence", "1"}};
  for (const auto& c : failing) {
    auto record = base;
    record[c.member] = c.value;
    EXPECT_FALSE(passes_identity_rules(record)) << c.member << " " << json::literal(c.value);
  }
}

// A renown block with its lines out of order does not cost the whole snapshot: the line stays
// valid and just that block is taken out. The decoded record keeps what the log really said.
TEST(LineDecoding, MalformedRenownIsStrippedFromTheAcceptedSnapshotOnly) {
  auto record = snapshot_record();
  auto& lines = record["build"].as_object()["renown"].as_object()["lines"].as_array();
  // With fewer than two lines the swap would change nothing and the test would prove nothing.
  ASSERT_GE(lines.size(), 2u);
  std::swap(lines[0], lines[lines.size() - 1]);  // categories out of order
  auto parsed = Reader().parse_bridge_line(line_of(record));
  ASSERT_EQ(parsed->snapshot_status, LineStatus::valid);
  EXPECT_FALSE(parsed->snapshot->at("build").as_object().contains("renown"));
  EXPECT_TRUE(parsed->decoded->at("build").as_object().contains("renown"));
}

TEST(LineDecoding, CacheSharesResultsAndStaysBounded) {
  Reader reader;
  std::string line = snapshot_line("cache", 1);
  auto first = reader.parse_bridge_line(line);
  EXPECT_EQ(reader.parse_bridge_line(line).get(), first.get());
  // The sequence makes each of the 5000 lines a different text, so each takes its own place in the
  // cache and the first line is pushed out.
  for (int i = 0; i < 5000; ++i) reader.parse_bridge_line(keepalive("k", i));
  EXPECT_EQ(reader.decode_cache_size(), DECODE_CACHE_LINES);
  // first still holds the old result, so a newly decoded one cannot get the same address and the
  // comparison is reliable.
  EXPECT_NE(reader.parse_bridge_line(line).get(), first.get());  // evicted, decoded again

  // Several threads reading the same lines at once see one verdict per line.
  std::vector<std::thread> threads;
  std::atomic<int> valid{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Only 50 different lines are used, so the threads keep asking for the same ones. All calls
      // must find a valid snapshot: 4 threads times 200 rounds makes 800.
      for (int i = 0; i < 200; ++i)
        if (reader.parse_bridge_line(snapshot_line("t", i % 50 + 1))->snapshot_status ==
            LineStatus::valid)
          ++valid;
    });
  // The threads use reader and valid by reference, so they have to end before the total is read
  // and before those two go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(valid.load(), 800);
}

// The line lengths the reader promises: parsed up to 1 MiB, cached up to 64 KiB.
constexpr std::size_t MIB = std::size_t{1} << 20, KIB_64 = std::size_t{64} << 10;

// A keepalive whose text is exactly `bytes` long, padded in a member of its own.
std::string padded_keepalive(std::size_t bytes) {
  std::string line = keepalive("pad", 1);
  // Goes in front of the closing brace, so the record ends in an empty pad member.
  line.insert(line.size() - 1, ",\"pad\":\"\"");
  // Two characters before the end is the gap between the empty quotes, so the filler lands inside
  // the string. The subtraction is unsigned: bytes must be no smaller than the line already is, or
  // the count wraps to a huge number.
  line.insert(line.size() - 2, std::string(bytes - line.size(), 'p'));
  return line;
}

// Outside input that no number or memory bound of ours fits: each such line is malformed, never
// a value the rest of the program has to cope with.
TEST(LineDecoding, HostileNumbersAndLengths) {
  auto record = snapshot_record();
  // A marker that with_number later finds in the text and replaces. The number has to be put in as
  // text, since a value like 1e999 does not fit a double and could not be stored in the record
  // first.
  record["character"].as_object()["level"] = 987654321;
  const std::string snapshot = line_of(record);
  auto with_number = [&](const std::string& number) {
    std::string line = snapshot;
    line.replace(line.find("987654321"), 9, number);
    return line;
  };
  struct Case {
    const char* name;
    std::string line;
    LineStatus status;
    bool bridge_record;
  };
  // 1e308 still fits a double, whose limit is about 1.8e308, so that line is decoded and fails
  // only as a snapshot. 1e999 and 400 nines do not fit, so their lines are malformed. The length
  // bound comes before the blank check: a blank line would be ignored, but one byte over 1 MiB
  // makes it malformed.
  const Case cases[] = {
      {"finite", with_number("1e308"), LineStatus::invalid, true},
      {"overflow", with_number("1e999"), LineStatus::malformed, false},
      {"negative overflow", with_number("-1e999"), LineStatus::malformed, false},
      {"400 digits", with_number(std::string(400, '9')), LineStatus::malformed, false},
      {"at the length bound", padded_keepalive(MIB), LineStatus::ignored, true},
      {"over the length bound", padded_keepalive(MIB + 1), LineStatus::malformed, false},
      {"blank over the bound", std::string(MIB + 1, ' '), LineStatus::malformed, false},
  };
  Reader reader;
  for (const auto& c : cases) {
    auto parsed = reader.parse_bridge_line(c.line);
    EXPECT_EQ(line_status_text(parsed->snapshot_status), line_status_text(c.status)) << c.name;
    EXPECT_EQ(parsed->is_bridge_record, c.bridge_record) << c.name;
  }
  // What a full read makes of them: counted, and nothing non-finite anywhere in the result.
  auto result = select({with_number("1e999"), std::string(MIB + 1, ' '), snapshot});
  EXPECT_EQ(result.malformed_count, 2);
  EXPECT_EQ(result.ignored_count, 0);
  EXPECT_NO_THROW(json::canonical(result.to_json()));
}

// The caching bound includes its limit: a line of 65536 bytes is shared between calls, while one
// of 65537 is decoded anew each time and leaves the cache at one entry.
TEST(LineDecoding, LongLinesAreDecodedEveryTimeNotCached) {
  Reader reader;
  std::string kept = padded_keepalive(KIB_64);
  std::string long_line = padded_keepalive(KIB_64 + 1);
  auto first = reader.parse_bridge_line(kept);
  EXPECT_EQ(reader.parse_bridge_line(kept), first);
  auto decoded = reader.parse_bridge_line(long_line);
  EXPECT_TRUE(decoded->is_bridge_record);
  EXPECT_NE(reader.parse_bridge_line(long_line), decoded);
  EXPECT_EQ(reader.decode_cache_size(), 1u);

  // Lines just under the per-line bound fill the cache's byte budget long before its line count:
  // the oldest go, so the text it holds never passes the budget.
  Reader full;
  // 1500 lines of 64 KiB come to almost 94 MiB of text, meant to be more than the byte budget
  // holds.
  for (int i = 0; i < 1500; ++i) {
    std::string line = padded_keepalive(KIB_64);
    // Writes an eight-digit number over the first eight filler characters, so the lines differ but
    // keep their length. The search text ends in a colon and a quote, which keeps it from hitting
    // the session id "pad" earlier in the line.
    line.replace(line.find("\"pad\":\"") + 7, 8, fmt::format("{:08}", i));
    full.parse_bridge_line(line);
  }
  // All lines are exactly 64 KiB, so the number kept is simply how many fit in the budget.
  EXPECT_EQ(full.decode_cache_size(), DECODE_CACHE_BYTES / KIB_64);
}

// The newest non-blank line decides newest_line_is_invalid, and valid_after_newest_failure asks
// whether a valid snapshot came after the last bad line. A bad line at the end does not remove the
// earlier snapshot: in the first case the one with sequence 1 is still returned.
TEST(Selection, CountsFlagsAndLatestRecords) {
  {
    auto r = select({snapshot_line("s1", 1), "", "  ", invalid_snapshot_line("s1", 2)});
    EXPECT_EQ(r.valid_count, 1);
    EXPECT_EQ(r.invalid_count, 1);
    EXPECT_EQ(r.ignored_count, 0);  // blank lines are counted nowhere
    EXPECT_TRUE(r.newest_line_is_invalid);
    EXPECT_FALSE(r.valid_after_newest_failure);
    ASSERT_TRUE(r.snapshot);
    EXPECT_EQ(r.snapshot->at("sequence").as_int64(), 1);
  }
  {
    auto r = select({invalid_snapshot_line("s1", 1), "garbage", snapshot_line("s1", 2)});
    EXPECT_FALSE(r.newest_line_is_invalid);
    EXPECT_TRUE(r.valid_after_newest_failure);
    EXPECT_EQ(r.malformed_count, 1);
  }
  {
    auto r = select({invalid_snapshot_line()});
    EXPECT_TRUE(r.newest_line_is_invalid);
    EXPECT_FALSE(r.snapshot);
  }
  {
    // Latest means last in file order, whatever the sequence or session.
    auto r = select({snapshot_line("s2", 9), snapshot_line("s1", 1)});
    EXPECT_EQ(r.snapshot->at("session_id").as_string(), "s1");
  }
}

TEST(Selection, LastSeenTimesAndFallback) {
  auto r = select({"[25/06/14][21:03:07] " + snapshot_line("s1", 1), snapshot_line("s1", 2)},
                  "2025-06-14 22:00:00");
  EXPECT_EQ(r.latest_last_seen, "2025-06-14 22:00:00");  // the last line gets the file's time
  EXPECT_EQ(r.log_last_seen, "2025-06-14 22:00:00");
  // The last non-blank line has its own prefix here, so the fallback "x" is not used, and the
  // blank line after it does not take it either.
  auto r2 =
      select({snapshot_line("s1", 1), "[25/06/14][21:03:07] " + snapshot_line("s1", 2), "  "}, "x");
  EXPECT_EQ(r2.latest_last_seen, "2025-06-14 21:03:07");
  auto r3 = select(
      {"[25/06/14][21:03:07] " + snapshot_line("s1", 1), snapshot_line("s1", 2), "garbage"}, "");
  EXPECT_EQ(r3.latest_last_seen,
            "2025-06-14 21:03:07");  // an unprefixed snapshot keeps the older time
  // The newest bridge record is the unprefixed snapshot, and its own time stays empty.
  // latest_last_seen differs in that it keeps the older time already known.
  EXPECT_EQ(r3.latest_bridge_last_seen, "");
}

// The keepalive of s1 moves the time of the snapshot and its character from 21:00:00 to 21:00:30.
// The one from the other session, at 21:01:00, moves only the log's time and the latest bridge
// record.
TEST(Selection, KeepalivesMoveOnlyTheirOwnSession) {
  auto r = select({"[25/06/14][21:00:00] " + snapshot_line("s1", 1),
                   "[25/06/14][21:00:30] " + keepalive("s1", 2),
                   "[25/06/14][21:01:00] " + keepalive("other", 7)});
  EXPECT_EQ(r.latest_last_seen, "2025-06-14 21:00:30");
  EXPECT_EQ(r.log_last_seen, "2025-06-14 21:01:00");
  ASSERT_EQ(r.characters.size(), 1u);
  EXPECT_EQ(r.characters[0].last_seen, "2025-06-14 21:00:30");
  EXPECT_EQ(r.latest_bridge_record->at("session_id").as_string(), "other");
  EXPECT_EQ(r.latest_bridge_last_seen, "2025-06-14 21:01:00");
  EXPECT_EQ(r.ignored_count, 2);
}

// The three records share one character key, so they meet in one roster entry. The hidden record
// is left out of it entirely: seen stays 2, the level stays 40 instead of 1, and the latest
// sequence stays 2.
TEST(Selection, RosterFollowsExportedSnapshots) {
  auto first = snapshot_record("s1", 1);
  auto key = std::string(first["character"].as_object()["key"].as_string());
  auto second = snapshot_record("s1", 2);
  second["character"].as_object()["level"] = 40;
  second["character"].as_object().erase("name");
  auto hidden = snapshot_record("s1", 3);
  hidden["export_enabled"] = false;
  hidden["character"].as_object()["level"] = 1;
  auto r = select({"[25/06/14][21:00:00] " + line_of(first), line_of(second), line_of(hidden)});
  ASSERT_EQ(r.characters.size(), 1u);
  const RosterEntry& entry = r.characters[0];
  EXPECT_EQ(entry.key, key);
  EXPECT_EQ(entry.seen, 2);
  EXPECT_EQ(entry.level, bj::value(40));
  EXPECT_EQ(entry.name, first["character"].as_object()["name"]);  // absent: unchanged
  EXPECT_EQ(entry.latest_sequence, 2);
  EXPECT_EQ(entry.session_id, "s1");
  // The later lines have no prefix and select got no fallback, so the time of the first line
  // remains.
  EXPECT_EQ(entry.last_seen, "2025-06-14 21:00:00");
  EXPECT_EQ(entry.career_name, gamedata::career_name_for_id(
                                   value::to_int(first["character"].as_object()["career_id"])));
  EXPECT_EQ(r.snapshot->at("sequence").as_int64(), 3);  // a hidden snapshot is still the latest
}

TEST(SessionRules, GoodbyeShapeTerminalGoodbyeAndReload) {
  auto bye = json::parse(goodbye("A", 5))->as_object();
  bj::value bye_v = bye;
  EXPECT_TRUE(goodbye_record(&bye_v));
  auto extra = bye;
  extra["x"] = 1;
  auto reason = bye;
  reason["reason"] = "crash";
  bj::value extra_v = extra, reason_v = reason;
  EXPECT_FALSE(goodbye_record(&extra_v));
  EXPECT_FALSE(goodbye_record(&reason_v));

  // A goodbye is terminal when it closes the session of the latest snapshot and no other bridge
  // record comes after it.
  auto ended = select({snapshot_line("A", 1), goodbye("A", 2)});
  ASSERT_TRUE(terminal_goodbye_for_snapshot(ended));
  EXPECT_FALSE(goodbye_before_new_session_hello(ended));

  // A hello from session B after the goodbye turns the same goodbye into a reload, so the two
  // queries swap their answers.
  auto reloaded = select({snapshot_line("A", 1), goodbye("A", 2), snapshot_line("B", 1, "hello")});
  EXPECT_FALSE(terminal_goodbye_for_snapshot(reloaded));
  auto reload = goodbye_before_new_session_hello(reloaded);
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->at("session_id").as_string(), "A");

  // Even a keepalive from a session that sent no snapshot shows that the log went on, so the
  // goodbye is no longer terminal.
  auto kept_alive = select({snapshot_line("A", 1), goodbye("A", 2), keepalive("Z", 1)});
  EXPECT_FALSE(terminal_goodbye_for_snapshot(kept_alive));

  // An invalid hello still counts as the start of a new session.
  auto hello = snapshot_record("C", 1, "hello");
  hello.erase("categories");
  auto invalid_hello = select({snapshot_line("A", 1), goodbye("A", 2), line_of(hello)});
  EXPECT_TRUE(goodbye_before_new_session_hello(invalid_hello));

  // The marker is made of session id, sequence and record type. An empty session id gives no
  // marker at all, though the other two members are fine.
  auto marker = bridge_record_marker(*json::parse(goodbye("A", 2)));
  ASSERT_TRUE(marker);
  EXPECT_EQ(*marker, (BridgeRecordMarker{"A", 2, "goodbye"}));
  EXPECT_FALSE(bridge_record_marker(
      *json::parse(R"({"session_id": "", "sequence": 1, "record_type": "x"})")));
}

TEST(FileReads, MissingVanishingAndHostileFiles) {
  TempFolder dir;
  Reader reader;
  // A log that does not exist yet is not an error: both the full and the recent read return an
  // empty result.
  auto empty = reader.load_latest_snapshot(dir.file("missing"));
  EXPECT_FALSE(empty.snapshot);
  EXPECT_EQ(empty.valid_count + empty.malformed_count + empty.invalid_count + empty.ignored_count,
            0);
  EXPECT_FALSE(reader.load_latest_snapshot_recent(dir.file("missing")).snapshot);

  // The 20 MiB of braces is one line far over the 1 MiB bound, and the next line starts with NUL
  // bytes, so its length is given explicitly. Each counts as one malformed line, and neither may
  // keep the snapshot behind them from being found.
  std::string hostile = std::string(20 * 1024 * 1024, '{') + "\n" + std::string("\0\0\xff{", 4) +
                        "\n" + snapshot_line("s9", 4) + "\n";
  std::string path = dir.write("hostile.log", hostile);
  auto r = reader.load_latest_snapshot(path);
  EXPECT_EQ(r.malformed_count, 2);
  EXPECT_EQ(r.valid_count, 1);
  EXPECT_FALSE(r.latest_last_seen.empty());  // the last line falls back to the file's time

  // A folder in the log's place is a file-system error that reaches the caller.
  std::filesystem::create_directory(dir.file("folder.log"));
  EXPECT_THROW(reader.load_latest_snapshot(dir.file("folder.log")), FileError);
}

// UTF-16 little-endian with a mark, as the game writes its text logs.
std::string utf16_file(const std::string& text) {
  std::string out = "\xFF\xFE";
  // Enough for ASCII text only, where the high byte of each unit is zero. The braces matter: they
  // build a string of two characters, while parentheses would ask for a repeat count.
  for (char c : text) out += std::string{c, '\0'};
  return out;
}

// A full read takes the file in pieces; lines cut across pieces, and the last non-blank line (its
// fallback time) coming in a later piece than the blank lines after it, read as from one buffer.
TEST(FileReads, FullReadInPiecesSelectsAsOneWalk) {
  TempFolder dir;
  std::string text;
  // Starts at 1 for the snapshot added after the loop.
  int i = 0, snapshots = 1;
  while (text.size() < 2'600'000) {
    // Adding 10 keeps the minutes at two digits, from 10 to 59, as the time prefix requires.
    text += "[25/06/14][21:" + std::to_string(10 + i % 50) + ":00] ";
    if (i % 700 == 3) {
      text += snapshot_line("s1", i) + "\r\n";
      ++snapshots;
    } else if (i % 700 == 5) {
      text += keepalive("s1", i) + "\n";
    } else {
      // The filler varies from 997 to 1003 characters, so line starts drift and piece boundaries
      // cut lines at different places. The other branches mix CR LF and LF endings for the same
      // reason.
      text += std::string(997 + i % 7, 'x') + "\n";
    }
    ++i;
  }
  // The final snapshot has no prefix, so it should get the file's time. The long blank lines after
  // it stay below the 1 MiB bound, since a longer one would count as malformed and become the last
  // non-blank line itself.
  text += snapshot_line("s1", i) + "\n" + std::string(600'000, ' ') + "\n" +
          std::string(600'000, ' ') + "\n\n";
  for (const std::string& bytes : {text, utf16_file(text)}) {
    std::string path = dir.write("log", bytes);
    SnapshotReadResult full = Reader().load_latest_snapshot(path);
    // The reader walks views into this object, so it has to stay alive for the whole call below.
    LogLines lines = read_log_lines(path);
    SnapshotReadResult one_walk =
        Reader().load_latest_snapshot_from_lines(lines.lines(), file_mtime_last_seen(path));
    // Comparing the full JSON of both results covers every field it holds, so a difference in any
    // count, time or roster entry shows up.
    EXPECT_EQ(bj::value(full.to_json()), bj::value(one_walk.to_json()));
    EXPECT_EQ(full.valid_count, snapshots);
    EXPECT_EQ(full.latest_last_seen, file_mtime_last_seen(path));
    EXPECT_EQ(full.characters.at(0).last_seen, file_mtime_last_seen(path));
  }
  EXPECT_EQ(file_mtime_last_seen(dir.file("missing")), "");
}

// A tail read takes the window as the file's size gave it, however much more the file holds by
// the time it is read (as a log growing meanwhile does; a /proc file reports no size at all).
TEST(FileReads, TailReadTakesAtMostItsWindow) {
  const std::string path = "/proc/self/status";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "needs " << path;
  // The reported size of 0 makes the window empty, so no line is returned although the file has
  // content.
  EXPECT_TRUE(read_recent_log_lines(path).empty());
  EXPECT_EQ(Reader().load_latest_snapshot_recent(path).malformed_count, 0);
  EXPECT_GT(Reader().load_latest_snapshot(path).malformed_count, 0);  // a full read goes to the end
}

// A known id wins over the name passed with it, as 1 with "whatever" shows. For an unknown id such
// as 99 the passed name is returned as it is, or "unknown" if it is empty. An id held as text,
// "24", works like the number.
TEST(CareerNames, CatalogAndSorceress) {
  EXPECT_EQ(gamedata::career_name_for_id(24, "SORCERESS"), "Sorceress");
  EXPECT_EQ(gamedata::career_name_for_id(1, "whatever"), "Ironbreaker");
  EXPECT_EQ(gamedata::career_name_for_id(99, ""), "unknown");
  EXPECT_EQ(gamedata::career_name_for_id(99, "Raw"), "Raw");
  bj::value text_id = "24";
  EXPECT_EQ(gamedata::career_name_for_id(&text_id, "sorceress"), "Sorceress");
}

}  // namespace
}  // namespace velbrook::bridge
