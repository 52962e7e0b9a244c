/*
 * Compares what was last taken from the game client with the client's present files and has an
 * extractor rebuild what no longer matches. Each startup refresh hashes the sources, reads the
 * stored provenance, settles on one reason text or returns "current", and then extracts; its
 * result pairs a state with the diagnostic event it wrote. Icons and mastery backdrops share
 * refresh_family, while the viewer context catalog has its own path with an extra comparison
 * against a shipped baseline. The loop start runs the three refreshes in sequence and then
 * installs a provisioner, which remembers between calls which talisman ids were tried and how
 * often they failed. Exceptions from the extractor are turned into events along the way, so the
 * outcome is read from the state text.
 */
#include "companion/watcher/asset_refresh.h"

#include <algorithm>
#include <filesystem>

#include "companion/assets/myp_archive.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/resources.h"
#include "companion/gamedata/ror_data.h"
#include "companion/watcher/nonfatal.h"

namespace velbrook::watcher {

namespace fs = std::filesystem;

namespace {

using assets::AssetFamily;
using HashMap = std::map<std::string, std::string>;

// Shortens digests for display in events only; the comparisons in this code use the full strings.
constexpr std::size_t HASH_PREFIX_CHARS = 12;

// Null stands for a path that has no hash on that side, so an event can tell an added or vanished
// source from a changed one.
bj::value prefix_or_null(const HashMap& hashes, const std::string& path) {
  auto it = hashes.find(path);
  if (it == hashes.end()) return nullptr;
  return bj::string(it->second.substr(0, HASH_PREFIX_CHARS));
}

// With a stored hash and no current one this gives an "old" prefix and a null "new"; a path seen
// for the first time gives the reverse.
bj::object hash_change(const HashMap& stored, const HashMap& current, const std::string& path) {
  return bj::object{{"old", prefix_or_null(stored, path)}, {"new", prefix_or_null(current, path)}};
}

// The changed paths of the viewer context sources, in their fixed order.
bj::object viewer_context_hash_changes(const HashMap& stored, const HashMap& current) {
  bj::object changes;
  // Walking the fixed list rather than either map means a source that has disappeared from the
  // current hashes is still reported.
  for (std::string_view source : gamedata::VIEWER_CONTEXT_SOURCE_PATHS) {
    const std::string path(source);
    auto old_it = stored.find(path);
    auto new_it = current.find(path);
    // When either side lacks the path, the two count as same only if both lack it. Stored but not
    // current compares false with true, so the path is listed as changed.
    const bool same = old_it != stored.end() && new_it != current.end()
                          ? old_it->second == new_it->second
                          : (old_it == stored.end()) == (new_it == current.end());
    if (!same) changes[path] = hash_change(stored, current, path);
  }
  return changes;
}

// The changed paths among stored and current ones, ascending, only paths with a current hash.
bj::object asset_hash_changes(const HashMap& stored, const HashMap& current) {
  bj::object changes;
  // Only current paths are visited, so a path known to the stored fingerprint alone is not listed.
  // Stored {a:1, b:2} against current {a:1} yields an empty object, although the two maps are
  // unequal and refresh_family still calls that source_hash_drift.
  for (const auto& [path, hash] : current) {
    auto old_it = stored.find(path);
    if (old_it == stored.end() || old_it->second != hash)
      changes[path] = hash_change(stored, current, path);
  }
  return changes;
}

std::string message_of(const std::exception& error) { return error.what(); }

bj::array text_array(const std::vector<std::string>& items) {
  bj::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

bj::array id_array(const std::vector<std::int64_t>& items) {
  bj::array out;
  for (std::int64_t item : items) out.emplace_back(item);
  return out;
}

// Writes the event and returns it together with the state, so a caller can report and leave in one
// statement. The state and the event name are separate texts and often differ.
RefreshResult with_event(const WatchArgs& args, std::string state, std::string_view event,
                         bj::object details) {
  return {std::move(state), emit_startup_diagnostic_event(args.event_target(), event, details)};
}

// The viewer context catalog's stored hashes: source_hashes and catalog_sha256 of its provenance
// when it has both.
struct StoredCatalogHashes {
  HashMap sources;
  std::optional<std::string> catalog_sha256;
};

// Fills both fields or neither: a missing catalog, provenance, source_hashes object or
// catalog_sha256 string gives an empty result, and the missing digest then makes the catalog
// refresh regenerate. Source entries that are not strings are skipped.
StoredCatalogHashes stored_hashes_of(const gamedata::ViewerContext& catalog) {
  StoredCatalogHashes stored;
  if (!catalog) return stored;
  const bj::object* provenance =
      catalog->if_contains("provenance") ? catalog->at("provenance").if_object() : nullptr;
  if (!provenance) return stored;
  const bj::value* sources = provenance->if_contains("source_hashes");
  const bj::value* digest = provenance->if_contains("catalog_sha256");
  if (!sources || !sources->is_object() || !digest || !digest->is_string()) return stored;
  for (const auto& [path, value] : sources->get_object())
    if (value.is_string()) stored.sources[std::string(path)] = std::string(value.get_string());
  stored.catalog_sha256 = std::string(digest->get_string());
  return stored;
}

// Accepts exactly 64 lowercase hex characters and takes null as false, so if_contains results can
// be passed straight in. Uppercase is refused because digests are later compared as plain strings,
// where case would count as a difference.
bool is_hex_digest(const bj::value* value) {
  if (!value || !value->is_string() || value->get_string().size() != 64) return false;
  return std::all_of(value->get_string().begin(), value->get_string().end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Built only once the whole document has passed its checks, so a holder can rely on both fields
// being filled.
struct Baseline {
  HashMap sources;
  std::string catalog_sha256;
};

// The shipped baseline: nothing when the file is missing (silently) or unusable (with an event).
std::optional<Baseline> load_baseline(const WatchArgs& args, const std::string& path) {
  // Writes the event and hands back nullopt, so each failing check can return its result directly.
  // It captures the function's path parameter, the baseline file's name.
  auto unreadable = [&](const std::string& warning) {
    emit_startup_diagnostic_event(args.event_target(), "viewer_context_baseline_unreadable",
                                  {{"ok", false}, {"baseline", path}, {"warning", warning}});
    return std::nullopt;
  };
  std::optional<std::string> text;
  try {
    text = files::read_bytes_if_exists(path);
  } catch (const std::exception& e) {
    return unreadable(message_of(e));
  }
  // A file that does not exist ends here without an event; the steps around it report what they
  // reject.
  if (!text) return std::nullopt;
  std::optional<bj::value> document = json::parse(*text);
  if (!document) return unreadable("the baseline is not valid JSON");
  const bj::object* top = document->if_object();
  const auto shape = [&] { return unreadable("unsupported hashes-only baseline shape"); };
  // Three members plus the three required names leaves no room for an unknown key, so a baseline
  // with an added field is rejected.
  if (!top || top->size() != 3 || !top->contains("schema") || !top->contains("source_hashes") ||
      !top->contains("catalog_sha256"))
    return shape();
  const bj::value& schema = top->at("schema");
  // The number has to be stored as an integer: a schema written as 1.0 parses as a double and is
  // refused.
  if (!schema.is_int64() || schema.get_int64() != 1) return shape();
  const bj::object* sources = top->at("source_hashes").if_object();
  // The equal count works together with the lookups below: if every listed path is found and the
  // list has no duplicates, the object holds no other path.
  if (!sources || sources->size() != std::size(gamedata::VIEWER_CONTEXT_SOURCE_PATHS))
    return shape();
  Baseline baseline;
  // This path hides the parameter of the same name inside the loop. The event from shape() still
  // names the baseline file, because the lambda bound the outer one.
  for (std::string_view path : gamedata::VIEWER_CONTEXT_SOURCE_PATHS) {
    const bj::value* digest = sources->if_contains(path);
    if (!is_hex_digest(digest)) return shape();
    baseline.sources[std::string(path)] = std::string(digest->get_string());
  }
  if (!is_hex_digest(&top->at("catalog_sha256"))) return shape();
  baseline.catalog_sha256 = std::string(top->at("catalog_sha256").get_string());
  return baseline;
}

// A status call that throws counts as absence, so the family refresh ends as
// game_client_unavailable and does not go on to inspect the client.
bool interface_archive_present(const std::string& install_path) {
  try {
    return files::status((fs::path(install_path) / "interface.myp").string()).is_regular;
  } catch (const std::exception&) {
    return false;
  }
}

// Answers the assets_preserved field after a failed extraction. It shows that the folder exists,
// not that its contents are complete.
bool is_folder(const std::string& path) {
  try {
    return files::status(path).is_folder;
  } catch (const std::exception&) {
    return false;
  }
}

// The names that differ between the icon and the mastery refresh.
struct FamilyTexts {
  AssetFamily family;
  std::string_view prefix;  // of every event name
  std::string_view unavailable_warning;
  bool reports_drift;
};

const FamilyTexts ICON_TEXTS{AssetFamily::icons, "local_icon",
                             "interface.myp was not found; keeping any existing local icons", true};
const FamilyTexts MASTERY_TEXTS{
    AssetFamily::mastery, "local_mastery",
    "interface.myp was not found; keeping any existing mastery backdrops", false};

// Joins names such as "local_icon_assets_regenerated". The two "_startup_refresh_failed" names are
// also spelled out in refresh_client_assets_on_loop_start, so a changed prefix has to be changed
// there too.
std::string event_name(const FamilyTexts& texts, std::string_view suffix) {
  return std::string(texts.prefix) + "_" + std::string(suffix);
}

// Goes from cheap checks to costly ones: archive present, sources inspected, manifest loaded,
// outputs hashed, and extraction only if one of these gives a reason. The returns before
// extraction leave the extractor's write step uncalled, which is what keeps existing files in
// place.
RefreshResult refresh_family(const WatchArgs& args, assets::ClientAssetExtractor& extractor,
                             const FamilyTexts& texts, const std::string& install_path,
                             const std::string& asset_root, const std::string& provenance_path,
                             const std::string& hashfile) {
  try {
    if (!interface_archive_present(install_path))
      return with_event(
          args, "game_client_unavailable", event_name(texts, "game_client_unavailable"),
          {{"ok", false}, {"install_path", install_path}, {"warning", texts.unavailable_warning}});

    assets::FamilyInspection inspection;
    try {
      inspection = extractor.inspect(texts.family, install_path, hashfile);
    } catch (const std::exception& e) {
      return with_event(args, "sources_unreadable", event_name(texts, "sources_unreadable"),
                        {{"ok", false}, {"install_path", install_path}, {"warning", e.what()}});
    }

    std::optional<assets::ManifestRecord> manifest;
    try {
      manifest = extractor.load_manifest(texts.family, provenance_path);
    } catch (const std::exception&) {
      // A manifest that fails to load becomes an unreadable record instead of ending the refresh,
      // so it leads to a new extraction under provenance_absent_or_invalid.
      manifest = assets::ManifestRecord{.readable = false, .fingerprint = {}, .png_sha256 = {}};
    }
    // Without a fingerprint this is empty, and hash_changes then lists every current source with a
    // null "old".
    const HashMap stored = manifest && manifest->fingerprint ? *manifest->fingerprint : HashMap{};

    bool missing = false;
    bool mismatched = false;
    // Checks the files on disk against the digests recorded at extraction. A file that cannot be
    // read, or one with no recorded digest, counts as missing; only a file with both can be
    // mismatched. The loop runs on after a finding, so both flags may end up set.
    for (const std::string& output : inspection.outputs) {
      std::optional<std::string> bytes;
      try {
        bytes = files::read_bytes_if_exists((fs::path(asset_root) / output).string());
      } catch (const std::exception&) {
      }
      // Points into the manifest's own map, which stays unchanged while the pointer is in use.
      const std::string* recorded = nullptr;
      if (manifest)
        if (auto it = manifest->png_sha256.find(output); it != manifest->png_sha256.end())
          recorded = &it->second;
      if (!bytes || !recorded)
        missing = true;
      else if (hash::sha256_hex(*bytes) != *recorded)
        mismatched = true;
    }

    // The first matching reason wins, so causes come before their effects: if the sources changed
    // and an icon is also gone, the event says source_hash_drift. The manifest test has to stay
    // first, since the drift test dereferences the manifest and its fingerprint.
    std::string reason;
    if (!manifest || !manifest->readable || !manifest->fingerprint)
      reason = "provenance_absent_or_invalid";
    else if (!inspection.failures.empty())
      reason = "source_inputs_incomplete";
    else if (*manifest->fingerprint != inspection.source_hashes)
      reason = "source_hash_drift";
    else if (missing)
      reason = "assets_missing";
    else if (mismatched)
      reason = "asset_hash_mismatch";
    else
      return {"current", std::nullopt};

    // Taken from the inspection before extracting, so the failure event and the success event can
    // both show what led to the run.
    const bj::object hash_changes = asset_hash_changes(stored, inspection.source_hashes);
    assets::ExtractionRun run;
    try {
      run = extractor.extract(texts.family, install_path, asset_root, provenance_path, hashfile);
    } catch (const std::exception& e) {
      return with_event(args, "extraction_failed", event_name(texts, "extraction_failed"),
                        {{"ok", false},
                         {"reason", reason},
                         {"assets_preserved", is_folder(asset_root)},
                         {"hash_changes", hash_changes},
                         {"warning", e.what()}});
    }
    // Failures alone decide the outcome; warnings are passed on in the event without making the
    // run incomplete.
    const bool ok = run.failures.empty();
    bj::object details{{"ok", ok},
                       {"reason", reason},
                       {"asset_root", asset_root},
                       {"extracted", run.extracted},
                       {"failures", text_array(run.failures)}};
    // Added at this point because the JSON object keeps insertion order, which places drift before
    // hash_changes.
    if (texts.reports_drift) details["drift"] = run.drift;
    details["hash_changes"] = hash_changes;
    details["warnings"] = text_array(run.warnings);
    return with_event(args, ok ? "regenerated" : "extraction_incomplete",
                      event_name(texts, ok ? "assets_regenerated" : "extraction_incomplete"),
                      std::move(details));
  } catch (...) {
    return with_event(args, "refresh_failed", event_name(texts, "startup_refresh_failed"),
                      {{"ok", false},
                       {"install_path", install_path},
                       {"warning", failure_text(std::current_exception())}});
  }
}

// The talisman icon numbers of a snapshot: every talisman_slots row of every equipped item whose
// talisman has an integer icon_num above 0; distinct, ascending.
std::set<std::int64_t> talisman_icon_numbers(const bj::value* snapshot) {
  // The set merges repeats and sorts: slots showing icons 70, 12 and 70 give {12, 70}. A null
  // snapshot, or a level of the wrong type, gives an empty set rather than an error.
  std::set<std::int64_t> numbers;
  const bj::object* record = snapshot ? snapshot->if_object() : nullptr;
  const bj::value* gear = record ? record->if_contains("equipped_gear") : nullptr;
  const bj::value* slots =
      gear && gear->is_object() ? gear->get_object().if_contains("slots") : nullptr;
  // Visits the values of an array or of an object alike, so slots may be a list or keyed by name;
  // null and other kinds visit nothing.
  auto each = [](const bj::value* container, auto&& visit) {
    if (!container) return;
    if (container->is_array())
      for (const bj::value& item : container->get_array()) visit(item);
    else if (container->is_object())
      for (const auto& [key, item] : container->get_object()) visit(item);
  };
  each(slots, [&](const bj::value& slot) {
    const bj::value* item = slot.is_object() ? slot.get_object().if_contains("item") : nullptr;
    const bj::value* rows =
        item && item->is_object() ? item->get_object().if_contains("talisman_slots") : nullptr;
    each(rows, [&](const bj::value& row) {
      const bj::value* talisman =
          row.is_object() ? row.get_object().if_contains("talisman") : nullptr;
      const bj::value* icon = talisman && talisman->is_object()
                                  ? talisman->get_object().if_contains("icon_num")
                                  : nullptr;
      // Requires a signed integer value, so a number held as a double, such as 12.0, is passed
      // over, as are zero and negative numbers.
      if (icon && icon->is_int64() && icon->get_int64() > 0) numbers.insert(icon->get_int64());
    });
  });
  return numbers;
}

}  // namespace

// The "event" key is left out, not set to null, when no event was written, as for "current" and
// "not_needed".
bj::object RefreshResult::to_json() const {
  bj::object out{{"state", state}};
  if (event) out["event"] = *event;
  return out;
}

// The error-code form of absolute returns an empty path on failure, in which case the unresolved
// path is used. Normalizing works on the text alone, so symbolic links are not followed.
fs::path generated_folder_of(const WatchOptions& options) {
  std::error_code ignored;
  fs::path generated = resources::generated_root_for(options.state_db);
  fs::path absolute = fs::absolute(generated, ignored);
  return (absolute.empty() ? generated : absolute).lexically_normal();
}

// Sets a process-wide value, so an empty state_db leaves whatever root is already in force.
void use_generated_folder_of(const WatchOptions& options) {
  if (!options.state_db.empty()) resources::set_generated_root(generated_folder_of(options));
}

// Derives the generated folder from the options directly and so does not depend on
// use_generated_folder_of having run. The baseline comes from the resources instead, because it is
// shipped rather than generated.
AssetRefreshPaths AssetRefreshPaths::of(const WatchOptions& options) {
  const fs::path generated = generated_folder_of(options);
  auto below = [&](std::string_view relative) { return (generated / relative).string(); };
  AssetRefreshPaths paths;
  paths.install_path = install_path_of_bridge_log(options.log);
  paths.catalog_path = below(std::string("data-local/") + gamedata::VIEWER_CONTEXT_PATH);
  paths.baseline_path =
      resources::resource_path(std::string(VIEWER_CONTEXT_BASELINE_PATH)).string();
  paths.icon_root = below(LOCAL_ICON_ASSET_ROOT);
  paths.icon_provenance = below(LOCAL_ICON_CAREER_PROVENANCE_PATH);
  paths.talisman_provenance = below(LOCAL_ICON_TALISMAN_PROVENANCE_PATH);
  paths.mastery_root = below(LOCAL_MASTERY_ASSET_ROOT);
  paths.mastery_provenance = below(LOCAL_MASTERY_PROVENANCE_PATH);
  paths.hashfile = std::string(assets::DEFAULT_HASHFILE);
  return paths;
}

std::string install_path_of_bridge_log(const std::string& log_path) {
  std::error_code ignored;
  fs::path absolute = fs::absolute(log_path, ignored);
  if (absolute.empty()) absolute = log_path;
  // Normalizing comes before the two parent steps, so that dot segments are not counted as
  // folders: /games/x/logs/../logs/Velbrook.log becomes /games/x/logs/Velbrook.log and then
  // /games/x.
  return absolute.lexically_normal().parent_path().parent_path().string();
}

// Compares the client's hashes with those recorded in the catalog, then, if the baseline describes
// the same sources, the catalog's digest with the baseline's. After regenerating it makes the
// baseline comparison once more on the new result, to tell an outdated catalog from an extractor
// that produces different output.
RefreshResult refresh_viewer_context_catalog_on_startup(const WatchArgs& args,
                                                        assets::ClientAssetExtractor& extractor,
                                                        const AssetRefreshPaths& paths) {
  const std::string& install_path = paths.install_path;
  try {
    // Loads at the moment of the call, so a failure event tells whether a usable catalog is there
    // after the failure.
    auto catalog_loaded = [&] {
      return gamedata::load_viewer_context_catalog(paths.catalog_path) != nullptr;
    };
    HashMap current;
    try {
      current = extractor.viewer_context_source_hashes(install_path);
    } catch (const std::exception& e) {
      return with_event(args, "archives_unreadable", "viewer_context_archives_unreadable",
                        {{"ok", false},
                         {"install_path", install_path},
                         {"catalog_preserved", catalog_loaded()},
                         {"warning", e.what()}});
    }

    const gamedata::ViewerContext catalog =
        gamedata::load_viewer_context_catalog(paths.catalog_path);
    const StoredCatalogHashes stored = stored_hashes_of(catalog);
    const std::optional<Baseline> baseline = load_baseline(args, paths.baseline_path);
    // The baseline has a say only for the exact sources it was made from. With a client whose
    // hashes differ in even one path, its catalog digest is not comparable and is ignored.
    const bool baseline_applies = baseline && baseline->sources == current;

    // The order matters: the drift branch also catches a catalog without a recorded digest, which
    // lets the baseline branch dereference stored.catalog_sha256. A catalog with matching sources
    // but a digest other than the baseline's is regenerated as baseline_catalog_mismatch.
    std::string reason;
    if (!catalog)
      reason = "catalog_absent_or_invalid";
    else if (!stored.catalog_sha256 || stored.sources != current)
      reason = "source_hash_drift";
    else if (baseline_applies && baseline->catalog_sha256 != *stored.catalog_sha256)
      reason = "baseline_catalog_mismatch";
    else
      return {"current", std::nullopt};

    bj::object written;
    try {
      written = extractor.generate_viewer_context(install_path, paths.catalog_path);
    } catch (const std::exception& e) {
      // Cleared on failure as well, and before catalog_loaded() runs, so that its answer does not
      // rest on a catalog remembered from before the attempt.
      gamedata::clear_viewer_context_memo();
      return with_event(args, "regeneration_failed", "viewer_context_catalog_regeneration_failed",
                        {{"ok", false},
                         {"reason", reason},
                         {"catalog_preserved", catalog_loaded()},
                         {"hash_changes", viewer_context_hash_changes(stored.sources, current)},
                         {"warning", e.what()}});
    }
    gamedata::clear_viewer_context_memo();

    // Wraps the returned object so that stored_hashes_of can read the new provenance the same way
    // as the old, without loading the file again.
    const gamedata::ViewerContext fresh = std::make_shared<const bj::object>(std::move(written));
    const StoredCatalogHashes now = stored_hashes_of(fresh);
    const std::string catalog_sha256 = now.catalog_sha256.value_or("");
    // This event is written before the regression check. A regression therefore leaves two events,
    // regenerated first and then the critical one, and the caller gets the second.
    RefreshResult result =
        with_event(args, "regenerated", "viewer_context_catalog_regenerated",
                   {{"ok", true},
                    {"reason", reason},
                    {"catalog", paths.catalog_path},
                    {"hash_changes", viewer_context_hash_changes(stored.sources, now.sources)},
                    {"catalog_sha256", catalog_sha256}});
    // The baseline must match both the hashes read at the start and those recorded in the new
    // catalog. If the client's files change between the two readings, a differing digest is not
    // blamed on the extractor.
    if (baseline_applies && now.sources == baseline->sources &&
        catalog_sha256 != baseline->catalog_sha256) {
      return with_event(args, "extractor_regression", "viewer_context_extractor_regression",
                        {{"ok", false},
                         {"severity", "critical"},
                         {"source_hashes_match_baseline", true},
                         {"expected_catalog_sha256", baseline->catalog_sha256},
                         {"actual_catalog_sha256", catalog_sha256},
                         {"warning",
                          "EXTRACTOR REGRESSION: source hashes match the committed baseline but "
                          "regenerated catalog_sha256 still differs"}});
    }
    return result;
  } catch (...) {
    return with_event(args, "refresh_failed", "viewer_context_startup_refresh_failed",
                      {{"ok", false},
                       {"install_path", install_path},
                       {"warning", failure_text(std::current_exception())}});
  }
}

RefreshResult refresh_local_icon_assets_on_startup(const WatchArgs& args,
                                                   assets::ClientAssetExtractor& extractor,
                                                   const AssetRefreshPaths& paths) {
  return refresh_family(args, extractor, ICON_TEXTS, paths.install_path, paths.icon_root,
                        paths.icon_provenance, paths.hashfile);
}

RefreshResult refresh_local_mastery_assets_on_startup(const WatchArgs& args,
                                                      assets::ClientAssetExtractor& extractor,
                                                      const AssetRefreshPaths& paths) {
  return refresh_family(args, extractor, MASTERY_TEXTS, paths.install_path, paths.mastery_root,
                        paths.mastery_provenance, paths.hashfile);
}

LocalIconProvisioner::LocalIconProvisioner(RuntimeEventTarget events,
                                           std::shared_ptr<assets::ClientAssetExtractor> extractor,
                                           AssetRefreshPaths paths)
    : events_(std::move(events)), extractor_(std::move(extractor)), paths_(std::move(paths)) {}

bj::object LocalIconProvisioner::provision_talismans(const bj::value* snapshot) {
  return provision(snapshot).to_json();
}

// Asks for the snapshot's ids that are not in attempted_, in one batch, and returns "not_needed"
// without an event when none remain. That makes a call with an unchanged snapshot cheap once its
// icons are settled.
RefreshResult LocalIconProvisioner::provision(const bj::value* snapshot) {
  std::vector<std::int64_t> requested;
  for (std::int64_t id : talisman_icon_numbers(snapshot))
    if (!attempted_.contains(id)) requested.push_back(id);
  if (requested.empty()) return {"not_needed", std::nullopt};
  // All requested ids are marked up front and record_failure takes back those that may be retried.
  // An id that succeeds simply stays marked.
  attempted_.insert(requested.begin(), requested.end());

  // A failed id is tried again by a later cycle until it has failed the most times allowed.
  bj::array retrying;
  bj::array exhausted;
  auto record_failure = [&](std::int64_t id) {
    // A new id starts at 0. With a limit of 3, the first and second failures give 1 and 2 and
    // unmark the id for a later call; the third gives 3, so the id stays marked and is not
    // requested again by this provisioner.
    if (++failure_counts_[id] < LOCAL_TALISMAN_MAX_EXTRACTION_ATTEMPTS) {
      attempted_.erase(id);
      retrying.emplace_back(id);
    } else {
      exhausted.emplace_back(id);
    }
  };

  assets::ExtractionRun run;
  try {
    run = extractor_->extract_talismans(requested, paths_.install_path, paths_.icon_root,
                                        paths_.talisman_provenance, paths_.hashfile);
  } catch (const std::exception& e) {
    // An exception says nothing about single ids, so it costs each one in the batch an attempt.
    for (std::int64_t id : requested) record_failure(id);
    return {"extraction_failed",
            emit_startup_diagnostic_event(events_, "local_talisman_icon_extraction_failed",
                                          {{"ok", false},
                                           {"icon_ids", id_array(requested)},
                                           {"retrying_ids", retrying},
                                           {"exhausted_ids", exhausted},
                                           {"warning", e.what()}})};
  }
  // Going through the requested ids against a set counts a failure once even if the run lists the
  // id twice, and ignores ids that were not asked for.
  const std::set<std::int64_t> failed(run.failed_ids.begin(), run.failed_ids.end());
  for (std::int64_t id : requested)
    if (failed.contains(id)) record_failure(id);
  // Success is judged by failed ids alone; the failure texts are only passed on in the event.
  const bool ok = retrying.empty() && exhausted.empty();
  return {ok ? "provisioned" : "extraction_incomplete",
          emit_startup_diagnostic_event(
              events_,
              ok ? "local_talisman_icons_provisioned" : "local_talisman_icon_extraction_incomplete",
              {{"ok", ok},
               {"icon_ids", id_array(requested)},
               {"extracted", run.extracted},
               {"failures", text_array(run.failures)},
               {"retrying_ids", retrying},
               {"exhausted_ids", exhausted},
               {"warnings", text_array(run.warnings)}})};
}

void refresh_client_assets_on_loop_start(WatchArgs& args) {
  try {
    // The default extractor is stored in args.services, so a later loop start with the same args
    // reuses it.
    if (!args.services.client_asset_extractor)
      args.services.client_asset_extractor = std::make_shared<assets::GameClientAssets>();
    std::shared_ptr<assets::ClientAssetExtractor> extractor = args.services.client_asset_extractor;
    const AssetRefreshPaths paths = AssetRefreshPaths::of(args.options);
    // The returned results are dropped because each refresh has already written its event; one
    // that fails does not keep the next from running.
    refresh_viewer_context_catalog_on_startup(args, *extractor, paths);
    refresh_local_icon_assets_on_startup(args, *extractor, paths);
    refresh_local_mastery_assets_on_startup(args, *extractor, paths);
    // A new provisioner starts with empty records, so ids given up on during an earlier loop start
    // may be tried again. It shares ownership of the extractor and outlives this call.
    args.run.talisman_icon_provisioner =
        std::make_shared<LocalIconProvisioner>(args.event_target(), extractor, paths);
  } catch (...) {
    // The refreshes themselves never raise: this is a start whose paths could not be formed (no
    // resource root), so none of the three could run and each says so.
    const std::string warning = failure_text(std::current_exception());
    // Formed again from the log option, since paths belongs to the try block and this step needs
    // no resource root.
    const std::string install_path = install_path_of_bridge_log(args.options.log);
    for (std::string_view event :
         {"viewer_context_startup_refresh_failed", "local_icon_startup_refresh_failed",
          "local_mastery_startup_refresh_failed"})
      emit_startup_diagnostic_event(
          args.event_target(), event,
          {{"ok", false}, {"install_path", install_path}, {"warning", warning}});
  }
}

}  // namespace velbrook::watcher
