// Installing the shipped addon into the game and keeping it identical to the shipped version.
// The inspection compares the installed addon with the shipped one and changes nothing. The sync
// builds a complete new copy beside the live folder (the stage), verifies it, swaps it in with two
// renames (live to backup, stage to live), verifies again and rolls back on any failure, so the
// game never sees a half-copied addon, even when the program is killed midway. Leftovers of an
// interrupted sync are recognised by their exact names and cleaned only when the situation is
// unambiguous; anything else is left untouched and reported. Files the companion does not own
// (the operator's own, the addon's runtime files) are kept. Every file operation goes through the
// Env, and neither operation raises for file-system conditions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/addon_setup/addon_source.h"
#include "companion/addon_setup/game_root.h"
#include "companion/common/json.h"
#include "companion/platform/env.h"

namespace velbrook::addon_setup {

namespace bj = boost::json;

// Below the game root.
inline constexpr std::string_view ADD_ONS_RELATIVE = "Interface/AddOns";
inline constexpr std::string_view STAGE_PREFIX = ".Velbrook.stage-";
inline constexpr std::string_view BACKUP_PREFIX = ".Velbrook.backup-";
inline constexpr std::string_view FAILED_PREFIX = ".Velbrook.failed-";
inline constexpr std::string_view FEEDBACK_FILE_NAME = "Velbrook_Feedback.csv";
inline constexpr std::string_view NO_MANIFEST_ISSUE =
    "The installed addon has no valid Companion management manifest.";

enum class AddonInstallState { missing, current, drifted, invalid };
std::string_view to_text(AddonInstallState state);

enum class AddonSyncOutcome { installed, updated, up_to_date, failed };
std::string_view to_text(AddonSyncOutcome outcome);

// The leftovers of interrupted syncs in a game root's AddOns folder, read without changing
// anything. A refusal (code set) means the sync must not start until the operator resolves it;
// message says in plain words which folder to look at.
struct AddonTransactionState {
  std::optional<std::string> code;   // transaction_recovery_unsafe / _failed / _ambiguous
  std::optional<std::string> issue;  // the refusal's issue text
  std::string message;
  std::vector<std::string> issues;  // when not refused: transaction_recovery_available:...
  std::vector<std::string> stages, backups, failed;  // full paths, when not refused
  // On a refusal: the folders the operator should look at (the AddOns folder, the ambiguous or
  // unsafe leftover, the backups, the live folder beside a backup, the failed copies).
  std::vector<std::string> paths_to_check;
  bool refused() const { return code.has_value(); }
};
struct AddonSyncInspection {
  AddonInstallState state = AddonInstallState::invalid;
  std::string destination;
  GameRootCheck game_root;
  AddonSourceCheck source;
  std::vector<std::string> issues;
  std::vector<std::string> unmanaged_files;  // sorted case-insensitively
  // The leftovers of interrupted syncs as read for this inspection (its message and the folders
  // to check tell the operator what blocks a refused one).
  AddonTransactionState transactions;
  bool ok() const { return state != AddonInstallState::invalid; }
  bj::object to_json() const;
};

struct AddonSyncResult {
  AddonSyncOutcome outcome = AddonSyncOutcome::failed;
  std::string destination;
  std::string message;
  std::optional<std::string> addon_version;
  std::optional<std::string> manifest_sha256;
  std::vector<std::string> copied_files;
  std::vector<std::string> removed_stale_managed_files;
  std::vector<std::string> preserved_unmanaged_files;
  std::optional<std::string> error_code;
  std::vector<std::string> warnings;
  bool ok() const { return outcome != AddonSyncOutcome::failed; }
  bool changed() const {
    return outcome == AddonSyncOutcome::installed || outcome == AddonSyncOutcome::updated;
  }
  bj::object to_json() const;
};

AddonTransactionState read_transaction_state(const std::string& game_root,
                                             platform::Env& env = platform::Env::system());

// The content a new installation's Velbrook_Feedback.csv starts with (14 lines).
std::string feedback_starter_bytes();

// Interface/AddOns/Velbrook under the resolved game root.
std::string addon_destination(const std::string& game_root,
                              platform::Env& env = platform::Env::system());

// Exactly 32 lowercase hexadecimal digits.
bool is_valid_transaction_id(std::string_view value);

// Copies one file's bytes and permission bits, synced to the disk, through the Env.
void copy_file_with_metadata(const std::string& source, const std::string& target,
                             platform::Env& env = platform::Env::system());

// The installed addon compared with the shipped one (addon_source, else the bundled source).
AddonSyncInspection inspect_addon_sync(
    const std::string& game_root, const std::optional<std::string>& addon_source = std::nullopt,
    platform::Env& env = platform::Env::system());

struct AddonSyncOptions {
  std::optional<std::string> addon_source;  // nothing: the bundled source
  // Copies one file; empty: copy_file_with_metadata.
  std::function<void(const std::string& source, const std::string& target)> copy_file;
  // True while syncing must not happen (game client or watcher running); an exception means that
  // cannot be told. Asked before the start and again just before the swap. Empty: never busy.
  std::function<bool()> busy_check;
  // A caller-supplied id makes the caller the owner of exactly that transaction's three paths and
  // turns off the recovery of other interrupted syncs.
  std::optional<std::string> transaction_id;
};

AddonSyncResult sync_addon(const std::string& game_root, const AddonSyncOptions& options = {},
                           platform::Env& env = platform::Env::system());

}  // namespace velbrook::addon_setup
