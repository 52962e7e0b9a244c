// Developer overrides as a developer meets them: through the programs that apply them at start.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "tests/support/fixtures.h"
#include "tests/support/program_run.h"

namespace velbrook::build_settings {
namespace {

namespace bj = boost::json;
using testing::parse;
using testing::TempFolder;

using Outcome = testing::ProgramOutcome;

// Runs a program with VELBROOK_DEV_SETTINGS and VELBROOK_EXTRA_CA_FILE set as given (unset when
// nothing), capturing both streams.
Outcome run(const TempFolder& folder, std::vector<std::string> argv,
            std::optional<std::string> dev_settings, std::optional<std::string> extra_ca = {}) {
  // Both variables are named in every run, even without a value, so an override in the shell that
  // starts the tests cannot slip into a case.
  return testing::run_program(
      std::move(argv),
      {{DEV_SETTINGS_VARIABLE, dev_settings}, {"VELBROOK_EXTRA_CA_FILE", extra_ca}}, folder.path());
}

const std::vector<std::string> BUILD_SETTINGS = {VELBROOK_INSPECT, "build-settings"};

// Runs once without overrides and compares every later run with that whole object, so a setting
// that changes without being listed in its case fails too, not just a listed one that stays the
// same.
TEST(DeveloperOverrides, ReplaceOutsideAddressesAndSayWhichOnce) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // the settings file's text; no variable when nothing
    std::optional<std::string> extra_ca;
    bj::object replaced;
    // The order counts, because JSON arrays compare element by element. The names are expected
    // sorted, not in file order: the file with update_pointer_url before relay_base_url must
    // report relay_base_url first. The extra authority file is reported here as extra_ca_file but
    // replaces no setting.
    bj::array keys;
  };
  const Case cases[] = {
      {"no variable", std::nullopt, std::nullopt, {}, {}},
      {"empty object", "{}", std::nullopt, {}, {}},
      {"two addresses",
       R"({"update_pointer_url": "https://127.0.0.1:9/v.txt", "relay_base_url": "https://127.0.0.1:8"})",
       std::nullopt,
       {{"update_pointer_url", "https://127.0.0.1:9/v.txt"},
        {"relay_base_url", "https://127.0.0.1:8"}},
       {"relay_base_url", "update_pointer_url"}},
      {"armory and its icon hosts",
       R"({"armory_graphql_url": "https://127.0.0.1:7/graphql", "allowed_icon_hosts": ["127.0.0.1", "localhost"]})",
       std::nullopt,
       {{"armory_graphql_url", "https://127.0.0.1:7/graphql"},
        {"allowed_icon_hosts", bj::array{"127.0.0.1", "localhost"}}},
       {"allowed_icon_hosts", "armory_graphql_url"}},
      {"extra authorities alone", std::nullopt, "/tmp/ca.pem", {}, {"extra_ca_file"}},
      {"both",
       R"({"download_page_url": "https://127.0.0.1:9/#download"})",
       "/tmp/ca.pem",
       {{"download_page_url", "https://127.0.0.1:9/#download"}},
       {"download_page_url", "extra_ca_file"}},
  };
  const bj::object built = parse(run(folder, BUILD_SETTINGS, std::nullopt).out).as_object();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the case has no file, which leaves the variable unset. The cases share one
    // file name, so each write replaces the text of the case before.
    std::optional<std::string> path;
    if (c.file) path = folder.write("dev.json", *c.file);
    Outcome result = run(folder, BUILD_SETTINGS, path, c.extra_ca);
    ASSERT_EQ(result.code, 0) << result.err;
    bj::object expected = built;
    for (const auto& [key, value] : c.replaced) expected[key] = value;
    // Set for the cases without overrides as well: the program then has to print an empty list,
    // not leave the key out.
    expected["developer_overrides"] = c.keys;
    EXPECT_EQ(parse(result.out), bj::value(expected));
    if (c.keys.empty()) {
      EXPECT_EQ(result.err, "");
    } else {
      // One line on standard error names the keys.
      ASSERT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      bj::value notice = parse(result.err);
      EXPECT_EQ(notice.at("developer_overrides"), bj::value(c.keys));
      EXPECT_EQ(notice.at("program"), "velbrook-inspect");
    }
  }
}

// Each case compares the complete error line and wants standard output empty, so a refused file
// must not lead to partly printed settings.
TEST(DeveloperOverrides, RefusedAtStartWithUsageCode) {
  TempFolder folder;
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: the variable names a missing file
    // The end of the message, after the file's path. Values and types in it are written the Python
    // way, such as str, list, int and ['localhost'], and the match is exact.
    std::string reason;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "does not exist"},
      {"not JSON", "relay_base_url=https://x", "is not a JSON object"},
      {"a list", R"(["relay_base_url"])", "is not a JSON object"},
      {"unknown key", R"({"relay_url": "https://x"})", "'relay_url' is not a build setting"},
      {"contract constant", R"({"upload_token_prefix": "abcd"})",
       "'upload_token_prefix' is a constant of the relay's contract and cannot be overridden"},
      {"another type", R"({"relay_base_url": ["https://x"]})",
       "'relay_base_url' must be a str, not list"},
      {"plain HTTP", R"({"relay_base_url": "http://127.0.0.1:8"})",
       "'relay_base_url' must be an https:// URL, not 'http://127.0.0.1:8'"},
      {"no host", R"({"download_page_url": "https:///velbrook/"})",
       "'download_page_url' must be an https:// URL, not 'https:///velbrook/'"},
      {"upper-case scheme", R"({"update_pointer_url": "HTTPS://x/v.txt"})",
       "'update_pointer_url' must be an https:// URL, not 'HTTPS://x/v.txt'"},
      {"one icon host", R"({"allowed_icon_hosts": ["localhost"]})",
       "'allowed_icon_hosts' must be a list of two host names, not ['localhost']"},
      {"icon host twice", R"({"allowed_icon_hosts": ["localhost", "localhost"]})",
       "'allowed_icon_hosts' must be a list of two host names, not ['localhost', 'localhost']"},
      {"icon host with a port", R"({"allowed_icon_hosts": ["localhost:8443", "x.example"]})",
       "'allowed_icon_hosts' must be a list of two host names, not ['localhost:8443', "
       "'x.example']"},
      {"upper-case icon host", R"({"allowed_icon_hosts": ["Armory.example", "x.example"]})",
       "'allowed_icon_hosts' must be a list of two host names, not ['Armory.example', "
       "'x.example']"},
      {"a good key before a bad one",
       R"({"relay_base_url": "https://127.0.0.1:8", "twitch_dashboard_url": 7})",
       "'twitch_dashboard_url' must be a str, not int"},
  };
  // The last case holds a valid relay_base_url next to a number for twitch_dashboard_url: one bad
  // key refuses the whole file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The missing file has a name of its own, since dev.json stays in the folder once a case has
    // written it.
    std::string path = c.file ? folder.write("dev.json", *c.file) : folder.file("absent.json");
    Outcome result = run(folder, BUILD_SETTINGS, path);
    EXPECT_EQ(result.code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "velbrook-inspect: VELBROOK_DEV_SETTINGS file " + path + ": " + c.reason + "\n");
  }
}

// Checks that the worker program goes through the same step as the inspection tool. The wording of
// the reasons is pinned by the test above, so here the start of the message is enough.
TEST(DeveloperOverrides, TheWorkerAppliesThemAtStart) {
  TempFolder folder;
  // With --help the command ends by itself without doing its work. Overrides still come first: the
  // bad file gives code 2 despite --help, and the good one gives its notice.
  const std::vector<std::string> worker = {VELBROOK_COMPANION, "-m", "companion.velbrook_companion",
                                           "once", "--help"};
  std::string bad = folder.write("bad.json", R"({"upload_token_prefix": "abcd"})");
  Outcome refused = run(folder, worker, bad);
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("velbrook-companion: VELBROOK_DEV_SETTINGS file " + bad),
            std::string::npos)
      << refused.err;

  std::string good = folder.write("good.json", R"({"relay_base_url": "https://127.0.0.1:8"})");
  Outcome applied = run(folder, worker, good);
  EXPECT_EQ(applied.code, 0) << applied.err;
  // Standard error has to parse as one JSON value, so the worker may write nothing but the notice
  // there.
  bj::value notice = parse(applied.err);
  EXPECT_EQ(notice.at("program"), "velbrook-companion");
  EXPECT_EQ(notice.at("developer_overrides"), bj::value(bj::array{"relay_base_url"}));
}

}  // namespace
}  // namespace velbrook::build_settings
