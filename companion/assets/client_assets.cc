/*
 * Adapts the viewer context generator and the icon and mastery extractors to one interface. Calls
 * for a family branch on mastery and treat other values as icons, then reshape the extractor's own
 * result into the shared structs. Icon failures are turned into text on the way, while mastery
 * failures are moved over as they are. The object holds only a reference to its Env, which must
 * outlive it; results are not cached, so each call reads its inputs afresh.
 */
#include "companion/assets/client_assets.h"

#include <filesystem>

#include "companion/assets/icon_extraction.h"
#include "companion/assets/mastery_extraction.h"
#include "companion/assets/viewer_context_generation.h"

namespace velbrook::assets {

namespace bj = boost::json;

namespace {

// The selection the startup refresh keeps current: every career icon and slot silhouette.
IconSelection careers_and_slots(const std::string& install_path, const std::string& hashfile) {
  // Inspection and extraction both build their selection here, so the outputs reported as required
  // and those produced come from the same choice.
  IconSelection selection;
  selection.game_root = install_path;
  selection.hashfile = hashfile;
  selection.include_careers = true;
  selection.include_slots = true;
  return selection;
}

std::vector<std::string> failure_texts(const std::vector<Failure>& failures) {
  std::vector<std::string> texts;
  for (const Failure& failure : failures) texts.push_back(format_failure(failure));
  return texts;
}

bj::array drift_objects(const std::vector<DriftRow>& rows) {
  bj::array out;
  for (const DriftRow& row : rows)
    out.push_back(bj::object{{"kind", row.kind},
                             {"source", row.target},
                             {"expected", row.expected},
                             {"actual", row.actual}});
  return out;
}

}  // namespace

std::map<std::string, std::string> GameClientAssets::viewer_context_source_hashes(
    const std::string& install_path) {
  SourceMap hashes = read_source_hashes(install_path, env_);
  return {hashes.begin(), hashes.end()};
}

bj::object GameClientAssets::generate_viewer_context(const std::string& install_path,
                                                     const std::string& catalog_path) {
  // The generator takes the folder separately: "/d/x/catalog.json" gives "/d/x". A bare file name
  // gives an empty folder string.
  const std::string folder = std::filesystem::path(catalog_path).parent_path().string();
  return generate(install_path, catalog_path, folder, env_).catalog;
}

FamilyInspection GameClientAssets::inspect(AssetFamily family, const std::string& install_path,
                                           const std::string& hashfile) {
  if (family == AssetFamily::mastery) {
    // The empty braces leave the optional selection argument at its empty value; extract passes
    // the same for mastery, which keeps the two calls in step.
    MasteryInspection inspection = inspect_mastery_sources(install_path, hashfile, {}, env_);
    return {std::move(inspection.source_hashes), std::move(inspection.failures),
            std::move(inspection.relative_outputs)};
  }
  SourceInspection inspection =
      inspect_icon_sources(careers_and_slots(install_path, hashfile), env_);
  return {std::move(inspection.source_hashes), failure_texts(inspection.failures),
          std::move(inspection.relative_outputs)};
}

std::optional<ManifestRecord> GameClientAssets::load_manifest(AssetFamily family,
                                                              const std::string& provenance_path) {
  LoadedProvenance loaded = load_provenance(provenance_path, env_);
  // Three outcomes must stay apart: no file gives nullopt, an unusable file gives a record with
  // readable false, and a JSON object gives a readable record even if its fingerprint is absent.
  if (!loaded.exists) return std::nullopt;
  ManifestRecord record;
  if (!loaded.payload) {
    record.readable = false;
    return record;
  }
  // This is a copy, so loaded.payload stays intact for the outputs look-up below.
  const bj::value payload(*loaded.payload);
  // The two families have separate fingerprint readers, so the family passed in must match the
  // manifest at this path.
  record.fingerprint = family == AssetFamily::mastery ? mastery_provenance_source_hashes(payload)
                                                      : provenance_source_hashes(payload);
  if (const bj::value* outputs = loaded.payload->if_contains("outputs");
      outputs && outputs->is_object()) {
    for (const auto& [output, row] : outputs->get_object()) {
      // A row that is no object, or has no string digest, is skipped without making the manifest
      // unreadable. That output is then simply absent from png_sha256. The string is not checked
      // for digest form here.
      const bj::value* digest =
          row.is_object() ? row.get_object().if_contains("png_sha256") : nullptr;
      if (digest && digest->is_string())
        record.png_sha256[std::string(output)] = std::string(digest->get_string());
    }
  }
  return record;
}

ExtractionRun GameClientAssets::extract(AssetFamily family, const std::string& install_path,
                                        const std::string& asset_root,
                                        const std::string& provenance_path,
                                        const std::string& hashfile) {
  ExtractionRun run;
  if (family == AssetFamily::mastery) {
    MasteryExtractionResult result =
        extract_mastery_icons(install_path, hashfile, asset_root, {}, provenance_path, env_);
    // The count comes from the artifacts returned, so outputs that failed appear in failures
    // instead. The drift array stays empty for mastery runs.
    run.extracted = static_cast<std::int64_t>(result.artifacts.size());
    run.failures = std::move(result.failures);
    run.warnings = std::move(result.warnings);
    return run;
  }
  ExtractionResult result =
      extract_icons(careers_and_slots(install_path, hashfile), asset_root, provenance_path, env_);
  run.extracted = static_cast<std::int64_t>(result.artifacts.size());
  // Single failures do not raise; a caller has to look at failures even after a normal return.
  run.failures = failure_texts(result.failures);
  run.drift = drift_objects(result.drift);
  run.warnings = std::move(result.warnings);
  return run;
}

ExtractionRun GameClientAssets::extract_talismans(const std::vector<std::int64_t>& icon_ids,
                                                  const std::string& install_path,
                                                  const std::string& asset_root,
                                                  const std::string& provenance_path,
                                                  const std::string& hashfile) {
  // The career and slot flags are left at their defaults and only icon_ids is filled, unlike the
  // selection used by the startup refresh.
  IconSelection selection;
  selection.game_root = install_path;
  selection.hashfile = hashfile;
  selection.icon_ids = icon_ids;
  ExtractionResult result = extract_icons(selection, asset_root, provenance_path, env_);
  ExtractionRun run;
  run.extracted = static_cast<std::int64_t>(result.artifacts.size());
  run.failures = failure_texts(result.failures);
  for (const Failure& failure : result.failures)
    if (failure.kind == OutputKind::talisman) run.failed_ids.push_back(failure.icon_id);
  run.drift = drift_objects(result.drift);
  run.warnings = std::move(result.warnings);
  return run;
}

}  // namespace velbrook::assets
