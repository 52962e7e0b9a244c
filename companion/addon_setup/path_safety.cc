/*
 * Resolves paths and tests where they lie and whether links occur in a folder tree. Containment is
 * decided on text alone, while resolving, the link test and the tree search ask the given Env
 * about the file system. The tree search uses the link test on the root and on the entries it
 * finds, and turns a listing failure into a result instead of passing it on. No state is kept
 * between calls, so an answer describes the tree only as it was while being read.
 */
#include "companion/addon_setup/path_safety.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace velbrook::addon_setup {

namespace {

// Works on the text only: "/a/b/../c/" becomes "/a/c". The loop is needed because lexical
// normalisation keeps a trailing separator; its size test leaves "/" itself intact.
std::string normalised(const std::string& path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string child(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

std::string resolve_path(const std::string& path, platform::Env& env) {
  std::string expanded = path;
  // Only a bare "~" or a "~/" prefix is expanded, so "~name/x" stays as written. With
  // HOME=/home/u, "~/x" becomes "/home/u/x", because substr(1) keeps the slash. An unset or empty
  // HOME leaves the tilde in place.
  if (expanded == "~" || expanded.starts_with("~/")) {
    if (auto home = env.variable("HOME"); home && !home->empty())
      expanded = *home + expanded.substr(1);
  }
  return normalised(env.resolve_path(expanded));
}

bool path_within(const std::string& path, const std::string& folder) {
  const std::string inner = normalised(path), outer = normalised(folder);
  if (inner == outer) return true;
  // The added separator stops sibling names from matching: "/a/bc" starts with "/a/b" but not with
  // "/a/b/". The root already ends in one, and "//" would match nothing.
  const std::string prefix = outer == "/" ? outer : outer + "/";
  return inner.starts_with(prefix);
}

bool is_link(const std::string& path, platform::Env& env) {
  try {
    return env.link_status(path).is_link;
  } catch (const std::system_error&) {
    return false;
  }
}

std::optional<std::string> find_unsafe_entry(const std::string& root, platform::Env& env) {
  if (is_link(root, env)) return root;
  // Top-down and depth first: a folder's own entries are tested before any folder below it.
  std::vector<std::string> pending{root};
  while (!pending.empty()) {
    const std::string folder = pending.back();
    pending.pop_back();
    std::vector<std::string> names;
    try {
      names = env.list_folder(folder);
    } catch (const std::system_error&) {
      // A listing failure must not end in nullopt, which callers read as a tree without links.
      return root;
    }
    // Sorting makes the reported entry independent of the order in which the folder was listed.
    std::sort(names.begin(), names.end());
    std::vector<std::string> folders, others;
    for (const std::string& name : names) {
      const std::string path = child(folder, name);
      platform::FileStatus own;
      try {
        own = env.link_status(path);
      } catch (const std::system_error&) {
        others.push_back(path);  // metadata that cannot be read is no link
        continue;
      }
      // This flag only picks the group, and so the order of reporting. A link to a folder counts
      // as a folder; a link whose target cannot be read keeps its own type.
      bool to_folder = own.is_folder;
      if (own.is_link) {
        try {
          to_folder = env.file_status(path).is_folder;
        } catch (const std::system_error&) {
        }
      }
      (to_folder ? folders : others).push_back(path);
    }
    // Both groups are tested before any folder is queued, so a link to a folder is returned here
    // and not descended into.
    for (const auto* group : {&folders, &others})
      for (const std::string& path : *group)
        if (is_link(path, env)) return path;
    // The last element is popped first, so pushing in reverse visits "a" before "b".
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) pending.push_back(*it);
  }
  return std::nullopt;
}

}  // namespace velbrook::addon_setup
