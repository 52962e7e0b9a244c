// The viewer context catalog (zone lore and scenario texts) generated from the operator's own
// client: four entries of interface.myp and data.myp (the zone list and three UTF-16 string
// tables) are joined, the client's light markup is normalised, the result must cover enough
// zones and scenarios to be worth showing, and both inputs and result are fingerprinted. The
// entries live only in memory; only the catalog (below data-local/) and, on request, the
// hashes-only baseline are written. Every failure raises gamedata::CatalogError with the text
// shown, and nothing is written unless the whole catalog was built.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"
#include "companion/gamedata/ror_data.h"
#include "companion/platform/env.h"

namespace velbrook::assets {

inline constexpr std::string_view ZONE_LIST_PATH = gamedata::VIEWER_CONTEXT_SOURCE_PATHS[0];
inline constexpr std::string_view ZONE_LORE_PATH = gamedata::VIEWER_CONTEXT_SOURCE_PATHS[1];
inline constexpr std::string_view SCENARIO_NAMES_PATH = gamedata::VIEWER_CONTEXT_SOURCE_PATHS[2];
inline constexpr std::string_view SCENARIO_DESCRIPTIONS_PATH =
    gamedata::VIEWER_CONTEXT_SOURCE_PATHS[3];

inline constexpr std::size_t ZONE_LORE_FLOOR = 30;
inline constexpr std::size_t SCENARIO_DESCRIPTION_FLOOR = 60;
// Where the catalog goes, relative to the folder of generated files, and the folder it must
// stay in.
inline constexpr std::string_view DATA_LOCAL_FOLDER = "data-local";
inline constexpr std::string_view DEFAULT_OUTPUT_PATH = "data-local/viewer-context.en.json";
// Relative to the resource root: the shipped hashes-only baseline.
inline constexpr std::string_view LORE_BASELINE_PATH = "data/lore-source-baseline.json";

// Source path to bytes (or to SHA-256), for the four entries.
using SourceMap = std::map<std::string, std::string, std::less<>>;

struct SourceEntries {
  std::string interface_archive;
  std::string data_archive;
  SourceMap raw_by_path;
};
// install_path should be absolute: the archive paths are recorded as they are formed here.
SourceEntries read_source_entries(const std::string& install_path,
                                  platform::Env& env = platform::Env::system());
// The SHA-256 of each raw entry; nothing is decoded.
SourceMap read_source_hashes(const std::string& install_path,
                             platform::Env& env = platform::Env::system());
SourceMap compute_source_hashes(const SourceMap& raw_by_path);

std::string canonical_catalog_payload(const boost::json::object& zones,
                                      const boost::json::object& scenarios);
std::string compute_catalog_sha256(const boost::json::object& zones,
                                   const boost::json::object& scenarios);

std::string normalize_text(std::string_view text);
// The ids of active zones (pairing id and tier above 0), ascending.
std::vector<std::int64_t> parse_active_zone_ids(std::string_view text, std::string_view source);
std::map<std::int64_t, std::string> parse_string_table(std::string_view text,
                                                       std::string_view source);
void validate_catalog(const boost::json::object& zones, const boost::json::object& scenarios,
                      std::size_t minimum_zones, std::size_t minimum_scenario_descriptions);

struct CatalogTexts {
  std::string zone_list;  // decoded text of each source
  std::string zone_lore;
  std::string scenario_names;
  std::string scenario_descriptions;
};
struct CatalogProvenance {
  std::string interface_archive;
  std::string data_archive;
  std::string extraction_date;  // local date, YYYY-MM-DD
  SourceMap source_hashes;
};
boost::json::object build_catalog_from_texts(
    const CatalogTexts& texts, const CatalogProvenance& provenance,
    std::size_t minimum_zones = ZONE_LORE_FLOOR,
    std::size_t minimum_scenario_descriptions = SCENARIO_DESCRIPTION_FLOOR);

// Reads, decodes and builds.
boost::json::object generate_catalog(
    const std::string& install_path, const std::string& extraction_date,
    std::size_t minimum_zones = ZONE_LORE_FLOOR,
    std::size_t minimum_scenario_descriptions = SCENARIO_DESCRIPTION_FLOOR,
    platform::Env& env = platform::Env::system());

// Sorted keys, two-space indentation, non-ASCII as itself, a final line feed.
std::string catalog_file_text(const boost::json::value& catalog);
// Writes the catalog atomically; path must lie inside data_local_dir.
void write_catalog(const std::string& path, const boost::json::object& catalog,
                   const std::string& data_local_dir, platform::Env& env = platform::Env::system());
boost::json::object baseline_payload(const boost::json::object& catalog);
void write_baseline(const std::string& path, const boost::json::object& catalog,
                    platform::Env& env = platform::Env::system());

struct GenerationResult {
  boost::json::object catalog;
  std::string output_path;
  SourceMap source_hashes;
  std::string catalog_sha256;
};
// Generates with today's local date and the default floors, and writes the catalog to out_path
// inside data_local_dir.
GenerationResult generate(const std::string& install_path, const std::string& out_path,
                          const std::string& data_local_dir,
                          platform::Env& env = platform::Env::system());

}  // namespace velbrook::assets
