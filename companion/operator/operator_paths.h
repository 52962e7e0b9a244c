// Where the operator service keeps its files for this user: the state folder (database,
// settings, credential, export), the runtime folder (event log), the default game install root,
// and the game's own files below an install root. On Linux the per-user folders follow the XDG
// base directories unless APPDATA / LOCALAPPDATA are set, and the game lives in a Wine prefix.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velbrook::operator_service {

inline constexpr std::string_view STATE_DB_VARIABLE = "VELBROOK_STATE_DB";
inline constexpr std::string_view STATE_DB_FILE_NAME = "companion-state.sqlite3";
inline constexpr std::string_view SETTINGS_FILE_NAME = "companion-settings.json";
inline constexpr std::string_view EXPORT_FILE_NAME = "streamer-content.json";
inline constexpr std::string_view EVENT_LOG_FILE_NAME = "companion-events.jsonl";
inline constexpr std::string_view INSTANCE_LOCK_FILE_NAME = "operator-service.lock";
inline constexpr std::string_view INSTALL_FOLDER_NAME = "Return of Reckoning";

// The value of an environment variable, or nothing when it is not set.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
// This process's environment.
Environment process_environment();

struct OperatorPaths {
  std::filesystem::path resource_root;
  bool packaged = false;  // the resource root is an install tree's share/velbrook
  std::string runtime_root;
  std::string state_db_path;
  std::string event_log_path;
  std::string default_install_root;

  // The folder of the state database and the files kept in it.
  std::string state_folder() const;
  std::string settings_file() const;
  std::string credential_file() const;
  std::string default_export_file() const;
  std::string instance_lock_file() const;
  // The per-user folder of files generated from the game client (resources::generated_root_for).
  std::string generated_folder() const;
};

// Whether a resource root is an install tree's (it is a share/velbrook folder) rather than a
// source checkout.
bool is_packaged_resource_root(const std::filesystem::path& resource_root);

// The paths for an environment and a resource root. Variables set to an empty text count as
// unset. Raises StartupError when a per-user folder is needed and HOME is not set either.
OperatorPaths resolve_operator_paths(const Environment& environment,
                                     const std::filesystem::path& resource_root);
// The paths of this process: its environment and its resource root.
OperatorPaths operator_paths_of_this_process();

// The addon's bridge log and the feedback file the companion writes, below an install root.
std::string bridge_log_path(const std::string& install_root);
std::string feedback_file_path(const std::string& install_root);

}  // namespace velbrook::operator_service
