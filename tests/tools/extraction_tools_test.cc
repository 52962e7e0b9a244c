// The extraction commands as their users run them: default folders, result lines, option errors
// and exit codes, over a client written to a scratch folder; and the killboard comparison over a
// stand-in transport.
#include <gtest/gtest.h>

#include "companion/assets/png.h"
#include "companion/common/build_settings.h"
#include "companion/common/hash.h"
#include "tests/assets/client_fixtures.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_run.h"
#include "tools/extraction/killboard_compare.h"

namespace velbrook::extraction_tools {
namespace {

using namespace assets::testing_support;
using velbrook::testing::TempFolder;

using Outcome = velbrook::testing::ProgramOutcome;

// A scratch home: the state database, and so the generated folder, below it.
struct Home {
  // A Home must be created inside a running test, since TempFolder takes its name from the current
  // test. All that the commands leave behind goes with it.
  TempFolder folder;
  std::string game() const { return folder.file("game"); }
  std::string state() const { return folder.file("state"); }
  // The generated folder follows from where the database lies, so the tests derive their expected
  // output paths from here.
  std::string generated() const { return state() + "/generated"; }

  Outcome run(std::vector<std::string> argv) const {
    const std::string db = state() + "/companion-state.sqlite3";
    const std::string resources = folder.file("resources");
    // Repeated for each run without harm: existing folders are accepted and VERSION is simply
    // rewritten with the same text.
    std::filesystem::create_directories(resources + "/schemas");
    folder.write("resources/VERSION", "1.0.0\n");
    // The child inherits the rest of the environment, so the two nullopt entries unset variables
    // that a developer's shell may carry. HOME points into the scratch folder, which keeps default
    // paths there too. The captured streams land in files that the next run overwrites, but the
    // outcome holds its own copy of them.
    return velbrook::testing::run_program(std::move(argv),
                                          {{"VELBROOK_STATE_DB", db},
                                           {"VELBROOK_RESOURCE_ROOT", resources},
                                           {"HOME", folder.path().string()},
                                           {"VELBROOK_DEV_SETTINGS", std::nullopt},
                                           {"WINEPREFIX", std::nullopt}},
                                          folder.path().string());
  }
};

// A final newline does not add an empty line: "a\nb\n" gives two entries, and so does "a\nb".
// Blank lines in between are kept, so indexes match the printed lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Without a further newline end is npos, and substr clips the huge length to what is left of
    // the text.
    out.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

// The runs share one home and their order matters: the comparison reads the career icons that the
// first run wrote to the default folder.
TEST(ExtractIconsTool, ExtractsIntoTheGeneratedFolderAndReportsEachOutput) {
  Home home;
  IconClient(home.game() + "/interface.myp").write(platform::Env::system());
  // none.txt is never created, which is what brings out the fallback line checked as out[0].
  Outcome run = home.run({VELBROOK_EXTRACT_ICONS, "--careers", "--slots", "--game-root",
                          home.game(), "--hashfile", home.folder.file("none.txt")});
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "") << "no progress unless standard error is a terminal";
  std::vector<std::string> out = lines(run.out);
  // One hash file line, 41 icons (24 careers and 17 slots), then the provenance and summary lines,
  // so the last index is 43.
  ASSERT_EQ(out.size(), 1u + 41u + 2u);
  const std::string assets = home.generated() + "/frontend/panel/assets";
  EXPECT_EQ(out[0], "HASHFILE_UNAVAILABLE: " + home.folder.file("none.txt") +
                        "; using computed Warhammer hashes");
  // The key comes from the library's own hash and the byte count from the file on disk, so this
  // pins the line's format and its agreement with the output, not a particular PNG encoding.
  EXPECT_EQ(
      out[1],
      "EXTRACTED kind=career career_id=1 slug=ironbreaker icon_id=20189 hash=" +
          assets::format_key(assets::warhammer_hash(texture("icon_career_ironbreaker_32b.dds"))) +
          " hash_method=computed source=" + texture("icon_career_ironbreaker_32b.dds") +
          " source_selection=preferred_uncompressed_variant -> " + assets +
          "/ironbreaker.png bytes=" +
          std::to_string(files::status(assets + "/ironbreaker.png").size) +
          " size=8x8 mode=RGBA alpha=yes transparent=yes");
  // The start and the end of the line are checked separately because the registry digest between
  // them is not pinned.
  EXPECT_TRUE(out[42].starts_with("PROVENANCE registry_hash_method=computed registry_sha256="));
  EXPECT_TRUE(out[42].ends_with(" sources=36 outputs=41 -> " + assets +
                                "/career-extraction-provenance.json"))
      << out[42];
  EXPECT_EQ(out[43], "SUMMARY requested=41 extracted=41 missing=0 drift=0");

  // One id is in the registry and one is not: the exit code reports the gap, yet the icon that was
  // found is still written below the given asset root.
  Outcome partial = home.run({VELBROOK_EXTRACT_ICONS, "--ids", "5000", "4242", "--game-root",
                              home.game(), "--asset-root", home.folder.file("elsewhere")});
  EXPECT_EQ(partial.code, 1);
  // The newlines on both sides make this a whole-line match within the output.
  EXPECT_NE(partial.out.find("\nMISSING_REGISTRY kind=talisman id=4242\n"), std::string::npos);
  EXPECT_NE(partial.out.find("SUMMARY requested=2 extracted=1 missing=1 drift=0"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home.folder.file("elsewhere/talismans/5000.png")));

  // Nothing listens on the discard port: every row fails softly and the run does not.
  Outcome compare = home.run({VELBROOK_EXTRACT_ICONS, "--compare-killboard", "--killboard-base-url",
                              "https://127.0.0.1:9/images/icons"});
  // Unreachable references do not change the exit code. That all 24 rows say FETCH_FAILED also
  // shows that the first run left an icon for each career, because a career without a local file
  // is never fetched.
  EXPECT_EQ(compare.code, 0) << compare.err;
  // Matching stops at "detail=", since the text of a connection error depends on the system.
  EXPECT_TRUE(compare.out.starts_with(
      "COMPARE career_id=1 slug=ironbreaker status=FETCH_FAILED local=" + assets +
      "/ironbreaker.png reference=https://127.0.0.1:9/images/icons/ironbreaker.png detail="))
      << compare.out;
  EXPECT_TRUE(compare.out.ends_with("\nCOMPARE_SUMMARY careers=24 fetch_failed=24\n"))
      << compare.out;

  Outcome probe =
      home.run({VELBROOK_EXTRACT_ICONS, "--probe-career-variants", "--game-root", home.game()});
  EXPECT_EQ(probe.code, 0) << probe.out;
  // For the slayer the registered texture is also the selected one, in contrast to the
  // ironbreaker, whose unregistered _32b variant was chosen in the first run.
  EXPECT_NE(probe.out.find("CAREER_PROBE career_id=2 slug=slayer icon_id=20188 registry_source=" +
                           texture("icon_career_slayer_d5.dds") +
                           " selected_source=" + texture("icon_career_slayer_d5.dds")),
            std::string::npos);
  EXPECT_NE(probe.out.find("VARIANT career_id=1 slug=ironbreaker status=PRESENT registered=no "),
            std::string::npos);
  EXPECT_NE(probe.out.find(" fourcc=NONE bit_depth=32 pixel_flags=0x00000041 uncompressed=yes"),
            std::string::npos);
  // The damaged client in a later test reports present=24 instead of 25: it lacks the shaman's
  // texture, and its broken slayer variant does not count as present.
  EXPECT_NE(probe.out.find("PROBE_SUMMARY careers=24 candidates=175 present=25 uncompressed=2 "
                           "selected_uncompressed=2 missing_selection=0"),
            std::string::npos)
      << probe.out;
}

// No client is written in this home, so the table has to fail on the options alone, before an
// archive is needed.
TEST(ExtractIconsTool, OptionErrorsPrintTheUsageAndRunErrorsTheirMessage) {
  Home home;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{},
       "select --ids, --all, --careers, --slots, --probe-career-variants, or --compare-killboard"},
      {{"--ids", "7", "x"}, "invalid icon id x"},
      {{"--ids", "-3"}, "icon ids must be nonnegative"},
      {{"--slots", "--compare-killboard"},
       "--slots cannot be combined with probe or comparison mode"},
      {{"--probe-career-variants", "--provenance", "p.json"},
       "--provenance applies only to extraction modes"},
      {{"--all", "--careers"}, "excludes"},
      {{"--request-timeout", "0", "--all"}, "--request-timeout"},
  };
  // Each case starts from a new argv with the program first, as run_program executes argv[0].
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VELBROOK_EXTRACT_ICONS};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Outcome run = home.run(argv);
    EXPECT_EQ(run.code, 2) << c.message;
    // A substring is enough because the usage is printed along with the message; some cases name
    // only a telling word, such as "excludes".
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Usage:"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // These options are valid, so the run gets as far as the absent archive. The exit code is again
  // 2, but the exact comparison of standard error shows that no usage is printed.
  Outcome missing = home.run({VELBROOK_EXTRACT_ICONS, "--all", "--game-root", home.game()});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "NO_ARCHIVE: " + home.game() + "/interface.myp\n");
}

// Whether every line of a run's standard output is one of the command's result lines.
bool only_result_lines(const std::string& out, std::initializer_list<std::string_view> heads) {
  // Empty output passes, which the cases that fail before printing a result rely on. A blank line
  // fails, since none of the heads in use is empty.
  for (const std::string& line : lines(out))
    if (std::none_of(heads.begin(), heads.end(), [&](auto head) { return line.starts_with(head); }))
      return false;
  return true;
}

// Compares whole lines, because a search for "drift=1" would also accept "drift=12".
bool has_line(const std::string& out, const std::string& line) {
  const std::vector<std::string> all = lines(out);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// One run of a command: what it prints (whole lines), its exit code and its standard error.
struct ToolCase {
  // Shown through SCOPED_TRACE when a check of this case fails.
  std::string name;
  std::function<void()> before;  // may be empty
  // Holds the options only; check_cases puts the program in front.
  std::vector<std::string> args;
  int code;
  // Lines that must appear, in no fixed order. Further lines are accepted as long as they begin
  // with one of the heads.
  std::vector<std::string> out_lines;
  // Compared as a whole, so an empty string demands that nothing went to standard error.
  std::string err;
};

// Runs each case in turn; standard output may hold only lines that begin with one of heads.
void check_cases(const Home& home, const std::string& program, const std::vector<ToolCase>& cases,
                 std::initializer_list<std::string_view> heads) {
  // The cases share the home and run in table order, so files written by one case, or changed by
  // its hook, are still there for the next.
  for (const ToolCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A nullptr in the table makes an empty function, which tests false here. A hook runs just
    // before its own command and not when the table is built.
    if (c.before) c.before();
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome run = home.run(argv);
    // The checks do not stop the loop, so one failing case still lets the later ones run, and the
    // output is printed to explain a wrong code.
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_EQ(run.err, c.err);
    for (const std::string& line : c.out_lines) EXPECT_TRUE(has_line(run.out, line)) << line;
    EXPECT_TRUE(only_result_lines(run.out, heads)) << run.out;
  }
}

// Each option of the icon command and each of its result lines, one case at a time over one
// client: what it prints (whole lines), its exit code and what goes to standard error.
TEST(ExtractIconsTool, EveryOptionAndResultLine) {
  Home home;
  platform::Env& env = platform::Env::system();
  const std::string game = home.game();
  // Stays unpatched for the whole test, so its entries supply the original bytes from which the
  // expected hashes are computed.
  IconClient client(game + "/interface.myp");
  client.write(env);
  // A second client: the shaman is missing from its registry and textures, and the slayer has a
  // broken _32b variant.
  IconClient damaged(home.folder.file("damaged/interface.myp"));
  // 20195 is the shaman's icon id. With its registry entry gone, the careers case expects 24
  // requested, 23 extracted and 1 missing.
  std::erase_if(damaged.icons, [](const auto& icon) { return icon.first == "20195"; });
  damaged.entries.erase(texture("icon_career_shaman_d5.dds"));
  // These bytes are not a DDS texture. The variant is reported as invalid, while the slayer is
  // still extracted from its registered texture and so does not count as missing.
  damaged.entries[texture("icon_career_slayer_32b.dds")] = "garbage";
  damaged.write(env);

  const std::string assets = home.generated() + "/frontend/panel/assets";
  const std::string gem = texture("itm_ge_gem01.dds");
  const std::string gem_key = assets::format_key(assets::warhammer_hash(gem));
  const std::string registry_key =
      assets::format_key(assets::warhammer_hash(assets::REGISTRY_ARCHIVE_PATH));
  // Two cases pass this path: the first records the gem's source there, the second compares the
  // patched texture with that record.
  const std::string manifest = home.folder.file("manifests/gems.json");
  // Lists both the registry and the gem by key and path, so the case that passes this file can
  // expect hash_method=hashfile where the others expect computed.
  const std::string listed = home.folder.write(
      "hashes.txt", registry_key + "#" + std::string(assets::REGISTRY_ARCHIVE_PATH) + "\n" +
                        gem_key + "#" + gem + "\n");
  auto key_of = [](const std::string& path) {
    return assets::format_key(assets::warhammer_hash(path));
  };

  // The order of the rows is part of the test. The drift row needs the manifest from the row
  // before it, the patched archive then stays in place, and the settings file written for one row
  // is removed by the next.
  const std::vector<ToolCase> cases = {
      {"--all extracts every registry icon as a talisman",
       nullptr,
       {"--all", "--game-root", game},
       0,
       {"SUMMARY requested=37 extracted=37 missing=0 drift=0"},
       ""},
      {"--slots alone keeps the talisman manifest",
       nullptr,
       {"--slots", "--game-root", game},
       0,
       {"SUMMARY requested=17 extracted=17 missing=0 drift=0"},
       ""},
      {"--ids with --provenance",
       nullptr,
       {"--ids", "5000", "--game-root", game, "--provenance", manifest},
       0,
       {"EXTRACTED kind=talisman id=5000 hash=" + gem_key + " hash_method=computed source=" + gem +
            " source_selection=registry -> " + assets + "/talismans/5000.png bytes=" +
            std::to_string(assets::encode_png(assets::decode_dds(client.entries.at(gem))).size()) +
            " size=4x4 mode=RGBA alpha=yes transparent=no",
        "SUMMARY requested=1 extracted=1 missing=0 drift=0"},
       ""},
      {"a patched texture is one drift row and does not fail the run",
       [&] {
         // Changes a copy and writes it over the archive in the game folder. Later rows therefore
         // see the patched gem, which is why the hash file row computes its PNG size from
         // solid_dxt1(0x001F).
         IconClient patched = client;
         patched.entries[gem] = solid_dxt1(0x001F);
         patched.write(env);
       },
       {"--ids", "5000", "--game-root", game, "--provenance", manifest},
       0,
       {"PATCH_DRIFT source=" + gem +
            " expected_sha256=" + hash::sha256_hex(client.entries.at(gem)) +
            " actual_sha256=" + hash::sha256_hex(solid_dxt1(0x001F)),
        "SUMMARY requested=1 extracted=1 missing=0 drift=1"},
       ""},
      {"--hashfile keys come first",
       nullptr,
       {"--ids", "5000", "--game-root", game, "--hashfile", listed, "--asset-root",
        home.folder.file("listed")},
       0,
       {"EXTRACTED kind=talisman id=5000 hash=" + gem_key + " hash_method=hashfile source=" + gem +
        " source_selection=registry -> " + home.folder.file("listed") +
        "/talismans/5000.png bytes=" +
        std::to_string(assets::encode_png(assets::decode_dds(solid_dxt1(0x001F))).size()) +
        " size=4x4 mode=RGBA alpha=yes transparent=no"},
       ""},
      {"the game root defaults to the settings' install root",
       [&] {
         // Stored beside the state database and naming the game folder, so the run needs no
         // --game-root. The next row deletes it, and the search then ends at .wine below the
         // scratch HOME, as WINEPREFIX is unset.
         home.folder.write("state/companion-settings.json",
                           json::sorted_line(boost::json::object{{"install_root", game}}));
       },
       {"--ids", "5000"},
       0,
       {"SUMMARY requested=1 extracted=1 missing=0 drift=0"},
       ""},
      {"else to the Wine prefix's install",
       [&] { std::filesystem::remove(home.folder.file("state/companion-settings.json")); },
       {"--ids", "5000"},
       2,
       {},
       "NO_ARCHIVE: " + home.folder.file(".wine/drive_c/Return of Reckoning/interface.myp") + "\n"},
      {"careers missing from the registry and broken variants",
       nullptr,
       {"--careers", "--game-root", home.folder.file("damaged"), "--asset-root",
        home.folder.file("damaged-assets")},
       1,
       {"CAREER_VARIANT_INVALID: slug=slayer source=" + texture("icon_career_slayer_32b.dds") +
            " detail=invalid DDS magic or truncated header",
        "MISSING_REGISTRY kind=career career_id=7 slug=shaman icon_id=20195",
        "SUMMARY requested=24 extracted=23 missing=1 drift=0"},
       ""},
      {"the probe's lines and its exit code when a career has no source",
       nullptr,
       {"--probe-career-variants", "--game-root", home.folder.file("damaged")},
       1,
       {"CAREER_REGISTRY_MISSING: career_id=7 slug=shaman icon_id=20195",
        "CAREER_PROBE career_id=7 slug=shaman icon_id=20195 registry_source=NONE "
        "selected_source=NONE",
        "VARIANT career_id=2 slug=slayer status=INVALID registered=no hash=" +
            key_of(texture("icon_career_slayer_32b.dds")) +
            " hash_method=computed detail=invalid DDS magic or truncated header source=" +
            texture("icon_career_slayer_32b.dds"),
        "VARIANT career_id=7 slug=shaman status=ABSENT registered=no hash=" +
            key_of(texture("icon_career_shaman_32b.dds")) +
            " hash_method=computed source=" + texture("icon_career_shaman_32b.dds"),
        "VARIANT career_id=2 slug=slayer status=PRESENT registered=yes hash=" +
            key_of(texture("icon_career_slayer_d5.dds")) +
            " hash_method=computed fourcc=NONE bit_depth=32 pixel_flags=0x00000041 "
            "uncompressed=yes source=" +
            texture("icon_career_slayer_d5.dds"),
        "PROBE_SUMMARY careers=24 candidates=175 present=24 uncompressed=2 "
        "selected_uncompressed=2 missing_selection=1"},
       ""},
  };
  // The heads cover the whole table, so a progress message or a stray line on standard output
  // fails the case that printed it.
  check_cases(home, VELBROOK_EXTRACT_ICONS, cases,
              {"HASHFILE_", "CAREER_", "EXTRACTED ", "MISSING_", "PATCH_DRIFT ",
               "EXTRACTION_DRIFT ", "PROVENANCE ", "PROVENANCE_UNREADABLE: ", "SUMMARY ",
               "VARIANT ", "PROBE_SUMMARY ", "COMPARE ", "COMPARE_SUMMARY "});
  // Help is a successful run that prints to standard output, unlike an option error, which exits
  // with 2 and uses standard error.
  const Outcome help = home.run({VELBROOK_EXTRACT_ICONS, "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find(build_settings::killboard_icons_url()), std::string::npos)
      << "the comparison's default is the killboard setting: " << help.out;
  // Checked after the table because these files are left by its rows. The rows on the damaged
  // client and the hash file row used asset roots of their own and did not touch this folder.
  EXPECT_TRUE(std::filesystem::exists(manifest));
  EXPECT_TRUE(std::filesystem::exists(assets + "/gear-slots/event.png"));
  EXPECT_TRUE(std::filesystem::exists(assets + "/talisman-extraction-provenance.json"));
}

// The archive command as people run it: results on standard output only, option errors with the
// usage on standard error.
TEST(MypExtractTool, PrintsOnlyItsResultLines) {
  Home home;
  IconClient(home.game() + "/interface.myp").write(platform::Env::system());
  const std::string out_dir = home.folder.file("out");
  const std::string registry(assets::REGISTRY_ARCHIVE_PATH);
  // The hash file is absent here too, but this command says nothing about it: both streams are
  // compared in full, and only the FOUND line is expected.
  Outcome found =
      home.run({VELBROOK_MYP_EXTRACT, "--archive", home.game() + "/interface.myp", "--out", out_dir,
                "--lookup", registry, "--hashfile", home.folder.file("none.txt")});
  EXPECT_EQ(found.code, 0) << found.err;
  EXPECT_EQ(found.err, "");
  // The output file takes the last part of the looked-up path, and its size is read from disk to
  // match the reported one.
  EXPECT_EQ(found.out, "FOUND " + assets::format_key(assets::warhammer_hash(registry)) + " " +
                           registry + " -> " + out_dir + "/icons.xml bytes=" +
                           std::to_string(files::status(out_dir + "/icons.xml").size) + "\n");
  // "x" names no archive of this test; the unknown option alone has to lead to the usage.
  Outcome wrong = home.run({VELBROOK_MYP_EXTRACT, "--archive", "x", "--out", out_dir, "--bogus"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("Usage:"), std::string::npos) << wrong.err;
}

// Each option of the mastery command and each of its result lines, one case at a time.
TEST(ExtractMasteryTool, EveryOptionAndResultLine) {
  Home home;
  // Rows 0-35 in interface.myp, the rest in art.myp.
  write_mastery_client(platform::Env::system(), home.game(), 36, "art.myp");
  // The default output folder, used by the rows without --output. The incomplete run needs the
  // manifest that the first row leaves here.
  const std::string output = home.generated() + "/frontend/panel/brand-assets/mastery";
  const std::string manifest = output + "/mastery-extraction-provenance.json";
  const std::string elsewhere = home.folder.file("elsewhere");
  // A well-formed list that names none of the mastery textures. It is therefore read without
  // complaint and all 72 paths fall back to computed hashes, which is a different line from that
  // of an unavailable file.
  const std::string hashes = home.folder.write("hashes.txt", "00000001#00000002#data/other.txt\n");
  // The texture says sorceress while the result line and the PNG say sorcerer, so this source path
  // cannot be built from the printed career name. The 3 in the file name is the path number.
  const std::string sorcerer =
      "interface/default/ea_interactionwindow/textures/ea_mastery_sorceress3_d1.dds";
  // Lies in interface.myp, the sorcerer's texture in art.myp, so the pair shows that each result
  // line names the archive its texture came from.
  const std::string ironbreaker =
      "interface/default/ea_interactionwindow/textures/ea_mastery_ironbreaker1_d1.dds";
  // The rows build on each other. The first completes the default folder; the third sees only
  // art.myp, finds 36 of 72, exits with 1 and leaves the earlier manifest alone. The last two use
  // the same absent game root, which works with explicit archives and fails without them.
  const std::vector<ToolCase> cases = {
      {"the default archives and output folder",
       nullptr,
       {"--game-root", home.game()},
       0,
       {"HASHFILE_UNAVAILABLE: hashes_filename.txt; using computed Warhammer hashes",
        "CONVERTED Sorcerer path=3 archive=art.myp source=" + sorcerer + " -> " + output +
            "/sorcerer-3.png",
        "CONVERTED Ironbreaker path=1 archive=interface.myp source=" + ironbreaker + " -> " +
            output + "/ironbreaker-1.png",
        "SUMMARY requested=72 extracted=72 converted=72 missing=0"},
       ""},
      {"--output and --hashfile",
       nullptr,
       {"--game-root", home.game(), "--output", elsewhere, "--hashfile", hashes},
       0,
       {"HASH_LOOKUP_FALLBACK: computed Warhammer hashes for 72 mastery paths absent from " +
            hashes,
        "CONVERTED Sorcerer path=3 archive=art.myp source=" + sorcerer + " -> " + elsewhere +
            "/sorcerer-3.png",
        "SUMMARY requested=72 extracted=72 converted=72 missing=0"},
       ""},
      {"--archive replaces the archive list and an incomplete run keeps the manifest",
       nullptr,
       {"--game-root", home.game(), "--archive", home.game() + "/art.myp"},
       1,
       {"MISSING_ARCHIVE Ironbreaker path=1 source=" + ironbreaker,
        "PROVENANCE_PRESERVED_AFTER_INCOMPLETE_EXTRACTION: " + manifest,
        "SUMMARY requested=72 extracted=36 converted=36 missing=36"},
       ""},
      {"--archive is repeatable",
       nullptr,
       {"--game-root", home.folder.file("nowhere"), "--archive", home.game() + "/art.myp",
        "--archive", home.game() + "/interface.myp", "--output", elsewhere},
       0,
       {"SUMMARY requested=72 extracted=72 converted=72 missing=0"},
       ""},
      {"no archive at all is a run error",
       nullptr,
       {"--game-root", home.folder.file("nowhere")},
       2,
       {},
       "NO_ARCHIVES: no interface/art MYP archives found under " + home.folder.file("nowhere") +
           "\n"},
  };
  check_cases(
      home, VELBROOK_EXTRACT_MASTERY, cases,
      {"HASHFILE_", "HASH_LOOKUP_FALLBACK: ", "CONVERTED ", "MISSING_", "PROVENANCE_", "SUMMARY "});
  // Still present after the incomplete run; what the manifest contains is not compared.
  EXPECT_TRUE(std::filesystem::exists(manifest));
  EXPECT_TRUE(std::filesystem::exists(elsewhere + "/mastery-extraction-provenance.json"));

  // An option error prints nothing on standard output, so a caller reading results never meets the
  // usage there.
  const Outcome wrong = home.run({VELBROOK_EXTRACT_MASTERY, "--bogus"});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find("Usage:"), std::string::npos) << wrong.err;
}

TEST(ViewerContextTool, WritesTheCatalogAndOnRequestTheBaseline) {
  Home home;
  ViewerTables(home.game()).write(platform::Env::system());
  // The only run with --write-baseline, so the baseline found in the resource folder afterwards
  // comes from here.
  Outcome run =
      home.run({VELBROOK_VIEWER_CONTEXT, "--install-path", home.game(), "--write-baseline"});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string catalog = home.generated() + "/data-local/viewer-context.en.json";
  const std::string baseline = home.folder.file("resources") + "/data/lore-source-baseline.json";
  // The whole output is compared, which also fixes the order: the catalog line first, then the
  // baseline.
  EXPECT_EQ(run.out, "WROTE " + catalog + " zones=30 scenarios=60 bytes=" +
                         std::to_string(files::status(catalog).size) + "\nWROTE_BASELINE " +
                         baseline + "\n");
  // Reads the catalog back with the library's own reader, so a file that merely exists is not
  // enough.
  EXPECT_NO_THROW(gamedata::read_viewer_context_catalog(catalog));
  EXPECT_TRUE(std::filesystem::exists(baseline));

  // The nested folder does not exist yet, so the command has to create it. The path is accepted
  // because it lies below data-local.
  const std::string custom = home.generated() + "/data-local/nested/custom.json";
  Outcome inside =
      home.run({VELBROOK_VIEWER_CONTEXT, "--install-path", home.game(), "--output", custom});
  EXPECT_EQ(inside.code, 0) << inside.err;
  // The size is taken from the first catalog on purpose: the same client must give a catalog of
  // equal size wherever it is written.
  EXPECT_EQ(inside.out, "WROTE " + custom + " zones=30 scenarios=60 bytes=" +
                            std::to_string(files::status(catalog).size) + "\n");
  // Option errors exit with 2 and run errors with 1 in this command, whereas the icon command also
  // uses 2 for a missing archive.
  EXPECT_EQ(home.run({VELBROOK_VIEWER_CONTEXT, "--bogus"}).code, 2);

  // The target is inside the scratch home but outside data-local, and the command refuses it with
  // a run error.
  Outcome outside = home.run({VELBROOK_VIEWER_CONTEXT, "--install-path", home.game(), "--output",
                              home.folder.file("catalog.json")});
  EXPECT_EQ(outside.code, 1);
  EXPECT_EQ(outside.err,
            "ERROR: output must stay under gitignored " + home.generated() + "/data-local\n");
  Outcome missing = home.run({VELBROOK_VIEWER_CONTEXT, "--install-path", home.folder.file("no")});
  EXPECT_EQ(missing.code, 1);
  // Only the start is compared; the rest of the message is left open.
  EXPECT_TRUE(missing.err.starts_with("ERROR: cannot read archive ")) << missing.err;
}

// Answers each URL from a table; anything else is a failed connection.
class TableTransport final : public http::HttpTransport {
 public:
  // Keyed by the full URL and matched exactly, so a doubled slash in a request counts as a refused
  // connection.
  std::map<std::string, http::Response> answers;
  std::vector<http::Request> requests;
  http::Response send(const http::Request& request) override {
    // Recorded before the lookup, so requests that end in an exception are counted as well.
    requests.push_back(request);
    auto it = answers.find(request.url);
    if (it == answers.end()) throw http::TransportError(http::FailureKind::connect, "refused");
    return it->second;
  }
};

TEST(KillboardCompare, EachCareerRowFailsSoftlyWithItsStatus) {
  TempFolder folder;
  // A square RGBA image with the same value in each byte: png(2, 10) holds 2 * 2 * 4 = 16 bytes of
  // 10. Expected differences can then be worked out by hand.
  auto png = [](std::uint32_t side, char value) {
    return assets::encode_png(
        assets::Image{side, side, "RGBA", std::string(side * side * 4, value)});
  };
  const std::string base = "https://killboard.example/images/icons";
  // The six files belong to careers 1 to 6. Career 7, the shaman, is left without one to produce
  // MISSING_LOCAL.
  folder.write("assets/ironbreaker.png", png(2, 10));
  folder.write("assets/slayer.png", png(2, 10));
  folder.write("assets/rune-priest.png", png(2, 10));
  folder.write("assets/engineer.png", png(2, 10));
  // Its reference below is a valid image, so the failure can only be blamed on the local side.
  folder.write("assets/black-orc.png", "not a png");
  folder.write("assets/choppa.png", png(2, 10));
  TableTransport transport;
  // One answer for each local file, each leading to a different status: equal pixels, other
  // values, another size, an HTTP error, a good image against a broken local one, and bytes that
  // are no PNG.
  transport.answers[base + "/ironbreaker.png"] = {200, {}, png(2, 10), false};
  transport.answers[base + "/slayer.png"] = {200, {}, png(2, 14), false};
  transport.answers[base + "/rune-priest.png"] = {200, {}, png(3, 10), false};
  transport.answers[base + "/engineer.png"] = {404, {}, "", false};
  transport.answers[base + "/black-orc.png"] = {200, {}, png(2, 10), false};
  transport.answers[base + "/choppa.png"] = {200, {}, "garbage", false};

  // The two slashes at the end must be dropped before the file name is joined on; otherwise no URL
  // would match the table and each fetch would be refused.
  auto rows =
      compare_career_icons(folder.file("assets"), base + "//", std::chrono::seconds(3), transport);
  // There is a row for each career, including those that have neither a local file nor an answer.
  ASSERT_EQ(rows.size(), 24u);
  std::vector<std::string> statuses;
  // Rows come in career order, so the first seven line up with the files and answers set up above.
  for (int i = 0; i < 7; ++i) statuses.push_back(rows[i].status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"IDENTICAL", "DIFFERS", "SIZE_MISMATCH",
                                                "FETCH_FAILED", "LOCAL_DECODE_FAILED",
                                                "REFERENCE_DECODE_FAILED", "MISSING_LOCAL"}));
  // The slayer's images hold 10 and 14 in each byte, so the mean absolute difference is 4 in all
  // four channels.
  EXPECT_EQ(compare_line(rows[1]),
            "COMPARE career_id=2 slug=slayer status=DIFFERS mean_abs_r=4.000000 "
            "mean_abs_g=4.000000 mean_abs_b=4.000000 mean_abs_a=4.000000 local=" +
                folder.file("assets/slayer.png") + " reference=" + base + "/slayer.png");
  EXPECT_EQ(rows[2].detail, "local=2x2 reference=3x3");
  EXPECT_EQ(rows[3].detail, "HTTP 404");
  EXPECT_EQ(compare_line(rows[6]), "COMPARE career_id=7 slug=shaman status=MISSING_LOCAL local=" +
                                       folder.file("assets/shaman.png") + " reference=" + base +
                                       "/shaman.png");
  // Stops the test here if nothing was sent, because the next checks index the first request.
  ASSERT_FALSE(transport.requests.empty());
  EXPECT_EQ(transport.requests[0].headers[0],
            (std::pair<std::string, std::string>{"User-Agent", "Velbrook-career-icon-compare/1"}));
  EXPECT_EQ(transport.requests[0].timeout, std::chrono::seconds(3));
  // Six local files make six requests. The undecodable black-orc file is among them, so a broken
  // local image is still fetched for, and only a missing one is skipped.
  EXPECT_EQ(transport.requests.size(), 6u) << "no fetch without a local file";
}

}  // namespace
}  // namespace velbrook::extraction_tools
