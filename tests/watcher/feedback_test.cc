/*
 * Checks the feedback CSV from its pieces up to real files: how content becomes rows, how text is
 * encoded and quoted, and how a file is written, replaced and read back. Expected bytes are
 * spelled out as literals where the format itself is under test, while the file tests compare
 * against feedback_csv_bytes, so they depend on the format tests holding. The last two tests cover
 * the sources of those rows: the upload health state that decides when an error is shown, and the
 * terminal clear path that fills the file from a lookup and an event. Files live in a temporary
 * folder owned by each test or case.
 */
#include "companion/watcher/feedback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "companion/common/files.h"
#include "tests/support/fixtures.h"

namespace velbrook::watcher {
namespace {

using testing::TempFolder;

using velbrook::testing::parse;

// The value column of row id (1-12) of the file's bytes.
std::string row_value(const std::string& bytes, int id) {
  // The leading line break ties the id to the start of a line, so looking for row 2 cannot match
  // the end of "12,".
  std::string prefix = "\n" + std::to_string(id) + ",";
  auto at = bytes.find(prefix);
  if (at == std::string::npos) return "<missing>";
  // The search starts at the key, so the next comma ends it and the value follows. For id 8,
  // "8,last_snapshot_sequence,42" gives "42". The value is returned raw up to the line break:
  // quotes stay in place, and a quoted value with a line break inside would be cut short.
  auto value_at = bytes.find(',', at + prefix.size()) + 1;
  return bytes.substr(value_at, bytes.find('\n', value_at) - value_at);
}

TEST(FeedbackCsv, WritesTheTwelveRowsExactly) {
  // The content holds pointers to these two values, so they have to outlive the feedback_csv_bytes
  // call.
  bj::value snapshot =
      parse(R"({"export_enabled":true,"character":{"key":"k1"},"sequence":42,"session_id":"s-1"})");
  bj::value action = parse(R"({"action":"approved","character_key":"k1"})");
  FeedbackContent content;
  content.snapshot = &snapshot;
  content.companion_detected = true;
  content.character_approved = true;
  content.backend_connected = true;
  content.twitch_channel = "chan,nel";
  content.last_upload_utc = "2025-06-14T19:03:07Z";
  content.last_error = "say \"\xE2\x82\xAC\xC3\xA9\" \xC4\x81\xF0\x9F\x98\x80\nnext";  // "€é" ā😀
  content.snapshot_schema_invalid_count = 3;
  content.companion_action = &action;

  // Comparing the whole output fixes row order, ids and the two lines above the rows. In row 12
  // the euro sign becomes byte 80 and é becomes E9, the two characters outside the code page
  // become one ? each, the inner quotes are doubled, and the line break stays as it is inside the
  // quoted field.
  EXPECT_EQ(feedback_csv_bytes(content),
            "Ignored by BuildTableFromCSV,,\n"
            "ID,key,value\n"
            "1,schema_version,2\n"
            "2,companion_detected,true\n"
            "3,backend_connected,true\n"
            "4,twitch_channel,\"chan,nel\"\n"
            "5,character_export_seen,true\n"
            "6,character_approved_in_companion,true\n"
            "7,companion_character_action,approved\n"
            "8,last_snapshot_sequence,42\n"
            "9,session_id,s-1\n"
            "10,last_upload_utc,2025-06-14T19:03:07Z\n"
            "11,snapshot_schema_invalid_count,3\n"
            "12,last_error,\"say \"\"\x80\xE9\"\" ??\nnext\"\n");
}

// Rows computed from JSON are strict about types. Export counts as seen only with a boolean true
// flag and an object under character, though that object may be empty; the number 1 or a string
// does not qualify. A missing action gives "none", a missing or non-numeric sequence gives an
// empty value, and a negative invalid count is written as 0.
TEST(FeedbackCsv, DerivedRows) {
  struct Case {
    const char* name;
    const char* snapshot;  // nullptr: no snapshot
    const char* action;    // nullptr: no action record
    std::int64_t invalid_count;
    const char* export_seen;
    const char* action_row;
    const char* sequence;
    const char* session;
    const char* invalid;
  };
  const Case cases[] = {
      {"no snapshot", nullptr, nullptr, 0, "false", "none", "", "", "0"},
      {"export flag 1 is off",
       R"({"export_enabled":1,"character":{},"sequence":7,"session_id":"a"})",
       R"({"action":"merged"})", 2, "false", "merged", "7", "a", "2"},
      {"character not an object", R"({"export_enabled":true,"character":"x","session_id":"a"})",
       R"({"character_key":"k"})", -4, "false", "none", "", "a", "0"},
      {"sequence as text is not written",
       R"({"export_enabled":true,"character":{},"sequence":"9"})", R"({"action":"deleted"})", 1,
       "true", "deleted", "", "", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both values are built even when the case has none, because the pointers below need something
    // that lives through the iteration; the null pointer, not an empty value, is what says there
    // is no record.
    bj::value snapshot = c.snapshot ? parse(c.snapshot) : bj::value();
    bj::value action = c.action ? parse(c.action) : bj::value();
    FeedbackContent content;
    content.snapshot = c.snapshot ? &snapshot : nullptr;
    content.companion_action = c.action ? &action : nullptr;
    content.snapshot_schema_invalid_count = c.invalid_count;
    std::string bytes = feedback_csv_bytes(content);
    EXPECT_EQ(row_value(bytes, 5), c.export_seen);
    EXPECT_EQ(row_value(bytes, 7), c.action_row);
    EXPECT_EQ(row_value(bytes, 8), c.sequence);
    EXPECT_EQ(row_value(bytes, 9), c.session);
    EXPECT_EQ(row_value(bytes, 11), c.invalid);
    // Neither flag is set in any case, so these rows show the defaults, and that a snapshot alone
    // does not turn them on.
    EXPECT_EQ(row_value(bytes, 2), "false");
    EXPECT_EQ(row_value(bytes, 3), "false");
  }
}

TEST(FeedbackCsv, Cp1252Encoding) {
  // Replacement is one ? per character, not per byte: the four-byte emoji yields a single ?. A bad
  // byte costs only itself, so the b after it survives. That literal is split in two because b is
  // a hex digit and would otherwise be taken into the escape.
  const std::pair<const char*, const char*> cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"\xE2\x82\xAC \xE2\x80\x9A \xC5\xB8", "\x80 \x82 \x9F"},  // € ‚ Ÿ: the 0x80-0x9F block
      {"\xC2\xA0\xC3\xBF", "\xA0\xFF"},                          // Latin-1 range as itself
      {"\xC2\x81\xC2\x9D", "??"},                                // C1 controls the code page lacks
      {"\xE2\x80\xA8", "?"},                                     // U+2028
      {"\xF0\x9F\x98\x80", "?"},                                 // beyond the basic plane: one ?
      {"a\xFF"
       "b",
       "a?b"},  // an undecodable byte
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(encode_cp1252(input), expected) << input;
}

// Only a comma, a quote, a line feed or a carriage return brings quotes around the field; an empty
// value stays bare. Inner quotes are doubled, so say "x" ends in three quotes: two for the inner
// one and one that closes the field.
TEST(FeedbackCsv, Quoting) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},   {"", ""},
      {"a,b", "\"a,b\""},   {"say \"x\"", "\"say \"\"x\"\"\""},
      {"a\nb", "\"a\nb\""}, {"a\rb", "\"a\rb\""},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(csv_field(input), expected) << input;
}

TEST(FeedbackCsv, ReadsBackWhatItWrote) {
  TempFolder folder;
  const std::string path = folder.file("Velbrook_Feedback.csv");
  FeedbackContent content;
  content.twitch_channel = "streamer";
  content.snapshot_schema_invalid_count = 3;
  // A comma, quotes, a line break and a character of the code page's own block.
  content.last_error = "relay said \"no\", twice\nthen \xE2\x82\xAC";
  write_feedback_csv(path, content);
  std::map<std::string, std::string> values = read_feedback_values(path);
  // The size is checked before the lookups below, since operator[] on a map adds a missing key and
  // would hide a lost row.
  EXPECT_EQ(values.size(), 12u);
  EXPECT_EQ(values["schema_version"], "2");
  EXPECT_EQ(values["twitch_channel"], "streamer");
  EXPECT_EQ(values["snapshot_schema_invalid_count"], "3");
  EXPECT_EQ(values["last_error"], content.last_error);

  // The first line is dropped whatever it holds, and the next one names the columns, so their
  // order is free. In the reordered case "x,a" reads as a = x, the row with an empty key is
  // dropped, and the quoted field unescapes to q". A short row gets an empty value, the last of
  // repeated keys wins, and a final row needs no line break. Byte 81 reads as U+FFFD, whereas the
  // encoder writes ? for what it cannot map.
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"only the skipped line", "ID,key,value\n1,a,b\n", {}},
      {"columns in another order, CR LF, a blank line and an empty key",
       "skipped\r\nvalue,key\r\nx,a\r\n\r\ny,\r\n\"q\"\"\",b\r\n",
       {{"a", "x"}, {"b", "q\""}}},
      {"a short row and a repeated key",
       "skipped\nkey,value\na\nb,1\nb,2",
       {{"a", ""}, {"b", "2"}}},
      {"no key column", "skipped\nname,value\na,b\n", {}},
      {"bytes the code page leaves unassigned",
       "skipped\nkey,value\na,\x81\x92\n",
       {{"a", "\xEF\xBF\xBD\xE2\x80\x99"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the previous case, so a case without bytes really runs with no file.
    std::filesystem::remove(path);
    if (c.bytes) folder.write("Velbrook_Feedback.csv", *c.bytes);
    EXPECT_EQ(read_feedback_values(path), c.expected);
  }
  // A directory at the path exists but cannot be read as a file, which must give an empty map
  // rather than an exception.
  std::filesystem::create_directories(path + ".d");
  EXPECT_TRUE(read_feedback_values(path + ".d").empty()) << "an unreadable file reads as empty";
}

TEST(FeedbackCsv, WriteGoesOnlyIntoTheAddonsFolderAndReplacesTheFile) {
  TempFolder folder;
  std::string path = folder.file("Interface/AddOns/Velbrook/Velbrook_Feedback.csv");
  FeedbackContent content;
  content.twitch_channel = "first";
  // No addon installed: no folder is made in the game for it.
  EXPECT_FALSE(write_feedback_csv(path, content));
  EXPECT_FALSE(std::filesystem::exists(folder.file("Interface")));
  // Creating the parent folder is all that changes between the refused write and the accepted one.
  std::filesystem::create_directories(folder.file("Interface/AddOns/Velbrook"));
  EXPECT_TRUE(write_feedback_csv(path, content));
  content.twitch_channel = "second";
  EXPECT_TRUE(write_feedback_csv(path, content));
  EXPECT_EQ(files::read_bytes(path), feedback_csv_bytes(content));
  // Nothing but the file itself remains in the folder.
  std::size_t entries = 0;
  // Counts directory entries, so a temporary file left behind by either write would raise the
  // total above one.
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(folder.path() / "Interface/AddOns/Velbrook"))
    ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(FeedbackCsv, ConcurrentReaderAlwaysSeesAWholeFile) {
  TempFolder folder;
  std::string path = folder.file("Velbrook_Feedback.csv");
  // The two contents differ greatly in size, so a truncated or half-written long file matches
  // neither expected byte string.
  FeedbackContent short_content, long_content;
  short_content.last_error = "x";
  long_content.last_error = std::string(20000, 'e');
  const std::string short_bytes = feedback_csv_bytes(short_content);
  const std::string long_bytes = feedback_csv_bytes(long_content);
  // The file has to exist before the reader starts, because an empty read would count as torn.
  write_feedback_csv(path, short_content);

  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Even rounds write the long content and odd ones the short, so each round asks for a change
    // of content, beginning with the first.
    for (int i = 0; i < 100; ++i) write_feedback_csv(path, i % 2 ? short_content : long_content);
    done = true;
  });
  int reads = 0, torn = 0;
  // The flag is atomic because the writer thread sets it while this loop polls it. Any read that
  // equals neither complete version counts as torn.
  while (!done) {
    std::string bytes = files::read_bytes(path);
    ++reads;
    if (bytes != short_bytes && bytes != long_bytes) ++torn;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
}

// A failed upload with an empty error is a blocked cycle: it neither adds to the count nor resets
// it. So e1, e2, blocked, e3 still reaches three, while a success after e2 leaves e3 and e4 at
// only two. The error stays hidden until the third failure, then follows the newest one; a blocked
// cycle keeps "d" in place and a success clears it.
TEST(UploadFeedbackHealth, ThreeFailuresInARowMakeItUnhealthy) {
  struct Step {
    bool uploaded;
    const char* error;
    bool connected_after;
    const char* feedback_error_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"two failures, a blocked cycle, a third failure",
       {{false, "e1", true, ""},
        {false, "e2", true, ""},
        {false, "", true, ""},
        {false, "e3", false, "e3"}}},
      {"a success resets the count",
       {{false, "e1", true, ""},
        {false, "e2", true, ""},
        {true, "", true, ""},
        {false, "e3", true, ""},
        {false, "e4", true, ""}}},
      {"healed by the next success",
       {{false, "a", true, ""},
        {false, "b", true, ""},
        {false, "c", false, "c"},
        {false, "d", false, "d"},
        {false, "", false, "d"},
        {true, "", true, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, since the failure count carries over from one step to the next.
    UploadFeedbackHealth health;
    for (const Step& s : c.steps) {
      health.observe(s.uploaded, s.error);
      EXPECT_EQ(health.backend_connected(), s.connected_after);
      EXPECT_EQ(health.feedback_error(), s.feedback_error_after);
    }
  }
}

// The relay error from the event takes precedence over a lookup failure, and an empty one counts
// as no error. A throwing lookup must not stop the file from being written: approval falls back to
// false and the action to "none", while the rows taken from the snapshot keep their values.
TEST(TerminalClearFeedback, RowsFromLookupAndClearEvent) {
  bridge::SnapshotReadResult read;
  read.snapshot = std::make_shared<const bj::value>(
      parse(R"({"export_enabled":true,"character":{"key":"k1"},"sequence":5,"session_id":"s9"})"));
  read.invalid_count = 2;

  struct Case {
    const char* name;
    bool lookup_fails;
    const char* relay_error;
    const char* approved;
    const char* action;
    const char* last_error;
  };
  const Case cases[] = {
      {"state found", false, "", "true", "approved", ""},
      {"relay error wins", false, "relay delete failed: HTTP 500", "true", "approved",
       "relay delete failed: HTTP 500"},
      {"lookup failed", true, "", "false", "none",
       "terminal feedback state lookup failed: database is locked"},
      {"lookup failed, relay error wins", true, "boom", "false", "none", "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::string path = folder.file("feedback.csv");
    std::vector<std::string> asked;
    TerminalFeedbackLookup lookup = [&](const std::string& login, const std::string& key,
                                        const std::string& session) {
      // Recorded before the possible throw, so the arguments can be checked in the failing cases
      // too.
      asked = {login, key, session};
      if (c.lookup_fails) throw std::runtime_error("database is locked");
      return TerminalFeedbackState{parse(R"({"action":"approved"})"), true};
    };
    bj::object clear_event{{"event", "public_state_cleared_due_to_block"},
                           {"relay_error", c.relay_error}};
    write_terminal_clear_feedback(path, "streamer", lookup, read, clear_event);
    std::string bytes = files::read_bytes(path);
    // The character key and session id passed to the lookup come out of the snapshot; only the
    // login is handed in directly.
    EXPECT_EQ(asked, (std::vector<std::string>{"streamer", "k1", "s9"}));
    EXPECT_EQ(row_value(bytes, 2), "true");
    // The backend row is false in every case, even when the lookup succeeds and there is no error
    // to report.
    EXPECT_EQ(row_value(bytes, 3), "false");
    EXPECT_EQ(row_value(bytes, 4), "streamer");
    EXPECT_EQ(row_value(bytes, 6), c.approved);
    EXPECT_EQ(row_value(bytes, 7), c.action);
    EXPECT_EQ(row_value(bytes, 8), "5");
    EXPECT_EQ(row_value(bytes, 10), "");
    EXPECT_EQ(row_value(bytes, 11), "2");
    // None of the expected messages holds a comma, quote or line break, so they are written
    // without quotes and row_value returns them unchanged.
    EXPECT_EQ(row_value(bytes, 12), c.last_error);
  }
}

}  // namespace
}  // namespace velbrook::watcher
