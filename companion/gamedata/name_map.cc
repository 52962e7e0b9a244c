/*
 * Turns catalog JSON files into checked id-to-name maps and picks the career name to display. A
 * load resolves the path, reads and parses the bytes, then checks the schema version and the rows
 * in turn, and the first fault ends it with an exception, so no partial map gets out. The path and
 * reading steps also serve the loaders in ror_data.cc, while career naming looks names up in the
 * catalogs loaded there.
 */
#include "companion/gamedata/name_map.h"

#include "companion/common/files.h"
#include "companion/common/resources.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/catalog_file.h"

namespace velbrook::gamedata {

namespace bj = boost::json;

std::filesystem::path catalog_path(const std::string& filename, const std::filesystem::path& folder,
                                   const std::string& default_folder) {
  std::filesystem::path name(filename);
  if (name.is_absolute()) return name;
  if (!folder.empty()) return folder / name;
  return resources::resource_path(default_folder) / name;
}

bj::value read_catalog_document(const std::filesystem::path& path, const std::string& filename) {
  std::string text;
  try {
    text = files::read_bytes(path.string());
  } catch (const FileError& e) {
    // The status lookup only decides which error to raise. If it fails as well, missing stays
    // false and the fault is reported as an io error, so an unreadable file is not mistaken for an
    // absent one, which load_catalogs tolerates for the topology.
    bool missing = false;
    try {
      missing = !files::status(path.string()).exists;
    } catch (const FileError&) {
    }
    if (missing) throw CatalogMissingError(e.what());
    throw CatalogError(ErrorCode::io, e.what());
  }
  std::optional<bj::value> document = json::parse(text);
  if (!document) throw CatalogError(filename + " is not valid JSON");
  return std::move(*document);
}

NameMap name_map_from_document(const bj::value& document, const std::string& filename,
                               const std::string& collection_key) {
  const bj::value* version = value::member(document, "schema_version");
  if (!document.is_object() || !value::is_integer(version) || value::integer_of(*version) != 1)
    throw CatalogError(filename + " has an unsupported schema_version");
  const bj::value* rows = value::member(document, collection_key);
  if (!rows || !rows->is_array()) throw CatalogError(filename + " is missing " + collection_key);
  NameMap names;
  for (const bj::value& row : rows->get_array()) {
    if (!row.is_object()) throw CatalogError(filename + " contains a non-object row");
    const bj::value* id = value::member(row, "id");
    const bj::value* name = value::member(row, "name");
    if (!value::is_integer(id) || value::integer_of(*id) <= 0 || !value::is_nonempty_text(name))
      throw CatalogError(filename + " contains an invalid row: " + json::literal(row));
    // emplace keeps the first entry when the id is already present, so a repeated id shows up as
    // inserted being false.
    auto [it, inserted] = names.emplace(value::integer_of(*id), std::string(name->get_string()));
    if (!inserted)
      throw CatalogError(filename + " contains duplicate id " + std::to_string(it->first));
  }
  return names;
}

NameMap load_name_map(const std::string& filename, const std::string& collection_key,
                      const std::filesystem::path& data_dir) {
  bj::value document = read_catalog_document(catalog_path(filename, data_dir, "data"), filename);
  return name_map_from_document(document, filename, collection_key);
}

std::string career_name_for_id(std::int64_t career_id, std::string_view raw_name) {
  if (raw_name.empty()) raw_name = "unknown";
  // Tested before the catalog lookup, so "SORCERESS" with id 24 gives "Sorceress" whatever name
  // the catalog has for 24. Another raw name with id 24 goes on to the catalog.
  if (career_id == 24 && unicode::casefold(raw_name) == "sorceress") return "Sorceress";
  const NameMap& names = career_names_by_id();
  if (auto it = names.find(career_id); it != names.end() && !it->second.empty()) return it->second;
  return std::string(raw_name);
}

std::string career_name_for_id(const bj::value* career_id, std::string_view raw_name) {
  return career_name_for_id(value::to_int(career_id), raw_name);
}

}  // namespace velbrook::gamedata
