// The 72 mastery-path backdrops (24 careers x 3 paths) from the operator's client: fixed
// textures searched in interface.myp and then the art archives, each converted to a PNG named
// after the career and path, with a hashes-only provenance manifest. The manifest is written
// only after a complete run, so an incomplete one leaves the old manifest for the next start to
// see and try again. Per-texture problems are failure lines; a problem of the whole run raises
// ExtractionError.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/assets/asset_files.h"
#include "companion/platform/env.h"

namespace velbrook::assets {

// Searched in this order.
inline constexpr std::string_view MASTERY_ARCHIVE_NAMES[] = {"interface.myp", "art.myp", "art2.myp",
                                                             "art3.myp"};
inline constexpr std::string_view MASTERY_TEXTURE_PREFIX =
    "interface/default/ea_interactionwindow/textures";
// Where the backdrops go, relative to the folder of generated files.
inline constexpr std::string_view DEFAULT_MASTERY_OUTPUT = "frontend/panel/brand-assets/mastery";
inline constexpr std::string_view MASTERY_PROVENANCE_NAME = "mastery-extraction-provenance.json";
inline constexpr std::size_t MASTERY_TEXTURE_COUNT = 72;

// A career as the career catalogs name it, and the word of its texture files
// (EA_Mastery_<word><path>_d1.dds).
struct MasteryCareer {
  std::string_view career;
  std::string_view word;
};
// The 24 careers in career id order.
extern const std::vector<MasteryCareer> MASTERY_TEXTURES;

// The slug the panel derives from a career name: trimmed, lower-cased, every run of white space
// made one hyphen.
std::string career_slug(std::string_view career);

struct TextureRow {
  std::string career;
  int path_index = 0;  // 1 to 3
  std::string archive_path;
  std::string output_name;  // <slug>-<path>.png
};
// In career order, then path order.
std::vector<TextureRow> texture_rows();

struct MasteryInspection {
  std::map<std::string, std::string> source_hashes;  // archive path to SHA-256, found ones
  std::vector<std::string> relative_outputs;         // all 72, in row order
  std::vector<std::string> failures;
  std::vector<std::string> warnings;
};
// Reads and hashes every available source; decodes nothing. archives, when not empty, replaces
// the default archive list. Raises ExtractionError.
MasteryInspection inspect_mastery_sources(const std::string& game_root, const std::string& hashfile,
                                          const std::vector<std::string>& archives = {},
                                          platform::Env& env = platform::Env::system());

struct MasteryArtifact {
  std::string career;
  int path_index = 0;
  std::string archive_path;
  std::string archive;  // the archive file it came from
  std::string relative_output;
  std::string output_path;
  std::string source_sha256;
  std::string png_sha256;
};

struct MasteryExtractionResult {
  std::string asset_root;
  std::string provenance_path;
  std::size_t sources_read = 0;
  std::map<std::string, std::string> source_hashes;  // of the written outputs
  std::vector<MasteryArtifact> artifacts;
  std::vector<std::string> failures;
  std::vector<std::string> warnings;
};
// The whole run; an empty provenance path means the default beside the backdrops. Raises
// ExtractionError.
MasteryExtractionResult extract_mastery_icons(
    const std::string& game_root, const std::string& hashfile, const std::string& asset_root,
    const std::vector<std::string>& archives = {}, const std::string& provenance_path = {},
    platform::Env& env = platform::Env::system(), const Progress& progress = {});

// The manifest's input fingerprint, or nothing when it is not shaped as this program writes it.
std::optional<std::map<std::string, std::string>> mastery_provenance_source_hashes(
    const boost::json::value& payload);

}  // namespace velbrook::assets
