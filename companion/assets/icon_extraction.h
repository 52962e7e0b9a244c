// Career icons, empty gear-slot silhouettes and talisman icons from the operator's own client:
// the icon registry names each icon's DDS texture in interface.myp, each texture becomes a PNG at
// its native size below an asset root, and a hashes-only provenance manifest records what was
// read and produced. Comparing a run with the advisory fingerprints and with the previous
// manifest tells a game patch (PATCH_DRIFT) from a decoder change (EXTRACTION_DRIFT). Career
// icons prefer an uncompressed texture variant when the client has one.
//
// One bad output never stops the others: it becomes a Failure. A problem of the whole run (no
// archive, an unusable registry, an archive read failure, an empty selection, a manifest that
// cannot be written) raises ExtractionError. PNGs and manifests are only ever replaced whole.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/assets/asset_files.h"
#include "companion/assets/conversion.h"
#include "companion/assets/dds.h"
#include "companion/assets/icon_registry.h"
#include "companion/assets/myp_archive.h"

namespace velbrook::assets {

// Where the icons go, relative to the folder of generated files.
inline constexpr std::string_view DEFAULT_ASSET_ROOT = "frontend/panel/assets";
inline constexpr std::string_view CAREER_TEXTURE_FOLDER =
    "interface/default/eatemplate_icons/textures";
inline constexpr std::string_view DEFAULT_PROVENANCE_NAME = "talisman-extraction-provenance.json";
inline constexpr std::string_view DEFAULT_CAREER_PROVENANCE_NAME =
    "career-extraction-provenance.json";
inline constexpr std::string_view CAREER_SOURCE_POLICY = "prefer-uncompressed-variant-v1";

struct SlotIcon {
  std::string_view slot;
  std::int64_t icon_id;
};
// The 17 equipment slots in panel order; several share one silhouette.
extern const std::vector<SlotIcon> SLOT_ICON_IDS;

struct CareerIcon {
  std::int64_t career_id;
  std::string_view slug;
  std::int64_t icon_id;
  std::string_view texture_stem;
  std::vector<std::string_view> aliases;
};
// The 24 careers in career id order.
extern const std::vector<CareerIcon> CAREER_ICONS;
// In order of preference.
extern const std::vector<std::string_view> CAREER_VARIANT_SUFFIXES;

// Expected digests of a known client, used only to report drift. No client has been read for
// this program yet, so the tables are empty and report nothing.
struct AdvisoryFingerprints {
  std::string registry_sha256;
  std::map<std::string, std::string> source_sha256;
  std::map<std::string, std::string> pixel_sha256;
};
const AdvisoryFingerprints& advisory_fingerprints();

enum class OutputKind { talisman, career, slot };
std::string_view output_kind_name(OutputKind kind);

struct OutputRequest {
  OutputKind kind = OutputKind::talisman;
  std::string name;  // the talisman's id in decimal, the career slug or the slot
  std::int64_t icon_id = 0;
  std::string archive_path;  // the texture read
  ArchiveKey archive_key;
  std::string hash_method;      // hashfile or computed
  std::string relative_output;  // below the asset root, forward slashes
  std::string registry_archive_path;
  std::string source_selection = "registry";
};

struct Failure {
  std::string code;
  OutputKind kind = OutputKind::talisman;
  std::string name;
  std::int64_t icon_id = 0;
  std::string detail;
};
// "MISSING_REGISTRY kind=talisman id=1234", with " detail=..." when there is one.
std::string format_failure(const Failure& failure);
// "slot=helm id=12", "career_id=1 slug=ironbreaker icon_id=20189" or "id=1234".
std::string output_identity(OutputKind kind, const std::string& name, std::int64_t icon_id);

struct Artifact {
  OutputRequest request;
  std::string source_sha256;
  std::string png_sha256;
  std::shared_ptr<const ConvertedImage> image;  // shared by outputs of one texture
};

struct DriftRow {
  std::string kind;  // PATCH_DRIFT or EXTRACTION_DRIFT
  std::string target;
  std::string expected;
  std::string actual;
  auto operator<=>(const DriftRow&) const = default;
};

struct RequestSelection {
  std::vector<OutputRequest> requests;
  std::vector<Failure> failures;
};
// Talismans (each id once, first occurrence first), then the careers, then the slots.
RequestSelection build_requests(const std::vector<std::int64_t>& icon_ids, bool include_slots,
                                const IconRegistry& registry, const HashIndex& hash_index,
                                bool include_careers);

// The candidate textures of a career in order of preference, the registry's own last.
std::vector<std::string> career_variant_archive_paths(
    std::string_view slug, const std::optional<std::string>& registry_archive_path);

using RawEntries = std::map<ArchiveKey, std::string>;

struct PolicyResult {
  std::vector<OutputRequest> requests;
  std::vector<std::string> warnings;
};
// Career requests moved to their first uncompressed candidate that was read.
PolicyResult prefer_uncompressed_career_sources(const std::vector<OutputRequest>& requests,
                                                const RawEntries& raw_by_key,
                                                const HashIndex& hash_index);

struct ProcessResult {
  std::vector<Artifact> artifacts;
  std::vector<Failure> failures;
};
// Converts each distinct texture once and writes each request's PNG below asset_root.
ProcessResult process_requests(const std::vector<OutputRequest>& requests,
                               const RawEntries& raw_by_key, const std::string& asset_root,
                               platform::Env& env = platform::Env::system(),
                               const Progress& progress = {});

boost::json::object provenance_payload(const std::string& registry_sha256,
                                       const std::vector<Artifact>& artifacts);
// The manifest's input fingerprint (registry and texture hashes by archive path), or nothing
// when the manifest is not shaped as this program writes it.
std::optional<std::map<std::string, std::string>> provenance_source_hashes(
    const boost::json::value& payload);
// Sorted rows against the advisory fingerprints and, when given, the previous manifest.
std::vector<DriftRow> detect_drift(const boost::json::object& current,
                                   const std::optional<boost::json::object>& previous,
                                   const AdvisoryFingerprints& advisory = advisory_fingerprints());

// What to extract and from where. An empty provenance path means the default beside the assets.
struct IconSelection {
  std::string game_root;
  std::string hashfile = std::string(DEFAULT_HASHFILE);
  std::vector<std::int64_t> icon_ids;
  bool all_icons = false;
  bool include_slots = false;
  bool include_careers = false;
};

struct SourceInspection {
  std::string registry_hash_method;
  std::string registry_sha256;
  std::map<std::string, std::string> source_hashes;  // the registry included
  std::vector<std::string> relative_outputs;
  std::vector<Failure> failures;
  std::vector<std::string> warnings;
};
// Reads and fingerprints the selected inputs; decodes and writes nothing.
SourceInspection inspect_icon_sources(const IconSelection& selection,
                                      platform::Env& env = platform::Env::system());

struct ExtractionResult {
  std::string asset_root;
  std::string provenance_path;
  std::string registry_hash_method;
  std::string registry_sha256;
  std::vector<Artifact> artifacts;
  std::vector<Failure> failures;
  std::vector<DriftRow> drift;
  std::vector<std::string> warnings;
};
// The whole extraction. Raises ExtractionError.
ExtractionResult extract_icons(const IconSelection& selection, const std::string& asset_root,
                               const std::string& provenance_path = {},
                               platform::Env& env = platform::Env::system(),
                               const Progress& progress = {});

// Every career's texture candidates, read in one pass and inspected.
struct VariantProbe {
  std::string archive_path;
  ArchiveKey key;
  std::string hash_method;
  bool registered = false;  // the registry's own texture
  enum class Status { absent, invalid, present } status = Status::absent;
  std::string detail;  // invalid: the header error
  DdsFormat format;    // present
};
struct CareerProbe {
  const CareerIcon* career = nullptr;
  std::optional<std::string> registry_source;
  std::optional<std::string> selected_source;
  std::vector<VariantProbe> variants;
};
struct ProbeResult {
  std::vector<CareerProbe> careers;
  std::vector<std::string> warnings;
};
// Raises ExtractionError for a problem of the registry inputs or the archive read.
ProbeResult probe_career_variants(const std::string& game_root, const std::string& hashfile,
                                  platform::Env& env = platform::Env::system());

}  // namespace velbrook::assets
