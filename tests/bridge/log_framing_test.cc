#include "companion/bridge/log_framing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "companion/bridge/reader.h"
#include "companion/common/json.h"
#include "tests/support/fixtures.h"

namespace velbrook::bridge {
namespace {

using testing::TempFolder;

TEST(LastSeen, TextLogPrefix) {
  EXPECT_EQ(textlog_last_seen("[25/06/14][21:03:07] {}"), "2025-06-14 21:03:07");
  EXPECT_EQ(textlog_last_seen("  [99/12/31][23:59:59]x"), "2099-12-31 23:59:59");
  for (const char* none :
       {"x[25/06/14][21:03:07]", "[25/06/14] [21:03:07]", "[2025/06/14][21:03:07]",
        "[25-06-14][21:03:07]", "", "[25/06/14][21:03:0]"})
    EXPECT_EQ(textlog_last_seen(none), "") << none;
}

std::string utf16(const std::string& ascii, bool little) {
  std::string out;
  for (char c : ascii) {
    if (little) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

TEST(FileDecoding, EncodingsAndLineBoundaries) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a\nb\r\nc\rd\x0b"
       "e\x0c"
       "f\x1cg\x1dh\x1ei\xC2\x85j\xE2\x80\xA8k\xE2\x80\xA9l\n",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
      {"\xEF\xBB\xBF"
       "a\n\nb",
       {"a", "", "b"}},
      {"\xFF\xFE" + utf16("a\r\nb", true), {"a", "b"}},
      {"\xFE\xFF" + utf16("a\r\nb", false), {"a", "b"}},
      {utf16("ab\ncd", true), {"ab", "cd"}},
      {"\xFF\xFE" + utf16("ab", true) + "c", {"ab\xEF\xBF\xBD"}},  // half a character at the end
      {"a\xff\n", {"a\xEF\xBF\xBD"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    LogLines lines = decode_log_bytes(c.bytes);
    std::vector<std::string> got(lines.begin(), lines.end());
    EXPECT_EQ(got, c.lines) << json::literal(c.bytes);
  }
}

TEST(FileDecoding, TailReads) {
  TempFolder dir;
  // UTF-16LE with a mark, 20 entries of 100 characters: each entry is 2 * 102 bytes with CR LF.
  std::string text;
  for (int i = 0; i < 20; ++i) text += std::string(100, static_cast<char>('a' + i)) + "\r\n";
  std::string path = dir.write("log", "\xFF\xFE" + utf16(text, true));
  // A window that would start at an odd offset starts one byte later and drops the cut line.
  LogLines tail = read_recent_log_lines(path, 1025);
  ASSERT_GE(tail.size(), 4u);
  EXPECT_EQ(tail[tail.size() - 1], std::string(100, 't'));
  for (auto line : tail) EXPECT_EQ(line.size(), 100u) << line;  // no cut or misaligned line
  // Windows below 1024 bytes are raised to 1024.
  EXPECT_EQ(read_recent_log_lines(path, 10).size(), read_recent_log_lines(path, 1024).size());
  // A whole-file window keeps the first line and removes the mark.
  LogLines whole = read_recent_log_lines(path, 1 << 20);
  EXPECT_EQ(whole.size(), 20u);
  EXPECT_EQ(whole[0], std::string(100, 'a'));

  // UTF-8: the first line of a tail is dropped even when the cut fell on a boundary.
  std::string utf8_path =
      dir.write("log8", std::string(1500, 'x') + "\n" + std::string(1023, 'y') + "\n");
  LogLines utf8_tail = read_recent_log_lines(utf8_path, 1024);
  EXPECT_TRUE(utf8_tail.empty());
  EXPECT_TRUE(read_recent_log_lines(dir.file("missing")).empty());
}

}  // namespace
}  // namespace velbrook::bridge
