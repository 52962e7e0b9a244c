/*
 * Finds the folder of shipped data and resolves relative paths against it, letting a second,
 * settable folder take precedence for generated files. The resource root and the version stay
 * fixed after the first successful lookup, and asking for the version triggers the search for the
 * root. The generated folder can change while the process runs, so a mutex guards it; until it is
 * set, lookups go straight to the resource root.
 */
#include "companion/common/resources.h"

#include <mutex>
#include <system_error>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/platform/env.h"
#include "companion/platform/platform.h"

namespace velbrook::resources {

namespace fs = std::filesystem;

namespace {

// A file-system error counts as no match, so find_root climbs past a folder it cannot inspect
// instead of failing.
bool is_root(const fs::path& folder) {
  try {
    platform::Env& env = platform::Env::system();
    return env.file_status((folder / "VERSION").string()).is_regular &&
           env.file_status((folder / "schemas").string()).is_folder;
  } catch (const std::system_error&) {
    return false;
  }
}

fs::path find_root() {
  // The override is taken without looking for VERSION or schemas/; a relative one is resolved
  // against the current working directory.
  if (auto forced = platform::Env::system().variable("VELBROOK_RESOURCE_ROOT");
      forced && !forced->empty())
    return fs::absolute(*forced);
  std::string exe = platform::executable_path();
  if (!exe.empty()) {
    for (fs::path folder = fs::path(exe).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
      if (is_root(folder)) return folder;
      if (is_root(folder / "share" / "velbrook")) return folder / "share" / "velbrook";
      // The parent of a root path is that same path, so without this break the loop would never
      // end.
      if (folder == folder.root_path()) break;
    }
  }
  throw StartupError(ErrorCode::not_found,
                     "cannot find the application's resource folder (VERSION and schemas/); "
                     "set VELBROOK_RESOURCE_ROOT");
}

}  // namespace

const fs::path& resource_root() {
  // Initialised once, even with several threads; if find_root throws, the next call searches
  // again.
  static const fs::path root = find_root();
  return root;
}

fs::path resource_path(const std::string& relative) { return resource_root() / relative; }

fs::path generated_root_for(const fs::path& state_db_path) {
  fs::path folder = state_db_path.parent_path();
  // A bare file name has no parent folder: state.db gives ./generated.
  return (folder.empty() ? fs::path(".") : folder) / GENERATED_FOLDER_NAME;
}

namespace {
std::mutex generated_mutex;
fs::path& process_generated_root() {
  static fs::path root;
  return root;
}
}  // namespace

void set_generated_root(const fs::path& root) {
  std::lock_guard lock(generated_mutex);
  process_generated_root() = root;
}

fs::path generated_root() {
  std::lock_guard lock(generated_mutex);
  // Returns a copy, since a reference would be read after the lock is released.
  return process_generated_root();
}

fs::path generated_or_resource_path(const std::string& relative) {
  if (fs::path root = generated_root(); !root.empty()) {
    fs::path candidate = root / relative;
    try {
      if (platform::Env::system().file_status(candidate.string()).exists) return candidate;
    } catch (const std::system_error&) {
      // An unreadable generated folder counts as empty.
    }
  }
  return resource_path(relative);
}

std::string read_version_file(const fs::path& path) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read_bytes_if_exists(path.string());
  } catch (const FileError& e) {
    throw StartupError(ErrorCode::io, e.what());
  }
  if (!bytes) throw StartupError(ErrorCode::not_found, path.string() + " is missing");
  for (unsigned char c : *bytes)
    if (c >= 0x80) throw StartupError(ErrorCode::corrupt, path.string() + " is not ASCII text");
  const char* blanks = " \t\r\n\v\f";
  auto begin = bytes->find_first_not_of(blanks);
  // A file of blanks alone counts as empty too. Past this check find_last_not_of must succeed.
  if (begin == std::string::npos)
    throw StartupError(ErrorCode::corrupt, path.string() + " is empty");
  auto end = bytes->find_last_not_of(blanks);
  return bytes->substr(begin, end - begin + 1);
}

const std::string& application_version() {
  static const std::string version = read_version_file(resource_path("VERSION"));
  return version;
}

}  // namespace velbrook::resources
