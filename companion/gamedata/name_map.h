// Id-to-name catalogs (careers, realms) shipped under data/, and career naming.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "companion/base/errors.h"
#include "companion/common/json.h"

namespace velbrook::gamedata {

// A shipped catalog is unreadable or does not have the shape the program accepts.
VELBROOK_ERROR_KIND_WITH_CODE(CatalogError, ErrorCode::corrupt, false);

// The catalog file does not exist. A CatalogError too, so callers that need every catalog treat
// it like any other fault; the career topology alone may be absent.
class CatalogMissingError : public CatalogError {
 public:
  explicit CatalogMissingError(const std::string& message)
      : CatalogError(ErrorCode::not_found, message) {}
  const char* kind() const noexcept override { return "CatalogMissingError"; }
};

using NameMap = std::map<std::int64_t, std::string>;

// Reads <data_dir>/<filename> (data_dir empty: data/ under the resource root; an absolute
// filename is taken as it is) and returns its id-to-name map. Raises CatalogError with the
// loader's message naming the file and the first fault.
NameMap load_name_map(const std::string& filename, const std::string& collection_key,
                      const std::filesystem::path& data_dir = {});
// The same checks on an already parsed document (filename is only used in messages).
NameMap name_map_from_document(const boost::json::value& document, const std::string& filename,
                               const std::string& collection_key);

// CAREER_NAMES_BY_ID: data/ror-careers.json, loaded once with the other shipped catalogs
// (ror_data.h). Raises CatalogError.
const NameMap& career_names_by_id();

// The displayed career name: "Sorceress" for career 24 reported as a sorceress in any case, else
// the catalog's name, else the raw name (an absent or empty raw name is "unknown").
std::string career_name_for_id(const boost::json::value* career_id,
                               std::string_view raw_name = "unknown");
std::string career_name_for_id(std::int64_t career_id, std::string_view raw_name = "unknown");

}  // namespace velbrook::gamedata
