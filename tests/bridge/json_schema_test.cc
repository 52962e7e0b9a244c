/*
 * Pins down the schema validator by its exact error texts: which messages a value gets, in what
 * order, and which mistakes in a schema raise BridgeError instead. Fixtures are JSON text; parse
 * turns them into values and errors_of passes them on to schema_errors. Keyword rules run as one
 * parameterized suite, while type names, patterns, schema faults, the step budget and compiled
 * schemas have tests of their own. Since whole lists are compared, a reworded, extra or reordered
 * message fails a test.
 */
#include "companion/bridge/json_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "companion/base/errors.h"
#include "companion/common/json.h"

namespace velbrook::bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A broken fixture is reported with its text but does not stop the test, because ADD_FAILURE is
// non-fatal. The caller then goes on with a null value, so later mismatches in the same test may
// only be a result of the bad text.
bj::value parse(const std::string& text) {
  auto value = json::parse(text);
  if (!value) ADD_FAILURE() << "fixture text is not JSON: " << text;
  return value ? *value : bj::value();
}

// The order of arguments flips here: callers write the schema first, while schema_errors takes the
// value first. The schema goes in twice, as the node to start from and as the document whose $defs
// the references are looked up in.
ErrorList errors_of(const std::string& schema, const std::string& value) {
  bj::value s = parse(schema);
  return schema_errors(parse(value), s, s);
}

// ---------------------------------------------------------------------------------------------
// The validator's keywords and messages.

struct KeywordCase {
  // Becomes the last part of the test's name through the lambda at the end of the suite, so it
  // must be unique in the list and hold only letters, digits and underscores.
  const char* name;
  const char* schema;
  const char* value;
  // Expected messages in the order they are reported; an empty list means the value is accepted.
  std::vector<std::string> errors;
};

class SchemaKeywordTest : public ::testing::TestWithParam<KeywordCase> {};

// ElementsAreArray compares order as well as content, which is what lets cases such as
// required_in_schema_order prove anything.
TEST_P(SchemaKeywordTest, ReportsExactMessages) {
  const KeywordCase& c = GetParam();
  EXPECT_THAT(errors_of(c.schema, c.value), ElementsAreArray(c.errors)) << c.name;
}

// Messages spell values and types the Python way: True, None, dict, NoneType. Some cases show what
// is not checked. In type_mismatch_stops_node the value 5 gets the const error, then the type
// error, and nothing about minLength. In one_of_two the failed oneOf is the only error although
// const 9 does not match 1 either. In ref_replaces_node the 3 passes, so the "type": "string"
// beside the $ref has no effect. In type_list_unchecked a list of types accepts 5.
INSTANTIATE_TEST_SUITE_P(
    Validation, SchemaKeywordTest,
    ::testing::Values(
        KeywordCase{"const_text",
                    R"({"const": "Velbrook"})",
                    R"("Other")",
                    {"$: expected const 'Velbrook', got 'Other'"}},
        KeywordCase{"const_numeric_equality", R"({"const": 2})", "2.0", {}},
        KeywordCase{"const_bool_is_no_number",
                    R"({"const": 1})",
                    "true",
                    {"$: expected const 1, got True"}},
        KeywordCase{"enum_literals",
                    R"({"enum": ["a", null, 1.5]})",
                    "false",
                    {"$: expected one of ['a', None, 1.5], got False"}},
        KeywordCase{"enum_member", R"({"enum": [{"k": [1]}]})", R"({"k": [1.0]})", {}},
        KeywordCase{"type_mismatch_stops_node",
                    R"({"type": "string", "minLength": 3, "const": "abc"})",
                    "5",
                    {"$: expected const 'abc', got 5", "$: expected string, got int"}},
        KeywordCase{"type_list_unchecked", R"({"type": ["string", "null"]})", "5", {}},
        KeywordCase{"length_counts_code_points",
                    R"({"minLength": 2, "maxLength": 3})",
                    R"("\u00e9t\u00e9")",
                    {}},
        KeywordCase{"too_short_float_bound",
                    R"({"items": {"minLength": 2.0}})",
                    R"(["x"])",
                    {"$[0]: string shorter than 2.0"}},
        KeywordCase{
            "too_long", R"({"maxLength": 3})", R"("\u00e9t\u00e9s")", {"$: string longer than 3"}},
        KeywordCase{"number_bounds_inclusive", R"({"minimum": 1, "maximum": 2.5})", "2.5", {}},
        KeywordCase{"below_minimum", R"({"minimum": 1})", "0.5", {"$: value below minimum 1"}},
        KeywordCase{"above_maximum", R"({"maximum": 2.5})", "3", {"$: value above maximum 2.5"}},
        KeywordCase{"bool_skips_number_bounds", R"({"minimum": 5})", "true", {}},
        KeywordCase{"required_in_schema_order",
                    R"({"required": ["b", "a", "c"]})",
                    R"({"c": 1})",
                    {"$: missing required key 'b'", "$: missing required key 'a'"}},
        KeywordCase{
            "required_before_member_errors",
            R"({"required": ["b", "a"], "properties": {"a": {}, "b": {}, "c": {"type": "string"}}})",
            R"({"c": 1, "a": 2})",
            {"$: missing required key 'b'", "$.c: expected string, got int"}},
        KeywordCase{"unexpected_key_not_checked_further",
                    R"({"properties": {"a": {"type": "integer"}}, "additionalProperties": false})",
                    R"({"z": {"deep": 1}, "a": "x"})",
                    {"$: unexpected key 'z'", "$.a: expected integer, got str"}},
        KeywordCase{"additional_schema",
                    R"({"properties": {"a": {}}, "additionalProperties": {"type": "boolean"}})",
                    R"({"a": 1, "b": true, "c": null})",
                    {"$.c: expected boolean, got NoneType"}},
        KeywordCase{"array_bounds",
                    R"({"minItems": 2, "maxItems": 3})",
                    "[1]",
                    {"$: array shorter than 2 items"}},
        KeywordCase{"array_too_long",
                    R"({"maxItems": 1, "items": {"type": "null"}})",
                    "[null, 1]",
                    {"$: array longer than 1 items", "$[1]: expected null, got int"}},
        KeywordCase{
            "nested_path",
            R"({"properties": {"live_events": {"properties": {"active_events": {"items": {"properties": {"tasks": {"type": "array"}}}}}}}})",
            R"({"live_events": {"active_events": [{"tasks": {}}]}})",
            {"$.live_events.active_events[0].tasks: expected array, got dict"}},
        KeywordCase{"one_of_none",
                    R"({"oneOf": [{"type": "string"}, {"type": "null"}]})",
                    "1",
                    {"$: expected exactly one oneOf match, got 0"}},
        KeywordCase{"one_of_two",
                    R"({"oneOf": [{"type": "number"}, {"type": "integer"}], "const": 9})",
                    "1",
                    {"$: expected exactly one oneOf match, got 2"}},
        KeywordCase{
            "one_of_one", R"({"oneOf": [{"type": "number"}, {"type": "string"}]})", "1", {}},
        KeywordCase{
            "ref_replaces_node",
            R"({"$defs": {"id": {"type": "integer", "minimum": 1}}, "items": {"$ref": "#/$defs/id", "type": "string"}})",
            "[0, 3]",
            {"$[0]: value below minimum 1"}},
        KeywordCase{
            "all_errors_collected",
            R"({"properties": {"a": {"maxLength": 1, "pattern": "^[0-9]"}, "b": {"items": {"minimum": 0}}}})",
            R"({"a": "xyz", "b": [-1, 2, -3]})",
            {"$.a: string longer than 1", "$.a: string does not match '^[0-9]'",
             "$.b[0]: value below minimum 0", "$.b[2]: value below minimum 0"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Integer or number depends on how the JSON is written, not on the amount: 1.0 and 1e2 are numbers
// but no integers, while the const keyword treats 2 and 2.0 as equal. 18446744073709551615 is 2^64
// - 1, beyond a signed 64-bit integer, and must still count as an integer. Booleans are neither.
TEST(ValidationTypes, TypeTable) {
  struct Case {
    const char* value;
    const char* type;
    bool matches;
  };
  const Case cases[] = {
      {"true", "integer", false},
      {"true", "number", false},
      {"true", "boolean", true},
      {"1.0", "number", true},
      {"1.0", "integer", false},
      {"1", "integer", true},
      {"1", "number", true},
      {"1e2", "integer", false},
      {"18446744073709551615", "integer", true},
      {"null", "null", true},
      {"0", "null", false},
      {R"("1")", "integer", false},
      {"{}", "object", true},
      {"[]", "object", false},
      {"[]", "array", true},
      {R"("")", "string", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_type_matches(parse(c.value), c.type), c.matches) << c.value << " as " << c.type;
  // An unknown type name is a mistake in the schema, so it throws instead of returning false,
  // which would look like an ordinary mismatch.
  EXPECT_THROW(json_type_matches(parse("1"), "float"), BridgeError);
  // The same rules seen through the validator, where the message names the value's own type: 1.0
  // is reported as float, false as bool.
  EXPECT_THAT(errors_of(R"({"type": "integer"})", "1.0"),
              ElementsAre("$: expected integer, got float"));
  EXPECT_THAT(errors_of(R"({"type": "number"})", "false"),
              ElementsAre("$: expected number, got bool"));
}

// A pattern must match from the first character but need not reach the last one. So "[a-z]+"
// accepts "abc123" and rejects "1abc", and only a closing $ makes the trailing digits count.
TEST(ValidationPattern, MatchesAtStartOnly) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"[a-z]+", "abc123", true},     {"^[a-z]+$", "abc123", false},     {"[a-z]+", "1abc", false},
      {"[0-9]{4}-", "2025-06", true}, {"caf\u00e9", "caf\u00e9!", true}, {"", "anything", true},
  };
  for (const auto& c : cases) {
    // Built as an object rather than from JSON text, so that the pattern needs no second layer of
    // escaping.
    bj::object schema;
    schema["pattern"] = c.pattern;
    bj::value root(schema);
    ErrorList errors = schema_errors(bj::value(c.text), root, root);
    EXPECT_EQ(errors.empty(), c.matches) << c.pattern << " on " << c.text;
    if (!c.matches) {
      // The expected text is quoted with json::literal, so this line does not check the quoting
      // itself; the all_errors_collected case does, with a fixed string.
      EXPECT_THAT(errors, ElementsAre("$: string does not match " +
                                      json::literal(std::string_view(c.pattern))));
    }
  }
}

// Not every fault carries a path: an unsupported keyword under "a" is reported at $.a, but an
// unknown type or a bad reference has no path, even inside items. A definition that is not an
// object, such as "leaf": true, counts as missing. The definitions a and b refer to each other
// without moving into the value, so the path is still $ when the nesting limit ends the loop.
TEST(SchemaFaults, RaiseWithExactTexts) {
  struct Case {
    const char* schema;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {R"({"properties": {"a": {"exclusiveMinimum": 1, "format": "x", "type": "integer"}}})",
       R"({"a": 1})", "$.a: unsupported schema keywords: exclusiveMinimum, format"},
      {R"({"$ref": "#/definitions/x"})", "1", "unsupported schema ref: #/definitions/x"},
      {R"({"$ref": "#/$defs/"})", "1", "unsupported schema ref: #/$defs/"},
      {R"({"$ref": "#/$defs/nope", "$defs": {"other": {}}})", "1",
       "missing schema ref: #/$defs/nope"},
      {R"({"$ref": "#/$defs/leaf", "$defs": {"leaf": true}})", "1",
       "missing schema ref: #/$defs/leaf"},
      {R"({"items": {"type": "float"}})", "[1]", "unsupported schema type: float"},
      {R"({"$ref": "#/$defs/a", "$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"oneOf": [{"$ref": "#/$defs/a"}]}}})",
       "1", "$: schema references nest too deeply"},
      {R"({"pattern": "(unclosed"})", R"("x")", "$: invalid schema pattern: '(unclosed'"},
      {R"({"minimum": "5"})", "1", "$: invalid schema keyword value: minimum"},
  };
  for (const auto& c : cases) {
    try {
      errors_of(c.schema, c.value);
      // Reached only when nothing was thrown. An exception of another type passes the catch below
      // and fails the test by itself.
      ADD_FAILURE() << "no fault raised for " << c.schema;
    } catch (const BridgeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.schema;
    }
  }
  // A fault in a part of the schema that no value reaches stays silent.
  EXPECT_THAT(errors_of(R"({"properties": {"b": {"format": "x"}}})", R"({"a": 1})"), IsEmpty());
}

// A schema whose oneOf branches both refer back to it: every level of a nested array doubles the
// work of the one above, so validation stops at its step budget instead of running for hours.
TEST(SchemaBudget, SelfReferringOneOfStopsWithOneError) {
  // Traced for "[[]]": the inner [] satisfies both branches, so its oneOf fails with 2 matches.
  // The outer array then fails in both branches because of its item, which gives 0, and each
  // further level repeats that 0.
  const std::string schema = R"({"$ref": "#/$defs/node", "$defs": {"node": {"oneOf": [
      {"type": "array", "items": {"$ref": "#/$defs/node"}},
      {"type": "array", "items": {"$ref": "#/$defs/node"}, "maxItems": 1}]}}})";
  // Every array is checked twice by the one around it, so the innermost is reached 2^5 = 32 times
  // at depth 6 but 2^39 times, over 500 billion, at depth 40.
  for (int depth : {6, 40}) {
    std::string nested = std::string(static_cast<std::size_t>(depth), '[') +
                         std::string(static_cast<std::size_t>(depth), ']');
    ErrorList errors = errors_of(schema, nested);
    if (depth == 6)  // within the budget: the ordinary verdict (the innermost [] matches both)
      EXPECT_THAT(errors, ElementsAre("$: expected exactly one oneOf match, got 0"));
    else
      EXPECT_THAT(errors, ElementsAre("schema too complex for this document"));
  }
  // The overload for compiled schemas must stop at the budget too, with the same single error.
  auto compiled = compile_schema(parse(schema), "nested.json");
  EXPECT_THAT(schema_errors(parse(std::string(40, '[') + std::string(40, ']')), *compiled),
              ElementsAre("schema too complex for this document"));
}

TEST(CompiledSchemas, DefinitionsByName) {
  auto compiled = compile_schema(
      parse(R"({"$defs": {"id": {"type": "integer"}, "flag": true}, "type": "object"})"), "s.json");
  // Only the named definition is applied. The "type": "object" at the top of the schema would
  // reject a string as well, but it adds no error here.
  EXPECT_THAT(*definition_errors(parse("\"x\""), *compiled, "id"),
              ElementsAre("$: expected integer, got str"));
  // No result is different from an empty error list: it says that there was no usable definition
  // to check against, not that the value passed.
  EXPECT_FALSE(definition_errors(parse("1"), *compiled, "flag"));  // not an object
  EXPECT_FALSE(definition_errors(parse("1"), *compiled, "missing"));
  try {
    // The second argument is the name that the error text gives for the schema.
    compile_schema(parse("[1]"), "array.json");
    ADD_FAILURE() << "no fault raised";
  } catch (const BridgeError& error) {
    EXPECT_EQ(std::string(error.what()), "schema must be a JSON object: array.json");
  }
}

}  // namespace
}  // namespace velbrook::bridge
