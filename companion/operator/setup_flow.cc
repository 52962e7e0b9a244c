/*
 * Derives the first-run setup step from the state of the game folder, the addon, the saved
 * progress and the pairing, and carries out the actions that move setup forward. The step is never
 * stored: it is worked out again from a fresh inspection and the hooks whenever a status is asked
 * for. Actions check first, save through the hooks next, and only then log, report the new status
 * and rebuild the projection. The public actions turn standard exceptions into result objects with
 * an error text, so a page gets an answer it can show.
 */
#include "companion/operator/setup_flow.h"

#include <system_error>
#include <utility>
#include <vector>

#include "companion/addon_setup/game_root.h"
#include "companion/addon_setup/path_safety.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/platform/env.h"

namespace velbrook::operator_service {

namespace as = addon_setup;

namespace {

// These texts reach the page as they stand, in a result's error or warning member. The ones named
// as a prefix, and the two browse failure texts, end in a space because the cause is appended
// directly.
constexpr std::string_view ROOT_NOT_SAVED_ERROR =
    "The Return of Reckoning folder could not be saved.";
constexpr std::string_view SYNC_NOT_STARTED_ERROR =
    "Addon sync was not started because the selected paths are not safe and valid.";
constexpr std::string_view SYNC_FIRST_ERROR =
    "The addon must be synced successfully before this step can be confirmed.";
constexpr std::string_view STEP_NOT_SAVED_ERROR =
    "This setup step could not be saved. Check local file permissions and retry.";
constexpr std::string_view STEPS_REMAIN_ERROR =
    "Complete the remaining setup steps before finishing.";
constexpr std::string_view COMPLETION_NOT_SAVED_ERROR =
    "Setup completion could not be saved. Check local file permissions and retry.";
constexpr std::string_view RESTART_WARNING_PREFIX =
    "The folder was saved, but the game link could not be restarted yet. ";
constexpr std::string_view SYNC_NOT_RESTARTED_WARNING =
    "The addon was synced, but Game Link did not restart.";
constexpr std::string_view SYNC_RESTART_FAILED_PREFIX =
    "The addon was synced, but Game Link could not restart: ";

// The two browse operations word their refusals for the field each sits beside.
constexpr std::string_view SETUP_BROWSE_UNAVAILABLE =
    "Folder browsing is unavailable here. Paste the Return of Reckoning folder path instead.";
constexpr std::string_view SETUP_BROWSE_FAILED =
    "Folder browsing failed. Paste the Return of Reckoning folder path instead. ";
constexpr std::string_view SETTINGS_BROWSE_UNAVAILABLE =
    "Folder browsing is unavailable here. Enter the Return of Reckoning folder path instead.";
constexpr std::string_view SETTINGS_BROWSE_FAILED =
    "Folder browsing failed. Enter the Return of Reckoning folder path instead. ";

// The step name is only a view, so it must point at a string literal. The message is owned,
// because some messages are put together at run time.
struct Step {
  std::string_view step;
  std::string message;
};

// Puts the separator between texts, not before the first: "A" and "B" with " and " give "A and B".
// An empty list gives an empty string.
std::string joined(const std::vector<std::string>& texts, std::string_view separator = " ") {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// What the service writes is a key already; a record edited by hand counts by its folder too.
bool recorded_for(const std::optional<std::string>& recorded_key, const std::string& key) {
  // The recorded path is resolved before comparing, so the key passed in must already be resolved
  // too. With nothing recorded the answer is false.
  return recorded_key && game_root_key(*recorded_key) == key;
}

// Returns the first step that is not yet met, so the order of the checks is the order of the
// setup. An unusable game folder hides everything after it, and an addon that is missing or
// drifted brings the addon step back even for a folder whose setup was completed.
Step step_of(const as::AddonSyncInspection& inspection, bool addon_enabled, bool completed,
             const std::string& pairing) {
  if (!inspection.game_root.ok()) return {"locate", inspection.game_root.message};
  switch (inspection.state) {
    case as::AddonInstallState::missing:
      return {"addon",
              "The bundled addon is ready to install. Close Return of Reckoning before "
              "continuing."};
    case as::AddonInstallState::drifted:
      return {"addon",
              "The installed addon differs from this Companion. Close Return of Reckoning, then "
              "sync it again."};
    case as::AddonInstallState::invalid: {
      std::string message = "The addon cannot be synced safely. " + joined(inspection.issues);
      // Leftovers the sync will not touch are the streamer's to sort out: say which folders.
      const as::AddonTransactionState& leftovers = inspection.transactions;
      if (leftovers.refused()) {
        message += " " + leftovers.message;
        if (!leftovers.paths_to_check.empty())
          message +=
              " Check " + joined(leftovers.paths_to_check, " and ") + " yourself, then sync again.";
      }
      return {"addon", std::move(message)};
    }
    // Only a current addon leaves the switch; each other state has returned the addon step by now.
    case as::AddonInstallState::current:
      break;
  }
  if (!addon_enabled)
    return {"enable", "Enable Velbrook once in Return of Reckoning, then confirm here."};
  // Completion is tested before pairing on purpose: once setup is finished for this folder, losing
  // the Twitch connection does not reopen it. Moving this below the pairing check would send a
  // finished streamer back to the pair step.
  if (completed) return {"complete", "Setup is complete."};
  if (pairing != "connected") {
    if (pairing == "disconnect_failed")
      return {"pair", "Finish the current Twitch connection action."};
    return {"pair", "Connect Twitch with the existing secure pairing flow."};
  }
  return {"finish", "The game addon and Twitch channel are ready."};
}

// Shared by the full status and by a refused folder change, so both describe a game root in the
// same shape.
bj::object root_of(const as::GameRootCheck& check) {
  return {{"status", as::to_text(check.code)},
          {"message", check.message},
          {"missing_markers", bj::value_from(check.missing_markers)}};
}

bj::object addon_of(const as::AddonSyncInspection& inspection) {
  // The same three conditions guard sync_addon, so keep them in step: otherwise the page would
  // offer a sync that is refused, or withhold one that would run.
  const bool can_sync = inspection.game_root.ok() && inspection.source.ok() &&
                        inspection.state != as::AddonInstallState::invalid;
  // An unknown version is written as null rather than as an empty string.
  const std::optional<std::string>& version = inspection.source.addon_version;
  return {{"status", as::to_text(inspection.state)},
          {"message", inspection.source.message},
          {"version", version ? bj::value(*version) : bj::value()},
          {"destination", inspection.destination},
          {"issues", bj::value_from(inspection.issues)},
          {"unmanaged_file_count", inspection.unmanaged_files.size()},
          {"can_sync", can_sync},
          {"requires_game_closed", inspection.state != as::AddonInstallState::current}};
}

}  // namespace

// Two paths count as the same folder when they resolve to the same text. Comparisons and the saved
// progress both go through this function, so changing it also changes which saved records still
// match.
std::string game_root_key(const std::string& path) { return as::resolve_path(path); }

// Works from its arguments without calling the hooks, so a status can be judged from given inputs.
// The inspection must belong to the install_root passed beside it, as nothing here compares the
// two.
bj::object derive_setup_status(const std::string& install_root,
                               const as::AddonSyncInspection& inspection,
                               const FirstRunSetup& progress, const bj::object& pairing_status,
                               bool browse_supported) {
  const std::string key = game_root_key(install_root);
  const bool addon_enabled = recorded_for(progress.addon_enabled_game_root, key);
  const bool completed = recorded_for(progress.completed_game_root, key);
  // A status that is absent or not a string counts as "disconnected". Only the exact text
  // "connected" counts as paired; any other text, such as "disconnect_failed", is passed on but
  // leaves the channel login empty.
  const bj::value* status = pairing_status.if_contains("status");
  const std::string pairing =
      status && status->is_string() ? std::string(status->get_string()) : "disconnected";
  const bool paired = pairing == "connected";
  Step step = step_of(inspection, addon_enabled, completed, pairing);
  return {{"schema_version", SETUP_STATUS_SCHEMA_VERSION},
          {"step", step.step},
          {"message", std::move(step.message)},
          {"install_root", install_root},
          {"root", root_of(inspection.game_root)},
          {"addon", addon_of(inspection)},
          {"addon_enabled", addon_enabled},
          {"paired", paired},
          {"pairing_status", pairing},
          {"paired_channel_login",
           paired ? value::as_text(pairing_status.if_contains("channel_login")) : ""},
          {"completed", completed},
          {"browse_supported", browse_supported}};
}

SetupFlow::SetupFlow(SetupHooks hooks, SetupFlowOptions options)
    : hooks_(std::move(hooks)), options_(std::move(options)) {}

// The picker can be bound or replaced after construction, and passing null takes it away again,
// which turns browse_supported off.
void SetupFlow::bind_folder_picker(std::shared_ptr<FolderPicker> picker) {
  std::lock_guard lock(picker_lock_);
  picker_ = std::move(picker);
}

// Hands out a shared copy under the lock. A dialog that is open therefore keeps its picker alive
// if another is bound meanwhile, and the lock is not held while the user is choosing.
std::shared_ptr<FolderPicker> SetupFlow::picker() const {
  std::lock_guard lock(picker_lock_);
  return picker_;
}

std::optional<std::string> SetupFlow::addon_source() const {
  const std::string root = options_.resource_root.string();
  // The resource root goes into a different argument for a packaged build than for an unpackaged
  // one, so only one of the two places is offered to the resolver.
  as::AddonSourceCheck bundled =
      options_.packaged ? as::resolve_bundled_addon_source(std::nullopt, root, std::nullopt)
                        : as::resolve_bundled_addon_source(std::nullopt, std::nullopt, root);
  // A source that fails is checked again by the inspection, which then reports every candidate.
  if (!bundled.ok()) return std::nullopt;
  return bundled.path;
}

as::AddonSyncInspection SetupFlow::inspect(const std::string& install_root) const {
  return as::inspect_addon_sync(install_root, addon_source());
}

// Takes a finished inspection, so an action can reuse the one it made, but asks the hooks again
// for progress and pairing. That is how a status built after a save can show the new step.
bj::object SetupFlow::status_of(const std::string& install_root,
                                const as::AddonSyncInspection& inspection) const {
  return derive_setup_status(install_root, inspection, hooks_.progress(), hooks_.pairing_status(),
                             picker() != nullptr);
}

bj::object SetupFlow::status() const {
  // The root is read once and used for both the inspection and the report, so the two cannot speak
  // of different folders if the setting changes in between.
  const std::string install_root = hooks_.install_root();
  return status_of(install_root, inspect(install_root));
}

// Any failure to work out the status counts as not being at the addon step, so the caller needs no
// error handling.
bool SetupFlow::at_addon_step() const noexcept {
  try {
    return status().at("step") == "addon";
  } catch (...) {
    return false;
  }
}

// An empty object stands for a status that could not be built; with_setup relies on this to leave
// the member out.
bj::object SetupFlow::status_nonfatal() const noexcept {
  try {
    return status();
  } catch (...) {
    return {};
  }
}

// Uses the nonfatal status, because it is also called from catch blocks, where the cause of the
// first error may well make the status fail again.
bj::object SetupFlow::failure(std::string_view error) const {
  return with_setup({{"ok", false}, {"error", error}});
}

// The one path by which the game folder changes, whether typed, detected or browsed; the callers
// differ in the event name they log. It may throw, so each caller wraps it and turns the exception
// into a failure result.
bj::object SetupFlow::change_install_root(const std::string& path, std::string_view event) {
  // 1. Only a complete installation is taken.
  as::GameRootCheck check = as::validate_game_root(path);
  if (!check.ok()) {
    bj::object result = failure(check.message);
    result["root"] = root_of(check);
    return result;
  }
  // 2-3. The new root and, for another folder, a fresh record, taken only once they are saved.
  const bool changed = game_root_key(hooks_.install_root()) != game_root_key(check.path);
  // Nothing outside the settings has been touched yet, so a failed save can return here with the
  // watcher still on the old folder.
  if (!hooks_.commit_settings(check.path, changed ? FirstRunSetup{} : hooks_.progress()))
    return failure(ROOT_NOT_SAVED_ERROR);
  // 4. The game link reads the new folder's files from now on.
  bool services_restarted = false;
  std::string warning;
  if (changed) {
    // Must be read before the stop, as it decides whether the services are started again. A
    // watcher that was off is pointed at the new folder but stays off.
    const bool was_running = hooks_.watcher_running();
    if (was_running) hooks_.stop_watcher();
    // The watcher has to be stopped when its paths are replaced, hence stop, point, start in this
    // order.
    hooks_.point_watcher_at(check.path);
    if (was_running) {
      // The folder is already saved by now, so a failed restart becomes a warning on a successful
      // result instead of an error.
      try {
        bj::object started = hooks_.start_services();
        const bj::value* ok = started.if_contains("ok");
        const std::string error = value::as_text(started.if_contains("error"));
        // Only an exact true with no error text counts as restarted. An answer with ok true and an
        // error text gives services_restarted false, and that text becomes the warning.
        services_restarted = ok && ok->is_bool() && ok->get_bool() && error.empty();
        warning = error;
      } catch (const std::exception& e) {
        warning = e.what();
      }
    }
  }
  // 5.
  hooks_.log_event(event, {{"changed", changed},
                           {"changed_fields", changed ? bj::array{"install_root"} : bj::array{}},
                           {"services_restarted", services_restarted}});
  bj::object result{{"ok", true},
                    {"changed", changed},
                    {"services_restarted", services_restarted},
                    {"setup", status()}};
  if (!warning.empty()) result["warning"] = std::string(RESTART_WARNING_PREFIX) + warning;
  // Comes last, so the projection is built from the saved folder and the repointed watcher.
  hooks_.rebuild_projection();
  return result;
}

bj::object SetupFlow::set_game_root(const std::string& path) {
  try {
    return change_install_root(path, GAME_ROOT_SELECTED_EVENT);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

bj::object SetupFlow::auto_detect_game_root() {
  try {
    // The current install root is handed to the candidate search, and the detection then picks at
    // most one path from the candidates.
    as::GameRootDetection detection =
        as::detect_game_root(as::game_root_candidates(hooks_.install_root()));
    // Without a selection nothing is saved; the result lists the paths that were tried, so the
    // user can see where the search looked.
    if (!detection.selected_path) {
      bj::array checked;
      for (const as::GameRootCheck& check : detection.checks)
        checked.push_back(bj::value(check.path));
      bj::object result = failure(detection.message);
      result["checked_paths"] = std::move(checked);
      return result;
    }
    // A detected folder goes through the same validation, saving and restart as one given by hand.
    return change_install_root(*detection.selected_path, GAME_ROOT_SELECTED_EVENT);
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

// The shared course of both browse operations. Results that end here, such as no picker, a failed
// dialog or a cancel, go through attach; a chosen folder goes to change, whose result is returned
// untouched because change adds its own extra members.
bj::object SetupFlow::browse(std::string_view unavailable_error, std::string_view failed_prefix,
                             const std::string& initial_folder,
                             const std::function<bj::object(bj::object)>& attach,
                             const std::function<bj::object(const std::string&)>& change) {
  try {
    std::shared_ptr<FolderPicker> dialog = picker();
    if (!dialog)
      return attach({{"ok", false}, {"error", unavailable_error}, {"manual_path_supported", true}});
    std::optional<std::string> chosen;
    // This inner handler covers the dialog alone, so that its failure gets the advice to type the
    // path. Errors from the later steps reach the outer handler and keep their plain text.
    try {
      chosen = dialog->pick_folder(FOLDER_DIALOG_TITLE, initial_folder);
    } catch (const std::exception& e) {
      return attach({{"ok", false},
                     {"error", std::string(failed_prefix) + e.what()},
                     {"manual_path_supported", true}});
    }
    // No choice and a choice of nothing but white space both become an empty string and are
    // reported as cancelled, without an error member.
    const std::string folder(unicode::trim(chosen.value_or("")));
    if (folder.empty()) return attach({{"ok", false}, {"cancelled", true}});
    return change(folder);
  } catch (const std::exception& e) {
    return attach({{"ok", false}, {"error", e.what()}});
  }
}

bj::object SetupFlow::with_setup(bj::object result) const {
  bj::object setup = status_nonfatal();
  if (!setup.empty()) result["setup"] = std::move(setup);
  return result;
}

// The configuration is an extra: if it cannot be read, the result goes out without it rather than
// hiding the outcome of the action.
bj::object SetupFlow::with_config(bj::object result) const {
  try {
    result["config"] = hooks_.config();
  } catch (const std::exception&) {
  }
  return result;
}

bj::object SetupFlow::browse_for_setup() {
  return browse(
      SETUP_BROWSE_UNAVAILABLE, SETUP_BROWSE_FAILED, hooks_.install_root(),
      [this](bj::object result) { return with_setup(std::move(result)); },
      [this](const std::string& folder) { return set_game_root(folder); });
}

// Unlike set_game_root, it logs the settings event and attaches the configuration to success and
// failure alike.
bj::object SetupFlow::set_config(const std::string& install_root) {
  bj::object result;
  try {
    result = change_install_root(install_root, SETTINGS_CHANGED_EVENT);
  } catch (const std::exception& e) {
    result = failure(e.what());
  }
  return with_config(std::move(result));
}

bj::object SetupFlow::browse_game_root(const std::optional<std::string>& current_path) {
  // The dialog opens where the page's field points only when that is an existing folder.
  std::string initial;
  const std::string given(unicode::trim(current_path.value_or("")));
  if (!given.empty()) {
    try {
      std::string candidate = as::resolve_path(given);
      if (platform::Env::system().file_status(candidate).is_folder) initial = std::move(candidate);
    } catch (const std::system_error&) {
      // A path that cannot be looked at is no folder to start in.
    }
  }
  return browse(
      SETTINGS_BROWSE_UNAVAILABLE, SETTINGS_BROWSE_FAILED, initial,
      [this](bj::object result) { return with_config(std::move(result)); },
      [this](const std::string& folder) { return set_config(folder); });
}

bj::object SetupFlow::sync_addon() {
  try {
    // 1. Nothing is copied into a folder that is not safe and valid.
    const std::string install_root = hooks_.install_root();
    as::AddonSyncInspection inspection = inspect(install_root);
    // Every reason not to sync is gathered into one refusal; the setup status attached to it
    // carries the details of what is wrong.
    if (!inspection.game_root.ok() || !inspection.source.ok() ||
        inspection.state == as::AddonInstallState::invalid)
      return failure(SYNC_NOT_STARTED_ERROR);

    // 2-3. The game client and the game link read the addon folder: neither may run meanwhile.
    as::AddonSyncOptions options;
    // Passes on the source that was just inspected, so the sync does not search for one again and
    // end up with another.
    options.addon_source = inspection.source.path;
    // A callback rather than a value, so the sync sees whether the watcher or the game runs at the
    // moment it asks, not as it was when the options were filled.
    options.busy_check = [this] {
      return hooks_.watcher_running() || hooks_.game_client_running();
    };
    as::AddonSyncResult synced = as::sync_addon(install_root, options);
    // Returning here leaves resume_after_sync_ set, so a later sync that succeeds can still bring
    // back the game link that was stopped.
    if (!synced.ok()) {
      bj::object result = failure(synced.message);
      result["error_code"] = synced.error_code ? bj::value(*synced.error_code) : bj::value();
      return result;
    }

    // 4.
    hooks_.log_event(
        ADDON_SYNCED_EVENT,
        {{"outcome", as::to_text(synced.outcome)},
         {"addon_version", synced.addon_version ? bj::value(*synced.addon_version) : bj::value()}});

    // 5. A game link stopped for this step comes back with it.
    bool watcher_restarted = false;
    std::string warning;
    // The exchange reads and clears the flag in one step, so one request to resume leads to one
    // restart attempt, even if that attempt fails or two syncs end close together.
    if (resume_after_sync_.exchange(false)) {
      try {
        hooks_.ensure_watcher_runs();
        // The call returning is not taken as proof; the watcher is asked whether it runs, and that
        // answer goes into the log, the result and the warning.
        watcher_restarted = hooks_.watcher_running();
        hooks_.log_service_action(
            "watcher_on", watcher_restarted, "",
            {{"companion_already_running", false}, {"setup_addon_sync", true}});
        if (!watcher_restarted) warning = SYNC_NOT_RESTARTED_WARNING;
      } catch (const std::exception& e) {
        warning = std::string(SYNC_RESTART_FAILED_PREFIX) + e.what();
        hooks_.log_service_action("watcher_on", false, e.what(), {{"setup_addon_sync", true}});
      }
    }

    // 6.
    bj::object result{{"ok", true},
                      {"outcome", as::to_text(synced.outcome)},
                      {"message", synced.message},
                      {"warnings", bj::value_from(synced.warnings)},
                      {"watcher_restarted", watcher_restarted},
                      {"setup", status()}};
    if (!warning.empty()) result["warning"] = warning;
    hooks_.rebuild_projection();
    return result;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

bj::object SetupFlow::acknowledge_addon_enabled() {
  try {
    const std::string install_root = hooks_.install_root();
    as::AddonSyncInspection inspection = inspect(install_root);
    // The user's confirmation is accepted only while the installed addon is current, which also
    // keeps it from being recorded for a folder where the addon is missing or has drifted.
    if (inspection.state != as::AddonInstallState::current) return failure(SYNC_FIRST_ERROR);
    // Starts from the saved progress and changes one member, so a completed root recorded earlier
    // is kept.
    FirstRunSetup progress = hooks_.progress();
    progress.addon_enabled_game_root = game_root_key(install_root);
    if (!hooks_.commit_settings(install_root, progress)) return failure(STEP_NOT_SAVED_ERROR);
    hooks_.log_event(ADDON_ENABLED_EVENT, {});
    // The earlier inspection is still usable, since only the setup record has changed since it was
    // made.
    bj::object result{{"ok", true}, {"setup", status_of(install_root, inspection)}};
    hooks_.rebuild_projection();
    return result;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

bj::object SetupFlow::finish() {
  try {
    const std::string install_root = hooks_.install_root();
    as::AddonSyncInspection inspection = inspect(install_root);
    // The step is derived again here instead of trusting the page, so completion is saved only
    // when folder, addon, confirmation and pairing all hold now.
    if (status_of(install_root, inspection).at("step") != "finish")
      return failure(STEPS_REMAIN_ERROR);
    const std::string key = game_root_key(install_root);
    // Both members get the resolved key of this folder: the step check has shown that the addon
    // was confirmed for it, and completion is recorded beside that.
    if (!hooks_.commit_settings(install_root, FirstRunSetup{key, key}))
      return failure(COMPLETION_NOT_SAVED_ERROR);
    hooks_.log_event(SETUP_COMPLETED_EVENT, {});
    // With the completed root saved, the same inspection should now yield the step "complete"
    // instead of "finish".
    bj::object result{{"ok", true}, {"setup", status_of(install_root, inspection)}};
    hooks_.rebuild_projection();
    return result;
  } catch (const std::exception& e) {
    return failure(e.what());
  }
}

}  // namespace velbrook::operator_service
