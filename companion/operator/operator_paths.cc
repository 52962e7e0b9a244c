/*
 * Turns environment variables and the resource root into the companion's file locations.
 * resolve_operator_paths fills an OperatorPaths once, and its member functions then derive further
 * paths from state_db_path on each call, so the settings, credential, export and lock files follow
 * the database wherever it is placed. The environment is passed in as a function, so the same
 * resolution also runs on values other than this process's own.
 */
#include "companion/operator/operator_paths.h"
#include "companion/platform/env.h"

#include <cstdlib>

#include "companion/base/errors.h"
#include "companion/common/resources.h"
#include "companion/relay/credential_store.h"

namespace velbrook::operator_service {

namespace fs = std::filesystem;

namespace {

// Without this an empty HOME would yield the relative path ".local/share", which depends on the
// working directory.
std::optional<std::string> non_empty(const Environment& environment, std::string_view name) {
  std::optional<std::string> value = environment(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Called only once the more specific variables have failed, so a missing HOME raises only when a
// path really depends on it.
fs::path home_folder(const Environment& environment) {
  if (auto home = non_empty(environment, "HOME")) return *home;
  throw StartupError(ErrorCode::not_found, "cannot tell the per-user folders: HOME is not set");
}

// The Windows variable when set, else the XDG variable, else the XDG default below the home.
fs::path per_user_folder(const Environment& environment, std::string_view windows_variable,
                         std::string_view xdg_variable, const char* xdg_default) {
  if (auto folder = non_empty(environment, windows_variable)) return *folder;
  if (auto folder = non_empty(environment, xdg_variable)) return *folder;
  return home_folder(environment) / xdg_default;
}

std::string under(const std::string& folder, std::string_view name) {
  return (fs::path(folder) / name).string();
}

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    return platform::Env::system().variable(std::string(name));
  };
}

std::string OperatorPaths::state_folder() const {
  fs::path folder = fs::path(state_db_path).parent_path();
  // A bare file name such as "state.sqlite3" has an empty parent, which here means the working
  // directory.
  return folder.empty() ? std::string(".") : folder.string();
}

std::string OperatorPaths::settings_file() const {
  return under(state_folder(), SETTINGS_FILE_NAME);
}

std::string OperatorPaths::credential_file() const {
  return under(state_folder(), relay::CREDENTIAL_FILE_NAME);
}

std::string OperatorPaths::default_export_file() const {
  return under(state_folder(), EXPORT_FILE_NAME);
}

std::string OperatorPaths::instance_lock_file() const {
  return under(state_folder(), INSTANCE_LOCK_FILE_NAME);
}

std::string OperatorPaths::generated_folder() const {
  return resources::generated_root_for(state_db_path).string();
}

bool is_packaged_resource_root(const fs::path& resource_root) {
  // The test is on the text alone, and symbolic links are not resolved. "/usr/share/velbrook/"
  // keeps its trailing separator when normalised and so has no file name; its parent
  // "/usr/share/velbrook" then matches on "velbrook" and "share".
  fs::path root = resource_root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();  // a trailing separator
  return root.filename() == "velbrook" && root.parent_path().filename() == "share";
}

OperatorPaths resolve_operator_paths(const Environment& environment,
                                     const fs::path& resource_root) {
  OperatorPaths paths;
  paths.resource_root = resource_root;
  paths.packaged = is_packaged_resource_root(resource_root);
  // Process files never go inside an installed application: a packaged build keeps them in the
  // per-user runtime folder, a source checkout in its own ignored .tmp folder.
  fs::path runtime_root = paths.packaged ? per_user_folder(environment, "LOCALAPPDATA",
                                                           "XDG_STATE_HOME", ".local/state") /
                                               "Velbrook" / "runtime"
                                         : resource_root / ".tmp";
  // Made absolute here, so a relative resource root is fixed against the working directory of this
  // moment and later changes of it do not move the event log.
  paths.runtime_root = fs::absolute(runtime_root).lexically_normal().string();
  paths.event_log_path = under(paths.runtime_root, EVENT_LOG_FILE_NAME);

  if (auto forced = non_empty(environment, STATE_DB_VARIABLE)) {
    // Taken as given and not made absolute: a relative value stays relative, and the files kept
    // beside the database move with it.
    paths.state_db_path = *forced;
  } else {
    paths.state_db_path =
        (per_user_folder(environment, "APPDATA", "XDG_DATA_HOME", ".local/share") / "Velbrook" /
         STATE_DB_FILE_NAME)
            .string();
  }

  // With WINEPREFIX unset and HOME=/home/u the install root becomes /home/u/.wine/drive_c/Return
  // of Reckoning. HOME is not consulted when the prefix is given.
  fs::path prefix = non_empty(environment, "WINEPREFIX")
                        ? fs::path(*non_empty(environment, "WINEPREFIX"))
                        : home_folder(environment) / ".wine";
  paths.default_install_root = (prefix / "drive_c" / INSTALL_FOLDER_NAME).string();
  return paths;
}

OperatorPaths operator_paths_of_this_process() {
  return resolve_operator_paths(process_environment(), resources::resource_root());
}

std::string bridge_log_path(const std::string& install_root) {
  return (fs::path(install_root) / "logs" / "Velbrook.log").string();
}

std::string feedback_file_path(const std::string& install_root) {
  return (fs::path(install_root) / "Interface" / "AddOns" / "Velbrook" / "Velbrook_Feedback.csv")
      .string();
}

}  // namespace velbrook::operator_service
