/*
 * Feeds catalog loaders valid and broken JSON and compares the exact error text, then checks the
 * shipped data, the order in which catalogs load and the viewer context memo. The table tests
 * share one path: build a document, run a loader inside error_of, compare the result with the
 * expected message. Larger documents come from builders that return a valid one, which a case then
 * edits. The viewer context tests also change state outside their own variables (the warning sink,
 * the memo and the generated root), so they put it back at the end for the tests that follow.
 */
#include "companion/gamedata/ror_data.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "companion/common/hash.h"
#include "companion/common/resources.h"
#include "tests/gamedata/catalog_fixtures.h"

namespace velbrook::gamedata {
namespace {

using testing_support::copy_shipped_catalogs;
using testing_support::matches;
using testing_support::TempFolder;

using velbrook::testing::parse;

// Turns a CatalogError into its text so that a case can compare it as a plain string. A load that
// raises nothing yields the same value that the valid cases carry as their message, so one
// EXPECT_EQ covers success and failure. Any other exception type passes through and fails the
// test.
template <typename Load>
std::string error_of(Load load) {
  try {
    load();
  } catch (const CatalogError& e) {
    return e.what();
  }
  return "";
}

// The messages are part of the contract here, down to the way a row is printed: single quotes and
// True rather than JSON's double quotes and true. The version must be the integer 1, so 1.0 is
// refused although it is numerically equal, and the id true is refused rather than read as 1. A
// top-level array gets the version message too.
TEST(NameMap, RefusesMalformedCatalogsWithTheLoaderMessage) {
  struct Case {
    const char* document;
    const char* message;
  } cases[] = {
      {R"([])", "r.json has an unsupported schema_version"},
      {R"({"schema_version":2,"realms":[]})", "r.json has an unsupported schema_version"},
      {R"({"schema_version":1.0,"realms":[]})", "r.json has an unsupported schema_version"},
      {R"({"schema_version":1,"realms":{}})", "r.json is missing realms"},
      {R"({"schema_version":1,"realms":[1]})", "r.json contains a non-object row"},
      {R"({"schema_version":1,"realms":[{"id":0,"name":"x"}]})",
       "r.json contains an invalid row: {'id': 0, 'name': 'x'}"},
      {R"({"schema_version":1,"realms":[{"id":true,"name":"x"}]})",
       "r.json contains an invalid row: {'id': True, 'name': 'x'}"},
      {R"({"schema_version":1,"realms":[{"id":1,"name":""}]})",
       "r.json contains an invalid row: {'id': 1, 'name': ''}"},
      {R"({"schema_version":1,"realms":[{"id":1,"name":"a"},{"id":1,"name":"b"}]})",
       "r.json contains duplicate id 1"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of([&] { name_map_from_document(parse(c.document), "r.json", "realms"); }),
              c.message);
}

// Puts the rows into an otherwise valid envelope, so a fault can come from the rows alone. The
// text is spliced in unparsed, which lets a case pass something that is not an array, such as {}.
std::string currency_error(std::string_view rows) {
  return error_of([&] {
    currency_catalog_from_document(
        parse(R"({"schema_version":1,"currencies":)" + std::string(rows) + "}"), "c.json");
  });
}

// The wording tells which check refused a row. The item row with reference_key "k" also lacks an
// item_id, yet it gets the general "invalid row" message, so the general check runs before the
// item check. Duplicates are found by key and also by reference_key, the latter even between an
// item row and a player_money row.
TEST(CurrencyCatalog, RefusesMalformedRowsInOrderOfTheChecks) {
  // One character over the accepted length, and one byte per character.
  const std::string long_text(257, 'd');
  // Both strings take 257 bytes, but this one is accepted and long_text is refused. The limit
  // therefore counts characters, and a loader that compared byte sizes would fail here.
  const std::string max_text = std::string(255, 'd') + "\u00e9";  // 256 characters, 257 bytes
  // Owning strings are needed because some rows and messages are joined at run time from long_text
  // and max_text.
  struct Case {
    std::string rows;
    std::string message;
  } cases[] = {
      {R"([{"key":"money","label":"Money","source":"player_money","reference_key":"currency:money"}])",
       ""},
      {R"([{"key":"k","label":"L","source":"item","reference_key":"currency:5","item_id":5,"armory_icon":2147483647,"icon_num":1}])",
       ""},
      {R"([{"key":"k","label":"L","source":"player_money","reference_key":"currency:k","description":")" +
           max_text + R"("}])",
       ""},
      {R"([{"key":"k","label":"L","source":"player_money","reference_key":"currency:k","description":")" +
           long_text + R"("}])",
       "c.json contains an invalid row: {'key': 'k', 'label': 'L', 'source': 'player_money', "
       "'reference_key': "
       "'currency:k', 'description': '" +
           long_text + "'}"},
      {R"([{"key":"k","label":"L","source":"player_money","reference_key":"currency:k","description":""}])",
       "c.json contains an invalid row: {'key': 'k', 'label': 'L', 'source': 'player_money', "
       "'reference_key': "
       "'currency:k', 'description': ''}"},
      {R"([{"key":"k","label":"L","source":"player_money","reference_key":"currency:k","extra":1}])",
       "c.json contains an invalid row: {'key': 'k', 'label': 'L', 'source': 'player_money', "
       "'reference_key': "
       "'currency:k', 'extra': 1}"},
      {R"(["x"])", "c.json contains an invalid row: 'x'"},
      {R"([{"key":"k","label":"L","source":"bank","reference_key":"currency:k"}])",
       "c.json contains an invalid row: {'key': 'k', 'label': 'L', 'source': 'bank', "
       "'reference_key': 'currency:k'}"},
      {R"([{"key":"k","label":"L","source":"item","reference_key":"k"}])",
       "c.json contains an invalid row: {'key': 'k', 'label': 'L', 'source': 'item', "
       "'reference_key': 'k'}"},
      {R"([{"key":"k","label":"L","source":"item","reference_key":"currency:6","item_id":5}])",
       "c.json contains an invalid item row: {'key': 'k', 'label': 'L', 'source': 'item', "
       "'reference_key': "
       "'currency:6', 'item_id': 5}"},
      {R"([{"key":"k","label":"L","source":"item","reference_key":"currency:5"}])",
       "c.json contains an invalid item row: {'key': 'k', 'label': 'L', 'source': 'item', "
       "'reference_key': 'currency:5'}"},
      {R"([{"key":"k","label":"L","source":"item","reference_key":"currency:5","item_id":5,"icon_num":2147483648}])",
       "c.json contains an invalid item row: {'key': 'k', 'label': 'L', 'source': 'item', "
       "'reference_key': "
       "'currency:5', 'item_id': 5, 'icon_num': 2147483648}"},
      {R"([{"key":"k","label":"L","source":"player_money","reference_key":"currency:k","icon_num":3}])",
       "c.json contains item metadata for a non-item row: {'key': 'k', 'label': 'L', 'source': "
       "'player_money', "
       "'reference_key': 'currency:k', 'icon_num': 3}"},
      {R"([{"key":"k","label":"L","source":"player_money","reference_key":"currency:a"},
           {"key":"k","label":"M","source":"player_money","reference_key":"currency:b"}])",
       "c.json contains a duplicate currency row: {'key': 'k', 'label': 'M', 'source': "
       "'player_money', "
       "'reference_key': 'currency:b'}"},
      {R"([{"key":"a","label":"L","source":"item","reference_key":"currency:5","item_id":5},
           {"key":"b","label":"L","source":"player_money","reference_key":"currency:5"}])",
       "c.json contains a duplicate currency row: {'key': 'b', 'label': 'L', 'source': "
       "'player_money', "
       "'reference_key': 'currency:5'}"},
      {R"({})", "c.json is missing currencies"},
  };
  // The cases have no name, so the rows themselves are printed to identify a failure.
  for (const Case& c : cases) EXPECT_EQ(currency_error(c.rows), c.message) << c.rows;

  // The set of top-level members is judged together with the version: a missing or an extra member
  // gives the version message. The message about missing currencies is kept for a member that is
  // present with the wrong type, as in the {} case above.
  const char* shapes[] = {R"({"schema_version":1})", R"({"schema_version":2,"currencies":[]})",
                          R"({"schema_version":1,"currencies":[],"extra":0})", "[]"};
  // The shape is printed because the expected text is the same for the whole list.
  for (const char* shape : shapes)
    EXPECT_EQ(error_of([&] { currency_catalog_from_document(parse(shape), "c.json"); }),
              "c.json has an unsupported schema_version")
        << shape;
}

// "z" stands before "a" in the input, so a loader that sorted by key would swap the two rows. The
// parsed document is a temporary that is gone after the first statement, so the rows must own what
// they hold.
TEST(CurrencyCatalog, KeepsFileOrderAndIndependentRows) {
  auto rows = currency_catalog_from_document(parse(R"({"schema_version":1,"currencies":[
      {"key":"z","label":"Z","source":"player_money","reference_key":"currency:z"},
      {"key":"a","label":"A","source":"item","reference_key":"currency:9","item_id":9}]})"),
                                             "c.json");
  // Stops the test on a wrong count, since the lines below index into rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("key"), "z");
  EXPECT_EQ(rows[1].at("item_id"), 9);
}

// A valid topology document with all 24 lines, for cases to break one thing at a time.
bj::object valid_topology() {
  bj::object careers;
  // Line numbers start at 1, and the loader wants exactly the keys 1 through 24.
  for (int line = 1; line <= 24; ++line) {
    bj::array paths;
    for (int index = 1; index <= 3; ++index) {
      bj::array mastery;
      for (int i = 0; i < 7; ++i) mastery.push_back(line * 100 + index * 10 + i);
      paths.push_back(bj::object{{"index", index},
                                 {"name_hint", "Path"},
                                 {"description_hint", ""},
                                 {"mastery", mastery},
                                 {"core", bj::array{line * 1000 + index}}});
    }
    // JSON object keys are text, so the line number is written in plain decimal. The record also
    // sits on some limits that must stay valid: an empty tactics list, and a morale id of
    // 2147483647, one below the value that a case refuses.
    careers[std::to_string(line)] =
        bj::object{{"career", "Career"},
                   {"core_abilities", bj::array{1, 2}},
                   {"core_tactics", bj::array{}},
                   {"core_morales", bj::array{2147483647}},
                   {"mastery_thresholds", bj::array{3, 5, 7, 9, 11, 13, 15}},
                   {"source_versions", bj::object{{"catalog", "sha256:" + std::string(64, 'a')}}},
                   {"paths", paths}};
  }
  return bj::object{{"schema_version", 1}, {"careers", careers}};
}

// Most edits leave the rest of the document valid, so the message can be traced to one rule. Keys
// that read as a number but are not written plainly, such as "024" or " 24", are quoted in the
// message, while the word "x" is not. Putting 25 in place of 24 keeps 24 records and still fails,
// so the loader looks at which lines are present and not just at how many.
TEST(CareerTopology, RefusesMalformedRecordsWithTheLoaderMessage) {
  using Edit = std::function<void(bj::object&)>;
  // The return type is spelled out because a deduced one would be a copy, and an edit made through
  // it would never reach the document.
  auto career = [](bj::object& doc, const char* line) -> bj::object& {
    return doc["careers"].as_object()[line].as_object();
  };
  // Positions count from 1 like the index member, so position 2 is array element 1.
  auto path = [&](bj::object& doc, const char* line, int position) -> bj::object& {
    return career(doc, line)["paths"].as_array()[position - 1].as_object();
  };
  // Builds an edit that moves a record unchanged to another key, so that only the spelling or the
  // value of the key can be at fault. The inner lambda copies from and to because it runs long
  // after rekey has returned.
  auto rekey = [](const char* from, const char* to) {
    return [=](bj::object& doc) {
      bj::object& careers = doc["careers"].as_object();
      // Copied out first, since the erase below destroys the stored record.
      bj::value record = careers[from];
      careers.erase(from);
      careers[to] = record;
    };
  };
  // The name in what is printed on failure, because several cases expect the same message.
  struct Case {
    const char* what;
    Edit edit;
    std::string message;
  } cases[] = {
      {"valid", [](bj::object&) {}, ""},
      {"schema 2", [](bj::object& d) { d["schema_version"] = 2; },
       "t.json has an unsupported catalog shape"},
      {"extra top member", [](bj::object& d) { d["x"] = 1; },
       "t.json has an unsupported catalog shape"},
      {"careers array", [](bj::object& d) { d["careers"] = bj::array(); },
       "t.json has an unsupported catalog shape"},
      {"word key", rekey("24", "x"), "t.json has an invalid career key"},
      {"leading zero", rekey("24", "024"), "t.json has an invalid career key '024'"},
      {"plus sign", rekey("24", "+24"), "t.json has an invalid career key '+24'"},
      {"blank", rekey("24", " 24"), "t.json has an invalid career key ' 24'"},
      {"zero", rekey("24", "0"), "t.json has an invalid career key '0'"},
      {"256", rekey("24", "256"), "t.json has an invalid career key '256'"},
      {"line 25 instead of 24", rekey("24", "25"), "t.json must contain career lines 1 through 24"},
      {"lines 1 to 23", [](bj::object& d) { d["careers"].as_object().erase("24"); },
       "t.json must contain career lines 1 through 24"},
      {"line 12 missing", [](bj::object& d) { d["careers"].as_object().erase("12"); },
       "t.json must contain career lines 1 through 24"},
      {"empty career", [&](bj::object& d) { career(d, "3")["career"] = ""; },
       "t.json contains an invalid career '3'"},
      {"65 characters", [&](bj::object& d) { career(d, "3")["career"] = std::string(65, 'c'); },
       "t.json contains an invalid career '3'"},
      {"thresholds",
       [&](bj::object& d) { career(d, "3")["mastery_thresholds"].as_array()[6] = 16; },
       "t.json contains an invalid career '3'"},
      {"tactic id 0", [&](bj::object& d) { career(d, "3")["core_tactics"] = bj::array{0}; },
       "t.json contains an invalid career '3'"},
      {"morale too big",
       [&](bj::object& d) { career(d, "3")["core_morales"] = bj::array{2147483648LL}; },
       "t.json contains an invalid career '3'"},
      {"missing member", [&](bj::object& d) { career(d, "3").erase("core_abilities"); },
       "t.json contains an invalid career '3'"},
      {"upper hex",
       [&](bj::object& d) {
         // Still 64 hexadecimal digits after the prefix, so the letter case alone causes the
         // refusal.
         career(d, "3")["source_versions"] =
             bj::object{{"catalog", "sha256:" + std::string(64, 'A')}};
       },
       "t.json contains invalid source versions"},
      {"extra version",
       [&](bj::object& d) { career(d, "3")["source_versions"].as_object()["x"] = "y"; },
       "t.json contains invalid source versions"},
      {"two paths", [&](bj::object& d) { career(d, "5")["paths"].as_array().pop_back(); },
       "t.json career 5 must have three paths"},
      {"six mastery", [&](bj::object& d) { path(d, "5", 2)["mastery"].as_array().pop_back(); },
       "t.json career 5 path 2 is invalid"},
      {"index order 1 3 2",
       [&](bj::object& d) {
         // Swapping two indexes keeps three paths numbered 1 to 3. The loader compares each index
         // with its position, so the error names path 2, the first one out of place.
         path(d, "5", 2)["index"] = 3;
         path(d, "5", 3)["index"] = 2;
       },
       "t.json career 5 path 2 is invalid"},
      {"long description",
       [&](bj::object& d) { path(d, "5", 3)["description_hint"] = std::string(513, 'x'); },
       "t.json career 5 path 3 is invalid"},
      {"extra path member", [&](bj::object& d) { path(d, "5", 1)["name"] = "x"; },
       "t.json career 5 path 1 is invalid"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the edit changes it in place and would otherwise carry
    // over into the next case.
    bj::object doc = valid_topology();
    c.edit(doc);
    EXPECT_EQ(error_of([&] { career_topology_from_document(doc, "t.json"); }), c.message) << c.what;
  }
}

// The source document is changed after loading. If the topology shared records with it, the new
// career name would show up in the loaded map.
TEST(CareerTopology, RecordsAreIndependentCopiesByLine) {
  bj::object doc = valid_topology();
  CareerTopology topology = career_topology_from_document(doc, "t.json");
  ASSERT_EQ(topology.size(), 24u);
  doc["careers"].as_object()["1"].as_object()["career"] = "changed";
  EXPECT_EQ(topology.at(1).at("career"), "Career");
}

// Runs on the real data files, so a change to them can fail this test without any change in code.
// It ties the catalogs to each other as well as to known values.
TEST(ShippedCatalogs, LoadAndAgreeWithTheGame) {
  const Catalogs& c = shipped_catalogs();
  EXPECT_EQ(c.career_names_by_id.size(), 24u);
  EXPECT_EQ(c.career_names_by_id.at(10), "Knight of the Blazing Sun");
  EXPECT_EQ(c.realm_names_by_id, (NameMap{{1, "Order"}, {2, "Destruction"}}));
  ASSERT_EQ(c.career_topology_by_line.size(), 24u);
  // Checked against two career lines gathered by hand.
  const bj::object& ironbreaker = c.career_topology_by_line.at(1);
  EXPECT_EQ(ironbreaker.at("career"), "Ironbreaker");
  // Comparing the canonical text checks the ids and their order in one go. Element 1 is the second
  // path.
  EXPECT_EQ(json::canonical(ironbreaker.at("paths").as_array()[1].at("mastery")),
            "[1403,1380,1404,1381,1405,1382,1424]");
  const bj::object& sorcerer = c.career_topology_by_line.at(24);
  EXPECT_EQ(sorcerer.at("paths").as_array()[2].at("name_hint"), "Destruction");
  // The topology is keyed by line and the names by id, and both use the same number for a career.
  // Code that joins the two maps relies on the names agreeing.
  for (const auto& [line, record] : c.career_topology_by_line)
    EXPECT_EQ(record.at("career").as_string(), c.career_names_by_id.at(line)) << line;
  // An empty catalog would let the loop below pass without checking a row.
  ASSERT_FALSE(c.currency_catalog.empty());
  // The index must hold an equal row under the key of each catalog row, so the two views cannot
  // drift apart.
  for (const bj::object& row : c.currency_catalog)
    EXPECT_EQ(c.currencies_by_key.at(std::string(row.at("key").as_string())), row);
}

// Cases with two faults show which catalog is read first, because the message comes from the first
// fault. Together they fix the order careers, currencies, topology, realms. A byte-order mark
// before otherwise valid JSON is refused as invalid JSON.
TEST(LoadCatalogs, StopsAtTheFirstFaultInLoadingOrder) {
  struct Case {
    const char* what;
    // An initializer_list does not own its pairs. Their storage lives as long as cases because it
    // is created in the initialiser of that array.
    std::initializer_list<std::pair<const char*, const char*>> replaced;
    std::string message;  // empty: loads; a trailing '*' matches a prefix
  } cases[] = {
      {"all shipped", {}, ""},
      {"topology missing is tolerated", {{CAREER_TOPOLOGY_FILE, ""}}, ""},
      {"careers missing", {{CAREER_CATALOG_FILE, ""}, {REALM_CATALOG_FILE, "[]"}}, "cannot open *"},
      {"careers before currencies",
       {{CAREER_CATALOG_FILE, "[]"}, {CURRENCY_CATALOG_FILE, "[]"}},
       "ror-careers.json has an unsupported schema_version"},
      {"currencies before topology",
       {{CURRENCY_CATALOG_FILE, "{}"}, {CAREER_TOPOLOGY_FILE, "[]"}},
       "ror-currencies.json has an unsupported schema_version"},
      {"topology before realms",
       {{CAREER_TOPOLOGY_FILE, "[]"}, {REALM_CATALOG_FILE, ""}},
       "ror-career-topology.json has an unsupported catalog shape"},
      {"realms missing", {{REALM_CATALOG_FILE, ""}}, "cannot open *"},
      {"byte-order mark",
       {{REALM_CATALOG_FILE, "\xEF\xBB\xBF{\"schema_version\":1,\"realms\":[]}"}},
       "ror-realms.json is not valid JSON"},
  };
  for (const Case& c : cases) {
    // A folder of its own keeps one case's replaced files out of the next.
    TempFolder data;
    copy_shipped_catalogs(data, "data", c.replaced);
    std::string error = error_of([&] { load_catalogs(data.path() / "data"); });
    // Uses matches rather than equality, since the messages about a file that cannot be opened are
    // given as a prefix.
    EXPECT_TRUE(matches(error, c.message)) << c.what << ": " << error;
  }
  // The same missing file is met twice with different results. load_catalogs carries on with an
  // empty topology, while load_career_topology, called directly, raises CatalogMissingError. The
  // tolerance therefore belongs to the combined load, and a caller of the single loader has to
  // handle the exception.
  TempFolder without_topology;
  copy_shipped_catalogs(without_topology, "data", {{CAREER_TOPOLOGY_FILE, ""}});
  EXPECT_TRUE(load_catalogs((without_topology.path() / "data")).career_topology_by_line.empty());
  EXPECT_THROW(load_career_topology(CAREER_TOPOLOGY_FILE, (without_topology.path() / "data")),
               CatalogMissingError);
}

// The table stores both directions as separate entries, so a zone added without its partner's
// entry fails here.
TEST(CampaignZonePairings, EveryPairGoesBothWays) {
  const auto& pairings = campaign_zone_pairings();
  // Counts entries, one per zone, and not pairs.
  EXPECT_EQ(pairings.size(), 18u);
  for (const auto& [zone, pair] : pairings) {
    auto back = paired_zone(pair.paired_zone_id);
    // Must stop the test when nothing is found, because back is dereferenced next.
    ASSERT_TRUE(back) << zone;
    EXPECT_EQ(back->paired_zone_id, zone);
  }
  EXPECT_EQ(paired_zone(206)->paired_zone_name, "The Blighted Isle");
  EXPECT_FALSE(paired_zone(3));
}

// Keys are sorted as text at each level: scenarios comes before zones although zones is passed
// first, and "11" comes before "6". The escaped é is written out as the character itself, control
// characters stay escaped, and the slash is left alone.
TEST(ViewerContext, CanonicalPayloadKeepsNonAsciiAndEscapesControls) {
  std::string payload = viewer_context_canonical_payload(
      parse(
          R"({"6":{"lore":"Dwarf hold \u00e9"},"11":{"lore":"line\nbreak\ttab \"q\" \\ \u0001 /"}})"),
      parse(R"({"2100":{"name":"Nordenwatch","description":"Hold the keep"}})"));
  EXPECT_EQ(
      payload,
      R"({"scenarios":{"2100":{"description":"Hold the keep","name":"Nordenwatch"}},)"
      R"("zones":{"11":{"lore":"line\nbreak\ttab \"q\" \\ \u0001 /"},"6":{"lore":"Dwarf hold é"}}})");
  // Pins the bytes as well as the meaning. catalog_sha256 is computed over this payload, so a
  // change in spacing, order or escaping would make catalogs generated earlier fail their own
  // digest.
  EXPECT_EQ(hash::sha256_hex(payload),
            "3a1b019acf74e67df52d85a818a30e875e0d893ebc583a5776a796198d9d4b97");
}

// Builds either accepted form. The older one has three provenance members, the current one adds
// source_hashes and catalog_sha256 to make five. Zone 2147483647 is there to keep the highest
// accepted id in a valid document.
bj::object viewer_context(bool current_form) {
  bj::object doc{
      {"schema", 1},
      {"provenance", bj::object{{"interface_archive", "C:/game/interface.myp"},
                                {"data_archive", "C:/game/data.myp"},
                                {"extraction_date", "2026-12-01"}}},
      {"zones", parse(R"({"6":{"lore":"Ekrund \u00e9"},"2147483647":{"lore":"x"}})")},
      {"scenarios", parse(R"({"2100":{"name":"Nordenwatch","description":"Hold it"}})")}};
  if (current_form) {
    bj::object hashes;
    // One entry for each listed source path; leaving one out is refused by a case below.
    for (std::string_view path : VIEWER_CONTEXT_SOURCE_PATHS) hashes[path] = std::string(64, '0');
    bj::object& provenance = doc["provenance"].as_object();
    provenance["source_hashes"] = hashes;
    // Taken over the finished zones and scenarios, so a later edit to either no longer fits the
    // digest. Both members already exist, so reading them through doc[...] inserts nothing and the
    // provenance reference stays valid.
    provenance["catalog_sha256"] =
        hash::sha256_hex(viewer_context_canonical_payload(doc["zones"], doc["scenarios"]));
  }
  return doc;
}

// The cases about ids and entries start from the older form, which has no digest, so a changed
// payload cannot be refused for a mismatch instead. The scenario "-1" is an empty object as well,
// yet the id is what gets reported, so ids are checked before contents.
TEST(ViewerContext, ValidatesShapeHashesAndIds) {
  using Edit = std::function<void(bj::object&)>;
  auto provenance = [](bj::object& d) -> bj::object& { return d["provenance"].as_object(); };
  struct Case {
    const char* what;
    bool current_form;
    Edit edit;
    std::string message;
  } cases[] = {
      {"older form", false, [](bj::object&) {}, ""},
      {"older form is not hash-checked", false,
       [](bj::object& d) {
         // Accepted because nothing in the older form records what the zones were. In the current
         // form an edited zone ends in a digest mismatch.
         d["zones"].as_object()["7"] = bj::object{{"lore", "y"}};
       },
       ""},
      {"current form", true, [](bj::object&) {}, ""},
      {"zones edited after generation", true,
       [](bj::object& d) { d["zones"].as_object()["6"].as_object()["lore"] = "edited"; },
       "viewer context catalog_sha256 does not match its payload"},
      {"schema 2", false, [](bj::object& d) { d["schema"] = 2; },
       "viewer context has an unsupported catalog shape"},
      {"extra member", false, [](bj::object& d) { d["x"] = 1; },
       "viewer context has an unsupported catalog shape"},
      {"four provenance members", true,
       [&](bj::object& d) { provenance(d).erase("catalog_sha256"); },
       "viewer context has an unsupported catalog shape"},
      {"empty archive", false, [&](bj::object& d) { provenance(d)["data_archive"] = ""; },
       "viewer context has an unsupported catalog shape"},
      {"scenarios array", false, [](bj::object& d) { d["scenarios"] = bj::array(); },
       "viewer context has an unsupported catalog shape"},
      {"source hash missing", true,
       [&](bj::object& d) {
         // Index 3 needs at least four source paths in the list.
         provenance(d)["source_hashes"].as_object().erase(VIEWER_CONTEXT_SOURCE_PATHS[3]);
       },
       "viewer context has invalid provenance hashes"},
      {"upper-case digest", true,
       [&](bj::object& d) {
         // The value of the digest stays the same and just its letters change case. The expected
         // message is about invalid hashes, not about a mismatch, so the form is checked before
         // the comparison.
         std::string digest(provenance(d)["catalog_sha256"].as_string());
         for (char& ch : digest)
           ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         provenance(d)["catalog_sha256"] = digest;
       },
       "viewer context has invalid provenance hashes"},
      {"zone 0", false,
       [](bj::object& d) {
         // The entry itself is well formed, which leaves the id as the one fault; ids start at 1.
         d["zones"].as_object()["0"] = bj::object{{"lore", "y"}};
       },
       "viewer context zones has an invalid id"},
      {"zone 07", false,
       [](bj::object& d) {
         // Reads as 7 but is not the plain spelling, and accepting it would allow two keys for one
         // zone.
         d["zones"].as_object()["07"] = bj::object{{"lore", "y"}};
       },
       "viewer context zones has an invalid id"},
      {"zone above the bound", false,
       [](bj::object& d) {
         // One above the id that the valid document contains.
         d["zones"].as_object()["2147483648"] = bj::object{{"lore", "y"}};
       },
       "viewer context zones has an invalid id"},
      {"zone extra member", false,
       [](bj::object& d) { d["zones"].as_object()["6"].as_object()["name"] = "n"; },
       "viewer context zone '6' is invalid"},
      {"scenario empty name", false,
       [](bj::object& d) { d["scenarios"].as_object()["2100"].as_object()["name"] = ""; },
       "viewer context scenario '2100' is invalid"},
      {"scenario id", false, [](bj::object& d) { d["scenarios"].as_object()["-1"] = bj::object{}; },
       "viewer context scenarios has an invalid id"},
  };
  for (const Case& c : cases) {
    bj::object doc = viewer_context(c.current_form);
    c.edit(doc);
    EXPECT_EQ(error_of([&] { validate_viewer_context_catalog(doc); }), c.message) << c.what;
  }
}

// Walks through absent, valid, rewritten and cut-off files in that order. The memo is cleared
// between the steps wherever the file is meant to be read again.
TEST(ViewerContext, MemoServesTheFirstResultUntilCleared) {
  TempFolder local;
  std::vector<std::string> warnings;
  // The sink writes into the local vector, so it is taken out again at the end of the test.
  set_warning_sink(
      [&](std::string_view, std::string_view warning) { warnings.emplace_back(warning); });
  // Drops a result that an earlier test may have left, so the first load below really looks for
  // the file.
  clear_viewer_context_memo();

  EXPECT_EQ(load_viewer_context_catalog(VIEWER_CONTEXT_PATH, local.path()), nullptr);
  EXPECT_EQ(load_viewer_context_catalog(VIEWER_CONTEXT_PATH, local.path()), nullptr);
  ASSERT_EQ(warnings.size(), 1u);  // the absent result is memoised too
  // Only the start is compared, because the text after the colon gives the reason for the failure.
  EXPECT_TRUE(warnings[0].starts_with("viewer context catalog unavailable at " +
                                      (local.path() / VIEWER_CONTEXT_PATH).string() + ": "))
      << warnings[0];

  // Without this the remembered absence would be returned and the file written next would not be
  // read.
  clear_viewer_context_memo();
  local.write(VIEWER_CONTEXT_PATH, json::sorted_line(viewer_context(true)));
  ViewerContext first = load_viewer_context_catalog(VIEWER_CONTEXT_PATH, local.path());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->at("zones").as_object().size(), 2u);

  // The older form is used because removing a zone would break the digest of the current one. One
  // zone against two makes a fresh read easy to tell from the memo.
  bj::object rewritten = viewer_context(false);
  rewritten["zones"].as_object().erase("6");
  local.write(VIEWER_CONTEXT_PATH, json::sorted_line(rewritten));
  // The file has changed on disk, but the same result comes back until the memo is cleared.
  EXPECT_EQ(load_viewer_context_catalog(VIEWER_CONTEXT_PATH, local.path()), first);
  clear_viewer_context_memo();
  ViewerContext second = load_viewer_context_catalog(VIEWER_CONTEXT_PATH, local.path());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->at("zones").as_object().size(), 1u);

  // Cut off in the middle of the object. Unreadable JSON gives a null result and a warning, like a
  // missing file, and does not raise an exception.
  local.write(VIEWER_CONTEXT_PATH, "{\"schema\":1");
  clear_viewer_context_memo();
  EXPECT_EQ(load_viewer_context_catalog(VIEWER_CONTEXT_PATH, local.path()), nullptr);
  // One warning for the missing file and one for the broken one; the successful loads added none.
  EXPECT_EQ(warnings.size(), 2u);
  // Otherwise the null result would be served to a later test.
  clear_viewer_context_memo();
  set_warning_sink(nullptr);
}

TEST(ViewerContext, TheGeneratedFolderComesBeforeTheResourceRoot) {
  TempFolder generated;
  const std::filesystem::path shipped =
      resources::resource_path("data-local") / VIEWER_CONTEXT_PATH;
  resources::set_generated_root(generated.path());
  // Setting the root is not enough: the generated path is chosen once the file exists there.
  EXPECT_EQ(viewer_context_path(), shipped);  // nothing generated yet
  // An empty object is not a valid catalog, which shows that the choice of path does not depend on
  // the content.
  generated.write(std::string("data-local/") + VIEWER_CONTEXT_PATH, "{}");
  EXPECT_EQ(viewer_context_path(), generated.path() / "data-local" / VIEWER_CONTEXT_PATH);
  // A folder the caller names is used as it is.
  EXPECT_EQ(viewer_context_path(VIEWER_CONTEXT_PATH, "/elsewhere"),
            std::filesystem::path("/elsewhere") / VIEWER_CONTEXT_PATH);
  // The root is shared beyond this test, so it is unset, and the lookup must fall back to the
  // shipped file.
  resources::set_generated_root({});
  EXPECT_EQ(viewer_context_path(), shipped);
}

}  // namespace
}  // namespace velbrook::gamedata
