// The program refuses to start on a missing or faulty catalog, and only once a launch is routed.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "companion/gamedata/ror_data.h"
#include "tests/gamedata/catalog_fixtures.h"

namespace velbrook::gamedata {
namespace {

using testing_support::copy_shipped_catalogs;
using testing_support::matches;
using testing_support::TempFolder;

// What a finished launch leaves behind: the exit code, or -1 if the process did not exit normally,
// and everything it wrote to stderr.
struct LaunchResult {
  int code;
  std::string err;
};

#ifdef VELBROOK_COMPANION_EXE
// Runs the program through the shell with root as its resource folder. The arguments are not
// quoted, so the shell splits them into words; the paths are in single quotes and must not contain
// that character themselves.
LaunchResult run_companion(const TempFolder& root, const std::string& arguments) {
  std::string err_file = (root.path() / "stderr.txt").string();
  std::string command = "VELBROOK_RESOURCE_ROOT='" + root.path().string() +
                        "' '" VELBROOK_COMPANION_EXE "' " + arguments + " >/dev/null 2>'" +
                        err_file + "'";
  int status = std::system(command.c_str());
  std::ifstream in(err_file);
  std::stringstream err;
  err << in.rdbuf();
  // std::system returns a wait status, not the exit code, so the code has to be extracted. The -1
  // matches no expected code.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err.str()};
}
#endif

// A catalog fault exits with 1 and refused arguments with 2. The last case has both, and getting 2
// shows that the arguments are checked before any catalog is read.
TEST(StartupCheck, FaultyCatalogStopsEitherRoleButNotARefusedLaunch) {
#ifndef VELBROOK_COMPANION_EXE
  GTEST_SKIP() << "velbrook-companion is not part of this build";
#else
  struct Case {
    const char* what;
    const char* replaced_file;
    const char* replaced_text;  // "" removes the file
    const char* arguments;
    int code;
    std::string err;  // a trailing '*' matches a prefix
  } cases[] = {
      {"worker, careers missing", CAREER_CATALOG_FILE, "", "-m companion.velbrook_companion", 1,
       "cannot open *"},
      {"window, currencies invalid", CURRENCY_CATALOG_FILE, "{}", "", 1,
       "ror-currencies.json has an unsupported schema_version\n"},
      {"worker, topology invalid", CAREER_TOPOLOGY_FILE, R"({"schema_version":1,"careers":{}})",
       "-m companion.velbrook_companion once", 1,
       "ror-career-topology.json must contain career lines 1 through 24\n"},
      {"worker, realms missing", REALM_CATALOG_FILE, "", "-m companion.velbrook_companion", 1,
       "cannot open *"},
      {"refused launch loads nothing", CAREER_CATALOG_FILE, "", "--help", 2,
       "Unsupported companion launch arguments.\n"},
  };
  for (const Case& c : cases) {
    TempFolder root;
    copy_shipped_catalogs(root, "data", {{c.replaced_file, c.replaced_text}});
    LaunchResult run = run_companion(root, c.arguments);
    EXPECT_EQ(run.code, c.code) << c.what << ": " << run.err;
    EXPECT_TRUE(matches(run.err, c.err)) << c.what << ": " << run.err;
  }
#endif
}

// The counterpart of the test above: a missing topology must not cause the exit code 1 of a
// catalog fault.
TEST(StartupCheck, MissingTopologyAloneLetsTheRoleRun) {
#ifndef VELBROOK_COMPANION_EXE
  GTEST_SKIP() << "velbrook-companion is not part of this build";
#else
  TempFolder root;
  copy_shipped_catalogs(root, "data", {{CAREER_TOPOLOGY_FILE, ""}});
  // With no sub-command the worker reports its own usage fault: the catalogs let it that far.
  LaunchResult run = run_companion(root, "-m companion.velbrook_companion");
  EXPECT_EQ(run.code, 2) << run.err;
  // Catalog faults name their file, and those names start with ror-, so none may appear here.
  EXPECT_EQ(run.err.find("ror-"), std::string::npos) << run.err;
#endif
}

}  // namespace
}  // namespace velbrook::gamedata
