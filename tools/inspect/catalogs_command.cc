// velbrook-inspect catalogs [--data-dir DIR] [--data-local-dir DIR]: whether the game data
// catalogs of a data folder load, as one JSON object.
#include <functional>
#include <iostream>

#include "companion/common/cli.h"
#include "companion/common/json.h"
#include "companion/gamedata/catalog_file.h"
#include "companion/gamedata/ror_data.h"
#include "tools/inspect/commands.h"

namespace velbrook::inspect {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// One catalog to check. The load function is only stored here and runs later inside the reporting
// loop's try block, so a failing catalog still gets its own entry.
struct Probe {
  const char* name;
  bool required;  // a missing file fails the check
  fs::path path;
  std::function<std::size_t()> load;  // row count, or raises the loader's error
};

}  // namespace

int catalogs_command(const Arguments& arguments) {
  CLI::App app("Check the game data catalogs the companion loads at start, as one JSON object.",
               "velbrook-inspect catalogs");
  std::string data_dir, data_local_dir;
  app.add_option("--data-dir", data_dir,
                 "folder of the shipped catalogs (default: data/ of the install)");
  app.add_option(
      "--data-local-dir", data_local_dir,
      "folder of the generated viewer context catalog (default: data-local/ of the install)");
  if (auto code = cli::parse(app, arguments)) return *code;

  using namespace gamedata;
  // Captures by reference, so it must be used after parsing has filled data_dir. The same name and
  // folder go to the loader below, which keeps the reported path in step with the file read.
  auto data_path = [&](const char* file) { return catalog_path(file, data_dir, "data"); };
  const fs::path viewer_context = viewer_context_path(VIEWER_CONTEXT_PATH, data_local_dir);
  const Probe probes[] = {
      {"careers", true, data_path(CAREER_CATALOG_FILE),
       [&] { return load_name_map(CAREER_CATALOG_FILE, "careers", data_dir).size(); }},
      {"currencies", true, data_path(CURRENCY_CATALOG_FILE),
       [&] { return load_currency_catalog(CURRENCY_CATALOG_FILE, data_dir).size(); }},
      {"career_topology", false, data_path(CAREER_TOPOLOGY_FILE),
       [&] { return load_career_topology(CAREER_TOPOLOGY_FILE, data_dir).size(); }},
      {"realms", true, data_path(REALM_CATALOG_FILE),
       [&] { return load_name_map(REALM_CATALOG_FILE, "realms", data_dir).size(); }},
      // Optional: a fault only switches the lore off, so it never fails the check.
      {"viewer_context", false, viewer_context,
       [&] {
         // The row count adds both tables: 3 zones and 2 scenarios are reported as 5 rows.
         bj::object catalog = read_viewer_context_catalog(viewer_context);
         return catalog.at("zones").get_object().size() +
                catalog.at("scenarios").get_object().size();
       }},
  };

  bool ok = true;
  bj::object catalogs;
  for (const Probe& probe : probes) {
    bj::object entry;
    entry["path"] = probe.path.string();
    // Stays null when load throws, since the assignment below is then not reached; a null count is
    // thus distinct from a catalog with 0 rows.
    entry["rows"] = nullptr;
    try {
      entry["rows"] = probe.load();
      entry["status"] = "ok";
    } catch (const CatalogMissingError&) {
      // An absent optional catalog is reported as missing and leaves ok as it was.
      entry["status"] = "missing";
      if (probe.required) ok = false;
    } catch (const CatalogError& error) {
      entry["status"] = error.what();
      // career_topology may be absent, but once present it has to load. A broken viewer_context
      // shows only in its own status. The string_view makes this compare text instead of pointers.
      if (probe.required || std::string_view(probe.name) == "career_topology") ok = false;
    }
    catalogs[probe.name] = std::move(entry);
  }
  bj::object out;
  out["catalogs"] = std::move(catalogs);
  out["ok"] = ok;
  std::cout << json::sorted_line(out) << std::endl;
  // The JSON is printed in both cases, so a caller can read which catalog failed.
  return ok ? 0 : 1;
}

}  // namespace velbrook::inspect
