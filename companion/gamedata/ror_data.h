// Reference data about the game: career and realm names, the currency catalog, the career
// topology (mastery paths and core abilities per career line), the paired campaign zones, and
// the machine-local viewer context catalog (zone lore and scenario texts from the operator's own
// game client).
//
// Every file is validated whole when loaded: accepted as a whole, or refused with a message
// naming the file and the first fault. The shipped catalogs are loaded once, before either role
// of the program does anything, and never change afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"
#include "companion/gamedata/name_map.h"

namespace velbrook::gamedata {

namespace bj = boost::json;

// The largest signed 32-bit integer: the bound of every icon, armory, item and ability id.
inline constexpr std::int64_t ARMORY_ICON_MAX = 2147483647;

inline constexpr const char* CAREER_CATALOG_FILE = "ror-careers.json";
inline constexpr const char* REALM_CATALOG_FILE = "ror-realms.json";
inline constexpr const char* CURRENCY_CATALOG_FILE = "ror-currencies.json";
inline constexpr const char* CAREER_TOPOLOGY_FILE = "ror-career-topology.json";
// Relative to data-local/ (generated on the operator's machine, never shipped).
inline constexpr const char* VIEWER_CONTEXT_PATH = "viewer-context.en.json";

// The client archive entries the viewer context catalog is built from, in this order.
inline constexpr std::string_view VIEWER_CONTEXT_SOURCE_PATHS[] = {
    "interface/interfacecore/tome/historyandlore/zones.csv",
    "data/strings/english/tome/historyandlore/zones_text.txt",
    "data/strings/english/scenarionames.txt",
    "data/strings/english/scenariolobby.txt",
};

// Loaders. A relative filename is taken under data_dir (empty: data/ under the resource root).

// Rows in file order (the display order), each an independent copy. Raises CatalogError.
std::vector<bj::object> load_currency_catalog(const std::string& filename = CURRENCY_CATALOG_FILE,
                                              const std::filesystem::path& data_dir = {});
std::vector<bj::object> currency_catalog_from_document(const bj::value& document,
                                                       const std::string& filename);

using CareerTopology = std::map<std::int64_t, bj::object>;
// Career line to its record. Raises CatalogMissingError for a missing file (callers may treat
// that as an empty topology) and CatalogError for any fault.
CareerTopology load_career_topology(const std::string& filename = CAREER_TOPOLOGY_FILE,
                                    const std::filesystem::path& data_dir = {});
CareerTopology career_topology_from_document(const bj::value& document,
                                             const std::string& filename);

// The shipped catalogs of one data folder, loaded in the fixed order careers, currencies,
// topology, realms; the first fault raises. A missing topology is an empty one.
struct Catalogs {
  NameMap career_names_by_id;
  std::vector<bj::object> currency_catalog;
  std::map<std::string, bj::object> currencies_by_key;
  CareerTopology career_topology_by_line;
  NameMap realm_names_by_id;
};
Catalogs load_catalogs(const std::filesystem::path& data_dir = {});

// The process-wide catalogs of the shipped data folder, loaded on first use. Raises CatalogError
// until a load succeeds.
const Catalogs& shipped_catalogs();
const NameMap& realm_names_by_id();
const std::vector<bj::object>& currency_catalog();
const std::map<std::string, bj::object>& currencies_by_key();
const CareerTopology& career_topology_by_line();

// Loads the shipped catalogs before either role starts; raises CatalogError with the loader's
// message when one is missing or invalid.
void load_startup_catalogs();

// CAMPAIGN_ZONE_PAIRINGS: each contested zone and the zone it is fought over with, both ways.
struct PairedZone {
  std::int64_t paired_zone_id;
  std::string_view paired_zone_name;
};
const std::map<std::int64_t, PairedZone>& campaign_zone_pairings();
std::optional<PairedZone> paired_zone(std::int64_t zone_id);

// Viewer context catalog.

// The canonical payload: {"zones", "scenarios"} with sorted keys, no blanks, non-ASCII as itself.
std::string viewer_context_canonical_payload(const bj::value& zones, const bj::value& scenarios);
// Raises CatalogError with the validation message when the document is not an acceptable
// catalog.
void validate_viewer_context_catalog(const bj::value& document);
// Reads and validates one catalog file; raises CatalogMissingError or CatalogError.
bj::object read_viewer_context_catalog(const std::filesystem::path& path);
// The catalog's path: below data_local_dir when given, else the generated folder's copy when there
// is one (resources::generated_or_resource_path), else below the resource root's data-local/.
std::filesystem::path viewer_context_path(const std::string& filename = VIEWER_CONTEXT_PATH,
                                          const std::filesystem::path& data_local_dir = {});

using ViewerContext = std::shared_ptr<const bj::object>;
// The validated catalog, or null when it is missing or faulty (one warning per memoised load).
// Never raises. Results, the null one included, are kept per path until the memo is cleared.
ViewerContext load_viewer_context_catalog(const std::string& filename = VIEWER_CONTEXT_PATH,
                                          const std::filesystem::path& data_local_dir = {});
// Forgets every memoised catalog, for after the file was rewritten.
void clear_viewer_context_memo();

// Where warnings go: by default one JSON line on standard error. The event log replaces it.
using WarningSink = std::function<void(std::string_view event, std::string_view warning)>;
void set_warning_sink(WarningSink sink);
void warn(std::string_view event, std::string_view warning);

}  // namespace velbrook::gamedata
