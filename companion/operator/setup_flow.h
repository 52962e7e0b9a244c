// The first-run setup of the operator service: locate the game install, install (sync) the
// shipped addon, confirm that it was enabled once in the game, pair Twitch, finish; and the
// change of the game install root from the settings later. The setup status is derived afresh
// from the disk (the game root and the installed addon), the pairing status and the small
// progress record in the settings each time it is asked for, and reading it changes nothing.
//
// Every operation answers a JSON object; a failure is `ok` false with its `error` and the current
// `setup` status (or `config`, for the settings' own operations), so the page can redraw the
// step. A settings write that fails leaves the service's root and record as they were: they change
// only after the file holds them. The operations other
// than status() are serialised by the caller (the service's lifecycle lock).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "companion/addon_setup/addon_sync.h"
#include "companion/common/json.h"
#include "companion/operator/folder_picker.h"
#include "companion/operator/settings.h"

namespace velbrook::operator_service {

namespace bj = boost::json;

inline constexpr int SETUP_STATUS_SCHEMA_VERSION = 1;
inline constexpr std::string_view GAME_ROOT_SELECTED_EVENT = "first_run_game_root_selected";
inline constexpr std::string_view SETTINGS_CHANGED_EVENT = "operator_settings_changed";
inline constexpr std::string_view ADDON_SYNCED_EVENT = "first_run_addon_synced";
inline constexpr std::string_view ADDON_ENABLED_EVENT = "first_run_addon_enabled_confirmed";
inline constexpr std::string_view SETUP_COMPLETED_EVENT = "first_run_setup_completed";
inline constexpr std::string_view FOLDER_DIALOG_TITLE = "Select the Return of Reckoning folder";

// What the setup needs of the service that owns it. Each hook is called with the lifecycle lock
// held (status() excepted) and none of the flow's own locks.
struct SetupHooks {
  // The service's install root and progress record. commit_settings writes both into the
  // settings file and, only when that worked, makes them the service's; it says which happened.
  std::function<std::string()> install_root;
  std::function<FirstRunSetup()> progress;
  std::function<bool(const std::string& install_root, const FirstRunSetup& progress)>
      commit_settings;
  // The safe public pairing status.
  std::function<bj::object()> pairing_status;
  // The watcher: whether it runs, stop (returns whether it ran), point a stopped watcher at the
  // game files below an install root, start_services (the service operation; raises when it
  // cannot start), and ensure_running (starts it with the usable credential; raises).
  std::function<bool()> watcher_running;
  std::function<bool()> stop_watcher;
  std::function<void(const std::string& install_root)> point_watcher_at;
  std::function<bj::object()> start_services;
  std::function<void()> ensure_watcher_runs;
  // Whether the game client runs; raises when that cannot be told.
  std::function<bool()> game_client_running;
  // An application event with these own fields, and a service action record.
  std::function<void(std::string_view event, const bj::object& fields)> log_event;
  std::function<void(std::string_view action, bool ok, std::string_view error,
                     const bj::object& fields)>
      log_service_action;
  // The projection's configuration record, and a rebuild of the projection that does not
  // observe the relay.
  std::function<bj::object()> config;
  std::function<void()> rebuild_projection;
};

struct SetupFlowOptions {
  // Where the shipped addon lies: addon/Velbrook below the resource root (or Velbrook directly
  // below it, in a packaged build).
  std::filesystem::path resource_root;
  bool packaged = false;
};

// The root key of a game root: the path with a leading "~" expanded, made absolute, normalised
// without a trailing separator and with links resolved as far as it exists, so that every
// spelling of one folder has one key. On this platform letter case counts, as it does for its
// file systems.
std::string game_root_key(const std::string& path);

// The setup status of an inspected install root (the table of the page's steps, first match):
// schema_version, step, message, install_root, root, addon, addon_enabled, paired,
// pairing_status, paired_channel_login, completed, browse_supported.
bj::object derive_setup_status(const std::string& install_root,
                               const addon_setup::AddonSyncInspection& inspection,
                               const FirstRunSetup& progress, const bj::object& pairing_status,
                               bool browse_supported);

class SetupFlow {
 public:
  SetupFlow(SetupHooks hooks, SetupFlowOptions options);
  SetupFlow(const SetupFlow&) = delete;
  SetupFlow& operator=(const SetupFlow&) = delete;

  // The shell binds its folder dialog once the window exists; nothing unbinds it.
  void bind_folder_picker(std::shared_ptr<FolderPicker> picker);

  // The setup status of the current install root (raises only for unexpected failures).
  bj::object status() const;
  // Whether the status is at the addon step now; any failure counts as no.
  bool at_addon_step() const noexcept;
  // The resume flag: set when the game link was stopped for the addon step, so that the sync
  // starts it again; cleared by turning the game link on.
  void set_resume_after_sync(bool resume) { resume_after_sync_ = resume; }

  // The page's setup operations. Paths arrive checked and trimmed.
  bj::object set_game_root(const std::string& path);
  bj::object auto_detect_game_root();
  bj::object browse_for_setup();
  bj::object sync_addon();
  bj::object acknowledge_addon_enabled();
  bj::object finish();
  // The settings' install root operations: their results carry `config`.
  bj::object set_config(const std::string& install_root);
  bj::object browse_game_root(const std::optional<std::string>& current_path);

 private:
  // The install root change under an event's name: validation, settings, watcher restart.
  bj::object change_install_root(const std::string& path, std::string_view event);
  addon_setup::AddonSyncInspection inspect(const std::string& install_root) const;
  std::optional<std::string> addon_source() const;
  bj::object status_of(const std::string& install_root,
                       const addon_setup::AddonSyncInspection& inspection) const;
  // status() for a failure result: an unexpected failure of the status itself is left out.
  bj::object status_nonfatal() const noexcept;
  // A result with the current setup status, or the projection's configuration record, added.
  bj::object with_setup(bj::object result) const;
  bj::object with_config(bj::object result) const;
  bj::object failure(std::string_view error) const;
  // Opens the folder dialog; a chosen folder goes to change, and every other outcome is a
  // failure object (in the texts of the operation) that attach completes.
  bj::object browse(std::string_view unavailable_error, std::string_view failed_prefix,
                    const std::string& initial_folder,
                    const std::function<bj::object(bj::object)>& attach,
                    const std::function<bj::object(const std::string&)>& change);
  std::shared_ptr<FolderPicker> picker() const;

  const SetupHooks hooks_;
  const SetupFlowOptions options_;
  std::atomic<bool> resume_after_sync_{false};
  mutable std::mutex picker_lock_;
  std::shared_ptr<FolderPicker> picker_;
};

}  // namespace velbrook::operator_service
