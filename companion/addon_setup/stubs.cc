// Placeholder bodies so callers can build against the headers; replaced next.
#include "companion/addon_setup/addon_source.h"
#include "companion/addon_setup/addon_sync.h"
#include "companion/addon_setup/game_root.h"
#include "companion/addon_setup/path_safety.h"

namespace velbrook::addon_setup {

// These bodies have the same signatures as those in path_safety.cc, so a program can link only one
// of the two. Here the path comes back unchanged: "~" is not expanded and nothing is made
// absolute.
std::string resolve_path(const std::string& path, platform::Env&) { return path; }
// The answer is false even when both paths are equal.
bool path_within(const std::string&, const std::string&) { return false; }
bool is_link(const std::string&, platform::Env&) { return false; }
// The empty braces give nullopt, the same value a tree without links yields, and the file system
// is not consulted.
std::optional<std::string> find_unsafe_entry(const std::string&, platform::Env&) { return {}; }

std::string_view to_text(GameRootCode) { return "not_found"; }
bj::object GameRootCheck::to_json() const { return {}; }
bj::object GameRootDetection::to_json() const { return {}; }
// Echoes the path as given, with the not_found code and no missing markers, so ok() is false for
// any folder.
GameRootCheck validate_game_root(const std::string& path, platform::Env&) {
  return {GameRootCode::not_found, path, "The selected folder does not exist.", {}};
}
// A default GameRootDetection carries not_found, no selected path and no checks, even when
// candidates are passed in.
GameRootDetection detect_game_root(const std::optional<std::vector<std::string>>&, platform::Env&) {
  return {};
}
std::string default_game_root(platform::Env&) { return {}; }
std::vector<std::string> game_root_candidates(const std::optional<std::string>&, platform::Env&) {
  return {};
}

std::string_view to_text(AddonSourceCode) { return "not_found"; }
bj::object AddonSourceCheck::to_json() const { return {}; }
AddonSourceCheck validate_addon_source(const std::string&, platform::Env&) { return {}; }
AddonSourceCheck resolve_bundled_addon_source(const std::optional<std::string>&,
                                              const std::optional<std::string>&,
                                              const std::optional<std::string>&, platform::Env&) {
  return {};
}
// Returns nullopt for any input, so a caller gets no relative path to work with.
std::optional<std::string> safe_relative_path(std::string_view) { return {}; }
bool is_runtime_file(std::string_view) { return false; }
ModuleReading read_module_description(const std::string&, platform::Env&) { return {}; }
bj::object manifest_document(std::string_view, const std::vector<ManagedFile>&) { return {}; }
std::string canonical_manifest_bytes(std::string_view, const std::vector<ManagedFile>&) {
  return {};
}
std::optional<InstalledManifest> read_installed_manifest(const std::string&, platform::Env&) {
  return {};
}
// Keeps the relative path it was handed and fills the rest with zero and empty values; the file
// itself is not opened.
ManagedFile digest_file(const std::string&, std::string relative_path, platform::Env&) {
  return {std::move(relative_path), 0, {}};
}

std::string_view to_text(AddonInstallState) { return "invalid"; }
std::string_view to_text(AddonSyncOutcome) { return "failed"; }
bj::object AddonSyncInspection::to_json() const { return {}; }
bj::object AddonSyncResult::to_json() const { return {}; }
AddonTransactionState read_transaction_state(const std::string&, platform::Env&) { return {}; }
std::string feedback_starter_bytes() { return {}; }
// Plain concatenation: "/g" gives "/g/Interface/AddOns/Velbrook", and an empty root gives a path
// starting at "/Interface".
std::string addon_destination(const std::string& game_root, platform::Env&) {
  return game_root + "/Interface/AddOns/Velbrook";
}
bool is_valid_transaction_id(std::string_view) { return false; }
// Returns normally without creating the destination, so a normal return does not show that a copy
// exists.
void copy_file_with_metadata(const std::string&, const std::string&, platform::Env&) {}
AddonSyncInspection inspect_addon_sync(const std::string&, const std::optional<std::string>&,
                                       platform::Env&) {
  return {};
}
// Neither the options nor the paths are looked at, and the result is a default-constructed one.
AddonSyncResult sync_addon(const std::string&, const AddonSyncOptions&, platform::Env&) {
  return {};
}

}  // namespace velbrook::addon_setup
