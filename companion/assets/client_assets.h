// What the watcher's startup refresh and talisman provisioning need from the client asset
// extractors (viewer context catalog, career and slot icons, mastery backdrops, talisman icons),
// as one interface: the refresh decides what is missing, damaged or out of date from these answers
// alone, so its rules hold whatever reads the client, and tests give canned answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "companion/common/json.h"
#include "companion/platform/env.h"

namespace velbrook::assets {

// The families the startup refresh keeps current from a manifest.
enum class AssetFamily { icons, mastery };

// The inputs of a family as the client holds them now.
struct FamilyInspection {
  std::map<std::string, std::string> source_hashes;  // archive path -> SHA-256, hexadecimal
  std::vector<std::string> failures;                 // inputs that could not be read
  std::vector<std::string> outputs;                  // the outputs required, relative paths
};

// What a family's provenance manifest records.
struct ManifestRecord {
  bool readable = true;  // false: the file is there but cannot be used
  // The source hashes the outputs were made from; nothing when the manifest has no valid one.
  std::optional<std::map<std::string, std::string>> fingerprint;
  std::map<std::string, std::string> png_sha256;  // relative output -> SHA-256
};

// One extraction run that completed (it may still have failed for single outputs).
struct ExtractionRun {
  std::int64_t extracted = 0;            // outputs written
  std::vector<std::string> failures;     // one text per output that failed
  std::vector<std::int64_t> failed_ids;  // talisman runs: the icon ids among the failures
  boost::json::array drift;              // icon runs: objects kind, source, expected, actual
  std::vector<std::string> warnings;
};

class ClientAssetExtractor {
 public:
  virtual ~ClientAssetExtractor() = default;

  // SHA-256 of each raw viewer context source entry (gamedata::VIEWER_CONTEXT_SOURCE_PATHS) of
  // the install's archives. Raises when the archives cannot be read.
  virtual std::map<std::string, std::string> viewer_context_source_hashes(
      const std::string& install_path) = 0;
  // Generates the catalog from the install and writes it (atomically) to catalog_path; returns
  // the written document. Raises on failure, leaving any earlier catalog in place.
  virtual boost::json::object generate_viewer_context(const std::string& install_path,
                                                      const std::string& catalog_path) = 0;

  // The family's inputs in the install. Raises when they cannot be inspected at all.
  virtual FamilyInspection inspect(AssetFamily family, const std::string& install_path,
                                   const std::string& hashfile) = 0;
  // The family's manifest, or nothing when there is no file.
  virtual std::optional<ManifestRecord> load_manifest(AssetFamily family,
                                                      const std::string& provenance_path) = 0;
  // Extracts every output of the family into asset_root and writes its manifest. Raises when the
  // run fails as a whole.
  virtual ExtractionRun extract(AssetFamily family, const std::string& install_path,
                                const std::string& asset_root, const std::string& provenance_path,
                                const std::string& hashfile) = 0;
  // Extracts the talisman icons (talismans/<id>.png below asset_root) with a manifest listing
  // only these. Raises when the run fails as a whole.
  virtual ExtractionRun extract_talismans(const std::vector<std::int64_t>& icon_ids,
                                          const std::string& install_path,
                                          const std::string& asset_root,
                                          const std::string& provenance_path,
                                          const std::string& hashfile) = 0;
};

// The extractor over the game's own files: the viewer context generator and the icon and mastery
// extractions, with their manifests.
class GameClientAssets final : public ClientAssetExtractor {
 public:
  explicit GameClientAssets(platform::Env& env = platform::Env::system()) : env_(env) {}

  std::map<std::string, std::string> viewer_context_source_hashes(
      const std::string& install_path) override;
  boost::json::object generate_viewer_context(const std::string& install_path,
                                              const std::string& catalog_path) override;
  FamilyInspection inspect(AssetFamily family, const std::string& install_path,
                           const std::string& hashfile) override;
  std::optional<ManifestRecord> load_manifest(AssetFamily family,
                                              const std::string& provenance_path) override;
  ExtractionRun extract(AssetFamily family, const std::string& install_path,
                        const std::string& asset_root, const std::string& provenance_path,
                        const std::string& hashfile) override;
  ExtractionRun extract_talismans(const std::vector<std::int64_t>& icon_ids,
                                  const std::string& install_path, const std::string& asset_root,
                                  const std::string& provenance_path,
                                  const std::string& hashfile) override;

 private:
  platform::Env& env_;
};

}  // namespace velbrook::assets
