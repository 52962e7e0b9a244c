// Whether a folder is a complete Return of Reckoning installation (the client archives and one of
// the launcher or game executables), and which of a short ordered list of well-known locations is
// one. Never raises for file-system conditions: every outcome is a code with the operator's text.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"
#include "companion/platform/env.h"

namespace velbrook::addon_setup {

namespace bj = boost::json;

enum class GameRootCode { valid, not_found, not_directory, missing_markers, too_many_candidates };
std::string_view to_text(GameRootCode code);

inline constexpr std::array<std::string_view, 2> GAME_ROOT_ARCHIVES = {"interface.myp", "data.myp"};
inline constexpr std::array<std::string_view, 3> GAME_ROOT_EXECUTABLES = {"RoRLauncher.exe",
                                                                          "WAR.exe", "WAR-64.exe"};
// The Windows locations, in detection order; on this platform they lie under a Wine prefix's
// drive_c (see game_root_candidates).
inline constexpr std::array<std::string_view, 3> KNOWN_GAME_ROOTS = {
    "C:\\Return of Reckoning", "C:\\Return of Reckoning - Destruction",
    "C:\\Return of Reckoning - 2026"};
inline constexpr std::size_t MAX_AUTO_DETECT_CANDIDATES = 16;

struct GameRootCheck {
  GameRootCode code = GameRootCode::not_found;
  std::string path;  // the resolved path that was checked
  std::string message;
  std::vector<std::string> missing_markers;  // empty unless code is missing_markers
  bool ok() const { return code == GameRootCode::valid; }
  bj::object to_json() const;
};

struct GameRootDetection {
  GameRootCode code = GameRootCode::not_found;
  std::optional<std::string> selected_path;  // the first valid candidate
  std::vector<GameRootCheck> checks;         // every distinct candidate, in order
  std::string message;
  bool ok() const { return code == GameRootCode::valid; }
  // `checked` holds the checks.
  bj::object to_json() const;
};

// The check of an explicit folder choice (typed or browsed by the operator).
GameRootCheck validate_game_root(const std::string& path,
                                 platform::Env& env = platform::Env::system());

// The first valid candidate among the given ones (at most MAX_AUTO_DETECT_CANDIDATES; resolved
// duplicates are checked once), or among game_root_candidates() when none are given.
GameRootDetection detect_game_root(
    const std::optional<std::vector<std::string>>& candidates = std::nullopt,
    platform::Env& env = platform::Env::system());

// The default install root of this platform: "drive_c/Return of Reckoning" in the Wine prefix
// ($WINEPREFIX, else ~/.wine).
std::string default_game_root(platform::Env& env = platform::Env::system());

// The locations detection tries on this platform: current_root when given, the known roots under
// the Wine prefix, then the same names under each Proton prefix
// (~/.steam/steam/steamapps/compatdata/*/pfx) and each Lutris prefix (~/Games/*), newest first;
// cut to MAX_AUTO_DETECT_CANDIDATES in all.
std::vector<std::string> game_root_candidates(const std::optional<std::string>& current_root,
                                              platform::Env& env = platform::Env::system());

}  // namespace velbrook::addon_setup
