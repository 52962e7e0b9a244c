/*
 * Checks how a set of environment variables and a resource folder turn into the files the operator
 * works with. Each test builds a fake environment from a map and hands it to
 * resolve_operator_paths, so nothing depends on the variables of the machine that runs it. The
 * first test walks a table of folder precedence, the second checks the names derived from the
 * resolved database and install root, and the last separates variables that can stand in for a
 * home folder from those that cannot.
 */
#include "companion/operator/operator_paths.h"

#include <gtest/gtest.h>

#include <map>

#include "companion/base/errors.h"

namespace velbrook::operator_service {
namespace {

// The map moves into the returned lambda, which owns it and can be called after the argument is
// gone. A variable that is present with empty text comes back as an empty string, not nullopt, so
// it is the resolver that must treat the two alike.
Environment environment_of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    // The map's default comparison takes no string_view, so the name is copied into a std::string
    // for the lookup.
    auto found = variables.find(std::string(name));
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

TEST(OperatorPaths, FollowTheEnvironment) {
  // The install root when WINEPREFIX is unset or empty: HOME plus /.wine, then the game's folder
  // under drive_c. With WINEPREFIX=/games/ror the same tail follows that prefix instead.
  const std::string wine_root = "/home/u/.wine/drive_c/Return of Reckoning";
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    const char* resource_root;
    bool packaged;
    std::string state_db;
    std::string runtime_root;
    std::string install_root;
  } cases[] = {
      {"windows folders",
       {{"HOME", "/home/u"}, {"APPDATA", "/roam"}, {"LOCALAPPDATA", "/local"}},
       "/opt/vb/share/velbrook",
       true,
       "/roam/Velbrook/companion-state.sqlite3",
       "/local/Velbrook/runtime",
       wine_root},
      {"xdg defaults",
       {{"HOME", "/home/u"}},
       "/usr/share/velbrook/",
       true,
       "/home/u/.local/share/Velbrook/companion-state.sqlite3",
       "/home/u/.local/state/Velbrook/runtime",
       wine_root},
      {"xdg folders",
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"XDG_STATE_HOME", "/st"}},
       "/usr/share/velbrook",
       true,
       "/data/Velbrook/companion-state.sqlite3",
       "/st/Velbrook/runtime",
       wine_root},
      {"windows folders before xdg",
       {{"HOME", "/home/u"},
        {"APPDATA", "/roam"},
        {"XDG_DATA_HOME", "/data"},
        {"LOCALAPPDATA", "/local"},
        {"XDG_STATE_HOME", "/st"}},
       "/usr/share/velbrook",
       true,
       "/roam/Velbrook/companion-state.sqlite3",
       "/local/Velbrook/runtime",
       wine_root},
      {"empty texts count as unset",
       {{"HOME", "/home/u"},
        {"APPDATA", ""},
        {"LOCALAPPDATA", ""},
        {"XDG_DATA_HOME", ""},
        {"VELBROOK_STATE_DB", ""},
        {"WINEPREFIX", ""}},
       "/usr/share/velbrook",
       true,
       "/home/u/.local/share/Velbrook/companion-state.sqlite3",
       "/home/u/.local/state/Velbrook/runtime",
       wine_root},
      {"state database named",
       {{"HOME", "/home/u"}, {"VELBROOK_STATE_DB", "/x/s.sqlite3"}, {"APPDATA", "/roam"}},
       "/usr/share/velbrook",
       true,
       "/x/s.sqlite3",
       "/home/u/.local/state/Velbrook/runtime",
       wine_root},
      {"source tree keeps process files in .tmp",
       {{"HOME", "/home/u"}, {"LOCALAPPDATA", "/local"}},
       "/src/velbrook",
       false,
       "/home/u/.local/share/Velbrook/companion-state.sqlite3",
       "/src/velbrook/.tmp",
       wine_root},
      {"a folder named velbrook elsewhere is a source tree",
       {{"HOME", "/home/u"}},
       "/home/u/share/velbrook-src/velbrook",
       false,
       "/home/u/.local/share/Velbrook/companion-state.sqlite3",
       "/home/u/share/velbrook-src/velbrook/.tmp",
       wine_root},
      {"wine prefix",
       {{"HOME", "/home/u"}, {"WINEPREFIX", "/games/ror"}},
       "/usr/share/velbrook",
       true,
       "/home/u/.local/share/Velbrook/companion-state.sqlite3",
       "/home/u/.local/state/Velbrook/runtime",
       "/games/ror/drive_c/Return of Reckoning"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ending of the resource root decides packaged: /usr/share/velbrook counts, with or
    // without a trailing slash, while /home/u/share/velbrook-src/velbrook does not, because the
    // folder's direct parent is not share. A source tree then ignores LOCALAPPDATA and uses its
    // own .tmp.
    OperatorPaths paths = resolve_operator_paths(environment_of(c.variables), c.resource_root);
    EXPECT_EQ(paths.packaged, c.packaged);
    EXPECT_EQ(paths.state_db_path, c.state_db);
    EXPECT_EQ(paths.runtime_root, c.runtime_root);
    EXPECT_EQ(paths.event_log_path, c.runtime_root + "/companion-events.jsonl");
    EXPECT_EQ(paths.default_install_root, c.install_root);
  }
}

// Naming the database moves its companions with it: /x/y/s.sqlite3 puts settings, credential,
// export and generated files in /x/y, whatever HOME says.
TEST(OperatorPaths, StateFilesLieBesideTheDatabase) {
  OperatorPaths paths = resolve_operator_paths(
      environment_of({{"HOME", "/home/u"}, {"VELBROOK_STATE_DB", "/x/y/s.sqlite3"}}),
      "/usr/share/velbrook");
  EXPECT_EQ(paths.state_folder(), "/x/y");
  EXPECT_EQ(paths.settings_file(), "/x/y/companion-settings.json");
  EXPECT_EQ(paths.credential_file(), "/x/y/twitch-upload-credential.json");
  EXPECT_EQ(paths.default_export_file(), "/x/y/streamer-content.json");
  EXPECT_EQ(paths.generated_folder(), "/x/y/generated");
  // The log and the feedback file hang from the game's install root passed in, not from the state
  // folder.
  EXPECT_EQ(bridge_log_path("/g"), "/g/logs/Velbrook.log");
  EXPECT_EQ(feedback_file_path("/g"), "/g/Interface/AddOns/Velbrook/Velbrook_Feedback.csv");
}

TEST(OperatorPaths, WithoutAHomeThePerUserFoldersAreUnknown) {
  // APPDATA settles the database folder, but the runtime and install roots still have to be
  // derived from HOME, so resolving fails as a whole instead of returning partial paths.
  EXPECT_THROW(
      resolve_operator_paths(environment_of({{"APPDATA", "/roam"}}), "/usr/share/velbrook"),
      StartupError);
  // Everything given: no home needed.
  EXPECT_NO_THROW(resolve_operator_paths(
      environment_of(
          {{"VELBROOK_STATE_DB", "/s.db"}, {"LOCALAPPDATA", "/l"}, {"WINEPREFIX", "/w"}}),
      "/usr/share/velbrook"));
}

}  // namespace
}  // namespace velbrook::operator_service
