/*
 * Installs or updates the addon in a game's AddOns folder as a transaction of folder renames. A
 * sync settles what an interrupted run left behind, inspects source and destination, builds and
 * verifies a complete stage beside the live addon, then renames the live folder to a backup and
 * the stage into its place. A last inspection decides whether the backup is deleted or renamed
 * back. Stage, backup and failed folders share one transaction id, and their names are the sole
 * record of an unfinished run, so recovery works from the folder listing alone. Order matters
 * throughout: the live addon is not touched before the stage is verified and the second busy check
 * has passed.
 */
#include "companion/addon_setup/addon_sync.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include "companion/addon_setup/path_safety.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/unicode.h"
#include "companion/watcher/feedback.h"

namespace velbrook::addon_setup {

namespace {

// Owner may write, everyone may read. Used for the manifest and feedback file written here, and
// for copies whose source reports mode 0.
constexpr unsigned FILE_MODE = 0644;

// One role a sibling folder of the live addon can play during a sync. Its full name is the prefix
// followed by a 32-digit transaction id.
struct TransactionKind {
  std::string_view name;  // as the texts say it: stage, backup, failed
  std::string_view prefix;
};
constexpr TransactionKind STAGE{"stage", STAGE_PREFIX};
constexpr TransactionKind BACKUP{"backup", BACKUP_PREFIX};
constexpr TransactionKind FAILED{"failed", FAILED_PREFIX};
// Holds pointers, not copies, because transaction_path_fault and transaction_state tell the kinds
// apart by address.
constexpr std::array<const TransactionKind*, 3> TRANSACTION_KINDS = {&STAGE, &BACKUP, &FAILED};

std::string child(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

std::string base_name(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string parent_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The separator is added before a text when something is already in the result: {"a", "b"} with ",
// " gives "a, b", and an empty list gives an empty string.
std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// Folded text decides first, so "B.lua" falls between "a.lua" and "c.lua". Paths equal after
// folding are ordered by their raw bytes, which keeps the result the same whatever order the
// listing came in.
void sort_folded(std::vector<std::string>& paths) {
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    std::string fa = unicode::casefold(a), fb = unicode::casefold(b);
    return fa != fb ? fa < fb : a < b;
  });
}

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// An absent text becomes JSON null, so the key stays in the object and readers can rely on it
// being there.
bj::value optional_text(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

// A path's own status; one whose metadata cannot be read counts as present but unusable.
platform::FileStatus own_status(const std::string& path, platform::Env& env) {
  try {
    return env.link_status(path);
  } catch (const std::system_error&) {
    // Reporting the path as missing instead would let a sync take an unreadable destination for a
    // fresh install, or an unreadable transaction path for a free name.
    platform::FileStatus unreadable;
    unreadable.exists = true;
    return unreadable;
  }
}

bool exists_or_link(const std::string& path, platform::Env& env) {
  return own_status(path, env).exists;
}

// An empty text passes; is_valid_transaction_id adds the length test.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The paths of one game root that a sync works with.
struct Layout {
  std::string root;  // resolved game root
  std::string add_ons;
  std::string destination;

  // Members are initialised in the order they are declared, and each path is built from the one
  // before it, so root, add_ons and destination must stay declared in this order.
  explicit Layout(std::string resolved_root)
      : root(std::move(resolved_root)),
        add_ons(child(root, ADD_ONS_RELATIVE)),
        destination(child(add_ons, ADDON_NAME)) {}
  // The id is not checked here. sync_addon passes either a validated id from the caller or one
  // made by new_transaction_id.
  std::string transaction_path(const TransactionKind& kind, std::string_view id) const {
    return add_ons + "/" + std::string(kind.prefix) + std::string(id);
  }
};

// Falling back to the given text lets a failure result still name a destination when the game root
// cannot be resolved.
std::string resolved_or_given(const std::string& path, platform::Env& env) {
  try {
    return resolve_path(path, env);
  } catch (const std::system_error&) {
    return path;
  }
}

// Removes a folder's whole tree without following links: a link is removed as itself.
void remove_tree(const std::string& path, platform::Env& env) {
  // Contents go before the folder itself. An error part way raises and leaves the rest of the tree
  // in place.
  for (const std::string& name : env.list_folder(path)) {
    const std::string entry = child(path, name);
    platform::FileStatus status = env.link_status(entry);
    if (status.is_folder)
      remove_tree(entry, env);
    else
      env.remove_file(entry);
  }
  env.remove_folder(path);
}

// Removes one transaction path, refusing anything that is not directly in the AddOns folder under
// the expected prefix, so a fault elsewhere can never turn cleanup loose on other files.
void guarded_remove(const std::string& path, const std::string& add_ons, std::string_view prefix,
                    platform::Env& env) {
  // The parent is compared as text, so path must be built from the same add_ons string that is
  // passed in, as Layout and transaction_state do.
  if (parent_of(path) != add_ons || !base_name(path).starts_with(prefix))
    throw std::runtime_error("refusing to clean unexpected transaction path: " + path);
  platform::FileStatus status = env.link_status(path);
  // A path that is already gone counts as removed, so the cleanup after a failed staging can run
  // even when the stage was never created.
  if (!status.exists) return;
  if (status.is_folder)
    remove_tree(path, env);
  else
    env.remove_file(path);
}

// Matching ignores letter case on purpose: a name that has the prefix in other case is still
// recognised as a transaction, and is_well_formed then rejects it. transaction_state thus refuses
// it instead of overlooking it.
const TransactionKind* transaction_kind_of(const std::string& name) {
  const std::string folded = unicode::casefold(name);
  for (const TransactionKind* kind : TRANSACTION_KINDS)
    if (folded.starts_with(unicode::casefold(kind->prefix))) return kind;
  return nullptr;
}

// Demands the exact prefix and a full id after it. A prefix followed by 31 digits, or by an
// uppercase digit, is not well formed.
bool is_well_formed(const std::string& name, const TransactionKind& kind) {
  return name.starts_with(kind.prefix) && is_valid_transaction_id(name.substr(kind.prefix.size()));
}

// Why an abandoned transaction folder must not be touched, or nothing when it may.
std::optional<std::string> transaction_path_fault(const std::string& path,
                                                  const TransactionKind& kind, const Layout& layout,
                                                  const std::string& resolved_add_ons,
                                                  platform::Env& env) {
  if (parent_of(path) != layout.add_ons || !base_name(path).starts_with(kind.prefix))
    return "transaction path does not match the exact parent/name contract";
  platform::FileStatus status = own_status(path, env);
  if (status.is_link || !status.is_folder)
    return "transaction path is not a regular non-reparse directory";
  // Both sides are resolved here, so a path whose text looks right but whose real parent is
  // another folder is caught.
  try {
    if (parent_of(resolve_path(path, env)) != resolved_add_ons)
      return "transaction path resolves outside the AddOns directory";
  } catch (const std::system_error&) {
    return "transaction path could not be resolved";
  }
  if (auto unsafe = find_unsafe_entry(path, env))
    return "transaction tree contains an unsafe link or unreadable entry: " + base_name(*unsafe);
  // A backup may be renamed back to become the live addon, so it must hold the required files and
  // a readable module description. Stages and failed candidates are just deleted and need no such
  // test.
  if (&kind == &BACKUP) {
    std::vector<std::string> missing;
    for (std::string_view required : REQUIRED_ADDON_FILES) {
      bool present = false;
      // A required file whose status cannot be read leaves present false and is reported as
      // missing.
      try {
        present = env.file_status(child(path, required)).is_regular;
      } catch (const std::system_error&) {
      }
      if (!present) missing.emplace_back(required);
    }
    if (!missing.empty())
      return "backup is not a structurally complete addon: " + join(missing, ", ");
    ModuleReading module = read_module_description(child(path, MODULE_FILE_NAME), env);
    if (!module.module) return "backup addon manifest is invalid: " + module.error;
  }
  return std::nullopt;
}

// Starts from a fresh state, so stages, backups and failed folders gathered before the refusal are
// not passed on to a caller that might act on them.
AddonTransactionState refusal(std::string code, std::string issue, std::string message,
                              std::vector<std::string> paths_to_check) {
  AddonTransactionState state;
  state.code = std::move(code);
  state.issue = std::move(issue);
  state.message = std::move(message);
  state.paths_to_check = std::move(paths_to_check);
  return state;
}

// Reads and classifies leftovers without changing anything. The checks run from the AddOns folder
// to each entry to the combination found, and the first problem refuses the whole state, so one
// bad entry also stops cleanup of the good ones.
AddonTransactionState transaction_state(const Layout& layout, platform::Env& env) {
  platform::FileStatus add_ons = own_status(layout.add_ons, env);
  // With no AddOns folder there can be no leftovers, and the default state says so.
  if (!add_ons.exists) return {};
  std::string resolved_add_ons;
  // Stays false when resolving fails, which the test below treats like a folder outside the game
  // root.
  bool inside = false;
  try {
    resolved_add_ons = resolve_path(layout.add_ons, env);
    inside = path_within(resolved_add_ons, layout.root);
  } catch (const std::system_error&) {
  }
  if (!add_ons.is_folder || add_ons.is_link || !inside)
    return refusal("transaction_recovery_unsafe", "transaction_recovery_unsafe:add_ons_root",
                   "The AddOns folder is unsafe; abandoned addon transactions were not touched.",
                   {layout.add_ons});
  std::vector<std::string> names;
  try {
    names = env.list_folder(layout.add_ons);
  } catch (const std::system_error& error) {
    return refusal("transaction_recovery_failed",
                   "transaction_recovery_failed:add_ons_root_unreadable",
                   "The AddOns folder could not be inspected for abandoned transactions: " +
                       std::string(error.what()),
                   {layout.add_ons});
  }
  // Sorting makes the entry named in a refusal, and the order of later cleanup, independent of the
  // order in which the system lists the folder.
  std::sort(names.begin(), names.end());

  AddonTransactionState state;
  for (const std::string& name : names) {
    const TransactionKind* kind = transaction_kind_of(name);
    if (!kind) continue;
    const std::string path = child(layout.add_ons, name);
    if (!is_well_formed(name, *kind))
      return refusal("transaction_recovery_unsafe", "transaction_recovery_unsafe:ambiguous_name",
                     "An ambiguous addon transaction path was left untouched: " + name, {path});
    if (auto fault = transaction_path_fault(path, *kind, layout, resolved_add_ons, env))
      return refusal(
          "transaction_recovery_unsafe",
          "transaction_recovery_unsafe:" + std::string(kind->name) + "_tree",
          "Unsafe abandoned addon " + std::string(kind->name) + " was left untouched: " + *fault,
          {path});
    (kind == &STAGE    ? state.stages
     : kind == &BACKUP ? state.backups
                       : state.failed)
        .push_back(path);
  }
  const bool destination_exists = exists_or_link(layout.destination, env);
  // From here on, the mix of live addon and leftovers decides. The folder names carry no time or
  // version, so with two backups nothing tells which one was live last.
  if (state.backups.size() > 1)
    return refusal("transaction_recovery_ambiguous",
                   "transaction_recovery_ambiguous:multiple_backups",
                   "Multiple addon backups exist; automatic recovery cannot choose one safely.",
                   state.backups);
  // A run that stops after the new addon was activated but before its backup was deleted leaves
  // this pair. Whether the live copy passed its final inspection is not recorded, so neither is
  // chosen.
  if (destination_exists && !state.backups.empty())
    return refusal("transaction_recovery_ambiguous",
                   "transaction_recovery_ambiguous:live_plus_backup",
                   "Both the live addon and an abandoned backup exist; automatic recovery left "
                   "both untouched.",
                   {layout.destination, state.backups.front()});
  // Here the failed candidate is the last copy of the addon left, and cleanup would delete it.
  // With a live addon or a backup beside it, it can be removed.
  if (!destination_exists && state.backups.empty() && !state.failed.empty())
    return refusal("transaction_recovery_ambiguous", "transaction_recovery_ambiguous:failed_only",
                   "Only a failed addon candidate remains; automatic recovery left it untouched.",
                   state.failed);
  // These texts announce what a sync would do; recover_transactions does the work. An inspection
  // carries them as issues, so leftover stages turn an otherwise current addon into a drifted one.
  if (!destination_exists && !state.backups.empty())
    state.issues.emplace_back("transaction_recovery_available:backup_restore");
  if (!state.stages.empty() || !state.failed.empty())
    state.issues.emplace_back("transaction_recovery_available:cleanup");
  return state;
}

// A set code means recovery failed and the sync must stop. The warnings tell which steps were
// completed and are handed on in both cases.
struct Recovery {
  std::optional<std::string> code;
  std::string message;
  std::vector<std::string> warnings;
};

// Restores a backup first and deletes stages and failed candidates afterwards, so a failed restore
// leaves every leftover where it was.
Recovery recover_transactions(const Layout& layout, platform::Env& env) {
  Recovery recovery;
  AddonTransactionState state = transaction_state(layout, env);
  if (state.refused()) {
    recovery.code = state.code;
    recovery.message = state.message;
    return recovery;
  }
  // transaction_state has already refused several backups and a backup beside a live addon, so a
  // restore has exactly one candidate and a free target name.
  if (!exists_or_link(layout.destination, env) && state.backups.size() == 1) {
    try {
      env.replace_file(state.backups.front(), layout.destination);
      env.sync_folder(layout.add_ons);
    } catch (const std::exception& error) {
      recovery.code = "transaction_recovery_failed";
      recovery.message =
          "The previous addon backup could not be restored: " + std::string(error.what());
      return recovery;
    }
    recovery.warnings.emplace_back("Recovered the previous addon after an interrupted update.");
  }
  // Each pair copies its TransactionKind, so the loop may use the name and prefix but not compare
  // addresses with STAGE or FAILED. Backups are not listed: the one that could exist has just been
  // renamed.
  for (const auto& [kind, paths] :
       {std::pair{STAGE, &state.stages}, std::pair{FAILED, &state.failed}}) {
    for (const std::string& path : *paths) {
      try {
        guarded_remove(path, layout.add_ons, kind.prefix, env);
      } catch (const std::exception& error) {
        recovery.code = "transaction_recovery_failed";
        recovery.message = "An abandoned addon " + std::string(kind.name) +
                           " could not be cleaned safely: " + std::string(error.what());
        return recovery;
      }
      recovery.warnings.push_back("Removed an abandoned addon " + std::string(kind.name) +
                                  " from an interrupted update.");
    }
  }
  return recovery;
}

// Every regular file below root as '/'-separated relative paths, links not followed.
void list_files(const std::string& root, const std::string& relative, platform::Env& env,
                std::vector<std::string>& out) {
  // Paths are collected relative to root at every depth, in the same form as the manifest's paths,
  // so the two can be compared as plain text.
  const std::string folder = relative.empty() ? root : child(root, relative);
  for (const std::string& name : env.list_folder(folder)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    platform::FileStatus status = env.link_status(child(root, rel));
    if (status.is_folder)
      list_files(root, rel, env, out);
    else if (status.is_regular)
      out.push_back(rel);
  }
}

// Copies a folder's tree (folders and regular files) into target, which must not exist yet.
void copy_tree(const std::string& source, const std::string& target,
               const AddonSyncOptions& options, platform::Env& env) {
  env.create_folders(target);
  for (const std::string& name : env.list_folder(source)) {
    const std::string from = child(source, name), to = child(target, name);
    // The status is that of the entry itself. Anything that is neither folder nor regular file
    // raises, because leaving it out would silently lose part of the user's addon when the stage
    // replaces it.
    platform::FileStatus status = env.link_status(from);
    if (status.is_folder)
      copy_tree(from, to, options, env);
    else if (status.is_regular)
      options.copy_file ? options.copy_file(from, to) : copy_file_with_metadata(from, to, env);
    else
      throw std::runtime_error("the installed addon holds an entry that cannot be copied: " + from);
  }
}

// Removes the folders above path that the removal left empty, up to (not including) root.
void remove_empty_parents(const std::string& path, const std::string& root, platform::Env& env) {
  // For stage/a/b/x.lua with root stage, this looks at stage/a/b, then stage/a, and stops at
  // stage. The path_within test ends the climb if path was never below root.
  for (std::string folder = parent_of(path); folder != root && path_within(folder, root);
       folder = parent_of(folder)) {
    // A folder that still holds something also keeps every folder above it from being empty, so
    // the climb can end here.
    if (!env.list_folder(folder).empty()) return;
    env.remove_folder(folder);
  }
}

// The inspection; installed_manifest, when given, receives the installed manifest it judged by,
// so a sync plans from exactly what it inspected.
AddonSyncInspection inspect(const std::string& game_root,
                            const std::optional<std::string>& addon_source, bool with_transactions,
                            platform::Env& env,
                            std::optional<InstalledManifest>* installed_manifest = nullptr) {
  AddonSyncInspection inspection;
  // Game root and source are both checked before either is judged, so a caller with two problems
  // gets both messages at once.
  inspection.game_root = validate_game_root(game_root, env);
  inspection.source =
      addon_source ? validate_addon_source(*addon_source, env)
                   : resolve_bundled_addon_source(std::nullopt, std::nullopt, std::nullopt, env);
  const Layout layout(inspection.game_root.path);
  inspection.destination = layout.destination;
  // Returns a copy of inspection as it is at the call, so unmanaged_files and the other fields
  // must be filled in before verdict is called.
  auto verdict = [&](AddonInstallState state, std::vector<std::string> issues) {
    inspection.state = state;
    inspection.issues = std::move(issues);
    return inspection;
  };
  if (!inspection.game_root.ok() || !inspection.source.ok()) {
    std::vector<std::string> issues;
    if (!inspection.game_root.ok()) issues.push_back(inspection.game_root.message);
    if (!inspection.source.ok()) issues.push_back(inspection.source.message);
    return verdict(AddonInstallState::invalid, std::move(issues));
  }
  // The final verification in sync_addon passes false, because its own backup still lies beside
  // the new live addon at that point and transaction_state would refuse that pair as ambiguous.
  if (with_transactions) {
    inspection.transactions = transaction_state(layout, env);
    if (inspection.transactions.refused())
      return verdict(AddonInstallState::invalid, {*inspection.transactions.issue});
  }
  // Empty when transactions were not read. Otherwise these are the recovery notes, added to the
  // issues of a missing or drifted addon.
  const std::vector<std::string>& leftovers = inspection.transactions.issues;
  const std::string resolved_destination = resolved_or_given(layout.destination, env);
  // Both directions matter. A source inside the destination would be moved away by the update, and
  // a destination inside the source would place the install within the folder it is copied from.
  if (path_within(inspection.source.path, resolved_destination) ||
      path_within(resolved_destination, inspection.source.path))
    return verdict(AddonInstallState::invalid,
                   {"The addon source and install destination overlap."});
  platform::FileStatus destination = own_status(layout.destination, env);
  if (!destination.exists) return verdict(AddonInstallState::missing, leftovers);
  // A link goes on to the find_unsafe_entry check below instead of being reported as not a folder.
  if (!destination.is_folder && !destination.is_link)
    return verdict(AddonInstallState::invalid,
                   {"The addon install destination exists but is not a folder."});
  std::optional<std::string> unsafe = find_unsafe_entry(layout.destination, env);
  std::vector<std::string> listed;
  if (!unsafe) {
    try {
      list_files(layout.destination, "", env, listed);
    } catch (const std::system_error&) {
      unsafe = layout.destination;
    }
  }
  if (unsafe)
    return verdict(AddonInstallState::invalid,
                   {"The installed addon contains an unsafe link or unreadable entry: " +
                    base_name(*unsafe) + "."});
  // The manifest is the companion's own file but is not among the files it lists, so it would
  // otherwise be reported as unmanaged.
  listed.erase(std::remove(listed.begin(), listed.end(), std::string(MANIFEST_FILE_NAME)),
               listed.end());
  sort_folded(listed);

  std::optional<InstalledManifest> manifest =
      read_installed_manifest(child(layout.destination, MANIFEST_FILE_NAME), env);
  // Also passes on an empty result, which tells sync_addon that the existing addon has no usable
  // manifest. The earlier returns leave the caller's value as it was.
  if (installed_manifest) *installed_manifest = manifest;
  // Without a manifest nothing shows which files the companion owns, so all count as unmanaged.
  // The state is drifted, not invalid, so a sync may still take the addon over.
  if (!manifest) {
    inspection.unmanaged_files = listed;
    std::vector<std::string> issues{std::string(NO_MANIFEST_ISSUE)};
    issues.insert(issues.end(), leftovers.begin(), leftovers.end());
    return verdict(AddonInstallState::drifted, std::move(issues));
  }

  const AddonSourceCheck& source = inspection.source;
  std::vector<std::string> issues;
  bool feedback_present = false;
  // A status that cannot be read counts as a missing file.
  try {
    feedback_present = env.file_status(child(layout.destination, FEEDBACK_FILE_NAME)).is_regular;
  } catch (const std::system_error&) {
  }
  if (!feedback_present) issues.emplace_back("feedback_starter_missing");
  if (manifest->addon_version != *source.addon_version)
    issues.emplace_back("addon_version_mismatch");
  // Compares the names alone, whatever their order. Changed contents are found file by file below.
  std::set<std::string> managed, shipped;
  for (const auto& file : manifest->files) managed.insert(file.relative_path);
  for (const auto& file : source.files) shipped.insert(file.relative_path);
  if (managed != shipped) issues.emplace_back("managed_file_set_mismatch");
  for (const ManagedFile& file : source.files) {
    const std::string installed = child(layout.destination, file.relative_path);
    // Installed files are measured against the shipped digests, not those in the installed
    // manifest. The comparison covers path, size and SHA-256. A path that is not a regular file is
    // drift, while an error while reading it is reported as unreadable.
    try {
      if (!env.file_status(installed).is_regular ||
          digest_file(installed, file.relative_path, env) != file) {
        issues.push_back("file_drift:" + file.relative_path);
      }
    } catch (const std::exception&) {
      issues.push_back("file_unreadable:" + file.relative_path);
    }
  }
  // The parsed manifest is encoded again before hashing, so different whitespace in the stored
  // file does not matter. A wrong recorded size or digest does, even when the installed files
  // themselves are right.
  if (hash::sha256_hex(canonical_manifest_bytes(manifest->addon_version, manifest->files)) !=
      *source.manifest_sha256)
    issues.emplace_back("manifest_mismatch");
  issues.insert(issues.end(), leftovers.begin(), leftovers.end());
  // Ownership follows the installed manifest, not the shipped list. A user's file that a new
  // version also ships is therefore unmanaged, which is how sync_addon finds conflicts.
  for (const std::string& path : listed)
    if (!managed.count(path)) inspection.unmanaged_files.push_back(path);
  // Decided in a statement of its own, because inside the call below the move of issues could take
  // place before the empty test.
  const AddonInstallState state =
      issues.empty() ? AddonInstallState::current : AddonInstallState::drifted;
  return verdict(state, std::move(issues));
}

AddonSyncResult failure(const std::string& destination, std::string code, std::string message,
                        std::vector<std::string> warnings = {}) {
  AddonSyncResult result;
  result.outcome = AddonSyncOutcome::failed;
  result.destination = destination;
  result.error_code = std::move(code);
  result.message = std::move(message);
  result.warnings = std::move(warnings);
  return result;
}

std::string new_transaction_id(platform::Env& env) {
  std::string bytes = env.random_bytes(16);
  // A version 4 (random) UUID: its version and variant bits set.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  // With random bytes 0xAB and 0xFF at positions 6 and 8: 0xAB & 0x0F is 0x0B, and with 0x40 set
  // gives 0x4B; 0xFF & 0x3F is 0x3F, and with 0x80 set gives 0xBF.
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  // Sixteen bytes give the 32 hex digits that is_valid_transaction_id asks for. An id of another
  // form would make a later recovery refuse the folders as ambiguous.
  return hash::to_hex(bytes);
}

// What the stage is built from: the previous install's files to keep and to drop.
struct Plan {
  // True when anything stood at the destination. It decides whether the stage starts as a copy,
  // whether a backup is made, and whether the result says updated or installed.
  bool existed = false;
  std::optional<InstalledManifest> old_manifest;
  // Unmanaged files that the new version does not ship. copy_tree carries them over with the rest;
  // this list serves the report.
  std::vector<std::string> preserved;
  // Files in the old manifest that are no longer shipped. All old managed files are removed from
  // the stage, and this list picks out those that will not come back.
  std::vector<std::string> stale;
};

// Builds and verifies the stage; raises on any failure. Returns the stale paths it removed.
std::vector<std::string> build_stage(const std::string& stage, const Layout& layout,
                                     const AddonSourceCheck& source, const Plan& plan,
                                     const AddonSyncOptions& options, platform::Env& env) {
  // The stage begins as a full copy of the live addon, loses every file the old manifest lists,
  // then receives the shipped files, a new manifest and, if needed, the feedback file. The live
  // folder is only read, so a failure here costs no more than the stage.
  std::vector<std::string> removed_stale;
  if (plan.existed) {
    copy_tree(layout.destination, stage, options, env);
    env.remove_file(child(stage, MANIFEST_FILE_NAME));
    if (plan.old_manifest) {
      for (const ManagedFile& file : plan.old_manifest->files) {
        // Each path comes from a file inside the installed addon and is about to be deleted, so it
        // is tested again right before use. A runtime file listed as managed stops the staging.
        std::optional<std::string> safe = safe_relative_path(file.relative_path);
        if (!safe || is_runtime_file(*safe))
          throw std::runtime_error("refusing to remove unsafe managed path: " + file.relative_path);
        const std::string path = child(stage, *safe);
        platform::FileStatus status = env.link_status(path);
        if (status.is_folder)
          throw std::runtime_error("managed file path is a directory: " + file.relative_path);
        // The user may have deleted a managed file; it needs no removal and is not reported as
        // removed.
        if (!status.exists) continue;
        env.remove_file(path);
        if (std::find(plan.stale.begin(), plan.stale.end(), *safe) != plan.stale.end())
          removed_stale.push_back(*safe);
        // Clears folders that a dropped file leaves empty. Folders the new version needs are
        // created again by the copy loop.
        remove_empty_parents(path, stage, env);
      }
    }
  } else {
    env.create_folders(stage);
  }
  for (const ManagedFile& file : source.files) {
    const std::string target = child(stage, file.relative_path);
    env.create_folders(parent_of(target));
    const std::string from = child(source.path, file.relative_path);
    options.copy_file ? options.copy_file(from, target)
                      : copy_file_with_metadata(from, target, env);
  }
  env.write_file_synced(child(stage, MANIFEST_FILE_NAME),
                        canonical_manifest_bytes(*source.addon_version, source.files), FILE_MODE);
  const std::string feedback = child(stage, FEEDBACK_FILE_NAME);
  // The starter is written just when create_new_file reports that it made the file, so feedback
  // carried over from the previous install keeps its contents.
  if (env.create_new_file(feedback, FILE_MODE))
    env.write_file_synced(feedback, feedback_starter_bytes(), FILE_MODE);

  // Reads the manifest back from disk with the reader that later inspections use, so one it would
  // reject fails here, before the live addon is moved.
  std::optional<InstalledManifest> staged =
      read_installed_manifest(child(stage, MANIFEST_FILE_NAME), env);
  if (!staged) throw std::runtime_error("staged management manifest is invalid");
  // The file lists are compared as sequences, so order counts as well as paths, sizes and digests.
  if (staged->addon_version != *source.addon_version || staged->files != source.files)
    throw std::runtime_error("staged management manifest does not match the bundled addon");
  // Hashes the copies against the digests taken when the source was validated. A source file that
  // changed in between, or a faulty copy, fails the staging.
  for (const ManagedFile& file : source.files) {
    if (digest_file(child(stage, file.relative_path), file.relative_path, env) != file)
      throw std::runtime_error("staged file verification failed: " + file.relative_path);
  }
  env.sync_folder(stage);
  sort_folded(removed_stale);
  return removed_stale;
}

}  // namespace

std::string_view to_text(AddonInstallState state) {
  switch (state) {
    case AddonInstallState::missing:
      return "missing";
    case AddonInstallState::current:
      return "current";
    case AddonInstallState::drifted:
      return "drifted";
    case AddonInstallState::invalid:
      return "invalid";
  }
  // Reached just for a value outside the enum. The switch has no default, so a compiler can warn
  // when a new state is not handled.
  return "invalid";
}

std::string_view to_text(AddonSyncOutcome outcome) {
  switch (outcome) {
    case AddonSyncOutcome::installed:
      return "installed";
    case AddonSyncOutcome::updated:
      return "updated";
    case AddonSyncOutcome::up_to_date:
      return "up_to_date";
    case AddonSyncOutcome::failed:
      return "failed";
  }
  return "failed";
}

// The transaction state has no key of its own; its notes or its refusal appear among the issues.
bj::object AddonSyncInspection::to_json() const {
  return {{"state", to_text(state)},
          {"destination", destination},
          {"game_root", game_root.to_json()},
          {"source", source.to_json()},
          {"issues", text_array(issues)},
          {"unmanaged_files", text_array(unmanaged_files)},
          {"ok", ok()}};
}

bj::object AddonSyncResult::to_json() const {
  return {{"outcome", to_text(outcome)},
          {"destination", destination},
          {"message", message},
          {"addon_version", optional_text(addon_version)},
          {"manifest_sha256", optional_text(manifest_sha256)},
          {"copied_files", text_array(copied_files)},
          {"removed_stale_managed_files", text_array(removed_stale_managed_files)},
          {"preserved_unmanaged_files", text_array(preserved_unmanaged_files)},
          {"error_code", optional_text(error_code)},
          {"warnings", text_array(warnings)},
          {"ok", ok()},
          {"changed", changed()}};
}

// Neither validates the game root nor repairs anything, so it can be called to see leftovers
// without starting a sync.
AddonTransactionState read_transaction_state(const std::string& game_root, platform::Env& env) {
  return transaction_state(Layout(resolved_or_given(game_root, env)), env);
}

std::string feedback_starter_bytes() { return watcher::feedback_csv_bytes({}); }

std::string addon_destination(const std::string& game_root, platform::Env& env) {
  return Layout(resolved_or_given(game_root, env)).destination;
}

// Uppercase digits are refused. The version and variant bits are not tested, so a caller's id need
// not be a UUID.
bool is_valid_transaction_id(std::string_view value) {
  return value.size() == 32 && is_lower_hex(value);
}

void copy_file_with_metadata(const std::string& source, const std::string& target,
                             platform::Env& env) {
  std::optional<files::OpenFile> file = files::OpenFile::open(source, env);
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + source);
  // Taken from the open file rather than from the path, so mode and contents belong to the same
  // file even if the path is replaced meanwhile.
  const platform::FileStatus status = file->status();
  const std::string bytes = file->read_to_end(0);
  // Of the metadata, the permission mode is carried over: 0755 stays 0755, while 0 becomes 0644.
  // The whole file is held in memory while it is copied.
  env.write_file_synced(target, bytes, status.mode ? status.mode : FILE_MODE);
}

AddonSyncInspection inspect_addon_sync(const std::string& game_root,
                                       const std::optional<std::string>& addon_source,
                                       platform::Env& env) {
  return inspect(game_root, addon_source, true, env);
}

AddonSyncResult sync_addon(const std::string& game_root, const AddonSyncOptions& options,
                           platform::Env& env) {
  // Worked out before the root is validated, so that the earliest failures can name a destination
  // too.
  const std::string early_destination = addon_destination(game_root, env);
  if (options.transaction_id && !is_valid_transaction_id(*options.transaction_id))
    return failure(early_destination, "invalid_transaction_id",
                   "Addon sync requires a lowercase 32-hex transaction id.");
  try {
    // Asked here and again after staging, since the game may start while files are copied. A check
    // that raises is treated as not idle, never as permission to go on.
    if (options.busy_check && options.busy_check())
      return failure(early_destination, "busy",
                     "Addon sync was not started because the game client or Game Link is running.");
  } catch (const std::exception& error) {
    return failure(
        early_destination, "busy_check_failed",
        "Addon sync could not confirm that the game link is idle: " + std::string(error.what()));
  }

  std::vector<std::string> warnings;
  GameRootCheck root_check = validate_game_root(game_root, env);
  // Recovery runs when the sync picks its own id; with a caller's id, leftovers stay and the
  // inspection below just judges them. An invalid game root is passed over here and reported by
  // that inspection.
  if (root_check.ok() && !options.transaction_id) {
    Recovery recovery = recover_transactions(Layout(root_check.path), env);
    if (recovery.code)
      return failure(early_destination, *recovery.code, recovery.message, recovery.warnings);
    warnings = std::move(recovery.warnings);
  }

  std::optional<InstalledManifest> old_manifest;
  AddonSyncInspection inspection =
      inspect(game_root, options.addon_source, true, env, &old_manifest);
  const Layout layout(inspection.game_root.path);
  if (inspection.state == AddonInstallState::invalid) {
    // A bad game root is named before a bad source. Any other invalid state, such as an overlap,
    // an unsafe entry or a refused transaction, becomes unsafe_layout.
    std::string code = !inspection.game_root.ok() ? "invalid_game_root"
                       : !inspection.source.ok()  ? "invalid_addon_source"
                                                  : "unsafe_layout";
    return failure(inspection.destination, code,
                   "Addon sync was not started: " + join(inspection.issues, " "), warnings);
  }
  // Refers into inspection, which must therefore stay unchanged and alive until the sync returns.
  const AddonSourceCheck& source = inspection.source;
  // Every later failure names the version it was trying to install.
  auto failed = [&](std::string code, std::string message) {
    AddonSyncResult result =
        failure(layout.destination, std::move(code), std::move(message), warnings);
    result.addon_version = source.addon_version;
    result.manifest_sha256 = source.manifest_sha256;
    return result;
  };
  // Nothing is staged for a current addon. The warnings may still tell of a backup restored or
  // leftovers removed by the recovery above.
  if (inspection.state == AddonInstallState::current) {
    AddonSyncResult result;
    result.outcome = AddonSyncOutcome::up_to_date;
    result.destination = layout.destination;
    result.message = "Addon " + *source.addon_version + " is already up to date.";
    result.addon_version = source.addon_version;
    result.manifest_sha256 = source.manifest_sha256;
    result.preserved_unmanaged_files = inspection.unmanaged_files;
    result.warnings = warnings;
    return result;
  }

  // Resolves afresh on each call, because it is asked before and after the AddOns folder is
  // created. The first call keeps create_folders from making folders outside the game; the second
  // judges the folder that now exists. A path that cannot be resolved counts as outside.
  auto add_ons_inside = [&] {
    try {
      return path_within(resolve_path(layout.add_ons, env), layout.root);
    } catch (const std::system_error&) {
      return false;
    }
  };
  if (!add_ons_inside())
    return failed("unsafe_destination",
                  "The AddOns folder resolves outside the selected game installation.");
  try {
    env.create_folders(layout.add_ons);
  } catch (const std::exception& error) {
    return failed("prepare_failed",
                  "The AddOns folder could not be prepared: " + std::string(error.what()));
  }
  if (is_link(layout.add_ons, env) || !add_ons_inside())
    return failed("unsafe_destination",
                  "The AddOns folder is an unsafe link or resolves outside the game installation.");

  std::string id;
  try {
    id = options.transaction_id ? *options.transaction_id : new_transaction_id(env);
  } catch (const std::exception& error) {
    return failed("prepare_failed",
                  "The AddOns folder could not be prepared: " + std::string(error.what()));
  }
  const std::string stage = layout.transaction_path(STAGE, id);
  const std::string backup = layout.transaction_path(BACKUP, id);
  const std::string rejected = layout.transaction_path(FAILED, id);
  // All three names are tested before anything is written, since the rollback needs the failed
  // name free as well. A path whose status cannot be read counts as taken.
  if (exists_or_link(stage, env) || exists_or_link(backup, env) || exists_or_link(rejected, env))
    return failed("transaction_collision",
                  "The selected addon transaction namespace already exists.");

  Plan plan;
  plan.existed = exists_or_link(layout.destination, env);
  plan.old_manifest = std::move(old_manifest);
  std::set<std::string> wanted;
  for (const auto& file : source.files) wanted.insert(file.relative_path);
  std::vector<std::string> conflicts;
  // Suppose the old manifest lists a.lua, the new version ships a.lua and b.lua, and the user has
  // added b.lua and c.lua. Then b.lua is a conflict and c.lua is preserved.
  for (const std::string& path : inspection.unmanaged_files)
    (wanted.count(path) ? conflicts : plan.preserved).push_back(path);
  // Without an old manifest, ownership is unknown and files with shipped names are expected from
  // an earlier copy, so they are replaced instead of blocking the sync.
  if (plan.old_manifest && !conflicts.empty()) {
    sort_folded(conflicts);
    return failed(
        "unmanaged_conflict",
        "The update would overwrite files not managed by the Companion: " + join(conflicts, ", "));
  }
  if (plan.old_manifest)
    for (const auto& file : plan.old_manifest->files)
      if (!wanted.count(file.relative_path)) plan.stale.push_back(file.relative_path);

  auto remove_stage = [&] { guarded_remove(stage, layout.add_ons, STAGE_PREFIX, env); };
  std::vector<std::string> removed_stale;
  try {
    removed_stale = build_stage(stage, layout, source, plan, options, env);
  } catch (const std::exception& error) {
    // A cleanup error is dropped so that the staging error, the real cause, is reported. A stage
    // that remains is found by a later recovery.
    try {
      remove_stage();
    } catch (const std::exception&) {
    }
    return failed("stage_failed",
                  "The addon could not be staged safely: " + std::string(error.what()));
  }

  // Keeps the text of a raising check, so that both outcomes share the one stage removal below
  // before each reports its own code.
  std::optional<std::string> busy_error;
  bool busy = false;
  try {
    busy = options.busy_check && options.busy_check();
  } catch (const std::exception& error) {
    busy_error = error.what();
  }
  if (busy || busy_error) {
    try {
      remove_stage();
    } catch (const std::exception& error) {
      return failed("busy_cleanup_failed",
                    "Addon activation was stopped, but its staged copy could not be cleaned "
                    "safely: " +
                        std::string(error.what()));
    }
    if (busy_error)
      return failed(
          "busy_check_failed",
          "Addon activation could not confirm that the game link remained idle: " + *busy_error);
    return failed("busy",
                  "Addon activation was stopped because the game client or Game Link started "
                  "running.");
  }

  // These record how far the renames got, so the rollback undoes just the steps that took place.
  bool moved_old = false, activated = false;
  try {
    if (plan.existed) {
      // Between the two renames there is no live addon. A run that ends there leaves a backup
      // without a destination, which recover_transactions renames back.
      env.replace_file(layout.destination, backup);
      moved_old = true;
    }
    env.replace_file(stage, layout.destination);
    activated = true;
    env.sync_folder(layout.add_ons);
    // Anything short of current raises and starts the rollback, including a file that drifted
    // after the stage was verified.
    if (inspect(game_root, options.addon_source, false, env).state != AddonInstallState::current)
      throw std::runtime_error("the activated addon failed final verification");
  } catch (const std::exception& error) {
    std::string message = "The addon update was rolled back: " + std::string(error.what());
    try {
      // The new addon is moved aside first because the backup needs the destination name. Deleting
      // it waits until the old addon is live again, so an error while deleting cannot cost the
      // user a working addon.
      if (activated && exists_or_link(layout.destination, env))
        env.replace_file(layout.destination, rejected);
      if (moved_old && exists_or_link(backup, env)) env.replace_file(backup, layout.destination);
      if (exists_or_link(stage, env)) remove_stage();
      if (exists_or_link(rejected, env))
        guarded_remove(rejected, layout.add_ons, FAILED_PREFIX, env);
      env.sync_folder(layout.add_ons);
    } catch (const std::exception& rollback_error) {
      // The code stays activation_failed; the rollback's own error is added to the text, so the
      // first cause is still named.
      message += " Rollback also reported: " + std::string(rollback_error.what());
    }
    return failed("activation_failed", message);
  }

  if (exists_or_link(backup, env)) {
    // The new addon is live and verified by now, so a backup that cannot be deleted yields a
    // warning, not a failure.
    try {
      guarded_remove(backup, layout.add_ons, BACKUP_PREFIX, env);
    } catch (const std::exception& error) {
      warnings.push_back("The previous addon backup could not be removed: " +
                         std::string(error.what()));
    }
  }
  AddonSyncResult result;
  result.outcome = plan.existed ? AddonSyncOutcome::updated : AddonSyncOutcome::installed;
  result.destination = layout.destination;
  result.message = "Addon " + *source.addon_version +
                   (plan.existed ? " was updated successfully." : " was installed successfully.");
  result.addon_version = source.addon_version;
  result.manifest_sha256 = source.manifest_sha256;
  // Lists every shipped file, not just the changed ones, since each sync copies all of them into a
  // new stage.
  for (const auto& file : source.files) result.copied_files.push_back(file.relative_path);
  // Holds the stale files that were actually found and deleted from the stage, which can be fewer
  // than plan.stale.
  result.removed_stale_managed_files = std::move(removed_stale);
  sort_folded(plan.preserved);
  result.preserved_unmanaged_files = std::move(plan.preserved);
  result.warnings = std::move(warnings);
  return result;
}

}  // namespace velbrook::addon_setup
