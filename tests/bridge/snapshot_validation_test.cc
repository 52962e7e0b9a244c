/*
 * Exercises the validation of addon snapshots and of the public state at three levels. Small JSON
 * records go straight to the single contract functions; throwaway schema files written to a
 * temporary folder test how a Reader loads, compiles and caches schemas; whole fixture documents
 * then go through the Reader's two validators, first intact and then with one member changed by
 * edit(). The expected messages of a validation are compared as a complete ordered list, so a
 * change in wording, in order or in the number of errors fails a test. An empty list means the
 * document is accepted.
 */
#include "companion/bridge/snapshot_validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "companion/base/errors.h"
#include "companion/bridge/reader.h"
#include "companion/common/json.h"

namespace velbrook::bridge {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Bad text marks the test as failed without stopping it: ADD_FAILURE is non-fatal and so may stand
// in a function that returns a value. The caller goes on with a null value and may report further
// mismatches after the first message.
bj::value parse(const std::string& text) {
  auto value = json::parse(text);
  if (!value) ADD_FAILURE() << "fixture text is not JSON: " << text;
  return value ? *value : bj::value();
}

// Reads a document from the snapshots folder below VELBROOK_FIXTURES. The value is returned by
// value, so a test may edit its own document without changing what the next call loads.
bj::value fixture(const std::string& name) {
  return load_json(std::string(VELBROOK_FIXTURES) + "/snapshots/" + name);
}

// Sets (or, with an empty text, removes) the member at a dotted path; numeric segments index
// arrays.
void edit(bj::value& document, const std::string& dotted, const std::string& text) {
  // The path is cut at every dot: "equipped_gear.slots.0" becomes equipped_gear, slots and 0.
  // There is no escape, so a key that itself contains a dot cannot be addressed.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = dotted.find('.', start);
    // For the last segment dot is npos, and npos - start is still at least as long as the rest of
    // the string, so substr simply stops at the end.
    parts.push_back(dotted.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // The walk stops at the parent of the last segment, because the final step has to set or erase
  // there. A path of one segment, such as "sequence", skips the loop and edits the document
  // itself.
  bj::value* at = &document;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    // Array steps use the bounds-checked at(). On an object, operator[] adds a missing key as
    // null, so the parents named in a path have to be in the document already.
    at = at->is_array() ? &at->as_array().at(std::stoul(part)) : &at->as_object()[part];
  }
  const std::string& last = parts.back();
  if (at->is_array()) {
    auto& array = at->as_array();
    // Erasing an element moves the later ones down by one, so removing slots.0 shortens the list
    // instead of leaving a gap.
    if (text.empty())
      array.erase(array.begin() + static_cast<std::ptrdiff_t>(std::stoul(last)));
    else
      array.at(std::stoul(last)) = parse(text);
  } else if (text.empty()) {
    at->as_object().erase(last);
  } else {
    // operator[] also adds a key the parent lacks; the debug_dump and custom_rating cases depend
    // on that to bring in new members.
    at->as_object()[last] = parse(text);
  }
}

// ---------------------------------------------------------------------------------------------
// Contract checks.

struct ContractCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and consist
  // of letters, digits and underscores.
  const char* name;
  // A plain function pointer, so a check that needs more than the record has to be wrapped in a
  // function of this signature first.
  ErrorList (*check)(const bj::value&);
  const char* record;
  // The complete expected list in the order reported; empty when the record breaks no rule or the
  // rule does not apply to it.
  std::vector<std::string> errors;
};

// The flag selects how strict the check is. With false the indices 1, 2 and 3 may come in any
// order, so 2, 1, 3 passes; with true the same rows give ORDER_ERROR.
ErrorList path_index_unordered(const bj::value& r) { return build_path_index_errors(r, false); }
ErrorList path_index_ordered(const bj::value& r) { return build_path_index_errors(r, true); }

// The canonical order, from helm to event. The three constants below each differ from it in one
// respect, so a failing case points to a single property of the check.
const char* SLOTS_17 =
    R"({"equipped_gear": {"slots": [{"slot": "helm"}, {"slot": "right_hand"}, {"slot": "shoulders"}, {"slot": "left_hand"}, {"slot": "back"}, {"slot": "ranged"}, {"slot": "body"}, {"slot": "accessory_1"}, {"slot": "gloves"}, {"slot": "accessory_2"}, {"slot": "belt"}, {"slot": "accessory_3"}, {"slot": "boots"}, {"slot": "accessory_4"}, {"slot": "pocket_1"}, {"slot": "pocket_2"}, {"slot": "event"}]}})";
// Only the first two entries trade places: the count and the set of names stay right, and nothing
// but the order can cause the error.
const char* SLOTS_SWAPPED =
    R"({"equipped_gear": {"slots": [{"slot": "right_hand"}, {"slot": "helm"}, {"slot": "shoulders"}, {"slot": "left_hand"}, {"slot": "back"}, {"slot": "ranged"}, {"slot": "body"}, {"slot": "accessory_1"}, {"slot": "gloves"}, {"slot": "accessory_2"}, {"slot": "belt"}, {"slot": "accessory_3"}, {"slot": "boots"}, {"slot": "accessory_4"}, {"slot": "pocket_1"}, {"slot": "pocket_2"}, {"slot": "event"}]}})";
// The final event slot is left out, while the 16 remaining entries keep their order. A correct
// prefix is therefore not enough.
const char* SLOTS_16 =
    R"({"equipped_gear": {"slots": [{"slot": "helm"}, {"slot": "right_hand"}, {"slot": "shoulders"}, {"slot": "left_hand"}, {"slot": "back"}, {"slot": "ranged"}, {"slot": "body"}, {"slot": "accessory_1"}, {"slot": "gloves"}, {"slot": "accessory_2"}, {"slot": "belt"}, {"slot": "accessory_3"}, {"slot": "boots"}, {"slot": "accessory_4"}, {"slot": "pocket_1"}, {"slot": "pocket_2"}]}})";
// A number stands before the 17 canonical entries. The check passes over entries that are not
// objects, so the number neither counts as a slot nor shifts the others.
const char* SLOTS_WITH_STRAY_ENTRY =
    R"({"equipped_gear": {"slots": [7, {"slot": "helm"}, {"slot": "right_hand"}, {"slot": "shoulders"}, {"slot": "left_hand"}, {"slot": "back"}, {"slot": "ranged"}, {"slot": "body"}, {"slot": "accessory_1"}, {"slot": "gloves"}, {"slot": "accessory_2"}, {"slot": "belt"}, {"slot": "accessory_3"}, {"slot": "boots"}, {"slot": "accessory_4"}, {"slot": "pocket_1"}, {"slot": "pocket_2"}, {"slot": "event"}]}})";

const std::string GEAR_ERROR = "$.equipped_gear.slots: expected the exact canonical 17-slot order";
// Concerns which indices are present, where ORDER_ERROR concerns their sequence. Rows 1, 1, 3
// break both rules, yet only this message is expected, because the order is not reported once the
// set is wrong.
const std::string PATHS_ERROR = "$.build.paths: expected one path for each index 1, 2, and 3";
const std::string ORDER_ERROR = "$.build.paths: expected canonical index order 1, 2, 3";
const std::string MASTERY_ERROR =
    "$.build.paths: expected complete, globally distinct live mastery";
const std::string TOPOLOGY_ERROR = "$.build.topology.paths: expected canonical index order 1, 2, 3";
// The index is 1 because the records put a filler, {} or the number 5, ahead of the event under
// test. The reported position thus counts every entry of the raw array, even one that is not an
// object.
const std::string TIERS_ERROR =
    "$.live_events.active_events[1].overall.reward_tiers: expected unique basic, advanced, elite "
    "tiers in ascending order";
// Listed after TIERS_ERROR when one event breaks both rules, as with the tiers basic, basic, elite
// and the thresholds 10, 10, 20.
const std::string THRESHOLDS_ERROR =
    "$.live_events.active_events[1].overall.reward_tiers: expected strictly ascending thresholds";

// Writes seven ids that share a leading digit: M7(2) gives [21, 22, 23, 24, 25, 26, 27]. Different
// digits thus give lists with no id in common. The result is a row of string literals, which the
// compiler joins with the literals around it, so it can only be used between ordinary literals.
#define M7(a) "[" #a "1, " #a "2, " #a "3, " #a "4, " #a "5, " #a "6, " #a "7]"

// Carries no state of its own; each ContractCase supplies the function, the record and the
// expected result.
class ContractCheckTest : public ::testing::TestWithParam<ContractCase> {};

// Runs one check on one record without any schema, so a record needs only the members that its
// rule reads.
TEST_P(ContractCheckTest, ReportsRuleViolations) {
  const ContractCase& c = GetParam();
  EXPECT_THAT(c.check(parse(c.record)), ElementsAreArray(c.errors)) << c.name;
}

// Several cases fix where a rule stays silent. Mastery is checked only when the indices 1, 2 and 3
// are all present and at least one path has a mastery list; if two rows share an index, the later
// one counts, so [1] followed by M7(1) passes. A true value is accepted neither as index 1 nor as
// an id. An extra {} row leaves the set of indices complete but breaks the strict order. An
// unknown tier switches off the tier rule, and a threshold of 10.5 switches off the threshold
// rule, although 20 then 10.5 descends.
INSTANTIATE_TEST_SUITE_P(
    Contract, ContractCheckTest,
    ::testing::Values(
        ContractCase{"gear_canonical", equipped_gear_slot_order_errors, SLOTS_17, {}},
        ContractCase{"gear_swapped", equipped_gear_slot_order_errors, SLOTS_SWAPPED, {GEAR_ERROR}},
        ContractCase{"gear_16_slots", equipped_gear_slot_order_errors, SLOTS_16, {GEAR_ERROR}},
        ContractCase{"gear_non_object_rows_skipped",
                     equipped_gear_slot_order_errors,
                     SLOTS_WITH_STRAY_ENTRY,
                     {}},
        ContractCase{"gear_absent", equipped_gear_slot_order_errors, R"({"stats": {}})", {}},
        ContractCase{"gear_slots_not_list",
                     equipped_gear_slot_order_errors,
                     R"({"equipped_gear": {"slots": {}}})",
                     {}},
        ContractCase{"paths_213_snapshot",
                     path_index_unordered,
                     R"({"build": {"paths": [{"index": 2}, {"index": 1}, {"index": 3}]}})",
                     {}},
        ContractCase{"paths_213_public",
                     path_index_ordered,
                     R"({"build": {"paths": [{"index": 2}, {"index": 1}, {"index": 3}]}})",
                     {ORDER_ERROR}},
        ContractCase{"paths_113_snapshot",
                     path_index_unordered,
                     R"({"build": {"paths": [{"index": 1}, {"index": 1}, {"index": 3}]}})",
                     {PATHS_ERROR}},
        ContractCase{"paths_113_public_first_rule_only",
                     path_index_ordered,
                     R"({"build": {"paths": [{"index": 1}, {"index": 1}, {"index": 3}]}})",
                     {PATHS_ERROR}},
        ContractCase{"paths_bool_index_not_counted",
                     path_index_unordered,
                     R"({"build": {"paths": [{"index": true}, {"index": 2}, {"index": 3}]}})",
                     {PATHS_ERROR}},
        ContractCase{"paths_extra_row_breaks_order",
                     path_index_ordered,
                     R"({"build": {"paths": [{"index": 1}, {"index": 2}, {"index": 3}, {}]}})",
                     {ORDER_ERROR}},
        ContractCase{"mastery_none",
                     build_path_mastery_errors,
                     R"({"build": {"paths": [{"index": 1}, {"index": 2}, {"index": 3}]}})",
                     {}},
        ContractCase{"mastery_complete",
                     build_path_mastery_errors,
                     "{\"build\": {\"paths\": [{\"index\": 3, \"mastery\": " M7(
                         3) "}, {\"index\": 1, \"mastery\": " M7(1) "}, {\"index\": 2, "
                                                                    "\"mastery\": " M7(2) "}]}}",
                     {}},
        ContractCase{"mastery_missing_on_path_3",
                     build_path_mastery_errors,
                     "{\"build\": {\"paths\": [{\"index\": 1, \"mastery\": " M7(
                         1) "}, {\"index\": 2, \"mastery\": " M7(2) "}, {\"index\": 3}]}}",
                     {MASTERY_ERROR}},
        ContractCase{"mastery_six_ids",
                     build_path_mastery_errors,
                     "{\"build\": {\"paths\": [{\"index\": 1, \"mastery\": [11, 12, 13, 14, 15, "
                     "16]}, {\"index\": 2, "
                     "\"mastery\": " M7(2) "}, {\"index\": 3, \"mastery\": " M7(3) "}]}}",
                     {MASTERY_ERROR}},
        ContractCase{"mastery_zero_id",
                     build_path_mastery_errors,
                     "{\"build\": {\"paths\": [{\"index\": 1, \"mastery\": [0, 12, 13, 14, 15, 16, "
                     "17]}, {\"index\": 2, "
                     "\"mastery\": " M7(2) "}, {\"index\": 3, \"mastery\": " M7(3) "}]}}",
                     {MASTERY_ERROR}},
        ContractCase{"mastery_shared_id",
                     build_path_mastery_errors,
                     "{\"build\": {\"paths\": [{\"index\": 1, \"mastery\": [21, 12, 13, 14, 15, "
                     "16, 17]}, {\"index\": 2, "
                     "\"mastery\": " M7(2) "}, {\"index\": 3, \"mastery\": " M7(3) "}]}}",
                     {MASTERY_ERROR}},
        ContractCase{"mastery_bool_id",
                     build_path_mastery_errors,
                     "{\"build\": {\"paths\": [{\"index\": 1, \"mastery\": [true, 12, 13, 14, 15, "
                     "16, 17]}, {\"index\": 2, "
                     "\"mastery\": " M7(2) "}, {\"index\": 3, \"mastery\": " M7(3) "}]}}",
                     {MASTERY_ERROR}},
        ContractCase{"mastery_later_row_wins",
                     build_path_mastery_errors,
                     "{\"build\": {\"paths\": [{\"index\": 1, \"mastery\": [1]}, {\"index\": 1, "
                     "\"mastery\": " M7(1) "}, {\"index\": 2, \"mastery\": " M7(
                         2) "}, {\"index\": 3, \"mastery\": " M7(3) "}]}}",
                     {}},
        ContractCase{"mastery_silent_without_three_indices",
                     build_path_mastery_errors,
                     R"({"build": {"paths": [{"index": 1, "mastery": []}, {"index": 2}]}})",
                     {}},
        ContractCase{
            "topology_ordered",
            topology_path_index_errors,
            R"({"build": {"topology": {"paths": [{"index": 1}, {"index": 2}, {"index": 3}]}}})",
            {}},
        ContractCase{
            "topology_unordered",
            topology_path_index_errors,
            R"({"build": {"topology": {"paths": [{"index": 1}, {"index": 3}, {"index": 2}]}}})",
            {TOPOLOGY_ERROR}},
        ContractCase{
            "topology_absent", topology_path_index_errors, R"({"build": {"paths": []}})", {}},
        ContractCase{
            "tiers_ascending",
            live_events_contract_errors,
            R"({"live_events": {"active_events": [5, {"overall": {"reward_tiers": [{"tier": "basic", "threshold": 10}, {"tier": "advanced", "threshold": 20}, {"tier": "elite", "threshold": 30}]}}]}})",
            {}},
        ContractCase{
            "tiers_out_of_order",
            live_events_contract_errors,
            R"({"live_events": {"active_events": [{}, {"overall": {"reward_tiers": [{"tier": "basic", "threshold": 10}, {"tier": "elite", "threshold": 20}, {"tier": "advanced", "threshold": 30}]}}]}})",
            {TIERS_ERROR}},
        ContractCase{
            "thresholds_equal_and_tiers_repeated",
            live_events_contract_errors,
            R"({"live_events": {"active_events": [{}, {"overall": {"reward_tiers": [{"tier": "basic", "threshold": 10}, {"tier": "basic", "threshold": 10}, {"tier": "elite", "threshold": 20}]}}]}})",
            {TIERS_ERROR, THRESHOLDS_ERROR}},
        ContractCase{
            "unknown_tier_and_fraction_threshold_switch_rules_off",
            live_events_contract_errors,
            R"({"live_events": {"active_events": [{}, {"overall": {"reward_tiers": [{"tier": "elite", "threshold": 20}, {"tier": "mythic", "threshold": 10.5}]}}]}})",
            {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds an event whose task rows nest: `top` rows, the first holding `nested` subtasks with one
// more level below, and non-object entries that never count.
std::string task_tree(int top, int nested) {
  // Each subtask holds only the number 7 in its own list, which reaches a third level without
  // adding a row. The rows that count are therefore top + nested.
  std::string subtasks = "[";
  for (int i = 0; i < nested; ++i) subtasks += std::string(i ? "," : "") + R"({"subtasks": [7]})";
  subtasks += "]";
  // Starting with a text entry lets every following row begin with a comma, so the loop needs no
  // special case for the first one.
  std::string tasks = "[\"text\"";
  for (int i = 0; i < top; ++i)
    tasks += i == 0 ? R"(,{"subtasks": )" + subtasks + "}" : std::string(",{}");
  tasks += "]";
  return R"({"live_events": {"active_events": [{"tasks": )" + tasks + "}]}}";
}

// Pins the limit of 40 rows from both sides, once with rows spread over two levels and once with
// them on a single level.
TEST(ContractTasks, CountsRowsOverAllLevels) {
  const std::string error =
      "$.live_events.active_events[0].tasks: expected no more than 40 total task rows";
  // 20 top rows and 20 subtasks make exactly 40, which is still allowed; one more top row in the
  // next call makes 41.
  EXPECT_THAT(live_events_contract_errors(parse(task_tree(20, 20))), IsEmpty());
  EXPECT_THAT(live_events_contract_errors(parse(task_tree(21, 20))), ElementsAre(error));
  EXPECT_THAT(live_events_contract_errors(parse(task_tree(40, 0))), IsEmpty());
  // One top row with 40 subtasks is also 41, so counting just the top level, or each list by
  // itself, would miss this error.
  EXPECT_THAT(live_events_contract_errors(parse(task_tree(1, 40))), ElementsAre(error));
}

// ---------------------------------------------------------------------------------------------
// Renown: validated against $defs.buildRenown, order rule, the warning.

class ContractRenownTest : public ::testing::Test {
 protected:
  // The folder name joins the run's random seed with the address of this fixture object, and
  // create_directories also accepts a folder that is already there. TearDown removes the folder
  // with everything the test wrote.
  void SetUp() override {
    folder_ =
        std::filesystem::temp_directory_path() /
        ("velbrook-renown-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Writes the schema file and starts a fresh reader, so no earlier text of the file is cached.
  std::string schema_file(const std::string& text) {
    // Each call uses the same file name, so a second call in one test overwrites the first schema
    // and both returned paths are equal.
    std::string path = (folder_ / "schema.json").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens it.
    std::ofstream(path) << text;
    reader_ = std::make_unique<Reader>();
    return path;
  }
  // Gives a reference to a schema loaded through reader_. Use it before the next schema_file()
  // call, since that call destroys the current reader.
  const CompiledSchema& compiled(const std::string& path) {
    return *reader_->load_compiled_schema(path);
  }

  std::filesystem::path folder_;
  std::unique_ptr<Reader> reader_ = std::make_unique<Reader>();
};

// Checks the schema part and the order rule of the renown contract with a small schema of its own.
// The $ref points from buildRenown to a sibling definition, so it has to be resolved against the
// whole file and not against the definition alone.
TEST_F(ContractRenownTest, OrderAndDefinition) {
  std::string path = schema_file(
      R"({"$defs": {"buildRenown": {"properties": {"lines": {"items": {"$ref": "#/$defs/line"}}}},
                    "line": {"required": ["category"], "properties": {"points": {"maximum": 5}}}}})");
  struct Case {
    const char* record;
    std::vector<std::string> errors;
  };
  const std::string order =
      "$.build.renown.lines: expected category order basic, advanced, abilities, defensive";
  // Repeated and left-out categories are fine as long as the order does not go back: basic, basic,
  // advanced, defensive passes. An unknown category or a row that is not an object turns the order
  // rule off, and schema errors replace it: advanced before basic is not reported in the record
  // with 9 points. Schema messages count their path from the renown value, hence $.lines[0] and
  // not $.build.renown.lines[0]. Records without a build object or without renown give no errors.
  const Case cases[] = {
      {R"({"build": {"renown": {"lines": [{"category": "basic"}, {"category": "basic"}, {"category": "advanced"}, {"category": "defensive"}]}}})",
       {}},
      {R"({"build": {"renown": {"lines": [{"category": "advanced"}, {"category": "basic"}]}}})",
       {order}},
      {R"({"build": {"renown": {"lines": [{"category": "defensive"}, {"category": "secret"}, {"category": "basic"}]}}})",
       {}},
      {R"({"build": {"renown": {"lines": [{"category": "advanced", "points": 9}, {}, {"category": "basic"}]}}})",
       {"$.lines[0].points: value above maximum 5", "$.lines[1]: missing required key 'category'"}},
      {R"({"build": {"renown": {"lines": [{"category": "abilities"}, {"category": "basic"}, 3]}}})",
       {}},
      {R"({"build": {"paths": []}})", {}},
      {R"({"build": "none", "renown": 1})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(build_renown_contract_errors(parse(c.record), compiled(path)),
                ElementsAreArray(c.errors))
        << c.record;
    // The yes-or-no answer has to agree with the error list for every record, order violations
    // included.
    EXPECT_EQ(build_renown_is_malformed(parse(c.record), compiled(path)), !c.errors.empty())
        << c.record;
  }

  // A definition that is false instead of an object counts as missing, and this is reported even
  // though the renown value itself is empty.
  std::string without = schema_file(R"({"$defs": {"buildRenown": false}})");
  EXPECT_THAT(
      build_renown_contract_errors(parse(R"({"build": {"renown": {}}})"), compiled(without)),
      ElementsAre("$.build.renown: missing renown schema definition"));
}

// The reader is created before stderr is captured, so the captured text holds just what the three
// calls write. One complete line, with its newline, must come out of them.
TEST(ContractRenownWarning, WrittenOncePerReader) {
  Reader reader;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) reader.warn_build_renown_invalid_once();
  std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(written,
            "{\"event\": \"build_renown_invalid\", \"warning\": \"publishing build without "
            "malformed renown\"}\n");
}

// ---------------------------------------------------------------------------------------------
// Schema loading and the cache.

class SchemaCacheTest : public ContractRenownTest {};

// Changes the file in two steps, first its time alone and then its size alone, to show that either
// difference makes the reader load it again.
TEST_F(SchemaCacheTest, ChangedFileIsReadAgain) {
  std::string path = schema_file(R"({"type": "integer"})");
  Reader& reader = *reader_;
  auto first = reader.load_schema(path);
  // Compares the returned handles and not the contents: an unchanged file must give the very same
  // loaded schema.
  EXPECT_EQ(reader.load_schema(path), first) << "an unchanged file is served from the cache";
  EXPECT_THAT(schema_errors(parse("\"x\""), *reader.load_compiled_schema(path)),
              ElementsAre("$: expected integer, got str"));

  // Same size, new content, new modification time.
  std::ofstream(path) << R"({"type": "string" })";
  // Both texts are 19 bytes long, thanks to the space before the closing brace, so the time is the
  // one visible difference. Moving it ahead by 5 seconds makes sure it differs even if both writes
  // fall within one tick of the file system's clock.
  auto later = std::filesystem::last_write_time(path) + std::chrono::seconds(5);
  std::filesystem::last_write_time(path, later);
  auto second = reader.load_schema(path);
  EXPECT_NE(second, first);
  EXPECT_THAT(schema_errors(parse("\"x\""), *reader.load_compiled_schema(path)), IsEmpty());

  // Same modification time, other size.
  std::ofstream(path) << R"({"type": "boolean", "title": "b"})";
  // Writing has just given the file a new time. Setting it back to later leaves the size, now 33
  // bytes instead of 19, as the only sign of change.
  std::filesystem::last_write_time(path, later);
  EXPECT_THAT(schema_errors(parse("\"x\""), *reader.load_compiled_schema(path)),
              ElementsAre("$: expected boolean, got str"));

  // The cached schema stays in use while a second reader loads the same path, so different handles
  // prove that the cache belongs to a reader and is not shared by the process.
  auto cached = reader.load_schema(path);
  EXPECT_NE(Reader().load_schema(path), cached) << "a fresh reader reads the file itself";
}

// The watcher thread and the operator service validate at once through one reader, while one
// thread also takes turns with readers of its own.
TEST_F(SchemaCacheTest, SharedAcrossThreads) {
  // Both documents are loaded once, before any thread starts, and the threads only read them.
  bj::value snapshot = fixture("full-snapshot.json");
  bj::value public_state = fixture("public-state.json");
  Reader shared;
  // The threads count their failures here, and the main thread makes the one assertion after all
  // of them have ended.
  std::atomic<int> failures{0};
  // Each thread gets its own copy of t, because the loop variable moves on, and reaches everything
  // else by reference. The locals above must therefore outlive the threads, which the joins below
  // ensure.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::unique_ptr<Reader> own;
      for (int i = 0; i < 40; ++i) {
        // Thread 0 starts a new reader in rounds 0, 8, 16, 24 and 32, so schemas are loaded and
        // dropped while the shared reader is in use.
        if (t == 0 && i % 8 == 0) own = std::make_unique<Reader>();
        // Thread 0 uses its own reader in odd rounds. Round 0 has already created it, so own is
        // never null when round 1 dereferences it. The other threads stay with the shared reader.
        Reader& reader = t == 0 && i % 2 ? *own : shared;
        // Threads 1 and 3 validate the public state, threads 0 and 2 the snapshot, so both schemas
        // are requested from the shared reader at the same time.
        bool ok = t % 2 ? reader.validate_public_state_contract(public_state).empty()
                        : reader.validate_addon_snapshot(snapshot).empty();
        if (!ok) ++failures;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// Every kind of unusable file must end in a BridgeError: JSON that is not an object, a missing
// file, cut-off text, and an object preceded by a UTF-8 byte order mark.
TEST_F(SchemaCacheTest, UnusableFilesRaise) {
  std::string array_schema = schema_file("[1, 2]");
  // EXPECT_THROW checks only the type. The message ends with the path of this run, so it is caught
  // and compared by hand, and the line after the call reports a missing exception.
  try {
    reader_->load_schema(array_schema);
    ADD_FAILURE() << "no fault raised";
  } catch (const BridgeError& error) {
    EXPECT_EQ(std::string(error.what()), "schema must be a JSON object: " + array_schema);
  }
  EXPECT_THROW(reader_->load_schema((folder_ / "missing.json").string()), BridgeError);
  for (const char* text : {"{\"type\": ", "\xEF\xBB\xBF{}"}) {
    std::string path = schema_file(text);
    EXPECT_THROW(reader_->load_schema(path), BridgeError) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// The shipped schemas against realistic documents.

TEST(SchemaFiles, FixturesPass) {
  // One reader serves all three documents, so the second snapshot is checked with whatever the
  // first call left in its cache.
  Reader reader;
  EXPECT_THAT(reader.validate_addon_snapshot(fixture("full-snapshot.json")), IsEmpty());
  EXPECT_THAT(reader.validate_addon_snapshot(fixture("hello-snapshot.json")), IsEmpty());
  EXPECT_THAT(reader.validate_public_state_contract(fixture("public-state.json")), IsEmpty());
}

// Shows that the public schema accepts the snapshot's form of these members: they are copied over
// as they are and the result must still validate.
TEST(SchemaFiles, PublicStateAcceptsMembersPublishedUnchanged) {
  bj::value snapshot = fixture("full-snapshot.json");
  bj::value public_state = fixture("public-state.json");
  for (const char* member : {"progression", "live_events", "equipped_gear"})
    public_state.as_object()[member] = snapshot.as_object().at(member);
  // Taken only after the loop above, because adding members to public_state may move its storage
  // and leave an earlier reference dangling. The copy below leaves out scenario_composition, so
  // the public document keeps its own.
  bj::object& activity = public_state.as_object().at("activity").as_object();
  for (const auto& kv : snapshot.as_object().at("activity").as_object())
    if (kv.key() != "scenario_composition") activity[kv.key()] = kv.value();
  // The addon may add members of its own to activity; they travel unchanged.
  snapshot.as_object().at("activity").as_object()["weather"] = "rain";
  // The same extra member goes into both documents, since both schemas have to let unknown
  // activity members through.
  activity["weather"] = "rain";
  Reader reader;
  EXPECT_THAT(reader.validate_addon_snapshot(snapshot), IsEmpty());
  EXPECT_THAT(reader.validate_public_state_contract(public_state), IsEmpty());
}

// One change to an otherwise valid snapshot, so the listed errors are the whole effect of that
// change.
struct MutationCase {
  // A dotted path as edit() takes it. Error messages write the same place with brackets:
  // equipped_gear.slots.1 appears as $.equipped_gear.slots[1].
  const char* member;
  const char* value;  // empty: remove the member
  std::vector<std::string> errors;
};

class SchemaSnapshotMutationTest : public ::testing::TestWithParam<MutationCase> {};

// Loads the fixture again and uses a new reader for each case, so no edit or cached schema carries
// over to the next one.
TEST_P(SchemaSnapshotMutationTest, GarbledSnapshotsAreRefused) {
  bj::value snapshot = fixture("full-snapshot.json");
  edit(snapshot, GetParam().member, GetParam().value);
  EXPECT_THAT(Reader().validate_addon_snapshot(snapshot), ElementsAreArray(GetParam().errors));
}

// The cases with an empty list mark what the snapshot schema tolerates: schema_version 2.0, a
// missing character, an additional stat and a negative currency amount. An unknown key at the top
// level is refused all the same. The cases that expect GEAR_ERROR, PATHS_ERROR or MASTERY_ERROR
// show that validate_addon_snapshot runs the contract rules as well as the schema; removing slot
// 0, for example, leaves a list that fails the 17-slot rule.
INSTANTIATE_TEST_SUITE_P(
    Schema, SchemaSnapshotMutationTest,
    ::testing::Values(
        MutationCase{"schema_version", "2.0", {}},
        MutationCase{"sequence", "-1", {"$.sequence: value below minimum 0"}},
        MutationCase{"session_id", R"("")", {"$.session_id: string shorter than 1"}},
        MutationCase{"debug_dump", R"("x")", {"$: unexpected key 'debug_dump'"}},
        MutationCase{"character", "", {}},
        MutationCase{"character.key", "", {"$.character: missing required key 'key'"}},
        MutationCase{
            "character.level", R"("40")", {"$.character.level: expected integer, got str"}},
        MutationCase{"character.name",
                     R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")",
                     {"$.character.name: string longer than 64"}},
        MutationCase{"categories.stats", "1", {"$.categories.stats: expected boolean, got int"}},
        MutationCase{"stats.custom_rating", R"({"value": 3})", {}},
        MutationCase{
            "stats.armor.value", "true", {"$.stats.armor.value: expected number, got bool"}},
        MutationCase{"currencies.values.0.amount", "-5", {}},
        MutationCase{"equipped_gear.slots.0", "", {GEAR_ERROR}},
        MutationCase{"equipped_gear.slots.1.item.talisman_slots",
                     R"([{"talisman": {"name": 5}}])",
                     {"$.equipped_gear.slots[1].item.talisman_slots[0].talisman.name: expected "
                      "string, got int"}},
        MutationCase{"build.paths.0.index", "2", {PATHS_ERROR}},
        MutationCase{
            "build.paths.2.mastery", "[1409, 1386, 1410, 1387, 1411, 1388]", {MASTERY_ERROR}},
        MutationCase{"build.renown.lines.0.category",
                     R"("defensive")",
                     {"$.build.renown.lines: expected category order basic, advanced, abilities, "
                      "defensive"}},
        MutationCase{"live_events.active_events.0.overall.reward_tiers.1.threshold",
                     "500",
                     {"$.live_events.active_events[0].overall.reward_tiers: expected strictly "
                      "ascending thresholds"}}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the dots of the path are
      // replaced. The appended index keeps names distinct if two cases edit the same member:
      // character.key becomes character_key_5.
      std::string name = info.param.member;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name + "_" + std::to_string(info.index);
    });

// The public counterpart of the mutation table, written as a loop so that all cases run within one
// test.
TEST(SchemaFiles, PublicStateRefusals) {
  struct Case {
    const char* member;
    const char* value;
    std::vector<std::string> errors;
  };
  // Some rules are stricter here than for a snapshot: stats refuses an additional key, and the
  // path order 2, 1, 3 gives ORDER_ERROR. That replacement list has no mastery at all, so the
  // mastery rule adds nothing. Both expires_utc values are well formed and fail only in the
  // comparison with generated_utc.
  const Case cases[] = {
      {"generated_utc",
       R"("2025-06-14 19:03:07")",
       {"$.generated_utc: string does not match "
        "'^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$'"}},
      {"channel.twitch_channel_id",
       R"("12a")",
       {"$.channel.twitch_channel_id: string does not match '^[0-9]+$'"}},
      {"stats.battle_level", "40", {"$.stats: unexpected key 'battle_level'"}},
      {"currencies.values.0.unit",
       R"("gold")",
       {"$.currencies.values[0].unit: expected const 'brass', got 'gold'"}},
      {"build.paths", R"([{"index": 2}, {"index": 1}, {"index": 3}])", {ORDER_ERROR}},
      {"build.topology.paths.1.index", "3", {TOPOLOGY_ERROR}},
      {"activity.scenario_composition.order.0.role",
       R"("support")",
       {"$.activity.scenario_composition.order[0].role: expected one of ['tank', 'healer', "
        "'ranged', 'melee'], got 'support'"}},

      {"expires_utc",
       R"("2025-06-14T19:03:07Z")",
       {"$.expires_utc: expected a time after generated_utc"}},
      {"expires_utc",
       R"("2001-01-01T00:00:00Z")",
       {"$.expires_utc: expected a time after generated_utc"}},
  };
  for (const auto& c : cases) {
    // Loaded anew in each round; otherwise the edits would pile up and later cases would report
    // the errors of earlier ones as well.
    bj::value public_state = fixture("public-state.json");
    edit(public_state, c.member, c.value);
    EXPECT_THAT(Reader().validate_public_state_contract(public_state), ElementsAreArray(c.errors))
        << c.member;
  }
}

}  // namespace
}  // namespace velbrook::bridge
