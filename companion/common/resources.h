// Where the application's data lives. The resource root holds VERSION, schemas/, data/,
// data-local/, assets/ and the addon source: the source checkout when run from source, or
// share/velbrook in an install tree.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velbrook::resources {

// The resource root: VELBROOK_RESOURCE_ROOT when set and non-empty, else the nearest folder
// above the executable that holds VERSION and schemas/, directly or under share/velbrook.
// Raises StartupError when none is found.
const std::filesystem::path& resource_root();

// A path below the resource root.
std::filesystem::path resource_path(const std::string& relative);

// Files generated on the operator's machine from the game client (the viewer context catalog,
// icons, backdrops and their manifests) go to a per-user folder beside the state database, which
// holds the same relative paths as the resource root (data-local/..., frontend/panel/...): an
// installed resource root is not writable, and a source checkout stays clean.
inline constexpr std::string_view GENERATED_FOLDER_NAME = "generated";
// The generated folder for a state database: its folder's generated/.
std::filesystem::path generated_root_for(const std::filesystem::path& state_db_path);
// The process's generated folder, set by whoever knows the state database (the watcher's
// preparation, the operator host); empty until then, when readers use the resource root alone.
void set_generated_root(const std::filesystem::path& root);
std::filesystem::path generated_root();
// A generated file (relative as below the resource root): the generated folder's copy when it
// exists, else the resource root's.
std::filesystem::path generated_or_resource_path(const std::string& relative);

// The application version: the VERSION file read as ASCII with blanks at both ends removed.
// Raises StartupError "<path> is empty" for an empty file (and for a missing or non-ASCII one).
std::string read_version_file(const std::filesystem::path& path);
// The version of this installation, read once.
const std::string& application_version();

}  // namespace velbrook::resources
