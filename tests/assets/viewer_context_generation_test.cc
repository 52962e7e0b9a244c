// The viewer context catalog from a client built in memory: text normalisation, the zone list
// and string tables, the completeness floors, the fingerprints the catalog loader checks, and
// the writes.
#include <gtest/gtest.h>

#include "companion/assets/myp_archive.h"
#include "companion/assets/viewer_context_generation.h"
#include "companion/common/hash.h"
#include "companion/common/unicode.h"
#include "companion/gamedata/name_map.h"
#include "tests/assets/client_fixtures.h"

namespace velbrook::assets {
namespace {

namespace bj = boost::json;
using namespace testing_support;

const std::string GAME = "/game";
const std::string DATA_LOCAL = "/user/generated/data-local";
// Lies under DATA_LOCAL because write_catalog refuses an output path outside that folder.
const std::string CATALOG = DATA_LOCAL + "/viewer-context.en.json";

// Gives the message of a CatalogError so a test can compare it exactly. Another exception type
// passes through and fails the test, and a call that returns normally gives "no error".
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const gamedata::CatalogError& error) {
    return error.what();
  }
  return "no error";
}

// Blanks next to a line break vanish and longer runs shrink to one space. A p tag, opening or
// closing, stands for two line breaks and a br for one, with at most two kept: <P><P><BR> would
// make five and leaves two. A blank before the slash, as in "< /p>", means it is not a tag.
TEST(ViewerContextTextTest, MarkupAndBlanksAreNormalised) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Line one.<br/>Line two.<P>Next   part.", "Line one.\nLine two.\n\nNext part."},
      {"\xEF\xBB\xBF  a\r\nb\rc  ", "a\nb\nc"},
      {"a< BR / >b<Br>c</ p >d<p>e", "a\nb\nc\n\nd\n\ne"},
      {"a< /p>b<bra>c", "a< /p>b<bra>c"},
      {"a\t\u00a0 b \n  c", "a b\nc"},
      {"a<P><P><BR>b", "a\n\nb"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_text(c.in), c.out) << c.in;
}

TEST(ViewerContextTextTest, ZoneListsAndStringTablesAreCheckedLineByLine) {
  const std::string header = "#ID,Pairing Id#,Tier\n";
  // Only rows with both pairing and tier above zero count as active: zone 2 has pairing 0 and zone
  // 5 has tier 0, so both drop out. The result is ascending although 3 comes first in the text.
  EXPECT_EQ(parse_active_zone_ids(header + "3,4,1\n\n1, 2 ,3\n2,0,1\n5,1,0\n", "zones.csv"),
            (std::vector<std::int64_t>{1, 3}));
  // Row numbers here include the header but skip blank lines, so the row starting with x is
  // reported as 3 although it is the fourth line. A repeated id is refused even when the second
  // row is inactive.
  struct Case {
    std::string text, message;
  } zone_cases[] = {
      {"#ID,Pairing,Tier\n",
       "zones.csv: expected CSV fields ['#ID', 'Pairing Id#', 'Tier'], found ['#ID', 'Pairing', "
       "'Tier']"},
      {"", "zones.csv: expected CSV fields ['#ID', 'Pairing Id#', 'Tier'], found None"},
      {header + "1,2\n", "zones.csv:2 tier: missing integer"},
      {header + "1,2,3\n\nx,2,3\n", "zones.csv:3 id: invalid integer 'x'"},
      {header + "1,-2,3\n", "zones.csv:2 pairing id: integer must be nonnegative"},
      {header + "1,2,3\n1,0,0\n", "zones.csv: duplicate id 1"},
  };
  for (const Case& c : zone_cases)
    EXPECT_EQ(error_of([&] { parse_active_zone_ids(c.text, "zones.csv"); }), c.message);

  // The literal is split because a hex escape would swallow the digits that follow it. Vertical
  // tab and U+2028 end a line just as a newline does; only the first tab separates id from text,
  // and an id without a tab gets empty text.
  auto table = parse_string_table(
      "\xEF\xBB\xBF"
      "123\n7\ta\tb\x0B"
      "8\tc\u2028"
      "9\r\n\n",
      "t.txt");
  EXPECT_EQ(table,
            (std::map<std::int64_t, std::string>{{7, "a\tb"}, {8, "c"}, {9, ""}, {123, ""}}));
  Case table_cases[] = {
      {"1\ta\n1\tb\n", "t.txt: duplicate id 1"},
      {"1\ta\n\tb\n", "t.txt:2 id: missing integer"},
      {"1\ta\r\n\r\nz\tb\n", "t.txt:3 id: invalid integer 'z'"},
  };
  for (const Case& c : table_cases)
    EXPECT_EQ(error_of([&] { parse_string_table(c.text, "t.txt"); }), c.message);
}

TEST(ViewerContextGenerationTest, TheWrittenCatalogPassesTheLoaderAndItsHashGuardsThePayload) {
  velbrook::testing::MemoryEnv env;
  ViewerTables tables(GAME);
  tables.write(env);
  GenerationResult result = generate(GAME, CATALOG, DATA_LOCAL, env);
  EXPECT_EQ(result.output_path, CATALOG);
  const bj::object& catalog = result.catalog;
  EXPECT_EQ(catalog.at("zones").as_object().size(), 30u);
  EXPECT_EQ(catalog.at("zones").at("7").at("lore"), "Zone 7\nlore.");
  // A name without a description is simply left out, while a description without a name stops the
  // generation, as the next test shows.
  EXPECT_EQ(catalog.at("scenarios").as_object().size(), 60u) << "500 has no description";
  EXPECT_EQ(catalog.at("scenarios").at("101").at("description"), "Hold the\n\nflag 101.");
  const bj::object& provenance = catalog.at("provenance").as_object();
  EXPECT_EQ(provenance.at("interface_archive"), bj::value(GAME + "/interface.myp"));
  EXPECT_EQ(provenance.at("data_archive"), bj::value(GAME + "/data.myp"));
  // The date depends on the day of the run, so only its length is checked, ten characters as in
  // 2026-12-21.
  EXPECT_EQ(provenance.at("extraction_date").as_string().size(), 10u);
  EXPECT_EQ(result.source_hashes.at(std::string(ZONE_LIST_PATH)),
            hash::sha256_hex(tables.zone_list));
  EXPECT_EQ(result.source_hashes, read_source_hashes(GAME, env));

  std::string text = files::read_bytes(CATALOG, env);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_LT(text.find("\"10\""), text.find("\"9\"")) << "ids sort as text in the file";
  bj::value document = *json::parse(text);
  gamedata::validate_viewer_context_catalog(document);
  // The stored hash stays as it was, so the loader must recompute it from the zones and scenarios
  // to notice the edit.
  document.at("zones").at("9").at("lore") = "Zone 9 lore!";
  EXPECT_EQ(error_of([&] { gamedata::validate_viewer_context_catalog(document); }),
            "viewer context catalog_sha256 does not match its payload");

  // The building order does not change the hash.
  bj::object reversed;
  const bj::object& zones = catalog.at("zones").as_object();
  // A boost::json object keeps insertion order, so filling a new one from the back really changes
  // the order. The iterator steps back before it is read because end() has no element.
  for (auto it = zones.end(); it != zones.begin();) {
    --it;
    reversed[it->key()] = it->value();
  }
  EXPECT_EQ(compute_catalog_sha256(reversed, catalog.at("scenarios").as_object()),
            result.catalog_sha256);

  // The baseline holds the hashes only.
  write_baseline("/elsewhere/lore-source-baseline.json", catalog, env);
  bj::value baseline = *json::parse(files::read_bytes("/elsewhere/lore-source-baseline.json", env));
  // Comparing the whole value makes an extra key, such as the lore itself, fail the test.
  EXPECT_EQ(baseline, bj::value({{"schema", 1},
                                 {"source_hashes", provenance.at("source_hashes")},
                                 {"catalog_sha256", result.catalog_sha256}}));
}

// The floors are inclusive: 30 zones and 60 scenarios pass in the test above, one fewer of either
// fails here.
TEST(ViewerContextGenerationTest, AnIncompleteClientStopsTheGenerationAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(ViewerTables&)> change;
    std::string message;
  } cases[] = {
      {"29 zones", [](ViewerTables& t) { t = ViewerTables(GAME, 29, 60); },
       "zone lore coverage 29 is below floor 30"},
      {"59 scenarios", [](ViewerTables& t) { t = ViewerTables(GAME, 30, 59); },
       "scenario description coverage 59 is below floor 60"},
      {"active zone without lore", [](ViewerTables& t) { t.zone_list += "77,1,1\n"; },
       "active zone 77 has empty lore"},
      {"lore of markup only",
       [](ViewerTables& t) {
         // Zone 77 is active and has a lore row, but its markup normalises to nothing. Emptiness
         // must therefore be judged after normalisation, not on the raw text.
         t.zone_list += "77,1,1\n";
         t.lore += "77\t<BR> <P>\n";
       },
       "active zone 77 has empty lore"},
      {"description without name", [](ViewerTables& t) { t.descriptions += "600\tGo.\n"; },
       "scenario 600 has a description but no name"},
      {"duplicate lore id", [](ViewerTables& t) { t.lore += "3\tagain\n"; },
       std::string(ZONE_LORE_PATH) + ": duplicate id 3"},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case keeps a file written by one from affecting the existence
    // check of the next.
    velbrook::testing::MemoryEnv env;
    ViewerTables tables(GAME);
    c.change(tables);
    tables.write(env);
    EXPECT_EQ(error_of([&] { generate(GAME, CATALOG, DATA_LOCAL, env); }), c.message) << c.name;
    EXPECT_FALSE(files::status(CATALOG, env).exists) << c.name;
  }
}

TEST(ViewerContextGenerationTest, ArchivesAndOutputsOutsideTheRulesAreRefused) {
  velbrook::testing::MemoryEnv env;
  EXPECT_TRUE(error_of([&] {
                read_source_hashes(GAME, env);
              }).starts_with("cannot read archive " + GAME + "/interface.myp: "));
  ViewerTables tables(GAME);
  tables.write(env);
  // Replaces the complete data archive just written with one that lacks the scenario names.
  put_archive(env, GAME + "/data.myp", {{std::string(ZONE_LORE_PATH), utf16(tables.lore)}});
  EXPECT_EQ(error_of([&] { read_source_hashes(GAME, env); }),
            GAME + "/data.myp: missing required entries: F1FB88E2#0DF66767 " +
                std::string(SCENARIO_NAMES_PATH));

  tables.write(env);
  // The other two tables are present, so the failure comes from decoding: after the byte order
  // mark a single byte is left, half a UTF-16 unit.
  put_archive(env, GAME + "/data.myp",
              {{std::string(ZONE_LORE_PATH),
                "\xFF\xFE"
                "a"},
               {std::string(SCENARIO_NAMES_PATH), utf16(tables.names)},
               {std::string(SCENARIO_DESCRIPTIONS_PATH), utf16(tables.descriptions)}});
  EXPECT_EQ(error_of([&] { generate(GAME, CATALOG, DATA_LOCAL, env); }),
            std::string(ZONE_LORE_PATH) + ": cannot decode as utf-16: truncated data");

  // An entry with empty content still counts as present, so the zone list is not among the
  // missing.
  EXPECT_EQ(error_of([&] {
              compute_source_hashes({{"extra", "x"}, {std::string(ZONE_LIST_PATH), ""}});
            }),
            "source entry set mismatch: missing=['" + std::string(ZONE_LORE_PATH) + "', '" +
                std::string(SCENARIO_NAMES_PATH) + "', '" +
                std::string(SCENARIO_DESCRIPTIONS_PATH) + "'] unexpected=['extra']");

  // Replaces the damaged archive and also shows that big-endian tables can be read.
  tables.write(env, /*little_endian=*/false);
  bj::object catalog =
      generate_catalog(GAME, "2026-12-21", ZONE_LORE_FLOOR, SCENARIO_DESCRIPTION_FLOOR, env);
  // The second path begins with the allowed folder as text but climbs out of it, so a plain prefix
  // comparison would let it through. The folder itself is no valid output either.
  for (const std::string& outside : std::vector<std::string>{"/user/generated/other.json",
                                                             DATA_LOCAL + "/../x.json", DATA_LOCAL})
    EXPECT_EQ(error_of([&] { write_catalog(outside, catalog, DATA_LOCAL, env); }),
              "output must stay under gitignored " + DATA_LOCAL)
        << outside;
  // Dots that resolve to a place inside the folder are accepted, and the file lands at the
  // resolved path.
  write_catalog(DATA_LOCAL + "/sub/../viewer-context.en.json", catalog, DATA_LOCAL, env);
  EXPECT_TRUE(files::status(CATALOG, env).exists);

  bj::object tampered = catalog;
  tampered["zones"].as_object()["1"] = bj::object{{"lore", "changed"}};
  EXPECT_EQ(error_of([&] { baseline_payload(tampered); }),
            "catalog provenance catalog_sha256 does not match its payload");
  // Starting from the intact catalog again restores the payload hash, so the next failure can only
  // come from the set of source entries.
  tampered = catalog;
  tampered["provenance"].as_object()["source_hashes"].as_object().erase(ZONE_LIST_PATH);
  EXPECT_EQ(error_of([&] { baseline_payload(tampered); }),
            "source_hashes must contain exactly the four source entries");
  tampered.erase("provenance");
  EXPECT_EQ(error_of([&] { baseline_payload(tampered); }), "catalog provenance is missing");
}

}  // namespace
}  // namespace velbrook::assets
