#include "companion/bridge/log_framing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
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

// The same bytes handed over in pieces of every size decode exactly as the whole file does: code
// units, surrogate pairs, CR LF and the marks are never split wrong.
TEST(FileDecoding, PiecesDecodeLikeTheWholeFile) {
  auto units = [](std::initializer_list<unsigned> values, bool little) {
    std::string out;
    for (unsigned u : values) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += little ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
  };
  std::string long_ascii(300, 'z');
  const std::string files[] = {
      "a\r\nb\rc\n\r\nd\xC2\x85"
      "e\xE2\x80\xA8"
      "f\xE2\x80\xA9g\x0b\x0c\x1c\x1d\x1eh\r",
      long_ascii + "\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9\r\n" + long_ascii + "\n\n",
      long_ascii + "\xE2\x82\n\xF0\x9F\x98\xC3\xE0\x80\xED\xA0\x80\xff\x80\x80\x80\x80" +
          long_ascii,
      "\xEF\xBB\xBF" + long_ascii + "\r\n\xEF\xBB\xBFx",
      "\xFF\xFE" +
          units({'a', 0xD83D, 0xDE00, '\r', '\n', 0xDC00, 'b', 0xD800, 'c', 0x2028, 'd'}, true) +
          utf16(long_ascii, true) + "\x41",
      "\xFE\xFF" + units({0xD83D, 0xDE00, '\r', '\r', '\n', 0xD83D}, false) +
          utf16(long_ascii, false),
      std::string(150, 'x') + std::string("\0\0", 2) + utf16(long_ascii + "\nq", true),
      "short\n\0",
      "",
  };
  for (const std::string& file : files) {
    std::vector<std::string> whole;
    for (auto line : decode_log_bytes(file)) whole.emplace_back(line);
    for (std::size_t piece : {1, 2, 3, 5, 7, 64, 199, 201, 100000}) {
      LogStreamDecoder decoder(std::numeric_limits<std::size_t>::max());
      std::vector<std::string> got;
      for (std::size_t at = 0; at < file.size(); at += piece)
        for (auto line : decoder.feed(file.substr(at, piece))) got.emplace_back(line);
      for (auto line : decoder.finish()) got.emplace_back(line);
      EXPECT_EQ(got, whole) << "pieces of " << piece << " of " << json::literal(file.substr(0, 40));
    }
  }
}

// A line longer than the bound goes on as its first bound + 1 bytes, however it arrives; the
// lines around it are whole.
TEST(FileDecoding, OverlongLinesArePassedOnCut) {
  const std::string file = "[25/06/14][21:03:07] " + std::string(5000, 'x') + "\r\nnext\n" +
                           std::string(40, 'y') + "\n" + std::string(41, 'z');
  for (std::size_t piece : {1, 3, 64, 100000}) {
    LogStreamDecoder decoder(40);
    std::vector<std::string> got;
    for (std::size_t at = 0; at < file.size(); at += piece)
      for (auto line : decoder.feed(file.substr(at, piece))) got.emplace_back(line);
    for (auto line : decoder.finish()) got.emplace_back(line);
    EXPECT_EQ(got, (std::vector<std::string>{file.substr(0, 41), "next", std::string(40, 'y'),
                                             std::string(41, 'z')}))
        << piece;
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
