/*
 * Checks that a folder holds a complete Velbrook addon, records its files with sizes and digests,
 * and reads back the manifest of an installed copy. resolve_bundled_addon_source picks candidate
 * folders and hands them to validate_addon_source, which goes from the folder itself to its module
 * description, then to the digests, and last compares the declared files with the recorded ones.
 * The source check and the manifest reader share safe_relative_path and is_runtime_file, so both
 * hold paths to the same rules. Problems in a source come back as a check with a code and a
 * message, while an unusable manifest is simply no value.
 */
#include "companion/addon_setup/addon_source.h"

#include <pugixml.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "companion/addon_setup/path_safety.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/resources.h"
#include "companion/common/unicode.h"

namespace velbrook::addon_setup {

namespace {

constexpr std::array<std::string_view, 8> RUNTIME_SUFFIXES = {".bak", ".log", ".old",  ".pid",
                                                              ".pyc", ".tmp", ".lock", ".jsonl"};
// The manifest is listed here because it describes the other files and cannot contain its own
// digest.
constexpr std::array<std::string_view, 3> RUNTIME_FILE_NAMES = {"thumbs.db", ".ds_store",
                                                                MANIFEST_FILE_NAME};
// Compared directly with the folded file name, so it must stay in lower case, unlike the tables,
// whose entries are folded when compared. It matches "Velbrook_Feedback.csv".
constexpr std::string_view RUNTIME_FILE_PREFIX = "velbrook_feedback";
constexpr std::array<std::string_view, 2> RUNTIME_FOLDER_NAMES = {"__pycache__", ".git"};
constexpr std::array<std::string_view, 4> RESERVED_STEMS = {"con", "prn", "aux", "nul"};
// Slash and backslash are absent because safe_relative_path deals with them before it looks at a
// segment.
constexpr std::string_view INVALID_CHARACTERS = "<>:\"|?*";

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// The result therefore always has a last element, which is_runtime_file relies on. The parts are
// views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Folds the table's side only; the caller must pass text that is already folded, or a match is
// missed.
bool contains_folded(const auto& names, std::string_view folded) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view name) { return unicode::casefold(name) == folded; });
}

// Windows reserves device names whatever extension follows, so only the part before the first dot
// counts: "CON.tar.txt" is reserved. Of the numbered ports, "com1" to "com9" and "lpt1" to "lpt9"
// match, while "com0" and "com10" do not.
bool is_reserved_stem(std::string_view segment) {
  const std::string stem = unicode::casefold(segment.substr(0, segment.find('.')));
  if (contains_folded(RESERVED_STEMS, stem)) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The segment must not be empty, since its last character is read first. Windows drops a trailing
// space or dot, so "a." would land on the same file as "a".
bool is_safe_segment(std::string_view segment) {
  if (segment.back() == ' ' || segment.back() == '.') return false;
  // The bytes are taken as unsigned so that those of non-ASCII UTF-8 text do not count as negative
  // and fall below 32.
  for (unsigned char c : segment)
    if (c < 32 || INVALID_CHARACTERS.find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  return !is_reserved_stem(segment);
}

// The file name's last suffix, as "a.b.LOG" -> ".LOG"; none for ".hidden" or "name.".
std::string_view last_suffix(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Drops a namespace prefix, so "ui:File" and "File" both give "File".
std::string local_name(const char* tag) {
  std::string_view name(tag);
  std::size_t colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Every element below node (any depth, node itself excluded) whose local tag is name, in document
// order; at most one when first_only.
struct ElementCollector : pugi::xml_tree_walker {
  std::string_view name;
  bool first_only = false;
  std::vector<pugi::xml_node> found;
  bool for_each(pugi::xml_node& node) override {
    if (node.type() == pugi::node_element && local_name(node.name()) == name) found.push_back(node);
    // Returning false ends the walk, so with first_only it stops at the first match.
    return !(first_only && !found.empty());
  }
};

std::vector<pugi::xml_node> elements_named(pugi::xml_node node, std::string_view name,
                                           bool first_only = false) {
  ElementCollector collector;
  collector.name = name;
  collector.first_only = first_only;
  node.traverse(collector);
  return collector.found;
}

// The walk starts at the document, which is the parent of the root element, so the root can match
// too. The empty node returned when nothing matches tests as false.
pugi::xml_node first_element_named(const pugi::xml_document& document, std::string_view name) {
  auto found = elements_named(document, name, true);
  return found.empty() ? pugi::xml_node() : found.front();
}

// Orders by case-folded text, the exact text breaking ties so the order is total.
bool folded_less(const std::string& a, const std::string& b) {
  // "A.lua" and "a.lua" fold to the same text, so the exact text decides and "A.lua" comes first.
  std::string fa = unicode::casefold(a), fb = unicode::casefold(b);
  return fa != fb ? fa < fb : a < b;
}

std::string child(const std::string& folder, std::string_view relative) {
  return folder + "/" + std::string(relative);
}

// Every regular file below root as '/'-separated relative paths; links are not followed.
void list_files(const std::string& root, const std::string& relative, platform::Env& env,
                std::vector<std::string>& out) {
  const std::string folder = relative.empty() ? root : child(root, relative);
  for (const std::string& name : env.list_folder(folder)) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    // This looks at the entry itself rather than at a link's target. What is neither a folder nor
    // a regular file is left out without an error.
    platform::FileStatus status = env.link_status(child(root, rel));
    if (status.is_folder)
      list_files(root, rel, env, out);
    else if (status.is_regular)
      out.push_back(rel);
  }
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Upper case digits are refused, so a digest
// has one spelling only.
bool is_lower_hex_digest(const bj::value& value) {
  if (!value.is_string()) return false;
  const bj::string& text = value.as_string();
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

// Leaves the version, the files and the manifest digest unset, so a failed check never carries a
// partial record.
AddonSourceCheck failed_check(AddonSourceCode code, std::string path, std::string message) {
  AddonSourceCheck check;
  check.code = code;
  check.path = std::move(path);
  check.message = std::move(message);
  return check;
}

}  // namespace

std::string_view to_text(AddonSourceCode code) {
  switch (code) {
    case AddonSourceCode::valid:
      return "valid";
    case AddonSourceCode::not_found:
      return "not_found";
    case AddonSourceCode::not_directory:
      return "not_directory";
    case AddonSourceCode::wrong_directory_name:
      return "wrong_directory_name";
    case AddonSourceCode::unsafe_tree:
      return "unsafe_tree";
    case AddonSourceCode::invalid_module:
      return "invalid_module";
    case AddonSourceCode::missing_files:
      return "missing_files";
    case AddonSourceCode::empty:
      return "empty";
  }
  // Reached only by a value outside the enumerators. Without a default case in the switch,
  // compilers can warn when a new code is not handled.
  return "not_found";
}

// A missing version or digest is written as null instead of being left out, so the keys are the
// same for valid and failed checks.
bj::object AddonSourceCheck::to_json() const {
  bj::array listed;
  for (const auto& file : files)
    listed.emplace_back(bj::object{
        {"relative_path", file.relative_path}, {"size", file.size}, {"sha256", file.sha256}});
  return {{"code", to_text(code)},
          {"path", path},
          {"message", message},
          {"addon_version", addon_version ? bj::value(*addon_version) : bj::value(nullptr)},
          {"files", std::move(listed)},
          {"manifest_sha256", manifest_sha256 ? bj::value(*manifest_sha256) : bj::value(nullptr)},
          {"ok", ok()}};
}

// Returns a cleaned spelling, which callers must use in place of the input: "./a//b" becomes
// "a/b". A leading slash, a backslash or a ".." segment is refused, and the colon among the
// invalid characters also refuses drive prefixes such as "C:". A text that cleans to nothing, such
// as ".", has no result.
std::optional<std::string> safe_relative_path(std::string_view text) {
  if (text.empty() || text.find('\\') != std::string_view::npos || text.front() == '/')
    return std::nullopt;
  std::string out;
  for (std::string_view segment : split(text, '/')) {
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || !is_safe_segment(segment)) return std::nullopt;
    if (!out.empty()) out += '/';
    out += segment;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_runtime_file(std::string_view relative_path) {
  std::vector<std::string_view> segments = split(relative_path, '/');
  const std::string_view name = segments.back();
  segments.pop_back();
  // Only the parent folders are compared with the folder names, at any depth: "Source/.git/config"
  // is a runtime file through its folder.
  for (std::string_view folder : segments)
    if (contains_folded(RUNTIME_FOLDER_NAMES, unicode::casefold(folder))) return true;
  const std::string folded = unicode::casefold(name);
  if (contains_folded(RUNTIME_FILE_NAMES, folded) || folded.starts_with(RUNTIME_FILE_PREFIX))
    return true;
  // Only the last suffix counts, so "a.log" is a runtime file and "a.log.txt" is not.
  std::string_view suffix = last_suffix(name);
  return !suffix.empty() && contains_folded(RUNTIME_SUFFIXES, unicode::casefold(suffix));
}

// Gives either a description or an error text. Read and parse failures are caught and reported
// through that text too, so the caller needs no handler for them.
ModuleReading read_module_description(const std::string& mod_path, platform::Env& env) {
  std::string bytes;
  try {
    bytes = files::read_bytes(mod_path, env);
  } catch (const std::exception& error) {
    return {std::nullopt, "Velbrook.mod could not be read: " + std::string(error.what())};
  }
  pugi::xml_document document;
  pugi::xml_parse_result parsed = document.load_buffer(bytes.data(), bytes.size());
  if (!parsed)
    return {std::nullopt, "Velbrook.mod could not be read: " + std::string(parsed.description())};

  // The first element in document order, the root included, whose local tag is UiMod.
  pugi::xml_node module = first_element_named(document, "UiMod");
  // The missing node is tested first. A UiMod without a name attribute reads as an empty name and
  // is refused here as well.
  if (!module || std::string_view(module.attribute("name").value()) != ADDON_NAME)
    return {std::nullopt, "Velbrook.mod does not declare the Velbrook addon"};
  ModuleDescription description;
  description.version = std::string(unicode::trim(module.attribute("version").value()));
  if (description.version.empty()) return {std::nullopt, "Velbrook.mod has no addon version"};

  std::vector<pugi::xml_node> declared_files = elements_named(module, "File");
  for (pugi::xml_node node : declared_files) {
    std::string declared = node.attribute("name").value();
    // Module files may use Windows separators, which safe_relative_path refuses, so
    // "Source\Core.lua" is turned into "Source/Core.lua" first. Since the change comes before the
    // check, "..\x" is still refused, as "../x". A File element without a name gives an empty
    // path, which is refused too.
    std::replace(declared.begin(), declared.end(), '\\', '/');
    std::optional<std::string> safe = safe_relative_path(declared);
    if (!safe) return {std::nullopt, "Velbrook.mod contains an unsafe file path"};
    description.files.push_back(std::move(*safe));
  }
  if (description.files.empty()) return {std::nullopt, "Velbrook.mod declares no addon files"};
  return {std::move(description), {}};
}

// Reads piece by piece, so a large file is never held in memory whole. An empty file is valid,
// with size 0 and the digest of no input. A file that cannot be opened throws, which
// validate_addon_source turns into a failed check.
ManagedFile digest_file(const std::string& path, std::string relative_path, platform::Env& env) {
  std::unique_ptr<platform::ReadOnlyFile> file = env.open_read_only(path);
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path);
  hash::Sha256Stream digest;
  std::uint64_t size = 0;
  while (true) {
    // The size so far is also the offset of the next read, so it must grow by exactly what was
    // digested. An empty piece marks the end.
    std::string piece = file->read_at(size, DIGEST_CHUNK_BYTES);
    if (piece.empty()) break;
    digest.update(piece);
    size += piece.size();
  }
  return {std::move(relative_path), size, digest.finish_hex()};
}

// Keeps the files in the order given. That order reaches the manifest's bytes, and so its digest,
// which is why the caller has to sort them.
bj::object manifest_document(std::string_view addon_version,
                             const std::vector<ManagedFile>& files) {
  bj::array listed;
  for (const auto& file : files)
    listed.emplace_back(
        bj::object{{"path", file.relative_path}, {"size", file.size}, {"sha256", file.sha256}});
  return {{"schema", MANIFEST_SCHEMA},
          {"addon", ADDON_NAME},
          {"addon_version", addon_version},
          {"files", std::move(listed)}};
}

std::string canonical_manifest_bytes(std::string_view addon_version,
                                     const std::vector<ManagedFile>& files) {
  // The final newline belongs to the bytes that are digested; changing it would change each
  // manifest digest.
  return json::canonical(manifest_document(addon_version, files)) + "\n";
}

// The checks run from cheap to costly, and the first that fails decides the code. Later steps
// build on earlier ones: the folder is known to exist and its tree to be free of links before file
// contents are read.
AddonSourceCheck validate_addon_source(const std::string& path, platform::Env& env) {
  std::string resolved;
  platform::FileStatus status;
  try {
    resolved = resolve_path(path, env);
    status = env.file_status(resolved);
  } catch (const std::system_error&) {
    // If resolving failed, the path as given is reported; if only the status query failed, the
    // resolved one is kept.
    resolved = resolved.empty() ? path : resolved;
  }
  if (!status.exists)
    return failed_check(AddonSourceCode::not_found, resolved,
                        "The bundled addon source was not found.");
  if (!status.is_folder)
    return failed_check(AddonSourceCode::not_directory, resolved,
                        "The bundled addon source is not a folder.");
  if (unicode::casefold(std::filesystem::path(resolved).filename().string()) !=
      unicode::casefold(ADDON_NAME))
    return failed_check(AddonSourceCode::wrong_directory_name, resolved,
                        "The addon source folder must be named Velbrook.");
  // Must come before the listing: list_files passes over links without a word, so a link would
  // otherwise be missing from the record instead of being refused.
  if (auto unsafe = find_unsafe_entry(resolved, env))
    return failed_check(AddonSourceCode::unsafe_tree, resolved,
                        "The addon source contains an unsafe link or unreadable entry: " +
                            std::filesystem::path(*unsafe).filename().string() + ".");

  std::vector<std::string> missing;
  for (std::string_view required : REQUIRED_ADDON_FILES) {
    bool present = false;
    try {
      // A status query that throws leaves the file counted as missing, so the message names it
      // along with the others.
      present = env.file_status(child(resolved, required)).is_regular;
    } catch (const std::system_error&) {
    }
    if (!present) missing.emplace_back(required);
  }
  if (!missing.empty())
    return failed_check(AddonSourceCode::missing_files, resolved,
                        "The bundled addon source is incomplete: " + join(missing, ", "));

  ModuleReading module = read_module_description(child(resolved, MODULE_FILE_NAME), env);
  if (!module.module) return failed_check(AddonSourceCode::invalid_module, resolved, module.error);

  std::vector<ManagedFile> recorded;
  try {
    std::vector<std::string> listed;
    list_files(resolved, "", env, listed);
    // Folder listings have no order to rely on. Sorting makes the record, and the manifest digest
    // taken from it, the same for the same files.
    std::sort(listed.begin(), listed.end(), folded_less);
    std::set<std::string> folded_seen;
    for (const std::string& relative : listed) {
      // Runtime files are skipped before the path check, so a leftover log with an odd name does
      // not fail the source.
      if (is_runtime_file(relative)) continue;
      std::optional<std::string> safe = safe_relative_path(relative);
      if (!safe)
        return failed_check(AddonSourceCode::unsafe_tree, resolved,
                            "The addon source contains a Windows-unsafe path: " + relative + ".");
      // "Core.lua" and "core.lua" can both exist on Linux but are one file on a case-insensitive
      // Windows folder, where the second would replace the first.
      if (!folded_seen.insert(unicode::casefold(*safe)).second)
        return failed_check(AddonSourceCode::unsafe_tree, resolved,
                            "The addon source contains case-colliding paths: " + *safe + ".");
      recorded.push_back(digest_file(child(resolved, *safe), *safe, env));
    }
  } catch (const std::exception& error) {
    return failed_check(AddonSourceCode::unsafe_tree, resolved,
                        "The addon source could not be read: " + std::string(error.what()));
  }
  if (recorded.empty())
    return failed_check(AddonSourceCode::empty, resolved,
                        "The bundled addon source has no installable files.");

  std::vector<std::string> undeclared;
  // The comparison is exact, so "core.lua" declared for a file recorded as "Core.lua" counts as
  // missing. A declared runtime file does too, since it was never recorded.
  for (const std::string& declared : module.module->files)
    if (std::none_of(recorded.begin(), recorded.end(),
                     [&](const ManagedFile& file) { return file.relative_path == declared; }))
      undeclared.push_back(declared);
  if (!undeclared.empty())
    return failed_check(AddonSourceCode::missing_files, resolved,
                        "Velbrook.mod references missing files: " + join(undeclared, ", "));

  AddonSourceCheck check;
  check.code = AddonSourceCode::valid;
  check.path = resolved;
  check.message = "Bundled addon " + module.module->version + " is ready.";
  // Computed before the record is moved into the check below; after the move the list could no
  // longer be relied on.
  check.manifest_sha256 =
      hash::sha256_hex(canonical_manifest_bytes(module.module->version, recorded));
  check.addon_version = module.module->version;
  check.files = std::move(recorded);
  return check;
}

// An explicit source is the only one tried, with no fall back to the bundled places. Otherwise a
// frozen root offers two places and a repository root one, and the first valid candidate wins.
AddonSourceCheck resolve_bundled_addon_source(const std::optional<std::string>& explicit_source,
                                              const std::optional<std::string>& frozen_root,
                                              const std::optional<std::string>& source_repo_root,
                                              platform::Env& env) {
  if (explicit_source) return validate_addon_source(*explicit_source, env);
  std::vector<std::string> candidates;
  if (frozen_root) {
    candidates = {*frozen_root + "/" + std::string(ADDON_SOURCE_RELATIVE),
                  *frozen_root + "/" + std::string(ADDON_NAME)};
  } else {
    std::string root;
    try {
      root = source_repo_root ? *source_repo_root : resources::resource_root().string();
    } catch (const std::exception& error) {
      return failed_check(AddonSourceCode::not_found, std::string(ADDON_SOURCE_RELATIVE),
                          "No valid bundled addon source was found. " + std::string(error.what()));
    }
    candidates = {root + "/" + std::string(ADDON_SOURCE_RELATIVE)};
  }
  std::vector<AddonSourceCheck> checks;
  for (const std::string& candidate : candidates) {
    checks.push_back(validate_addon_source(candidate, env));
    if (checks.back().ok()) return checks.back();
  }
  std::string message = "No valid bundled addon source was found.";
  // The message collects the reasons of all candidates, while the code and the path are those of
  // the first. There is always a first, because each branch above sets at least one candidate.
  for (const auto& check : checks) message += " " + check.message;
  return failed_check(checks.front().code, checks.front().path, message);
}

// Everything that keeps the manifest from being used, be it absent, unreadable, malformed or
// holding one bad entry, gives the same empty result, so a caller never sees part of a manifest.
std::optional<InstalledManifest> read_installed_manifest(const std::string& path,
                                                         platform::Env& env) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read_bytes_if_exists(path, env);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes || std::any_of(bytes->begin(), bytes->end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  std::optional<bj::value> parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::object& document = parsed->as_object();
  auto field = [&](std::string_view key) -> const bj::value* { return document.if_contains(key); };
  const bj::value* schema = field("schema");
  const bj::value* addon = field("addon");
  const bj::value* version = field("addon_version");
  const bj::value* listed = field("files");
  // The parser stores whole numbers as signed or, when too large for that, unsigned 64-bit values,
  // so both kinds are accepted. A number written as 1.0 is a double and is refused.
  auto is_integer = [](const bj::value* v) { return v && (v->is_int64() || v->is_uint64()); };
  if (!is_integer(schema) || schema->to_number<std::int64_t>() != MANIFEST_SCHEMA)
    return std::nullopt;
  if (!addon || !addon->is_string() || addon->as_string() != ADDON_NAME) return std::nullopt;
  if (!version || !version->is_string() || version->as_string().empty()) return std::nullopt;
  if (!listed || !listed->is_array()) return std::nullopt;

  InstalledManifest manifest;
  manifest.addon_version = std::string(version->as_string());
  std::set<std::string> folded_seen;
  // An empty list passes and gives a manifest without files.
  for (const bj::value& element : listed->as_array()) {
    if (!element.is_object()) return std::nullopt;
    const bj::object& entry = element.as_object();
    const bj::value* file_path = entry.if_contains("path");
    const bj::value* size = entry.if_contains("size");
    const bj::value* digest = entry.if_contains("sha256");
    if (!file_path || !file_path->is_string()) return std::nullopt;
    std::optional<std::string> safe = safe_relative_path(file_path->as_string());
    // The rules of the source check apply again: a runtime file, or two paths that differ only in
    // case, refuse the whole manifest. The cleaned path is what gets stored.
    if (!safe || is_runtime_file(*safe) || !folded_seen.insert(unicode::casefold(*safe)).second)
      return std::nullopt;
    // A negative size is refused here so that the conversion to unsigned below cannot fail.
    if (!is_integer(size) || (size->is_int64() && size->as_int64() < 0)) return std::nullopt;
    if (!digest || !is_lower_hex_digest(*digest)) return std::nullopt;
    manifest.files.push_back(
        {std::move(*safe), size->to_number<std::uint64_t>(), std::string(digest->as_string())});
  }
  return manifest;
}

}  // namespace velbrook::addon_setup
