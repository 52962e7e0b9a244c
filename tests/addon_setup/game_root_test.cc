/*
 * Checks how a game folder is recognised, found and proposed. Validation resolves a path and looks
 * for marker files, detection validates a list of candidates, and the candidate list is built from
 * environment variables and the folders on disk. The tests use temporary folders with tiny marker
 * files and a replaced HOME, so the results do not depend on the machine's own installation.
 */
#include "companion/addon_setup/game_root.h"

#include <gtest/gtest.h>

#include "companion/addon_setup/path_safety.h"
#include "tests/addon_setup/addon_fixture.h"
#include "tests/support/fault_env.h"

namespace velbrook::addon_setup {
namespace {

using testing::TempFolder;
using testing::VariablesEnv;

// The two archives are required, and any one of three executables completes the set. When none is
// there, the three are reported as a single entry. Missing markers are compared in order:
// interface.myp, data.myp, then the executable.
TEST(GameRoot, ValidationNamesEveryMissingMarker) {
  struct Case {
    std::vector<std::string> present;
    GameRootCode code;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {{"data.myp", "interface.myp", "WAR-64.exe"}, GameRootCode::valid, {}},
      {{"data.myp", "interface.myp", "RoRLauncher.exe"}, GameRootCode::valid, {}},
      {{"interface.myp"},
       GameRootCode::missing_markers,
       {"data.myp", "RoRLauncher.exe, WAR.exe, or WAR-64.exe"}},
      {{"WAR.exe"}, GameRootCode::missing_markers, {"interface.myp", "data.myp"}},
  };
  for (const Case& c : cases) {
    TempFolder temp;
    // One byte is enough, since validation accepts these files by name and kind and does not read
    // a real archive.
    for (const auto& name : c.present) temp.write("game/" + name, "x");
    GameRootCheck check = validate_game_root(temp.file("game"));
    EXPECT_EQ(check.code, c.code) << c.present.size();
    EXPECT_EQ(check.ok(), c.code == GameRootCode::valid);
    EXPECT_EQ(check.missing_markers, c.missing);
    EXPECT_EQ(check.message, c.code == GameRootCode::valid
                                 ? "Return of Reckoning installation found."
                                 : "The selected folder is not a complete Return of Reckoning "
                                   "installation.");
  }
  TempFolder temp;
  temp.write("file.txt", "x");
  // Writing a file below data.myp makes data.myp a folder, so the name exists but the marker does
  // not count.
  temp.write("game/data.myp/inside", "a folder is not an archive");
  EXPECT_EQ(validate_game_root(temp.file("missing")).message,
            "The selected folder does not exist.");
  EXPECT_EQ(validate_game_root(temp.file("file.txt")).code, GameRootCode::not_directory);
  EXPECT_EQ(validate_game_root(temp.file("file.txt")).message,
            "Select the Return of Reckoning folder, not a file.");
  // Nothing valid is in this folder, so the list is interface.myp, data.myp and the executable
  // entry, which puts data.myp at index 1.
  EXPECT_EQ(validate_game_root(temp.file("game")).missing_markers[1], "data.myp");
}

TEST(GameRoot, TildeTrailingSeparatorAndLinkResolveToTheSameFolder) {
  TempFolder temp;
  for (const char* name : {"interface.myp", "data.myp", "WAR.exe"})
    temp.write("home/game/" + std::string(name), "x");
  // The alias gives a second path to the same folder. Validation must return the real path, or one
  // game could be stored or checked under two names.
  std::filesystem::create_directory_symlink(temp.file("home/game"), temp.file("alias"));
  VariablesEnv env({{"HOME", temp.file("home")}});
  const std::string plain = validate_game_root(temp.file("home/game"), env).path;
  EXPECT_EQ(plain, temp.file("home/game"));
  // The folder x is never created, so the step into it and back out must cancel without needing it
  // on disk. The other forms cover the tilde, a trailing separator and the link.
  for (const std::string& form :
       {std::string("~/game"), std::string("~/game/"), temp.file("home/game/"),
        temp.file("home/./x/../game"), temp.file("alias")}) {
    GameRootCheck check = validate_game_root(form, env);
    EXPECT_TRUE(check.ok()) << form;
    EXPECT_EQ(check.path, plain) << form;
  }
  // Resolving is not validating: a path that does not exist is still normalised, and here it only
  // loses its trailing separator.
  EXPECT_EQ(resolve_path(temp.file("home/missing/part/"), env), temp.file("home/missing/part"));
}

TEST(GameRoot, DetectionChecksDistinctCandidatesInOrderAndRefusesSeventeen) {
  TempFolder temp;
  for (const char* name : {"interface.myp", "data.myp", "WAR.exe"})
    temp.write("b/" + std::string(name), "x");
  // One marker out of three, so folder a is found but incomplete and must be passed over in favour
  // of b.
  temp.write("a/data.myp", "x");

  // The five entries are three distinct folders, because b with and without the separator resolves
  // to the same path. They are checked in the order of their first appearance.
  GameRootDetection found = detect_game_root(std::vector<std::string>{
      temp.file("missing"), temp.file("a"), temp.file("b/"), temp.file("b"), temp.file("a")});
  EXPECT_TRUE(found.ok());
  EXPECT_EQ(found.selected_path, temp.file("b"));
  ASSERT_EQ(found.checks.size(), 3u);  // the repeats of b and a are checked once
  EXPECT_EQ(found.checks[0].code, GameRootCode::not_found);
  EXPECT_EQ(found.checks[1].code, GameRootCode::missing_markers);
  EXPECT_EQ(found.to_json().at("checked").as_array().size(), 3u);

  GameRootDetection none = detect_game_root(std::vector<std::string>{temp.file("a")});
  // The overall code is not_found even though the single check reports missing markers. The reason
  // for each folder stays in the checks.
  EXPECT_EQ(none.code, GameRootCode::not_found);
  EXPECT_EQ(none.message,
            "Return of Reckoning was not found in the known locations. Browse to the game folder.");
  EXPECT_EQ(none.checks.size(), 1u);

  // Sixteen different folders that do not exist, so no repeat lowers the count and the limit
  // itself is tested.
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(temp.file("c" + std::to_string(i)));
  testing::FaultEnv counting(platform::Env::system());
  EXPECT_EQ(detect_game_root(sixteen, counting).checks.size(), 16u);
  // The seventeenth candidate is a complete installation. It is still refused, which shows that a
  // list over the limit is neither cut short nor searched.
  sixteen.push_back(temp.file("b"));
  // The wrapper has already counted the calls of the sixteen checks, so the starting value is
  // recorded and compared instead of expecting zero.
  const int before = counting.calls(testing::EnvCall::status);
  GameRootDetection refused = detect_game_root(sixteen, counting);
  EXPECT_EQ(refused.code, GameRootCode::too_many_candidates);
  EXPECT_EQ(refused.message, "Auto-detection accepts at most 16 known locations.");
  EXPECT_TRUE(refused.checks.empty());
  EXPECT_FALSE(refused.selected_path);
  EXPECT_EQ(counting.calls(testing::EnvCall::status), before);  // nothing was looked at
}

// Each prefix yields three folder names. The current folder, one Wine prefix, two Proton prefixes
// and three folders under Games would give 1 + 3 + 6 + 9 = 19 candidates, so the last three, those
// of the oldest Games folder, are cut.
TEST(GameRoot, CandidatesComeFromWineThenProtonThenLutrisNewestFirstCutToSixteen) {
  TempFolder temp;
  namespace fs = std::filesystem;
  const std::string compat = temp.file("home/.steam/steam/steamapps/compatdata");
  for (const char* app : {"100", "200"}) fs::create_directories(compat + "/" + app + "/pfx");
  fs::create_directories(compat + "/300");  // no prefix inside: skipped
  for (const char* game : {"old", "new", "mid"})
    fs::create_directories(temp.file("home/Games/") + game);
  auto now = fs::file_time_type::clock::now();
  // Times are set by hand because folders created moments apart could sort either way. The newest
  // first order also differs from the order by name, 100 before 200 and mid before new, so sorting
  // by name would fail.
  fs::last_write_time(compat + "/100/pfx", now - std::chrono::hours(2));
  fs::last_write_time(compat + "/200/pfx", now - std::chrono::hours(1));
  fs::last_write_time(temp.file("home/Games/old"), now - std::chrono::hours(3));
  fs::last_write_time(temp.file("home/Games/mid"), now - std::chrono::hours(2));
  fs::last_write_time(temp.file("home/Games/new"), now - std::chrono::hours(1));

  // The wine folder is never created, yet its candidates are listed: this step proposes paths, and
  // checking them is left to detection.
  VariablesEnv env({{"HOME", temp.file("home")}, {"WINEPREFIX", temp.file("wine")}});
  std::vector<std::string> candidates = game_root_candidates(std::string("/current"), env);
  ASSERT_EQ(candidates.size(), 16u);
  EXPECT_EQ(candidates[0], "/current");
  EXPECT_EQ(candidates[1], temp.file("wine/drive_c/Return of Reckoning"));
  EXPECT_EQ(candidates[2], temp.file("wine/drive_c/Return of Reckoning - Destruction"));
  EXPECT_EQ(candidates[3], temp.file("wine/drive_c/Return of Reckoning - 2026"));
  // Each prefix takes up three places, so 200 starts at index 4, 100 at 7, new at 10 and mid at
  // 13.
  EXPECT_EQ(candidates[4], compat + "/200/pfx/drive_c/Return of Reckoning");
  EXPECT_EQ(candidates[7], compat + "/100/pfx/drive_c/Return of Reckoning");
  EXPECT_EQ(candidates[10], temp.file("home/Games/new/drive_c/Return of Reckoning"));
  EXPECT_EQ(candidates[13], temp.file("home/Games/mid/drive_c/Return of Reckoning"));
  EXPECT_EQ(candidates[15], temp.file("home/Games/mid/drive_c/Return of Reckoning - 2026"));

  // With only HOME set, and to a folder that does not exist, the list falls back to the three
  // names under the default Wine prefix.
  VariablesEnv bare({{"HOME", temp.file("nobody")}});
  EXPECT_EQ(game_root_candidates(std::nullopt, bare).size(), 3u);
  EXPECT_EQ(default_game_root(bare), temp.file("nobody/.wine/drive_c/Return of Reckoning"));
}

}  // namespace
}  // namespace velbrook::addon_setup
