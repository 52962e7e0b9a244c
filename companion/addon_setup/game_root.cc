/*
 * Decides whether a folder is a usable game installation and searches the Wine prefixes of the
 * current user for one. Candidate paths are built in order of preference, each distinct one goes
 * through the same validation, and the first that passes becomes the selected path. File-system
 * errors reported as std::system_error turn into ordinary results, such as a missing folder or an
 * empty list, instead of reaching the caller. Nothing is written and no state is kept between
 * calls; disk and environment variables are read through the Env.
 */
#include "companion/addon_setup/game_root.h"

#include <algorithm>
#include <system_error>

#include "companion/addon_setup/path_safety.h"

namespace velbrook::addon_setup {

namespace {

// Reported as a single marker, because any one of the three programs is enough.
constexpr std::string_view EXECUTABLES_MISSING = "RoRLauncher.exe, WAR.exe, or WAR-64.exe";
constexpr std::string_view FOUND = "Return of Reckoning installation found.";

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const auto& text : texts) out.emplace_back(text);
  return out;
}

// A path whose status cannot be read counts as absent, so an unreadable folder is later reported
// as not found rather than raising.
platform::FileStatus status_or_missing(const std::string& path, platform::Env& env) {
  try {
    return env.file_status(path);
  } catch (const std::system_error&) {
    return {};
  }
}

bool is_regular_file(const std::string& path, platform::Env& env) {
  return status_or_missing(path, env).is_regular;
}

// "C:\Return of Reckoning" -> "Return of Reckoning": the folder name below a prefix's drive_c.
std::string_view drive_c_name(std::string_view known_root) { return known_root.substr(3); }

std::string home(platform::Env& env) {
  auto value = env.variable("HOME");
  return value && !value->empty() ? *value : std::string("/");
}

// The prefixes found under folder (each entry, plus suffix), newest modification first.
std::vector<std::string> prefixes_newest_first(const std::string& folder, std::string_view suffix,
                                               platform::Env& env) {
  // Pairs of modification time and full prefix path, the two keys of the sort below.
  std::vector<std::pair<std::int64_t, std::string>> found;
  try {
    for (const std::string& name : env.list_folder(folder)) {
      // With the suffix "/pfx", an entry "123" becomes folder/123/pfx; an entry without that
      // subfolder is dropped by the folder test below.
      std::string prefix = folder + "/" + name + std::string(suffix);
      platform::FileStatus status = status_or_missing(prefix, env);
      if (status.is_folder) found.emplace_back(status.mtime_ns, std::move(prefix));
    }
  } catch (const std::system_error&) {
    // The parent folder often does not exist, for example without Steam, and that simply yields no
    // prefixes.
    return {};
  }
  // Equal times fall back to path order, so the result does not depend on the order in which the
  // folder is listed.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<std::string> out;
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

// An empty WINEPREFIX counts as unset. With HOME=/home/op and no WINEPREFIX the result is
// /home/op/.wine.
std::string wine_prefix(platform::Env& env) {
  auto value = env.variable("WINEPREFIX");
  return value && !value->empty() ? *value : home(env) + "/.wine";
}

}  // namespace

std::string_view to_text(GameRootCode code) {
  switch (code) {
    case GameRootCode::valid:
      return "valid";
    case GameRootCode::not_found:
      return "not_found";
    case GameRootCode::not_directory:
      return "not_directory";
    case GameRootCode::missing_markers:
      return "missing_markers";
    case GameRootCode::too_many_candidates:
      return "too_many_candidates";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "not_found";
}

bj::object GameRootCheck::to_json() const {
  return {{"code", to_text(code)},
          {"path", path},
          {"message", message},
          {"missing_markers", text_array(missing_markers)},
          {"ok", ok()}};
}

bj::object GameRootDetection::to_json() const {
  bj::array checked;
  for (const auto& check : checks) checked.emplace_back(check.to_json());
  // selected_path is written as null when nothing was found, so the key is present in either case.
  return {{"code", to_text(code)},
          {"selected_path", selected_path ? bj::value(*selected_path) : bj::value(nullptr)},
          {"checked", std::move(checked)},
          {"message", message},
          {"ok", ok()}};
}

GameRootCheck validate_game_root(const std::string& path, platform::Env& env) {
  GameRootCheck check;
  try {
    check.path = resolve_path(path, env);
  } catch (const std::system_error&) {
    // Keeps the path as given, so that the result still names a folder and the checks below can
    // run on it.
    check.path = path;
  }
  platform::FileStatus status = status_or_missing(check.path, env);
  if (!status.exists) {
    check.code = GameRootCode::not_found;
    check.message = "The selected folder does not exist.";
    return check;
  }
  if (!status.is_folder) {
    check.code = GameRootCode::not_directory;
    check.message = "Select the Return of Reckoning folder, not a file.";
    return check;
  }
  // Collects each absent archive instead of stopping at the first, so the operator sees the
  // complete list at once.
  for (std::string_view archive : GAME_ROOT_ARCHIVES)
    if (!is_regular_file(check.path + "/" + std::string(archive), env))
      check.missing_markers.emplace_back(archive);
  bool any_executable = std::any_of(
      GAME_ROOT_EXECUTABLES.begin(), GAME_ROOT_EXECUTABLES.end(), [&](std::string_view name) {
        return is_regular_file(check.path + "/" + std::string(name), env);
      });
  if (!any_executable) check.missing_markers.emplace_back(EXECUTABLES_MISSING);
  if (!check.missing_markers.empty()) {
    check.code = GameRootCode::missing_markers;
    check.message = "The selected folder is not a complete Return of Reckoning installation.";
    return check;
  }
  check.code = GameRootCode::valid;
  check.message = FOUND;
  return check;
}

GameRootDetection detect_game_root(const std::optional<std::vector<std::string>>& candidates,
                                   platform::Env& env) {
  const std::vector<std::string> given =
      candidates ? *candidates : game_root_candidates(std::nullopt, env);
  GameRootDetection detection;
  // The limit counts the list as given, before duplicates are dropped, and an oversized list is
  // refused before any folder is checked.
  if (given.size() > MAX_AUTO_DETECT_CANDIDATES) {
    detection.code = GameRootCode::too_many_candidates;
    detection.message = "Auto-detection accepts at most 16 known locations.";
    return detection;
  }
  // Paths on this platform compare exactly (case-sensitive, '/' only), so a resolved duplicate is
  // the same text.
  std::vector<std::string> seen;
  for (const std::string& candidate : given) {
    std::string resolved;
    try {
      resolved = resolve_path(candidate, env);
    } catch (const std::system_error&) {
      resolved = candidate;
    }
    // Skipping a repeated path keeps it from being validated and listed twice.
    if (std::find(seen.begin(), seen.end(), resolved) != seen.end()) continue;
    seen.push_back(resolved);
    detection.checks.push_back(validate_game_root(resolved, env));
    // The first valid candidate wins, so the order of the list is the preference. Later ones are
    // still validated and appear in checks, but cannot replace the selection.
    if (!detection.selected_path && detection.checks.back().ok())
      detection.selected_path = detection.checks.back().path;
  }
  if (!detection.selected_path) {
    detection.code = GameRootCode::not_found;
    detection.message =
        "Return of Reckoning was not found in the known locations. Browse to the game folder.";
    return detection;
  }
  detection.code = GameRootCode::valid;
  detection.message = FOUND;
  return detection;
}

std::string default_game_root(platform::Env& env) {
  // Only builds the path from the first known root; whether the folder exists is not checked here.
  return wine_prefix(env) + "/drive_c/" + std::string(drive_c_name(KNOWN_GAME_ROOTS[0]));
}

std::vector<std::string> game_root_candidates(const std::optional<std::string>& current_root,
                                              platform::Env& env) {
  // The order sets the preference: the configured or default Wine prefix, then the Steam prefixes,
  // then those under Games, the last two groups newest first.
  std::vector<std::string> prefixes{wine_prefix(env)};
  for (auto& prefix :
       prefixes_newest_first(home(env) + "/.steam/steam/steamapps/compatdata", "/pfx", env))
    prefixes.push_back(std::move(prefix));
  for (auto& prefix : prefixes_newest_first(home(env) + "/Games", "", env))
    prefixes.push_back(std::move(prefix));

  std::vector<std::string> out;
  // Put first so that a current root that is still valid is selected ahead of the known locations.
  if (current_root && !current_root->empty()) out.push_back(*current_root);
  for (const std::string& prefix : prefixes)
    for (std::string_view known : KNOWN_GAME_ROOTS) {
      // Stops at the same limit detect_game_root enforces, so a list built here is not refused as
      // too long. What gets cut is the tail, meaning the least preferred prefixes.
      if (out.size() == MAX_AUTO_DETECT_CANDIDATES) return out;
      out.push_back(prefix + "/drive_c/" + std::string(drive_c_name(known)));
    }
  return out;
}

}  // namespace velbrook::addon_setup
