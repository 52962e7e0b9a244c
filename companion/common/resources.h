// Where the application's data lives. The resource root holds VERSION, schemas/, data/,
// data-local/, assets/ and the addon source: the source checkout when run from source, or
// share/velbrook in an install tree.
#pragma once

#include <filesystem>
#include <string>

namespace velbrook::resources {

// The resource root: VELBROOK_RESOURCE_ROOT when set and non-empty, else the nearest folder
// above the executable that holds VERSION and schemas/, directly or under share/velbrook.
// Raises StartupError when none is found.
const std::filesystem::path& resource_root();

// A path below the resource root.
std::filesystem::path resource_path(const std::string& relative);

// The application version: the VERSION file read as ASCII with blanks at both ends removed.
// Raises StartupError "<path> is empty" for an empty file (and for a missing or non-ASCII one).
std::string read_version_file(const std::filesystem::path& path);
// The version of this installation, read once.
const std::string& application_version();

}  // namespace velbrook::resources
