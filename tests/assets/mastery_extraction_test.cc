// The mastery backdrops: the fixed texture table, the search through several archives, the
// manifest written only after a complete run, and the hash list warnings.
#include <gtest/gtest.h>

#include "companion/assets/mastery_extraction.h"
#include "companion/gamedata/ror_data.h"
#include "tests/assets/client_fixtures.h"
#include "tests/assets/dds_fixtures.h"

namespace velbrook::assets {
namespace {

namespace bj = boost::json;
using namespace testing_support;

// These paths exist inside each test's MemoryEnv, so nothing touches the real disk.
const std::string GAME = "/game";
const std::string HASHFILE = "/game/hashes_filename.txt";
const std::string OUT = "/user/generated/frontend/panel/brand-assets/mastery";
const std::string MANIFEST = OUT + "/mastery-extraction-provenance.json";

// The rows are ordered by career and then by path, with 24 careers of three paths each. Other
// tests here pick rows by index and rely on this order.
TEST(MasteryTableTest, SeventyTwoRowsNamedAsTheCareerCatalogsNameTheCareers) {
  std::vector<TextureRow> rows = texture_rows();
  ASSERT_EQ(rows.size(), MASTERY_TEXTURE_COUNT);
  // The panel derives its slugs from the topology catalog's career names.
  gamedata::CareerTopology topology = gamedata::load_career_topology();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row i belongs to career i / 3 + 1 and path i % 3 + 1. Row 69, for example, is career 24,
    // path 1.
    const auto& career = topology.at(static_cast<std::int64_t>(i / 3 + 1));
    EXPECT_EQ(rows[i].career, career.at("career").as_string().c_str()) << i;
    EXPECT_EQ(rows[i].path_index, static_cast<int>(i % 3 + 1));
  }
  EXPECT_EQ(rows[48].output_name, "swordmaster-1.png");
  EXPECT_EQ(rows[50].output_name, "swordmaster-3.png");
  EXPECT_EQ(rows[69].archive_path,
            "interface/default/ea_interactionwindow/textures/ea_mastery_sorceress1_d1.dds");
  // The archive's file name says sorceress while the output says sorcerer, so an output name
  // cannot be derived from the texture's name.
  EXPECT_EQ(rows[69].output_name, "sorcerer-1.png");
  EXPECT_EQ(rows[29].output_name, "knight-of-the-blazing-sun-3.png");
  // The slug is lower case, drops blanks at both ends and turns each inner run of blanks into one
  // hyphen. Tabs and the no-break space count as blanks too.
  EXPECT_EQ(career_slug("  Knight  of\tthe Blazing\u00a0Sun "), "knight-of-the-blazing-sun");
}

TEST(MasteryExtractionTest, TexturesAreFoundInTheArchiveThatHoldsThem) {
  velbrook::testing::MemoryEnv env;
  // The first 40 rows go into interface.myp and the other 32 into art2.myp, so a full run has to
  // search both archives.
  write_mastery_client(env, GAME, 40, "art2.myp");
  MasteryExtractionResult result = extract_mastery_icons(GAME, HASHFILE, OUT, {}, {}, env);
  EXPECT_TRUE(result.failures.empty());
  ASSERT_EQ(result.artifacts.size(), 72u);
  EXPECT_EQ(result.sources_read, 72u);
  EXPECT_EQ(result.artifacts[0].archive, GAME + "/interface.myp");
  EXPECT_EQ(result.artifacts[71].archive, GAME + "/art2.myp");
  EXPECT_EQ(result.artifacts[71].output_path, OUT + "/sorcerer-3.png");
  EXPECT_TRUE(files::status(OUT + "/swordmaster-2.png", env).is_regular);
  // No hash list was written. That costs one warning and not the run, because the keys can be
  // computed from the paths.
  EXPECT_EQ(result.warnings, std::vector<std::string>{"HASHFILE_UNAVAILABLE: " + HASHFILE +
                                                      "; using computed Warhammer hashes"});

  auto manifest = json::parse(files::read_bytes(MANIFEST, env));
  // The parse result is dereferenced below, so a manifest that did not parse has to stop the test
  // here.
  ASSERT_TRUE(manifest);
  const auto& outputs = manifest->at("outputs").as_object();
  EXPECT_EQ(outputs.size(), 72u);
  EXPECT_EQ(outputs.at("sorcerer-3.png").at("png_sha256"),
            bj::value(result.artifacts[71].png_sha256));
  // The manifest's fingerprint is what an inspection of the same client reads.
  MasteryInspection inspection = inspect_mastery_sources(GAME, HASHFILE, {}, env);
  // Extraction and inspection must agree on the source hashes; otherwise a manifest just written
  // would not match the client it came from.
  EXPECT_EQ(*mastery_provenance_source_hashes(*manifest), inspection.source_hashes);
  EXPECT_EQ(inspection.relative_outputs.size(), 72u);

  // Only the given archives are searched when some are named.
  MasteryInspection narrowed = inspect_mastery_sources(GAME, HASHFILE, {GAME + "/art2.myp"}, env);
  // With art2.myp alone, its 32 rows are found and the 40 rows in interface.myp become failures.
  // They are listed in table order, so the first is Ironbreaker path 1.
  EXPECT_EQ(narrowed.source_hashes.size(), 32u);
  EXPECT_EQ(narrowed.failures.size(), 40u);
  EXPECT_TRUE(narrowed.failures[0].starts_with(
      "MISSING_ARCHIVE Ironbreaker path=1 source=interface/default/ea_interactionwindow/"))
      << narrowed.failures[0];
}

TEST(MasteryExtractionTest, AnIncompleteRunWritesTheRestButLeavesTheManifest) {
  velbrook::testing::MemoryEnv env;
  // The skipped index counts from zero: 14 is career 14 / 3 + 1 = 5, path 14 % 3 + 1 = 3, the
  // Black Orc row named in the failure below.
  write_mastery_client(env, GAME, 72, "art3.myp", /*skip=*/14);
  MasteryExtractionResult first = extract_mastery_icons(GAME, HASHFILE, OUT, {}, {}, env);
  EXPECT_EQ(first.artifacts.size(), 71u);
  EXPECT_EQ(first.failures,
            std::vector<std::string>{
                "MISSING_ARCHIVE Black Orc path=3 source=interface/default/ea_interactionwindow/"
                "textures/ea_mastery_blackorc3_d1.dds"});
  // The manifest warning comes last, after any warning about the hash list.
  EXPECT_EQ(first.warnings.back(),
            "PROVENANCE_NOT_WRITTEN_AFTER_INCOMPLETE_EXTRACTION: " + MANIFEST);
  EXPECT_FALSE(files::status(MANIFEST, env).exists);

  // With a manifest already in place the warning changes from not written to preserved, and its
  // bytes must stay exactly as they were, even though this one lists no outputs.
  put_file(env, MANIFEST, "{\"schema\": 1}\n");
  MasteryExtractionResult again = extract_mastery_icons(GAME, HASHFILE, OUT, {}, {}, env);
  EXPECT_EQ(again.warnings.back(), "PROVENANCE_PRESERVED_AFTER_INCOMPLETE_EXTRACTION: " + MANIFEST);
  EXPECT_EQ(files::read_bytes(MANIFEST, env), "{\"schema\": 1}\n");

  // A texture that does not decode is a failure line too.
  write_mastery_client(env, GAME, 72, "art3.myp");
  std::map<std::string, std::string> broken;
  // The archive is rebuilt with a valid texture for every row, and then the first row alone is cut
  // down to its magic. The single failure can therefore come only from decoding, not from a
  // missing file.
  for (const TextureRow& row : texture_rows()) broken[row.archive_path] = solid_dxt1(1);
  broken[texture_rows()[0].archive_path] = "DDS ";
  put_archive(env, GAME + "/interface.myp", broken);
  MasteryExtractionResult bad = extract_mastery_icons(GAME, HASHFILE, OUT, {}, {}, env);
  ASSERT_EQ(bad.failures.size(), 1u);
  EXPECT_EQ(bad.failures[0],
            "MISSING_CONVERSION Ironbreaker path=1 source=interface/default/ea_interactionwindow/"
            "textures/ea_mastery_ironbreaker1_d1.dds reason=DDS decode/PNG conversion failed: "
            "invalid DDS magic or truncated header");
}

TEST(MasteryExtractionTest, HashListWarningsAndWholeRunFailures) {
  velbrook::testing::MemoryEnv env;
  write_mastery_client(env, GAME, 72, "art3.myp");
  // This line parses, so the list is usable, but it names none of the mastery paths. All 72 fall
  // back to computed hashes and share one warning.
  put_file(env, HASHFILE,
           "0F87086A#1EBB91DE#interface/interfacecore/tome/historyandlore/zones.csv\n");
  MasteryInspection fallback = inspect_mastery_sources(GAME, HASHFILE, {}, env);
  EXPECT_EQ(fallback.warnings,
            std::vector<std::string>{"HASH_LOOKUP_FALLBACK: computed Warhammer hashes for 72 "
                                     "mastery paths absent from " +
                                     HASHFILE});
  put_file(env, HASHFILE, "not a hash line\n");
  EXPECT_EQ(inspect_mastery_sources(GAME, HASHFILE, {}, env).warnings,
            std::vector<std::string>{"HASHFILE_NO_USABLE_ENTRIES: " + HASHFILE +
                                     "; using computed Warhammer hashes"});

  // Two paths the list files under one key cannot both be read.
  const std::vector<TextureRow> rows = texture_rows();
  // Rows 3 and 40 get the same key. This ends the whole run with an exception instead of a failure
  // line, and the message names the later of the two rows.
  put_file(env, HASHFILE,
           "00000001#00000002#" + rows[3].archive_path + "\n00000001#00000002#" +
               rows[40].archive_path + "\n");
  try {
    inspect_mastery_sources(GAME, HASHFILE, {}, env);
    ADD_FAILURE() << "a duplicate key was read";
  } catch (const ExtractionError& error) {
    EXPECT_EQ(std::string(error.what()),
              "CONFIG_ERROR: duplicate mastery texture hash for " + rows[40].archive_path);
  }
  // A list that is there but cannot be read: every path is hashed, with one warning.
  env.remove_file(HASHFILE);
  // A folder at the list's path makes it exist and yet fail to read, which must be reported
  // differently from a list that is absent.
  env.create_folders(HASHFILE);
  const MasteryInspection unreadable = inspect_mastery_sources(GAME, HASHFILE, {}, env);
  ASSERT_EQ(unreadable.warnings.size(), 1u);
  EXPECT_TRUE(unreadable.warnings[0].starts_with("HASHFILE_UNREADABLE: " + HASHFILE + " detail="))
      << unreadable.warnings[0];
  EXPECT_TRUE(unreadable.warnings[0].ends_with("; using computed Warhammer hashes"));
  EXPECT_EQ(unreadable.source_hashes.size(), 72u);

  // Returns the message of a run that throws. A run that succeeds returns a text that matches none
  // of the expectations, so it fails the comparison.
  auto error_of = [&](const std::vector<std::string>& archives) {
    try {
      extract_mastery_icons(GAME, HASHFILE, OUT, archives, {}, env);
    } catch (const ExtractionError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  // The one archive named does not exist, which leaves nothing to search. The message still names
  // the game folder and not the missing archive.
  EXPECT_EQ(error_of({"/nowhere/a.myp"}),
            "NO_ARCHIVES: no interface/art MYP archives found under " + GAME);
  // Three bytes are too few for an archive header. The file exists, so this is a read failure that
  // names the archive, unlike the case above.
  put_file(env, "/broken.myp", "MYP");
  EXPECT_TRUE(error_of({"/broken.myp"}).starts_with("ARCHIVE_READ_FAILED: /broken.myp detail="));
}

TEST(MasteryExtractionTest, OnlyLowercaseDigestsMakeAFingerprint) {
  const std::string sha(64, 'a');
  EXPECT_TRUE(mastery_provenance_source_hashes(
      json::parse("{\"schema\": 1, \"source_hashes\": {\"a\": \"" + sha + "\"}}").value()));
  // Refused in turn: another schema number, no source_hashes member, a digest of the right length
  // in capitals, and a document that is not an object. All four are valid JSON, so the refusal
  // comes from their content and not from parsing.
  for (std::string bad : std::vector<std::string>{
           "{\"schema\": 2, \"source_hashes\": {}}", "{\"schema\": 1}",
           "{\"schema\": 1, \"source_hashes\": {\"a\": \"" + std::string(64, 'A') + "\"}}", "[]"})
    EXPECT_FALSE(mastery_provenance_source_hashes(json::parse(bad).value())) << bad;
}

}  // namespace
}  // namespace velbrook::assets
