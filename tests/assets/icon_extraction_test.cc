// Icon extraction over a client built in memory: the registry, request building, the career
// source policy, conversion and writing, the manifest and drift, and the failures of one output
// or of the whole run.
#include <gtest/gtest.h>

#include "companion/assets/icon_extraction.h"
#include "companion/assets/png.h"
#include "companion/common/hash.h"
#include "tests/assets/client_fixtures.h"
#include "tests/assets/dds_fixtures.h"
#include "tests/support/fault_env.h"

namespace velbrook::assets {
namespace {

namespace bj = boost::json;
using namespace testing_support;

const std::string GAME = "/game";
// Selections carry just the game root, so this has to stay the path extraction derives from GAME;
// the NO_ARCHIVE case below compares it exactly.
const std::string ARCHIVE = "/game/interface.myp";
// IconClient does not create this list, so a run over it reports HASHFILE_UNAVAILABLE and works
// with computed keys unless a test puts something at this path.
const std::string HASHFILE = "/game/hashes_filename.txt";
const std::string ASSETS = "/user/generated/frontend/panel/assets";

// Turns a throw into its message so that it can be compared as text. A call that does not throw
// yields "no error", which then fails the comparison and shows what happened.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no error";
}

IconSelection selection(std::vector<std::int64_t> ids, bool slots, bool careers) {
  IconSelection out;
  out.game_root = GAME;
  out.hashfile = HASHFILE;
  out.icon_ids = std::move(ids);
  out.include_slots = slots;
  out.include_careers = careers;
  return out;
}

// Finds an artifact by its output path and returns a reference into the result, so the result must
// outlive it. An absent output throws, which ends the test with the missing name instead of
// reading a wrong artifact.
const Artifact& artifact_for(const ExtractionResult& result, const std::string& output) {
  for (const Artifact& artifact : result.artifacts)
    if (artifact.request.relative_output == output) return artifact;
  throw std::runtime_error("no artifact " + output);
}

// A registry texture is trimmed, has its backslashes turned into slashes, is lowercased and has
// its dot segments resolved before it is joined to the registry root. The error cases show that an
// escape is refused, not clamped to the root.
TEST(IconRegistryTest, TexturesResolveBelowTheRegistryRootOnly) {
  EXPECT_EQ(texture_archive_path("  Textures\\GE_Helm.dds "),
            "interface/default/eatemplate_icons/textures/ge_helm.dds");
  // The empty and "." segments drop out and "a/.." cancels itself, which leaves textures/b.dds.
  EXPECT_EQ(texture_archive_path("textures//./a/../B.DDS"),
            "interface/default/eatemplate_icons/textures/b.dds");
  // In "a/../../x.dds" the first ".." cancels "a" and the second climbs above the root. A leading
  // slash is refused even though the rest would be a legal relative path.
  for (const char* escaping : {"../x.dds", "/textures/x.dds", "a/../../x.dds", ".."})
    EXPECT_EQ(error_of([&] { texture_archive_path(escaping); }),
              "texture path escapes icon registry root: '" + std::string(escaping) + "'");
  // A lone separator names no file. The message quotes the input untrimmed and with its backslash
  // doubled, so the expected literal needs four backslashes to stand for two.
  EXPECT_EQ(error_of([] { texture_archive_path(" \\ "); }),
            "texture path escapes icon registry root: ' \\\\ '");
  EXPECT_EQ(error_of([] { texture_archive_path("  "); }),
            "icons.xml entry has an empty texture path");
}

TEST(IconRegistryTest, EveryIconElementIsReadOrTheFirstFaultNamed) {
  // UTF-16 with its byte-order mark, although the declaration says nothing of it.
  std::string utf16 = "\xFF\xFE";
  // Following each character with a zero byte is valid little-endian UTF-16 here because the
  // registry text is pure ASCII.
  for (char c : registry_xml({{"7", "a.dds"}, {"3", "b.dds"}})) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  IconRegistry registry = parse_icon_registry(utf16);
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry.at(7).texture, "a.dds");
  EXPECT_EQ(registry.at(3).archive_path, "interface/default/eatemplate_icons/b.dds");
  // A UTF-8 byte-order mark is skipped and the blanks around the id are trimmed, so " 12 " is
  // stored under the number 12.
  EXPECT_EQ(parse_icon_registry("\xEF\xBB\xBF" + registry_xml({{" 12 ", "x.dds"}})).count(12), 1u);

  // Each document holds one fault. A message ending in '*' is matched by its start alone, because
  // the rest is parser detail that the test does not pin down.
  struct Case {
    std::string xml;
    std::string message;
  } cases[] = {
      {"<Icons><Icon id=\"1\"/></Icons>", "icons.xml Icon entry is missing id or texture"},
      {registry_xml({{"1x", "a.dds"}}), "icons.xml has invalid icon id '1x'"},
      {registry_xml({{"-4", "a.dds"}}), "icons.xml has negative icon id -4"},
      {registry_xml({{"4", "a.dds"}, {"4", "b.dds"}}), "icons.xml has duplicate icon id 4"},
      {registry_xml({{"4", ""}}), "icons.xml entry has an empty texture path"},
      {registry_xml({{"4", "../../x.dds"}}),
       "texture path escapes icon registry root: '../../x.dds'"},
      {"<Icons></Icons>", "icons.xml contains no Icon entries"},
      {"<Icons><Icon", "cannot parse interface/default/eatemplate_icons/source/icons.xml: *"},
      {"<Icons>\xFF</Icons>",
       "cannot parse interface/default/eatemplate_icons/source/icons.xml: *"},
  };
  for (const Case& c : cases) {
    std::string message = error_of([&] { parse_icon_registry(c.xml); });
    if (c.message.ends_with('*'))
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1))) << message;
    else
      EXPECT_EQ(message, c.message);
  }
}

// Builds requests from a registry holding four icons, without reading an archive. The repeated 7
// gives one request, the order 7 then 3 follows the selection and not the numbers, and the unknown
// 1234 becomes a failure while the rest go on.
TEST(IconRequestTest, RequestsComeInSelectionOrderAndBadIdsFailAlone) {
  IconRegistry registry = parse_icon_registry(registry_xml(
      {{"7", "t/seven.dds"}, {"3", "t/three.dds"}, {"20", "t/acc.dds"}, {"12", "t/helm.dds"}}));
  RequestSelection built = build_requests({7, 7, 3, 1234}, true, registry, {}, false);
  ASSERT_GE(built.requests.size(), 2u);
  EXPECT_EQ(built.requests[0].relative_output, "talismans/7.png");
  EXPECT_EQ(built.requests[1].relative_output, "talismans/3.png");
  EXPECT_EQ(built.requests[0].hash_method, "computed");
  // The key is the hash of the normalised archive path, so a change to the normalisation would
  // also change which archive entry is looked up.
  EXPECT_EQ(built.requests[0].archive_key,
            warhammer_hash("interface/default/eatemplate_icons/t/seven.dds"));
  // Slots 7, 12 and 20 (five rows) are in the registry; the others fail one by one.
  EXPECT_EQ(built.requests.size(), 2u + 7u);
  // Slots follow the talismans in the order of the slot table, not by icon id: helm uses icon 12
  // but comes before the slot that uses icon 7.
  EXPECT_EQ(built.requests[2].relative_output, "gear-slots/helm.png");
  std::vector<std::string> failures;
  for (const Failure& failure : built.failures) failures.push_back(format_failure(failure));
  EXPECT_EQ(failures.front(), "MISSING_REGISTRY kind=talisman id=1234");
  EXPECT_EQ(failures[1], "MISSING_REGISTRY kind=slot slot=right_hand id=6");
  // One failure is the talisman 1234. Of the 17 slots, 7 found their icon, so the other 10 fail,
  // which makes 11.
  EXPECT_EQ(failures.size(), 1u + 17u - 7u);

  // The failure holds the slug and the icon id but no career id; the formatter derives career_id=2
  // from the slug.
  EXPECT_EQ(format_failure({"MISSING_CONVERSION", OutputKind::career, "slayer", 20188, "bad"}),
            "MISSING_CONVERSION kind=career career_id=2 slug=slayer icon_id=20188 detail=bad");
}

// Candidates are tried from first to last, so their order decides which picture a career gets. The
// suffix of the registry texture is stripped to find its stem, and each stem is then combined with
// seven suffixes.
TEST(IconRequestTest, CareerCandidatesFollowSuffixThenStemOrder) {
  std::vector<std::string> ironbreaker =
      career_variant_archive_paths("ironbreaker", texture("icon_career_ironbreaker_d5.dds"));
  std::vector<std::string> expected;
  for (const char* suffix : {"_32b", "_d4", "", "_d1", "_d2", "_d3", "_d5"})
    expected.push_back(texture(std::string("icon_career_ironbreaker") + suffix + ".dds"));
  // The registry's own path is already the _d5 candidate, so it is not appended a second time and
  // the list stays at seven.
  EXPECT_EQ(ironbreaker, expected);

  std::vector<std::string> slayer =
      career_variant_archive_paths("slayer", texture("ICON_CAREER_SLAYER_D12.DDS"));
  ASSERT_EQ(slayer.size(), 15u) << "fourteen candidates, then the registry's own spelling";
  EXPECT_EQ(slayer[0], texture("icon_career_slayer_32b.dds"));
  // Suffix is the outer loop and stem the inner one: index 1 is the second stem with the first
  // suffix, and index 13 is 6 * 2 + 1, the second stem with the last suffix.
  EXPECT_EQ(slayer[1], texture("icon_career_hammerer_32b.dds"));
  EXPECT_EQ(slayer[13], texture("icon_career_hammerer_d5.dds"));
  EXPECT_EQ(slayer[14], texture("icon_career_slayer_d12.dds"));

  // A registry texture of another name leads; the table's stem follows.
  std::vector<std::string> renamed =
      career_variant_archive_paths("chosen", std::string("interface/x/Other_32B.dds"));
  // The foreign stem is looked for in the career texture folder as well. Its original path in
  // interface/x differs from that candidate, so it is kept as the last resort.
  EXPECT_EQ(renamed[0], texture("other_32b.dds"));
  EXPECT_EQ(renamed[1], texture("icon_career_chosen_32b.dds"));
  EXPECT_EQ(renamed.back(), "interface/x/other_32b.dds");
}

// Runs the whole pipeline several times on one environment. Each run compares itself with the
// manifest the previous one left and then replaces it, so the order of the runs matters.
TEST(IconExtractionTest, AFullRunWritesEveryOutputTheManifestAndNoDriftTheSecondTime) {
  velbrook::testing::MemoryEnv env;
  IconClient(ARCHIVE).write(env);
  ExtractionResult result =
      extract_icons(selection({5000, 5000, 4242}, true, true), ASSETS, {}, env);

  // The repeated 5000 yields one talisman and 4242 yields none; 24 careers and 17 slots bring the
  // total to 42, the number of outputs the manifest lists further down.
  EXPECT_EQ(result.artifacts.size(), 1u + 24u + 17u);
  ASSERT_EQ(result.failures.size(), 1u);
  EXPECT_EQ(format_failure(result.failures[0]), "MISSING_REGISTRY kind=talisman id=4242");
  // A missing hash list is a warning and not a failure, because keys can be computed from the
  // paths.
  EXPECT_EQ(result.warnings, std::vector<std::string>{"HASHFILE_UNAVAILABLE: " + HASHFILE +
                                                      "; using computed Warhammer hashes"});
  EXPECT_EQ(result.registry_hash_method, "computed");
  EXPECT_TRUE(result.drift.empty());

  // Five slots share icon 20: one picture, five files.
  const std::string shared = artifact_for(result, "gear-slots/accessory_1.png").png_sha256;
  for (const char* slot : {"accessory_2", "accessory_3", "accessory_4", "event"}) {
    const Artifact& artifact = artifact_for(result, std::string("gear-slots/") + slot + ".png");
    EXPECT_EQ(artifact.png_sha256, shared);
    EXPECT_EQ(artifact.image, artifact_for(result, "gear-slots/accessory_1.png").image);
  }
  std::string written = files::read_bytes(ASSETS + "/gear-slots/event.png", env);
  // The recorded digest covers the bytes of the PNG file as written, not the decoded pixels.
  EXPECT_EQ(hash::sha256_hex(written), shared);
  EXPECT_EQ(decode_png(files::read_bytes(ASSETS + "/talismans/5000.png", env)).width, 4u);

  // The career policy.
  const Artifact& ironbreaker = artifact_for(result, "ironbreaker.png");
  EXPECT_EQ(ironbreaker.request.source_selection, "preferred_uncompressed_variant");
  EXPECT_EQ(ironbreaker.request.archive_path, texture("icon_career_ironbreaker_32b.dds"));
  // The _32b variant is 8 pixels wide while the registry's _d5 texture is 4, so the width proves
  // which source was really decoded.
  EXPECT_EQ(ironbreaker.image->width, 8u);
  // The slayer's texture is named _d5 but holds uncompressed pixels, so this label depends on the
  // content and not on the file name.
  EXPECT_EQ(artifact_for(result, "slayer.png").request.source_selection, "registry_uncompressed");
  EXPECT_EQ(artifact_for(result, "chosen.png").request.source_selection, "registry");

  // The manifest.
  EXPECT_EQ(result.provenance_path, ASSETS + "/career-extraction-provenance.json");
  std::string text = files::read_bytes(result.provenance_path, env);
  EXPECT_TRUE(text.ends_with("}\n"));
  bj::object manifest = json::parse(text)->as_object();
  EXPECT_EQ(manifest.at("career_source_policy"), "prefer-uncompressed-variant-v1");
  EXPECT_EQ(manifest.at("outputs").as_object().size(), 42u);
  const bj::object& record = manifest.at("outputs").at("ironbreaker.png").as_object();
  // For a career the record keeps both the texture the registry names and the one actually used. A
  // slot has no variants to choose from, so its record lacks registry_source.
  EXPECT_EQ(record.at("registry_source"), bj::value(texture("icon_career_ironbreaker_d5.dds")));
  EXPECT_EQ(record.at("source"), bj::value(texture("icon_career_ironbreaker_32b.dds")));
  EXPECT_EQ(record.at("alpha"), true);
  EXPECT_EQ(record.at("width"), 8);
  EXPECT_EQ(record.at("png_sha256"), bj::value(ironbreaker.png_sha256));
  EXPECT_FALSE(
      manifest.at("outputs").at("gear-slots/helm.png").as_object().contains("registry_source"));
  // Counted by distinct texture: one talisman, 24 careers and 12 for the slots, since several of
  // the 17 slots share an icon. The registry has its own entry and is not among these.
  EXPECT_EQ(manifest.at("source_hashes").as_object().size(), 1u + 24u + 12u);
  auto fingerprint = provenance_source_hashes(manifest);
  ASSERT_TRUE(fingerprint);
  // The fingerprint adds the registry's digest under its archive path, so an edited registry
  // changes the fingerprint even if every texture stays the same.
  EXPECT_EQ(fingerprint->at(std::string(REGISTRY_ARCHIVE_PATH)), result.registry_sha256);

  // The same client again: no drift; a patched helm: one PATCH_DRIFT row for it alone.
  EXPECT_TRUE(extract_icons(selection({5000}, true, true), ASSETS, {}, env).drift.empty());
  IconClient patched(ARCHIVE);
  patched.entries[texture("ge_helm.dds")] = solid_dxt1(0x1234);
  patched.write(env);
  ExtractionResult after = extract_icons(selection({5000}, true, true), ASSETS, {}, env);
  // The new colour changes the pixels as well as the source, but a changed source already explains
  // that, so there is no second row for the pixels.
  ASSERT_EQ(after.drift.size(), 1u);
  EXPECT_EQ(after.drift[0].kind, "PATCH_DRIFT");
  EXPECT_EQ(after.drift[0].target, texture("ge_helm.dds"));
}

TEST(IconExtractionTest, APatchedTextureIsPatchDriftAndADecoderChangeIsExtractionDrift) {
  velbrook::testing::MemoryEnv env;
  IconClient client(ARCHIVE);
  client.write(env);
  ExtractionResult first = extract_icons(selection({}, true, false), ASSETS, {}, env);
  // Without careers the manifest gets the talisman file name, even when the run extracted slots
  // alone, so it does not overwrite the manifest of a career run.
  EXPECT_EQ(first.provenance_path, ASSETS + "/talisman-extraction-provenance.json");
  // Read before the next extraction, which overwrites the file; the old helm digest is needed
  // afterwards to check the expected column of the drift row.
  bj::object manifest = json::parse(files::read_bytes(first.provenance_path, env))->as_object();
  // The key is still present but null, because no career source was chosen in this run.
  EXPECT_EQ(manifest.at("career_source_policy"), nullptr);

  client.entries[texture("ge_helm.dds")] = solid_dxt1(0x1234);
  client.write(env);
  ExtractionResult patched = extract_icons(selection({}, true, false), ASSETS, {}, env);
  const std::string helm = texture("ge_helm.dds");
  std::vector<DriftRow> helm_rows;
  for (const DriftRow& row : patched.drift)
    if (row.target == helm) helm_rows.push_back(row);
  ASSERT_EQ(helm_rows.size(), 1u);
  EXPECT_EQ(helm_rows[0].kind, "PATCH_DRIFT");
  EXPECT_EQ(helm_rows[0].expected, manifest.at("source_hashes").at(helm).as_string());

  // Same source, other pixels (as a changed decoder would give): EXTRACTION_DRIFT.
  bj::object current = provenance_payload(patched.registry_sha256, patched.artifacts);
  bj::object previous = current;
  // Only the pixel digest is altered. The source digests still match, which is what separates
  // EXTRACTION_DRIFT from PATCH_DRIFT.
  previous["pixel_hashes"].as_object()[helm] = std::string(64, 'a');
  std::vector<DriftRow> rows = detect_drift(current, previous);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kind, "EXTRACTION_DRIFT");
  EXPECT_EQ(rows[0].expected, std::string(64, 'a'));

  // Advisory fingerprints: a differing source is patch drift and nothing more for that path.
  AdvisoryFingerprints advisory;
  // With the registry digest equal to the current one, the registry adds no row and the two
  // textures below account for all the drift.
  advisory.registry_sha256 = patched.registry_sha256;
  advisory.source_sha256[helm] = std::string(64, 'b');
  advisory.pixel_sha256[helm] = std::string(64, 'c');
  const std::string back = texture("ge_back.dds");
  // This source matches the current one, so its pixel digest does get compared and the mismatch is
  // reported. The helm differs in both digests but stops at the source.
  advisory.source_sha256[back] = current.at("source_hashes").at(back).as_string().c_str();
  advisory.pixel_sha256[back] = std::string(64, 'd');
  rows = detect_drift(current, std::nullopt, advisory);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (DriftRow{"EXTRACTION_DRIFT", back, std::string(64, 'd'),
                               current.at("pixel_hashes").at(back).as_string().c_str()}));
  EXPECT_EQ(rows[1].kind, "PATCH_DRIFT");
  EXPECT_EQ(rows[1].target, helm);
  EXPECT_TRUE(advisory_fingerprints().source_sha256.empty()) << "no client was read yet";
}

// Three slots fail in three different stages: the helm in decoding, the back in the archive lookup
// and the right hand in writing. The remaining 14 of the 17 must still come out.
TEST(IconExtractionTest, OneBadOutputNeverStopsTheOthers) {
  velbrook::testing::MemoryEnv memory;
  IconClient client(ARCHIVE);
  // The text begins like a DDS file but is far shorter than the 128-byte header, so it is found in
  // the archive and then fails to decode.
  client.entries[texture("ge_helm.dds")] = "DDS broken";
  client.entries.erase(texture("ge_back.dds"));
  client.write(memory);
  // Wrapped after the client was written through memory, so those writes are not counted and
  // number 1 is the first one the extraction makes.
  velbrook::testing::FaultEnv env(memory);
  env.fail_nth(velbrook::testing::EnvCall::write, 1);  // the first PNG written
  ExtractionResult result = extract_icons(selection({}, true, false), ASSETS, {}, env);
  std::vector<std::string> failures;
  for (const Failure& failure : result.failures) failures.push_back(format_failure(failure));
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0],
            "MISSING_CONVERSION kind=slot slot=helm id=12 detail=DDS decode/PNG conversion "
            "failed: invalid DDS magic or truncated header");
  // The helm failed before it had a PNG to write, so the injected fault falls on the right hand.
  // It strikes once, which lets the later pictures and the manifest be written.
  EXPECT_TRUE(failures[1].starts_with("MISSING_WRITE kind=slot slot=right_hand id=6 detail="))
      << failures[1];
  EXPECT_EQ(failures[2],
            "MISSING_ARCHIVE kind=slot slot=back id=16 detail=" + texture("ge_back.dds"));
  EXPECT_EQ(result.artifacts.size(), 14u);
  EXPECT_TRUE(files::status(result.provenance_path, env).exists) << "written despite failures";
  EXPECT_FALSE(files::status(ASSETS + "/gear-slots/right_hand.png", env).exists);
}

// Unlike a bad output, these problems leave nothing useful to continue with, so extract_icons
// throws and returns no result. Each message opens with a code, apart from the one for an empty
// selection.
TEST(IconExtractionTest, ProblemsOfTheWholeRunEndItWithTheirMessage) {
  struct Case {
    const char* name;
    std::function<void(velbrook::testing::MemoryEnv&)> setup;
    IconSelection selection;
    // Left empty, the manifest goes to its default place in the assets folder.
    std::string provenance;
    std::string message;
  } cases[] = {
      {"no archive", [](auto&) {}, selection({1}, false, false), {}, "NO_ARCHIVE: " + ARCHIVE},
      {"no selection",
       [](auto& env) { IconClient(ARCHIVE).write(env); },
       selection({}, false, false),
       {},
       "no icon selection requested"},
      {"no registry",
       [](auto& env) {
         // The archive itself is valid, so the run gets as far as looking up the registry; the
         // message then names the key it searched for.
         put_archive(env, ARCHIVE, {{"other", "x"}});
       },
       selection({1}, false, false),
       {},
       "REGISTRY_MISSING: interface/default/eatemplate_icons/source/icons.xml hash=" +
           format_key(warhammer_hash(REGISTRY_ARCHIVE_PATH))},
      {"invalid registry",
       [](auto& env) {
         // Well-formed XML without a single Icon element: the parser's own message is passed on
         // behind the REGISTRY_INVALID code.
         put_archive(env, ARCHIVE, {{std::string(REGISTRY_ARCHIVE_PATH), "<a/>"}});
       },
       selection({1}, false, false),
       {},
       "REGISTRY_INVALID: icons.xml contains no Icon entries"},
      {"truncated archive",
       [](auto& env) { put_file(env, ARCHIVE, "MYP"); },
       selection({1}, false, false),
       {},
       "REGISTRY_READ_FAILED: " + ARCHIVE + " detail=*"},
      {"manifest under a file", [](auto& env) { IconClient(ARCHIVE).write(env); },
       selection({5000}, false, false), ARCHIVE + "/manifest.json",
       "PROVENANCE_WRITE_FAILED: " + ARCHIVE + "/manifest.json detail=*"},
  };
  for (const Case& c : cases) {
    // A new environment per case keeps one case's archive from satisfying the next, above all the
    // one that needs no archive to exist.
    velbrook::testing::MemoryEnv env;
    c.setup(env);
    std::string message = error_of([&] { extract_icons(c.selection, ASSETS, c.provenance, env); });
    if (c.message.ends_with('*'))
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 1)))
          << c.name << ": " << message;
    else
      EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(IconExtractionTest, AnUnreadableManifestIsReplacedWithAWarning) {
  velbrook::testing::MemoryEnv env;
  IconClient(ARCHIVE).write(env);
  const std::string manifest = ASSETS + "/talisman-extraction-provenance.json";
  // One text does not parse and the other parses but is an array. Both cost the run its drift
  // comparison, not its outputs.
  for (const char* text : {"not json", "[1]"}) {
    put_file(env, manifest, text);
    ExtractionResult result = extract_icons(selection({5000}, false, false), ASSETS, {}, env);
    std::string detail = std::string(text) == "[1]" ? "top-level provenance value is not an object"
                                                    : "the file is not valid JSON";
    // The missing hash list has already added a warning, so the one about the manifest is the
    // last.
    EXPECT_EQ(result.warnings.back(), "PROVENANCE_UNREADABLE: " + manifest + " detail=" + detail);
    // The run has replaced the bad text with a well-formed manifest, so the next run has something
    // to compare with again.
    EXPECT_TRUE(provenance_source_hashes(*json::parse(files::read_bytes(manifest, env))));
  }
}

// Shows the order of lookup for archive keys: a listed key first, the computed hash when the list
// has no entry for the path or cannot be read.
TEST(IconExtractionTest, AHashListKeyIsUsedBeforeTheComputedOne) {
  velbrook::testing::MemoryEnv env;
  const ArchiveKey listed{0x01020304, 0x05060708};
  velbrook::testing::MypBuilder builder;
  // Stored under an arbitrary key and without a path, the registry cannot be found by hashing its
  // name, so the run succeeds only if the listed key is used.
  builder.add({.path = "", .bytes = registry_xml({{"9", "t/x.dds"}}), .key = listed});
  builder.add("interface/default/eatemplate_icons/t/x.dds", solid_dxt1(0xF800), true);
  put_file(env, ARCHIVE, builder.build().bytes);
  // Each line holds the two halves of the key in hexadecimal and then the path. Its backslashes
  // and capitals show that listed paths are normalised before they are matched.
  put_file(env, HASHFILE,
           "01020304#05060708#Interface\\Default\\EATemplate_Icons\\Source\\icons.xml\n");
  ExtractionResult result = extract_icons(selection({9}, false, false), ASSETS, {}, env);
  EXPECT_EQ(result.registry_hash_method, "hashfile");
  EXPECT_TRUE(result.warnings.empty());
  ASSERT_EQ(result.artifacts.size(), 1u);
  // The method is recorded per entry: the list does not mention this texture, so its key is
  // computed although the registry's was listed.
  EXPECT_EQ(result.artifacts[0].request.hash_method, "computed");

  // A list that is there but cannot be read: the registry is found by its computed key instead.
  env.remove_file(HASHFILE);
  // A folder in place of the file makes the path exist while reading it fails, which gives
  // HASHFILE_UNREADABLE and not HASHFILE_UNAVAILABLE.
  env.create_folders(HASHFILE);
  // The archive is rebuilt with the registry under its computed key, because the key from the
  // first half is no longer known without the list.
  put_file(env, ARCHIVE,
           velbrook::testing::MypBuilder()
               .add(std::string(REGISTRY_ARCHIVE_PATH), registry_xml({{"9", "t/x.dds"}}))
               .add("interface/default/eatemplate_icons/t/x.dds", solid_dxt1(0xF800))
               .build()
               .bytes);
  result = extract_icons(selection({9}, false, false), ASSETS, {}, env);
  EXPECT_EQ(result.registry_hash_method, "computed");
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_TRUE(result.warnings[0].starts_with("HASHFILE_UNREADABLE: " + HASHFILE + " detail="))
      << result.warnings[0];
  EXPECT_EQ(result.artifacts.size(), 1u);
}

// Inspection picks sources the way extraction does but stops before writing. That makes its
// fingerprint comparable with the one in a manifest, to tell whether the inputs have changed.
TEST(IconInspectionTest, InspectionFingerprintsTheInputsAndWritesNothing) {
  velbrook::testing::MemoryEnv env;
  IconClient client(ARCHIVE);
  client.entries.erase(texture("ge_accessory.dds"));
  client.write(env);
  IconSelection careers_and_slots = selection({}, true, true);
  SourceInspection inspection = inspect_icon_sources(careers_and_slots, env);
  // All 41 outputs are listed, careers before slots, including the five slots whose texture was
  // removed from the archive.
  EXPECT_EQ(inspection.relative_outputs.size(), 24u + 17u);
  EXPECT_EQ(inspection.relative_outputs.front(), "ironbreaker.png");
  EXPECT_EQ(inspection.relative_outputs.back(), "gear-slots/event.png");
  ASSERT_EQ(inspection.failures.size(), 1u) << "five slots share the missing texture";
  EXPECT_EQ(inspection.failures[0].code, "MISSING_ARCHIVE");
  // Here the first 1 is the registry, followed by 24 careers and the 11 slot textures left without
  // the accessory one.
  EXPECT_EQ(inspection.source_hashes.size(), 1u + 24u + 11u);
  // The preferred variant is fingerprinted rather than the registry's _d5 texture, so inspection
  // applies the career policy too.
  EXPECT_TRUE(inspection.source_hashes.contains(texture("icon_career_ironbreaker_32b.dds")));
  EXPECT_FALSE(files::status(ASSETS, env).exists);

  // A manifest written by a complete run over the same inputs carries the same fingerprint.
  client.write(env);
  // The accessory texture is still absent, so neither the manifest nor the second inspection has a
  // digest for it and the two can be equal.
  extract_icons(careers_and_slots, ASSETS, {}, env);
  auto manifest =
      json::parse(files::read_bytes(ASSETS + "/career-extraction-provenance.json", env));
  EXPECT_EQ(*provenance_source_hashes(*manifest),
            inspect_icon_sources(careers_and_slots, env).source_hashes);
}

TEST(IconInspectionTest, OnlyManifestsShapedAsWrittenHaveAFingerprint) {
  const std::string sha(64, 'a');
  bj::object good = {{"schema", 1},
                     {"registry", {{"path", REGISTRY_ARCHIVE_PATH}, {"sha256", sha}}},
                     {"source_hashes", {{"t/a.dds", sha}}}};
  // The registry's path and t/a.dds each give one entry.
  EXPECT_EQ(provenance_source_hashes(good)->size(), 2u);
  // Copies the good manifest and replaces a single key, so each rejection below can be traced to
  // that key.
  auto changed = [&](const char* key, bj::value value) {
    bj::object copy = good;
    copy[key] = std::move(value);
    return copy;
  };
  // The schema must be the integer 1: the double 1.0 and the boolean true are refused although
  // they convert to 1. The other cases break the registry path, the shape of a digest, the type of
  // a digest and the type of the whole map.
  for (const bj::object& bad :
       {changed("schema", 2), changed("schema", 1.0), changed("schema", true),
        changed("registry", {{"path", "other.xml"}, {"sha256", sha}}),
        changed("registry", {{"path", REGISTRY_ARCHIVE_PATH}, {"sha256", "short"}}),
        changed("source_hashes", {{"t/a.dds", 5}}), changed("source_hashes", bj::array{})})
    EXPECT_FALSE(provenance_source_hashes(bad)) << json::canonical(bad);
}

}  // namespace
}  // namespace velbrook::assets
