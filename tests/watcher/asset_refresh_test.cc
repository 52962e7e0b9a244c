/*
 * Checks how the watcher refreshes the viewer catalog, the icons and the mastery images at
 * startup, and how it provisions talisman icons later. A FakeClient stands in for the game
 * archives: tests change its hashes, failures and manifests, run a refresh, then compare the
 * returned state with the events appended to a JSON lines log. The catalog and images are real
 * files in a temporary folder, while the fake keeps the image manifests in memory, so a "current"
 * result needs the same fake and the same folder. The viewer context memo and the generated root
 * outlive a test and have to be reset around it. The last test swaps the fake for synthetic
 * archives on disk.
 */
#include "companion/watcher/asset_refresh.h"

#include "companion/watcher/watch_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/resources.h"
#include "companion/gamedata/ror_data.h"
#include "tests/assets/client_fixtures.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/paired_relay.h"

namespace velbrook::watcher {
namespace {

namespace fs = std::filesystem;
using assets::AssetFamily;
using HashMap = std::map<std::string, std::string>;
using testing::jsonl_records;
using testing::TempFolder;

// Has to match its spelling in VIEWER_CONTEXT_SOURCE_PATHS: indexing viewer_sources with any other
// text would add a new source instead of changing this one.
const std::string SCENARIO_NAMES = "data/strings/english/scenarionames.txt";

// A game client as the refresh sees it: source hashes, inspections and manifests held in memory,
// outputs written as small files so the refresh's own hashing of them is real.
class FakeClient : public assets::ClientAssetExtractor {
 public:
  // Sources get the digests 111..., 222... and so on in path order, so each differs and a mix-up
  // between two of them shows in a comparison.
  FakeClient() {
    char digit = '1';
    for (std::string_view path : gamedata::VIEWER_CONTEXT_SOURCE_PATHS)
      viewer_sources[std::string(path)] = std::string(64, digit++);
    // The first list holds the source hashes that extract() later stores as the manifest's
    // fingerprint, the last the files it writes below the asset root. Two outputs here are why the
    // first start reports extracted as 2.
    inspections[AssetFamily::icons] = {
        {{"interface/icons.xml", std::string(64, 'a')}}, {}, {"ironbreaker.png", "slots/helm.png"}};
    inspections[AssetFamily::mastery] = {
        {{"art/mastery1.dds", std::string(64, 'c')}}, {}, {"ironbreaker-1.png"}};
  }

  // A planted exception wins over archives_readable. The two lead to different states: the
  // FileError ends as archives_unreadable, while an exception of an unexpected type ends as
  // refresh_failed.
  std::map<std::string, std::string> viewer_context_source_hashes(const std::string&) override {
    if (source_hashes_failure) std::rethrow_exception(source_hashes_failure);
    if (!archives_readable) throw FileError("cannot open archive 'interface.myp'");
    return viewer_sources;
  }

  // Writes the catalog to catalog_path and returns the same document. It stores the present
  // viewer_sources in the provenance, which is what lets the next start find the catalog current
  // until a test changes a source.
  bj::object generate_viewer_context(const std::string&, const std::string& catalog_path) override {
    ++generations;
    if (generation_failure) std::rethrow_exception(generation_failure);
    bj::object zones{{"6", bj::object{{"lore", "Ekrund"}}}};
    bj::object scenarios{{"2100", bj::object{{"name", "Nordenwatch"}, {"description", "Hold"}}}};
    bj::object hashes;
    for (const auto& [path, digest] : viewer_sources) hashes[path] = digest;
    // The catalog hash covers the zones and scenarios but not the provenance, so a changed source
    // hash alone leaves catalog_sha256 as it was.
    bj::object document{
        {"schema", 1},
        {"provenance",
         bj::object{{"interface_archive", "interface.myp"},
                    {"data_archive", "data.myp"},
                    {"extraction_date", "2026-12-21"},
                    {"source_hashes", hashes},
                    {"catalog_sha256", hash::sha256_hex(gamedata::viewer_context_canonical_payload(
                                           zones, scenarios))}}},
        {"zones", zones},
        {"scenarios", scenarios}};
    // On a first start the generated folders do not exist yet, so they are made before the file is
    // put in place.
    fs::create_directories(fs::path(catalog_path).parent_path());
    files::atomic_replace(catalog_path, json::sorted_line(document));
    return document;
  }

  // Hands out a copy, so a refresh cannot alter the planted inspection. A family without an entry
  // makes at() throw std::out_of_range.
  assets::FamilyInspection inspect(AssetFamily family, const std::string&,
                                   const std::string&) override {
    if (inspection_failure.contains(family)) std::rethrow_exception(inspection_failure[family]);
    return inspections.at(family);
  }

  // The family can be ignored because the provenance path is the key and each family has its own.
  // No entry means that no extraction has recorded one, which a refresh reports as
  // provenance_absent_or_invalid.
  std::optional<assets::ManifestRecord> load_manifest(AssetFamily,
                                                      const std::string& path) override {
    auto it = manifests.find(path);
    if (it == manifests.end()) return std::nullopt;
    return it->second;
  }

  // Writes one small file per planned output and records a manifest that agrees with it. A planted
  // failure is raised before anything is written, so earlier files and the earlier manifest stay
  // as they were.
  assets::ExtractionRun extract(AssetFamily family, const std::string&, const std::string& root,
                                const std::string& provenance, const std::string&) override {
    if (extraction_failure.contains(family)) std::rethrow_exception(extraction_failure[family]);
    assets::ManifestRecord manifest{
        .readable = true, .fingerprint = inspections.at(family).source_hashes, .png_sha256 = {}};
    assets::ExtractionRun run;
    for (const std::string& output : inspections.at(family).outputs) {
      const fs::path file = fs::path(root) / output;
      fs::create_directories(file.parent_path());
      // The bytes contain the output's name, so each file has its own hash. The refresh hashes the
      // file on disk again, and overwriting it with "x" therefore shows up as asset_hash_mismatch.
      const std::string bytes = "png " + output;
      files::atomic_replace(file.string(), bytes);
      manifest.png_sha256[output] = hash::sha256_hex(bytes);
      ++run.extracted;
    }
    // Stored even when output_failures has entries for the family; those reach the caller through
    // run.failures alone.
    manifests[provenance] = manifest;
    run.failures = output_failures[family];
    return run;
  }

  // Each id either becomes talismans/<id>.png or, if unregistered, is listed twice: as text in
  // failures and as a number in failed_ids. One bad id does not stop the rest, whereas
  // talisman_run_fails throws before any id is handled.
  assets::ExtractionRun extract_talismans(const std::vector<std::int64_t>& ids, const std::string&,
                                          const std::string& root, const std::string&,
                                          const std::string&) override {
    talisman_requests.push_back(ids);
    if (talisman_run_fails) throw std::runtime_error("interface.myp vanished");
    assets::ExtractionRun run;
    for (std::int64_t id : ids) {
      if (unregistered_talismans.contains(id)) {
        run.failures.push_back("talisman icon " + std::to_string(id) + " is not in the registry");
        run.failed_ids.push_back(id);
        continue;
      }
      fs::create_directories(fs::path(root) / "talismans");
      files::atomic_replace((fs::path(root) / "talismans" / (std::to_string(id) + ".png")).string(),
                            "png");
      ++run.extracted;
    }
    return run;
  }

  HashMap viewer_sources;
  // Affects viewer_context_source_hashes() alone; generate_viewer_context() still works when this
  // is false, and a test uses that to plant an earlier catalog.
  bool archives_readable = true;
  // Failures to raise, by step.
  std::exception_ptr source_hashes_failure, generation_failure;
  // An entry's presence is the switch, so its pointer must not be null: std::rethrow_exception
  // requires a real exception.
  std::map<AssetFamily, std::exception_ptr> inspection_failure, extraction_failure;
  std::map<AssetFamily, std::vector<std::string>> output_failures;
  std::map<AssetFamily, assets::FamilyInspection> inspections;
  std::map<std::string, assets::ManifestRecord> manifests;
  std::set<std::int64_t> unregistered_talismans;
  bool talisman_run_fails = false;
  std::vector<std::vector<std::int64_t>> talisman_requests;
  int generations = 0;
};

// Gives each test a temporary game folder, a fake client and paths derived from both the log and
// the state database.
class AssetRefreshTest : public ::testing::Test {
 protected:
  // The log lies in game/logs so that the install path comes out as game, where an empty
  // interface.myp is enough for the client to count as present. The options are filled in before
  // AssetRefreshPaths::of reads them, and baseline_path is set after it, so that tests can plant
  // their own baseline.
  AssetRefreshTest() {
    folder.write("game/interface.myp", "");
    folder.write("game/logs/Velbrook.log", "");
    args.options.log = folder.file("game/logs/Velbrook.log");
    args.options.state_db = folder.file("state/companion-state.sqlite3");
    args.options.event_log = folder.file("events.jsonl");
    args.services.client_asset_extractor = client;
    paths = AssetRefreshPaths::of(args.options);
    paths.baseline_path = folder.file("baseline.json");
    gamedata::clear_viewer_context_memo();
  }
  // The memo and the generated root belong to the process, not to the fixture. Left in place they
  // would point the next test at a temporary folder that is already gone.
  ~AssetRefreshTest() override {
    gamedata::clear_viewer_context_memo();
    resources::set_generated_root({});
  }

  // Reads the log again on each call, so a returned list does not grow with later refreshes.
  std::vector<bj::object> events() const { return jsonl_records(args.options.event_log); }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& record : events()) names.emplace_back(record.at("event").as_string());
    return names;
  }
  // The three refreshes of one start, as states.
  std::vector<std::string> start() {
    // A braced list is evaluated from left to right, so the events land in the order viewer,
    // icons, mastery. Tests that count back from the end of the log depend on this.
    return {refresh_viewer_context_catalog_on_startup(args, *client, paths).state,
            refresh_local_icon_assets_on_startup(args, *client, paths).state,
            refresh_local_mastery_assets_on_startup(args, *client, paths).state};
  }

  TempFolder folder;
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  WatchArgs args;
  AssetRefreshPaths paths;
};

TEST_F(AssetRefreshTest, AFirstStartGeneratesEverythingAndASecondFindsItCurrent) {
  // Runs the same three refreshes as start(), but through the options and services in args, so the
  // fake it uses is the one start() meets again below.
  apply_loop_preparation(args);

  // The generated tree sits next to the state database, in state/generated.
  const fs::path generated = folder.path() / "state" / "generated";
  EXPECT_EQ(paths.catalog_path, (generated / "data-local" / "viewer-context.en.json").string());
  EXPECT_EQ(paths.install_path, folder.file("game"));
  EXPECT_TRUE(fs::exists(generated / "frontend/panel/assets/slots/helm.png"));
  EXPECT_TRUE(fs::exists(generated / "frontend/panel/brand-assets/mastery/ironbreaker-1.png"));
  // Readers now find the generated catalog before the resource root's.
  EXPECT_EQ(gamedata::viewer_context_path(), generated / "data-local" / "viewer-context.en.json");
  EXPECT_NE(args.run.talisman_icon_provisioner, nullptr);

  const std::vector<bj::object> first = events();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].at("event"), "viewer_context_catalog_regenerated");
  EXPECT_EQ(first[0].at("reason"), "catalog_absent_or_invalid");
  EXPECT_EQ(first[0].at("catalog"), bj::value(paths.catalog_path));
  // With no earlier catalog to compare against, all four sources count as changed.
  EXPECT_EQ(first[0].at("hash_changes").as_object().size(), 4u);
  EXPECT_EQ(first[1].at("event"), "local_icon_assets_regenerated");
  EXPECT_EQ(first[1].at("reason"), "provenance_absent_or_invalid");
  EXPECT_EQ(first[1].at("extracted"), 2);
  // Events carry the first 12 characters of a hash, and old is null where nothing was recorded
  // before.
  EXPECT_EQ(first[1].at("hash_changes"),
            testing::parse(R"({"interface/icons.xml":{"old":null,"new":"aaaaaaaaaaaa"}})"));
  // The icon event has a drift member and the mastery event does not, although both report a
  // regeneration.
  EXPECT_TRUE(first[1].contains("drift"));
  EXPECT_EQ(first[2].at("event"), "local_mastery_assets_regenerated");
  EXPECT_FALSE(first[2].contains("drift"));

  // Current needs the files from the first start as well as the manifests the fake recorded under
  // the same provenance paths.
  EXPECT_EQ(start(), (std::vector<std::string>{"current", "current", "current"}));
  EXPECT_EQ(events().size(), 3u) << "a current start writes no event";
}

TEST_F(AssetRefreshTest, DamagedOrDriftedIconsAreRegeneratedWithTheirReason) {
  const fs::path icons = paths.icon_root;
  // Each case damages what the previous one left repaired, one thing at a time, so the reason has
  // a single cause.
  struct Case {
    const char* reason;
    std::function<void()> damage;
  } cases[] = {
      {"assets_missing", [&] { fs::remove(icons / "ironbreaker.png"); }},
      {"asset_hash_mismatch",
       [&] { files::atomic_replace((icons / "slots/helm.png").string(), "x"); }},
      {"source_hash_drift",
       [&] {
         client->inspections[AssetFamily::icons].source_hashes["interface/icons.xml"] =
             std::string(64, 'b');
       }},
      {"provenance_absent_or_invalid",
       [&] { client->manifests[paths.icon_provenance].fingerprint.reset(); }},
  };
  // The damage needs something to act on: this puts the icons on disk and their manifest in the
  // fake.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    c.damage();
    const RefreshResult result = refresh_local_icon_assets_on_startup(args, *client, paths);
    EXPECT_EQ(result.state, "regenerated");
    ASSERT_TRUE(result.event);
    EXPECT_EQ(result.event->at("reason"), c.reason);
    // The second refresh shows that the repair holds. For source_hash_drift the changed hash stays
    // in the fake, yet the new manifest now carries it too, so the sources match again.
    EXPECT_EQ(refresh_local_icon_assets_on_startup(args, *client, paths).state, "current");
  }

  // By now the files, hashes and manifest all agree, so the unreadable input by itself has to
  // prevent a current result.
  client->inspections[AssetFamily::icons].failures = {"career 3: texture unreadable"};
  EXPECT_EQ(refresh_local_icon_assets_on_startup(args, *client, paths).event->at("reason"),
            "source_inputs_incomplete");
}

TEST_F(AssetRefreshTest, AGamePatchListsOnlyTheChangedSource) {
  start();
  // Copied before the change, because the event must show the old hash beside the new one.
  const std::string old_hash = client->viewer_sources[SCENARIO_NAMES];
  client->viewer_sources[SCENARIO_NAMES] = std::string(64, 'f');

  const RefreshResult result = refresh_viewer_context_catalog_on_startup(args, *client, paths);
  EXPECT_EQ(result.state, "regenerated");
  EXPECT_EQ(result.event->at("reason"), "source_hash_drift");
  // Four sources are compared and one differs, so the event has one entry with both hashes cut to
  // 12 characters; the three unchanged sources are left out.
  EXPECT_EQ(result.event->at("hash_changes"),
            (bj::object{{SCENARIO_NAMES, bj::object{{"old", old_hash.substr(0, 12)},
                                                    {"new", std::string(12, 'f')}}}}));
}

TEST_F(AssetRefreshTest, WithoutAClientEverythingIsKeptAndReported) {
  folder.write("elsewhere/Velbrook.log", "");
  args.options.log = folder.file("elsewhere/Velbrook.log");
  // The fixture worked out its paths from the earlier log, so the install path has to be derived
  // again. The new folder has no interface.myp, which is what the icon and mastery refreshes
  // notice.
  paths.install_path = install_path_of_bridge_log(args.options.log);
  // The fake ignores the install path, so the viewer refresh needs its own sign that the client is
  // gone.
  client->archives_readable = false;
  for (bool earlier_catalog : {false, true}) {
    SCOPED_TRACE(earlier_catalog);
    // Calling the fake directly plants a catalog as an earlier start would have left it. The
    // second round then has to report catalog_preserved as true, where the first reported false.
    if (earlier_catalog) client->generate_viewer_context("", paths.catalog_path);
    // The catalog was written outside a refresh, so anything remembered about its absence has to
    // go first.
    gamedata::clear_viewer_context_memo();
    EXPECT_EQ(start(), (std::vector<std::string>{"archives_unreadable", "game_client_unavailable",
                                                 "game_client_unavailable"}));
    const std::vector<bj::object> all = events();
    // The log keeps growing over both rounds, so this round's three events are counted from the
    // end.
    const bj::object& viewer = all[all.size() - 3];
    EXPECT_EQ(viewer.at("event"), "viewer_context_archives_unreadable");
    EXPECT_EQ(viewer.at("catalog_preserved"), earlier_catalog);
    EXPECT_EQ(all[all.size() - 2].at("warning"),
              "interface.myp was not found; keeping any existing local icons");
    EXPECT_EQ(all.back().at("event"), "local_mastery_game_client_unavailable");
  }
}

TEST_F(AssetRefreshTest, TheBaselineForcesRegenerationAndCatchesAnExtractorRegression) {
  // Leaves a catalog that is current by its source hashes; without the baseline the next refresh
  // would do nothing.
  start();
  bj::object hashes;
  for (const auto& [path, digest] : client->viewer_sources) hashes[path] = digest;
  // The baseline agrees on the sources but expects a catalog hash of 64 'e' characters, which the
  // generated payload does not have. Same input with different output is what the refresh calls a
  // regression.
  folder.write(
      "baseline.json",
      json::sorted_line(bj::object{
          {"schema", 1}, {"source_hashes", hashes}, {"catalog_sha256", std::string(64, 'e')}}));

  const RefreshResult result = refresh_viewer_context_catalog_on_startup(args, *client, paths);
  // The mismatch first causes a regeneration, and since the new catalog misses the expected hash
  // as well, the regression follows. Hence two events, with the regeneration as the last but one.
  EXPECT_EQ(result.state, "extractor_regression");
  EXPECT_EQ(result.event->at("expected_catalog_sha256"), bj::value(std::string(64, 'e')));
  EXPECT_EQ(result.event->at("severity"), "critical");
  const std::vector<std::string> names = event_names();
  EXPECT_EQ(names[names.size() - 2], "viewer_context_catalog_regenerated");
  EXPECT_EQ(events()[names.size() - 2].at("reason"), "baseline_catalog_mismatch");

  // A baseline of another shape is reported and ignored.
  for (const char* text : {R"({"schema":1})", "not json"}) {
    folder.write("baseline.json", text);
    // Once the baseline is ignored, the catalog is judged by its sources alone and is current, but
    // the warning is still logged.
    EXPECT_EQ(refresh_viewer_context_catalog_on_startup(args, *client, paths).state, "current");
    EXPECT_EQ(event_names().back(), "viewer_context_baseline_unreadable");
  }
  EXPECT_EQ(events().back().at("warning"), "the baseline is not valid JSON");
}

// A snapshot whose equipped items carry talismans with these icon numbers.
bj::value snapshot_with_talismans(const std::vector<std::int64_t>& icon_numbers) {
  // Every snapshot also holds rows that must not lead to a request: an icon number of 0, a 7.0
  // stored as a floating-point value, and a slot whose item is null. The expected id lists would
  // show 0 or 7 if one slipped through.
  bj::array rows;
  for (std::int64_t number : icon_numbers)
    rows.push_back(bj::object{{"talisman", bj::object{{"icon_num", number}}}});
  rows.push_back(bj::object{{"talisman", bj::object{{"icon_num", 0}}}});
  rows.push_back(bj::object{{"talisman", bj::object{{"icon_num", 7.0}}}});
  return bj::object{
      {"equipped_gear",
       bj::object{{"slots", bj::array{bj::object{{"item", bj::object{{"talisman_slots", rows}}}},
                                      bj::object{{"item", nullptr}}}}}}};
}

// Follows one provisioner over four cycles with the same snapshot, then a new one whose run fails
// as a whole.
TEST_F(AssetRefreshTest, TalismansAreTriedAtMostThreeTimesPerStart) {
  LocalIconProvisioner provisioner(args.event_target(), client, paths);
  client->unregistered_talismans = {9};
  // The repeated 5 must be asked for once: the first event lists [5,9].
  const bj::value snapshot = snapshot_with_talismans({5, 5, 9});

  // The first call extracts 5 and fails on 9. The second and third ask for 9 alone, and after the
  // third failure it moves from retrying_ids to exhausted_ids. The fourth finds nothing left to
  // ask for, so it returns not_needed without an event.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"extraction_incomplete", R"({"icon_ids":[5,9],"retrying_ids":[9],"exhausted_ids":[]})"},
      {"extraction_incomplete", R"({"icon_ids":[9],"retrying_ids":[9],"exhausted_ids":[]})"},
      {"extraction_incomplete", R"({"icon_ids":[9],"retrying_ids":[],"exhausted_ids":[9]})"},
      {"not_needed", ""},
  };
  for (const auto& [state, members] : expected) {
    const bj::object result = provisioner.provision_talismans(&snapshot);
    EXPECT_EQ(result.at("state"), bj::value(state));
    if (members.empty()) {
      EXPECT_FALSE(result.contains("event"));
      continue;
    }
    const bj::object& event = result.at("event").as_object();
    EXPECT_EQ(event.at("event"), "local_talisman_icon_extraction_incomplete");
    const bj::value wanted = testing::parse(members);
    for (const auto& [key, value] : wanted.as_object()) EXPECT_EQ(event.at(key), value) << key;
  }
  EXPECT_TRUE(fs::exists(fs::path(paths.icon_root) / "talismans" / "5.png"));
  EXPECT_EQ(provisioner.provision_talismans(nullptr).at("state"), "not_needed");

  // A run that fails as a whole counts against every id it asked for.
  LocalIconProvisioner fresh(args.event_target(), client, paths);
  // The new provisioner starts with its own counts, so 9 may be tried again. It also asks for 5,
  // although 5.png is on disk from the first one, and both ids end up in retrying_ids.
  client->talisman_run_fails = true;
  const bj::object failed = fresh.provision_talismans(&snapshot);
  EXPECT_EQ(failed.at("state"), "extraction_failed");
  EXPECT_EQ(failed.at("event").at("retrying_ids"), testing::parse("[5,9]"));
  EXPECT_EQ(failed.at("event").at("warning"), "interface.myp vanished");
}

// Every outcome of the three refreshes and of the provisioner writes its events, each with
// exactly `event`, `logged_utc` and its own members (the log writes members sorted).
TEST_F(AssetRefreshTest, EveryOutcomeWritesItsEventsWithExactlyTheirMembers) {
  // The two exceptions take different routes: a FileError gives the state of the step that failed,
  // while an int, which is not a std::exception, can only be met by a catch-all and gives
  // refresh_failed.
  const std::exception_ptr unreadable = std::make_exception_ptr(FileError("cannot read data.myp"));
  const std::exception_ptr unexpected = std::make_exception_ptr(42);
  using Members = std::vector<std::string>;
  const Members failed{"ok", "install_path", "warning"};
  // The icon and mastery lists are kept apart because of drift, which the icon events alone carry.
  // Both serve complete and incomplete runs, which differ in event name and in ok.
  const Members icons_done{"ok",       "reason", "asset_root",   "extracted",
                           "failures", "drift",  "hash_changes", "warnings"};
  const Members mastery_done{"ok",       "reason",       "asset_root", "extracted",
                             "failures", "hash_changes", "warnings"};
  const Members extraction_failed{"ok", "reason", "assets_preserved", "hash_changes", "warning"};
  const Members regenerated{"ok", "reason", "catalog", "hash_changes", "catalog_sha256"};
  const Members talismans_done{"ok",           "icon_ids",      "extracted", "failures",
                               "retrying_ids", "exhausted_ids", "warnings"};
  // One event as it should stand in the log; event and logged_utc are added during the comparison,
  // so members leaves them out.
  struct Expected {
    std::string event;
    bool ok;
    Members members;
  };
  // One outcome: run prepares the fake and performs the refresh, and events lists what it must
  // append, in order.
  struct Case {
    std::string state;
    std::function<RefreshResult(FakeClient&)> run;
    std::vector<Expected> events;
  };
  // Kept because no_client overwrites paths.install_path, and the loop has to undo that before the
  // next case.
  const AssetRefreshPaths start_paths = paths;
  // Reads paths when it is called, not when the table is built, so it sees the values the loop has
  // just restored.
  auto viewer = [&](FakeClient& c) {
    return refresh_viewer_context_catalog_on_startup(args, c, paths);
  };
  auto icons = [&](FakeClient& c) { return refresh_local_icon_assets_on_startup(args, c, paths); };
  auto mastery = [&](FakeClient& c) {
    return refresh_local_mastery_assets_on_startup(args, c, paths);
  };
  // Joins a setup step and a refresh into one run. The inner lambda copies both, since the
  // parameters of after() are gone by the time the case runs.
  auto after = [](auto setup, auto refresh) {
    return [=](FakeClient& c) {
      setup(c);
      return refresh(c);
    };
  };
  // Changes the shared paths and not the fake, because the presence of a client is judged by the
  // install folder.
  auto no_client = [&](FakeClient&) { paths.install_path = folder.file("nowhere"); };
  // Takes the hashes from the fake under test, so the sources match the baseline and only the
  // catalog hash disagrees.
  auto write_baseline = [&](FakeClient& c) {
    bj::object hashes;
    for (const auto& [path, digest] : c.viewer_sources) hashes[path] = digest;
    folder.write(
        "baseline.json",
        json::sorted_line(bj::object{
            {"schema", 1}, {"source_hashes", hashes}, {"catalog_sha256", std::string(64, 'e')}}));
  };
  // A shared provisioner run over the fake: 5 extracts, 9 is not in the registry.
  auto talismans = [&](std::vector<std::int64_t> ids, bool run_fails) {
    // ids and run_fails are copied because they are parameters that end with the outer call, long
    // before the case runs.
    return [&, ids, run_fails](FakeClient& c) {
      // The provisioner takes a shared_ptr while a case receives a reference, so it works on a
      // shared copy of the fake.
      auto shared = std::make_shared<FakeClient>(c);
      shared->unregistered_talismans = {9};
      shared->talisman_run_fails = run_fails;
      LocalIconProvisioner provisioner(args.event_target(), shared, paths);
      const bj::value snapshot = snapshot_with_talismans(ids);
      const bj::object result = provisioner.provision_talismans(&snapshot);
      // Recasts the provisioner's JSON answer as a RefreshResult, so the loop below can check
      // talisman cases in the same way as the three refreshes.
      RefreshResult out{std::string(result.at("state").as_string()), std::nullopt};
      if (result.contains("event")) out.event = result.at("event").as_object();
      return out;
    };
  };

  // Grouped by viewer, icons, mastery and talismans. The state is listed apart from the event
  // names because groups share states: regenerated and refresh_failed occur in three of them.
  // Where two events are listed, their order matters: an unreadable baseline is logged before the
  // regeneration, a regression after it.
  const std::vector<Case> cases = {
      {"archives_unreadable",
       after([](FakeClient& c) { c.archives_readable = false; }, viewer),
       {{"viewer_context_archives_unreadable",
         false,
         {"ok", "install_path", "catalog_preserved", "warning"}}}},
      {"regeneration_failed",
       after([&](FakeClient& c) { c.generation_failure = unreadable; }, viewer),
       {{"viewer_context_catalog_regeneration_failed",
         false,
         {"ok", "reason", "catalog_preserved", "hash_changes", "warning"}}}},
      {"regenerated", viewer, {{"viewer_context_catalog_regenerated", true, regenerated}}},
      {"regenerated",
       after([&](FakeClient&) { folder.write("baseline.json", "[1]"); }, viewer),
       {{"viewer_context_baseline_unreadable", false, {"ok", "baseline", "warning"}},
        {"viewer_context_catalog_regenerated", true, regenerated}}},
      {"extractor_regression",
       after(write_baseline, viewer),
       {{"viewer_context_catalog_regenerated", true, regenerated},
        {"viewer_context_extractor_regression",
         false,
         {"ok", "severity", "source_hashes_match_baseline", "expected_catalog_sha256",
          "actual_catalog_sha256", "warning"}}}},
      {"refresh_failed",
       after([&](FakeClient& c) { c.source_hashes_failure = unexpected; }, viewer),
       {{"viewer_context_startup_refresh_failed", false, failed}}},

      {"game_client_unavailable",
       after(no_client, icons),
       {{"local_icon_game_client_unavailable", false, failed}}},
      {"sources_unreadable",
       after([&](FakeClient& c) { c.inspection_failure[AssetFamily::icons] = unreadable; }, icons),
       {{"local_icon_sources_unreadable", false, failed}}},
      {"extraction_failed",
       after([&](FakeClient& c) { c.extraction_failure[AssetFamily::icons] = unreadable; }, icons),
       {{"local_icon_extraction_failed", false, extraction_failed}}},
      {"regenerated", icons, {{"local_icon_assets_regenerated", true, icons_done}}},
      {"extraction_incomplete",
       after([](FakeClient& c) { c.output_failures[AssetFamily::icons] = {"MISSING_WRITE"}; },
             icons),
       {{"local_icon_extraction_incomplete", false, icons_done}}},
      {"refresh_failed",
       after([&](FakeClient& c) { c.inspection_failure[AssetFamily::icons] = unexpected; }, icons),
       {{"local_icon_startup_refresh_failed", false, failed}}},

      {"game_client_unavailable",
       after(no_client, mastery),
       {{"local_mastery_game_client_unavailable", false, failed}}},
      {"sources_unreadable",
       after([&](FakeClient& c) { c.inspection_failure[AssetFamily::mastery] = unreadable; },
             mastery),
       {{"local_mastery_sources_unreadable", false, failed}}},
      {"extraction_failed",
       after([&](FakeClient& c) { c.extraction_failure[AssetFamily::mastery] = unreadable; },
             mastery),
       {{"local_mastery_extraction_failed", false, extraction_failed}}},
      {"regenerated", mastery, {{"local_mastery_assets_regenerated", true, mastery_done}}},
      {"extraction_incomplete",
       after([](FakeClient& c) { c.output_failures[AssetFamily::mastery] = {"MISSING_WRITE"}; },
             mastery),
       {{"local_mastery_extraction_incomplete", false, mastery_done}}},
      {"refresh_failed",
       after([&](FakeClient& c) { c.inspection_failure[AssetFamily::mastery] = unexpected; },
             mastery),
       {{"local_mastery_startup_refresh_failed", false, failed}}},

      {"provisioned",
       talismans({5}, false),
       {{"local_talisman_icons_provisioned", true, talismans_done}}},
      {"extraction_incomplete",
       talismans({5, 9}, false),
       {{"local_talisman_icon_extraction_incomplete", false, talismans_done}}},
      {"extraction_failed",
       talismans({5}, true),
       {{"local_talisman_icon_extraction_failed",
         false,
         {"ok", "icon_ids", "retrying_ids", "exhausted_ids", "warning"}}}},
  };
  for (const Case& c : cases) {
    // The state alone would not tell the cases apart, so failures are labelled with the first
    // expected event.
    SCOPED_TRACE(c.events.front().event);
    // Each case starts from a first start: nothing generated, no baseline, a client present.
    fs::remove_all(folder.path() / "state");
    fs::remove(folder.path() / "baseline.json");
    gamedata::clear_viewer_context_memo();
    paths = start_paths;
    // Hides the fixture's client on purpose of isolation: manifests and planted failures live in
    // the fake, so a new one carries nothing over from the previous case.
    FakeClient client;
    // The event log lies outside the state folder and is not removed, so each case looks only at
    // what was added after this point.
    const std::size_t before = events().size();

    const RefreshResult result = c.run(client);
    EXPECT_EQ(result.state, c.state);
    const std::vector<bj::object> written = events();
    // Stops the test on a wrong count, because the loop below would otherwise index past the end
    // of written.
    ASSERT_EQ(written.size() - before, c.events.size());
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      const bj::object& event = written[before + i];
      const Expected& expected = c.events[i];
      Members keys;
      // Keys are collected in log order, which is sorted, so the wanted names are sorted too
      // before comparing. Equality then catches an extra member as well as a missing one.
      for (const auto& member : event) keys.emplace_back(member.key());
      Members wanted{"event", "logged_utc"};
      wanted.insert(wanted.end(), expected.members.begin(), expected.members.end());
      std::sort(wanted.begin(), wanted.end());
      EXPECT_EQ(event.at("event"), bj::value(expected.event));
      EXPECT_EQ(keys, wanted) << expected.event;
      EXPECT_EQ(event.at("ok"), expected.ok) << expected.event;
    }
    // The result carries the last event written.
    ASSERT_TRUE(result.event);
    // Matters where a case writes two events: after a regression, for example, the result has to
    // carry the regression and not the regeneration before it.
    EXPECT_EQ(result.event->at("event"), bj::value(c.events.back().event));
  }
}

// The whole refresh over a synthetic client on disk, with the extractor over the game's own files.
TEST(GameClientRefresh, AFirstStartExtractsEverythingAndTheNextFindsItCurrent) {
  using namespace assets::testing_support;
  // There is no fixture here, so the test clears the memo and the generated root itself at the
  // end.
  TempFolder folder;
  platform::Env& env = platform::Env::system();
  const std::string game = folder.file("game");
  IconClient icons(game + "/interface.myp");
  ViewerTables tables(game);
  // Starts from the icon entries and adds the registry, the zone list and the mastery textures,
  // because all of them are read from the one interface.myp.
  std::map<std::string, std::string> interface_entries = icons.entries;
  interface_entries[std::string(assets::REGISTRY_ARCHIVE_PATH)] = registry_xml(icons.icons);
  interface_entries[std::string(assets::ZONE_LIST_PATH)] = tables.zone_list;
  // Gives each texture its own colour: 334 for the first row, 665 for the second, and so on. The
  // step is odd, so the 16-bit value would not repeat within 65536 rows.
  std::uint16_t colour = 3;
  for (const assets::TextureRow& row : assets::texture_rows())
    interface_entries[row.archive_path] = solid_dxt1(colour += 331);
  put_archive(env, game + "/interface.myp", interface_entries);
  // These three tables go into the other archive and are encoded as UTF-16, unlike the zone list
  // above.
  put_archive(env, game + "/data.myp",
              {{std::string(assets::ZONE_LORE_PATH), utf16(tables.lore)},
               {std::string(assets::SCENARIO_NAMES_PATH), utf16(tables.names)},
               {std::string(assets::SCENARIO_DESCRIPTIONS_PATH), utf16(tables.descriptions)}});
  put_file(env, game + "/logs/Velbrook.log", "");

  WatchArgs args;
  args.options.log = game + "/logs/Velbrook.log";
  args.options.state_db = folder.file("state/companion-state.sqlite3");
  args.options.event_log = folder.file("events.jsonl");
  gamedata::clear_viewer_context_memo();
  // No extractor is put into args.services, so the archives on disk are what gets read.
  apply_loop_preparation(args);
  std::vector<std::string> names;
  for (const auto& record : jsonl_records(args.options.event_log))
    names.emplace_back(record.at("event").as_string());
  // Exact equality also rules out an extra warning or an incomplete event among the three.
  EXPECT_EQ(names, (std::vector<std::string>{"viewer_context_catalog_regenerated",
                                             "local_icon_assets_regenerated",
                                             "local_mastery_assets_regenerated"}));
  const fs::path generated = folder.path() / "state" / "generated" / "frontend" / "panel";
  EXPECT_TRUE(fs::exists(generated / "assets" / "ironbreaker.png"));
  EXPECT_TRUE(fs::exists(generated / "brand-assets" / "mastery" / "ironbreaker-1.png"));

  // The talisman a snapshot shows is extracted on the first cycle that shows it.
  const bj::value snapshot = snapshot_with_talismans({5000});
  // Uses the provisioner that the preparation stored in args.run, which shows that it was set up
  // with the same generated folder.
  EXPECT_EQ(args.run.talisman_icon_provisioner->provision_talismans(&snapshot).at("state"),
            "provisioned");
  EXPECT_TRUE(fs::exists(generated / "assets" / "talismans" / "5000.png"));

  // Without this the second start could answer from memory and not from the catalog on disk.
  gamedata::clear_viewer_context_memo();
  apply_loop_preparation(args);
  // Three events from the first start and one from the talisman make four; the second start adds
  // none.
  EXPECT_EQ(jsonl_records(args.options.event_log).size(), 4u) << "nothing changed: no event";
  gamedata::clear_viewer_context_memo();
  resources::set_generated_root({});
}

}  // namespace
}  // namespace velbrook::watcher
