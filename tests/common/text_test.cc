/*
 * Checks the UTF-8 and UTF-16 decoders, the operations that work by code point, lenient integer
 * reading and the strict test for true. Undecodable input becomes U+FFFD marks instead of an
 * error, and unusable values give the caller's fallback.
 */
#include <gtest/gtest.h>

#include "companion/common/unicode.h"
#include "companion/common/value.h"

namespace velbrook {
namespace {

TEST(Unicode, DecodersReplaceWhatCannotBeDecoded) {
  // The literal is split because "b" would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(unicode::decode_utf8("a\xff"
                                 "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(unicode::decode_utf8("\xE2\x82"), "\xEF\xBF\xBD");  // cut sequence: one mark
  // Each of the three bytes gets its own mark, unlike the cut sequence above.
  EXPECT_EQ(unicode::decode_utf8("\xED\xA0\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(unicode::decode_utf8(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(unicode::decode_utf16(std::string("a\0b\0", 4), true), "ab");
  EXPECT_EQ(unicode::decode_utf16(std::string("\0a\0b", 4), false), "ab");
  EXPECT_EQ(unicode::decode_utf16(std::string("a\0b", 3), true), "a\xEF\xBF\xBD");  // half a unit
  // True selects little-endian: the units are D83D and DE00, a pair that forms U+1F600.
  EXPECT_EQ(unicode::decode_utf16(std::string("\x3d\xd8\x00\xde", 4), true), "\xF0\x9F\x98\x80");
  // A high surrogate without its partner becomes one mark, and the "a" after it survives.
  EXPECT_EQ(unicode::decode_utf16(std::string("\x3d\xd8"
                                              "a\0",
                                              4),
                                  true),
            "\xEF\xBF\xBD"
            "a");
}

TEST(Unicode, CountsFoldsAndTrimsByCodePoint) {
  // Ten bytes, but six code points.
  EXPECT_EQ(unicode::length("h\xC3\xA9llo\xF0\x9F\x98\x80"), 6u);
  EXPECT_EQ(unicode::truncate("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(unicode::casefold("SORCERESS"), "sorceress");
  EXPECT_EQ(unicode::casefold("Stra\xC3\x9F"
                              "e"),
            "strasse");  // full folding: sharp s
  EXPECT_EQ(unicode::trim(" \t\xC2\x85x y\xE2\x80\xA8\n"), "x y");
}

TEST(ToInt, ReadsValuesLeniently) {
  struct Case {
    const char* json;
    std::int64_t fallback;
    std::int64_t expected;
  };
  // Numbers are cut towards zero, so -7.9 gives -7, but the string "7.9" is no integer and gives
  // the fallback. So does 1e300, which is out of range.
  const Case cases[] = {{"true", 0, 0},  {"\"12\"", 0, 12}, {"\" -3 \"", 0, -3}, {"7.9", 0, 7},
                        {"-7.9", 0, -7}, {"\"7.9\"", 0, 0}, {"null", 0, 0},      {"\"x\"", 5, 5},
                        {"[1]", 4, 4},   {"{}", 4, 4},      {"\"+8\"", 0, 8},    {"\"+-8\"", 1, 1},
                        {"1e300", 2, 2}, {"42", 0, 42}};
  for (const auto& c : cases)
    EXPECT_EQ(value::to_int(*json::parse(c.json), c.fallback), c.expected) << c.json;
  EXPECT_EQ(value::to_int(nullptr, 9), 9);
}

TEST(Flags, OnlyExactlyTrueCounts) {
  for (const char* off : {"1", "\"true\"", "null", "false", "{}"}) {
    auto v = *json::parse(off);
    EXPECT_FALSE(value::is_true(&v)) << off;
  }
  auto on = *json::parse("true");
  EXPECT_TRUE(value::is_true(&on));
  EXPECT_FALSE(value::is_true(nullptr));
}

}  // namespace
}  // namespace velbrook
