// The shipped addon folder (the addon source) checked before anything is copied into the game:
// its name, no links, the required files, a readable module description (Velbrook.mod), paths
// every supported system can store and no two differing only in letter case. A valid source is
// summarised as its managed files with sizes and SHA-256 digests; the same list, written into the
// installed addon as the manifest, later says which files the companion owns there. Only reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"
#include "companion/platform/env.h"

namespace velbrook::addon_setup {

namespace bj = boost::json;

inline constexpr std::string_view ADDON_NAME = "Velbrook";
inline constexpr std::string_view ADDON_SOURCE_RELATIVE = "addon/Velbrook";
inline constexpr std::array<std::string_view, 4> REQUIRED_ADDON_FILES = {
    "Velbrook.mod", "Velbrook.lua", "Velbrook_Window.xml", "Velbrook_Window.lua"};
inline constexpr std::string_view MODULE_FILE_NAME = "Velbrook.mod";
inline constexpr std::string_view MANIFEST_FILE_NAME = ".quorvane-managed-addon.json";
inline constexpr int MANIFEST_SCHEMA = 1;
// Digests stream each file in pieces of this size.
inline constexpr std::uint64_t DIGEST_CHUNK_BYTES = 1048576;

enum class AddonSourceCode {
  valid,
  not_found,
  not_directory,
  wrong_directory_name,
  unsafe_tree,
  invalid_module,
  missing_files,
  empty,
};
std::string_view to_text(AddonSourceCode code);

struct ManagedFile {
  std::string relative_path;  // '/'-separated, in safe form
  std::uint64_t size = 0;
  std::string sha256;  // 64 lowercase hex digits
  bool operator==(const ManagedFile&) const = default;
};

struct AddonSourceCheck {
  AddonSourceCode code = AddonSourceCode::not_found;
  std::string path;  // the resolved source folder
  std::string message;
  std::optional<std::string> addon_version;    // when valid
  std::vector<ManagedFile> files;              // when valid, by case-folded relative path
  std::optional<std::string> manifest_sha256;  // when valid
  bool ok() const { return code == AddonSourceCode::valid; }
  bj::object to_json() const;
};

// The check of a folder.
AddonSourceCheck validate_addon_source(const std::string& path,
                                       platform::Env& env = platform::Env::system());

// The check of the shipped addon: the explicit folder when given; else, when frozen_root (the
// packaged resources root) is given, the first valid of frozen_root/addon/Velbrook and
// frozen_root/Velbrook; else source_repo_root/addon/Velbrook, where source_repo_root defaults to
// the program's resource root.
AddonSourceCheck resolve_bundled_addon_source(
    const std::optional<std::string>& explicit_source = std::nullopt,
    const std::optional<std::string>& frozen_root = std::nullopt,
    const std::optional<std::string>& source_repo_root = std::nullopt,
    platform::Env& env = platform::Env::system());

// The safe form of a relative path (normalised, '/'-separated) or nothing when the text is empty,
// holds '\', is absolute, has a ".." segment, or a segment that ends in a space or '.', holds a
// character Windows refuses or has a reserved stem (con, prn, aux, nul, com1-9, lpt1-9).
std::optional<std::string> safe_relative_path(std::string_view text);

// Whether a relative path names a file the addon or the companion writes at run time (logs,
// temporaries, the feedback file, the manifest, ...): never copied, managed or removed by a sync.
bool is_runtime_file(std::string_view relative_path);

struct ModuleDescription {
  std::string version;
  std::vector<std::string> files;  // declared paths in safe form, document order
};
// Velbrook.mod's declared version and files, or the operator's text of why it cannot be used.
struct ModuleReading {
  std::optional<ModuleDescription> module;
  std::string error;
};
ModuleReading read_module_description(const std::string& mod_path,
                                      platform::Env& env = platform::Env::system());

// The manifest document and its canonical bytes (sorted keys, no whitespace, ASCII with \u
// escapes, one line feed); manifest_sha256 is the SHA-256 of these bytes.
bj::object manifest_document(std::string_view addon_version, const std::vector<ManagedFile>& files);
std::string canonical_manifest_bytes(std::string_view addon_version,
                                     const std::vector<ManagedFile>& files);

struct InstalledManifest {
  std::string addon_version;
  std::vector<ManagedFile> files;  // in stored order, paths in safe form
};
// The manifest at path, or nothing when it is missing, unreadable or breaks any rule.
std::optional<InstalledManifest> read_installed_manifest(
    const std::string& path, platform::Env& env = platform::Env::system());

// Size and SHA-256 of a file, read in DIGEST_CHUNK_BYTES pieces; raises std::system_error when it
// is missing or cannot be read.
ManagedFile digest_file(const std::string& path, std::string relative_path,
                        platform::Env& env = platform::Env::system());

}  // namespace velbrook::addon_setup
