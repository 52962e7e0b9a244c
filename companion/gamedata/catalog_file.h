// Reading one catalog file: where it lives and how its JSON is read, shared by every loader.
#pragma once

#include <filesystem>
#include <string>

#include "companion/common/json.h"

namespace velbrook::gamedata {

// The file's path: filename itself when absolute, else below folder, or below the resource
// root's default_folder (data, data-local) when folder is empty.
std::filesystem::path catalog_path(const std::string& filename, const std::filesystem::path& folder,
                                   const std::string& default_folder);

// The parsed JSON of the file. Raises CatalogMissingError when the file does not exist,
// CatalogError when it cannot be read or is not JSON (filename names it in the message). The
// bytes must be UTF-8 JSON: a byte-order mark is not JSON.
boost::json::value read_catalog_document(const std::filesystem::path& path,
                                         const std::string& filename);

}  // namespace velbrook::gamedata
