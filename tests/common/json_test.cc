/*
 * Checks JSON reading and writing: the named output forms, float text, what the parser refuses,
 * and the Python-like text used in messages. Most tests parse a short text and compare the
 * writer's exact output, so spacing, key order and escapes are all fixed here. The result of parse
 * tests false when the text is refused. Documents with non-finite numbers are therefore built in
 * memory to reach the writers.
 */
#include "companion/common/json.h"

#include <gtest/gtest.h>

#include <cmath>

#include "companion/base/errors.h"

namespace velbrook::json {
namespace {

TEST(JsonText, NamedFormsSortKeysAndEscapeNonAscii) {
  auto doc = *parse(R"({"b": [1, 2.5, true, null], "a": "é\u2028\ud83d\ude00\"", "c": {}})");
  EXPECT_EQ(canonical(doc), R"({"a":"\u00e9\u2028\ud83d\ude00\"","b":[1,2.5,true,null],"c":{}})");
  // Same order and escapes as canonical, but with a space after each comma and colon.
  EXPECT_EQ(sorted_line(doc),
            R"({"a": "\u00e9\u2028\ud83d\ude00\"", "b": [1, 2.5, true, null], "c": {}})");
  // Empty arrays stay on one line, and the document ends with a newline.
  EXPECT_EQ(indented_document(*parse(R"({"b": [1, {"x": []}], "a": 1})")),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {\n      \"x\": []\n    }\n  ]\n}\n");
  // Without sorting the keys keep their input order b, a, c, and only the quote still needs an
  // escape.
  WriteOptions raw{
      .sort_keys = false, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"};
  EXPECT_EQ(write(doc, raw), "{\"b\":[1,2.5,true,null],\"a\":\"é\u2028😀\\\"\",\"c\":{}}");
  // U+007F is ASCII but is still escaped, while newline and tab keep their short forms.
  EXPECT_EQ(canonical(*parse(R"("\u0001\u007f\n\t")")), R"("\u0001\u007f\n\t")");
}

TEST(JsonText, FloatsUseShortestRoundTripText) {
  struct Case {
    double value;
    const char* text;
  };
  // The cases lie on both sides of the switch to exponents: 0.0001 stays plain and 1e-5 becomes
  // "1e-05". Whole values keep ".0" so that they read back as floats.
  const Case cases[] = {{1.0, "1.0"},
                        {2.5, "2.5"},
                        {0.1, "0.1"},
                        {1e-5, "1e-05"},
                        {0.0001, "0.0001"},
                        {1e16, "1e+16"},
                        {1234567890123456.0, "1234567890123456.0"},
                        {-0.5, "-0.5"},
                        {1.5e300, "1.5e+300"},
                        {0.0, "0.0"},
                        {123.456, "123.456"}};
  for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;
}

TEST(JsonParse, RefusesGarbageDeepNestingAndKeepsIntegersApartFromFloats) {
  EXPECT_FALSE(parse("{\"a\": 1} x"));
  EXPECT_FALSE(parse("{'a': 1}"));
  // Nesting this deep has to be refused; ten levels are accepted.
  EXPECT_FALSE(parse(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(parse(std::string(10, '[') + std::string(10, ']')));
  // The last number is 2^64 - 1, too large for a signed 64-bit integer, so it is held as unsigned.
  auto v = *parse("[1, 1.0, -3, 18446744073709551615]");
  EXPECT_TRUE(v.as_array()[0].is_int64());
  EXPECT_TRUE(v.as_array()[1].is_double());
  EXPECT_TRUE(v.as_array()[3].is_uint64());
  // With a duplicate key the last value wins.
  EXPECT_EQ(parse(R"({"a": 1, "a": 2})")->as_object().at("a").as_int64(), 2);
}

TEST(JsonNumbers, NoNonFiniteNumberIsReadOrWritten) {
  // A number beyond a double's range has no JSON text to be written back as: refused on reading.
  const std::string too_large[] = {"1e999",
                                   "-1e999",
                                   "[1, 2e400]",
                                   "{\"a\": {\"b\": 1E+309}}",
                                   std::string(400, '9'),
                                   "1" + std::string(309, '0') + ".5"};
  for (const auto& text : too_large) EXPECT_FALSE(parse(text)) << text.substr(0, 40);
  // A refused text must not spoil the parser for the next one.
  Parser reused;
  EXPECT_FALSE(reused.parse("[1e999]"));
  EXPECT_TRUE(reused.parse("[1e308, 1e-999, 4.9e-324]"));  // the largest double, and underflow to 0

  // A document that holds one anyway (computed, not read) is refused by the writer.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    // The bad number sits in an array inside an object, so a check of the top level alone would
    // miss it.
    bj::value document = bj::object{{"ok", 1}, {"x", bj::array{1, bad}}};
    EXPECT_THROW(canonical(document), Error);
    EXPECT_THROW(sorted_line(document), Error);
    EXPECT_THROW(indented_document(document), Error);
    EXPECT_THROW(float_text(bad), Error);
    EXPECT_NO_THROW(literal(document));  // a message may still show one
  }
}

TEST(JsonLiteral, RendersValuesAsMessagesShowThem) {
  // Strings take single quotes, except that one holding an apostrophe takes double quotes; keys
  // keep their input order.
  EXPECT_EQ(literal(*parse(R"({"id": 0, "name": "x", "ok": true, "n": null, "l": [1.5, "it's"]})")),
            R"({'id': 0, 'name': 'x', 'ok': True, 'n': None, 'l': [1.5, "it's"]})");
  EXPECT_EQ(kind_name(*parse("1")), "int");
  EXPECT_EQ(kind_name(*parse("1.0")), "float");
  EXPECT_EQ(kind_name(*parse("true")), "bool");
  EXPECT_EQ(kind_name(*parse("null")), "NoneType");
  EXPECT_EQ(kind_name(*parse("{}")), "dict");
  EXPECT_EQ(kind_name(*parse("[]")), "list");
}

}  // namespace
}  // namespace velbrook::json
