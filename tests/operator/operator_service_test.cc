// The operator service driven through its dispatcher, as the page drives it, against the relay
// emulator: service control, the application start and shutdown with its relay clear, the state
// the stored credential puts the service in, the projection as the relay's answers and a live
// character shape it, the argument checks, backup and export.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "companion/common/http_transport.h"
#include "companion/common/resources.h"
#include "companion/common/time.h"
#include "companion/common/value.h"
#include "companion/gamedata/ror_data.h"
#include "companion/operator/dispatcher.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/operator_paths.h"
#include "companion/operator/overlay_preview.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/watch_cycle.h"
#include "tests/operator/service_fixture.h"

namespace velbrook::operator_service {
namespace {

using testing::CHANNEL_ID;
using testing::CHANNEL_LOGIN;
using testing::TempFolder;

// Replaces the whole file in one step. Tests that write into a nested folder create that folder
// first.
void put(const std::string& path, std::string_view text) { files::atomic_replace(path, text); }

// Each test gets a new fixture, and so its own folder, event log and database, while the relay
// emulator is shared with the suite. What the relay serves therefore outlives a test: those that
// publish end by clearing it, and those that need an empty relay clear it first.
class OperatorService : public testing::PairedRelaySuite {
 protected:
  // The reset forgets counted requests and injected faults. It does not drop the state the relay
  // serves, which the shutdown test relies on when it resets between publishing and checking.
  void SetUp() override {
    emulator().reset();
    paths = paths_inside(folder);
  }

  // The service keeps a callback into this fixture, so it must not outlive the test. Opening is
  // left to each test because files such as the credential, the settings and the marker have to be
  // arranged before the service first reads them.
  std::unique_ptr<OperatorApi> open_service() {
    OperatorApiOptions options;
    // No real browser opens. The answer is read from browser_accepts at the time of the call, so a
    // test can change it while the service is open.
    options.open_browser = [this](const std::string& url) {
      opened_urls.push_back(url);
      return browser_accepts;
    };
    options.armory = gamedata::ArmoryConnection{};  // no armory asked
    return std::make_unique<OperatorApi>(paths, std::move(options));
  }

  // Only writes the credential file. A service that is already open shows the pairing after its
  // next refresh_state, not at once.
  void pair() { store_credential(paths.credential_file()); }

  // Goes through the dispatcher, so argument checks and the turning of failures into an error
  // member are exercised too.
  static bj::value call(OperatorApi& api, std::string_view operation,
                        bj::value arguments = bj::object()) {
    return dispatch(api, operation, arguments);
  }

  // Empty text means the record carries no error, which is how the tests recognise success.
  static std::string error_of(const bj::value& result) {
    return value::as_text(value::member(result, "error"));
  }

  // Reads the log from disk at every call and keeps file order, so back() is the latest record of
  // that name.
  std::vector<bj::object> events(const std::string& name) const {
    return testing::jsonl_records(paths.event_log_path, name);
  }

  TempFolder folder;
  OperatorPaths paths;
  std::vector<std::string> opened_urls;
  bool browser_accepts = true;
};

// The steps share one service and their order matters, since each expectation rests on what the
// step before left running. The second start finds a watcher and reports companion_already_running
// true; the second stop finds none and reports stopped_companion false. Both still succeed.
TEST_F(OperatorService, ServiceControlStartsAndStopsTheWatcher) {
  pair();
  auto api = open_service();
  struct Step {
    const char* operation;
    bj::value arguments;
    std::map<std::string, bool> expected;  // members of the returned record
    const char* watcher_card;
  } steps[] = {
      {"start_services", bj::object(), {{"companion_already_running", false}}, "Watching"},
      {"start_services", bj::object(), {{"companion_already_running", true}}, "Watching"},
      {"restart_services", bj::object(), {{"stopped_companion", true}}, "Watching"},
      {"watcher_set",
       {{"enabled", false}},
       {{"stopped_companion", true}, {"setup_addon_sync", false}},
       "Stopped"},
      {"watcher_set", {{"enabled", true}}, {{"companion_already_running", false}}, "Watching"},
      {"stop_services", bj::object(), {{"stopped_companion", true}}, "Stopped"},
      {"stop_services", bj::object(), {{"stopped_companion", false}}, "Stopped"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.operation);
    bj::value result = call(*api, step.operation, step.arguments);
    ASSERT_EQ(error_of(result), "");
    EXPECT_EQ(result.at("event"), "operator_service_action");
    EXPECT_EQ(result.at("ok"), true);
    EXPECT_EQ(result.at("channel_login"), CHANNEL_LOGIN);
    EXPECT_EQ(result.at("log"), bridge_log_path(paths.default_install_root).c_str());
    // Only the listed members are compared, but each must exist: at() throws on a missing one,
    // which fails the test.
    for (const auto& [name, expected] : step.expected) EXPECT_EQ(result.at(name), expected) << name;
    bj::value state = call(*api, "get_state");
    EXPECT_EQ(state.at("cards").at("watcher").at("value"), step.watcher_card);
  }
  std::vector<std::string> actions;
  // The log names what was done, not the operation called: watcher_set is written as watcher_off
  // or watcher_on by its argument. Repeated starts and stops are written too, hence seven records
  // for seven steps.
  for (const auto& record : events("operator_service_action"))
    actions.push_back(std::string(record.at("action").as_string()));
  EXPECT_EQ(actions, (std::vector<std::string>{"start_services", "start_services",
                                               "restart_services", "watcher_off", "watcher_on",
                                               "stop_services", "stop_services"}));

  // The token reaches no record, no state and no settings.
  api->shutdown();
  // A file that does not exist reads as empty text and passes, since the settings file need not
  // have been written here.
  for (const std::string& path : {paths.event_log_path, paths.settings_file()})
    EXPECT_EQ(files::read_bytes_if_exists(path).value_or("").find(token()), std::string::npos)
        << path;
  EXPECT_EQ(json::canonical(call(*api, "get_state")).find(token()), std::string::npos);
}

// Opening the service is enough to make the generated folder the first place looked in; no start
// or refresh is called in between.
TEST_F(OperatorService, FilesGeneratedFromTheGameClientAreReadFirstBeforeAnyWatcherRuns) {
  const std::filesystem::path generated =
      std::filesystem::path(paths.generated_folder()) / "data-local" / "viewer-context.en.json";
  std::filesystem::create_directories(generated.parent_path());
  put(generated.string(), "{}");
  auto api = open_service();
  EXPECT_EQ(gamedata::viewer_context_path(), generated);
  // The generated root is shared by the whole process. Left set, it would point later tests at
  // this test's temporary folder.
  resources::set_generated_root({});
}

// Starting, restarting and switching on are refused with the same text, and each refusal is
// logged. The count of three also shows that the application start, which skips its autostart
// here, writes no service action.
TEST_F(OperatorService, NothingStartsWithoutAUsableCredential) {
  auto api = open_service();
  EXPECT_EQ(api->log_application_start().at("watcher_autostarted"), false);
  const std::string refused = std::string(CONNECT_BEFORE_START_ERROR);
  EXPECT_EQ(error_of(call(*api, "start_services")), refused);
  EXPECT_EQ(error_of(call(*api, "restart_services")), refused);
  EXPECT_EQ(error_of(call(*api, "watcher_set", {{"enabled", true}})), refused);
  std::vector<bj::object> records = events("operator_service_action");
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) {
    EXPECT_EQ(record.at("ok"), false);
    EXPECT_EQ(record.at("error"), refused.c_str());
  }
  EXPECT_EQ(call(*api, "get_state").at("cards").at("watcher").at("value"), "Stopped");
}

// There is no conversion to boolean: a missing member, the text "true", the number 1 and null are
// all refused. No credential is stored in this test, so the error also shows that the argument is
// checked before the pairing.
TEST_F(OperatorService, WatcherSetTakesOnlyABoolean) {
  auto api = open_service();
  for (bj::value arguments : {bj::value(bj::object()), bj::value({{"enabled", "true"}}),
                              bj::value({{"enabled", 1}}), bj::value({{"enabled", nullptr}})}) {
    SCOPED_TRACE(json::canonical(arguments));
    EXPECT_EQ(call(*api, "watcher_set", arguments),
              bj::value({{"error", "enabled must be a boolean"}}));
    bj::object record = events("operator_service_action").back();
    EXPECT_EQ(record.at("ok"), false);
    EXPECT_EQ(record.at("error"), "enabled must be a boolean");
  }
}

// The automatic start takes the same path as the page's switch and is logged as watcher_on.
// Shutdown then stops that watcher, and from there on both ways to start it answer with the
// closing error.
TEST_F(OperatorService, ApplicationStartRunsTheWatcherForAPairedChannel) {
  pair();
  auto api = open_service();
  bj::object started = api->log_application_start();
  EXPECT_EQ(started.at("event"), "operator_app_start");
  EXPECT_EQ(started.at("watcher_autostarted"), true);
  EXPECT_EQ(started.at("services_restarted_for_upgrade"), false);
  EXPECT_EQ(events("operator_service_action").back().at("action"), "watcher_on");

  bj::object closed = api->shutdown();
  EXPECT_EQ(closed.at("event"), "operator_app_close");
  EXPECT_EQ(closed.at("stopped_companion"), true);
  EXPECT_EQ(closed.at("service_stop_error"), "");
  EXPECT_EQ(closed.at("relay_clear_confirmed"), true);
  EXPECT_EQ(error_of(call(*api, "start_services")), CLOSING_ERROR);
  EXPECT_EQ(error_of(call(*api, "watcher_set", {{"enabled", true}})), CLOSING_ERROR);
}

TEST_F(OperatorService, ShutdownClearsTheRelayOnceAndASecondDoesNothing) {
  pair();
  auto api = open_service();
  serve_public_state();
  // Reset after publishing, so that the request counts below cover the shutdown alone. The
  // published state stays on the relay.
  emulator().reset();

  bj::object closed = api->shutdown();
  // No watcher was started, yet the relay is still asked to clear: the clear does not depend on
  // having something to stop.
  EXPECT_EQ(closed.at("stopped_companion"), false);
  EXPECT_EQ(closed.at("relay_clear_attempted"), true);
  EXPECT_EQ(closed.at("relay_clear_confirmed"), true);
  EXPECT_EQ(closed.at("relay_error"), "");
  EXPECT_FALSE(relay_serves());
  EXPECT_EQ(relay_state_calls("DELETE"), 1);
  std::vector<bj::object> clears = events("operator_clear_public_state");
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].at("action"), "operator_app_close");
  EXPECT_EQ(clears[0].at("ok"), true);

  // Publishing again gives the second shutdown something it could delete. An untouched state, no
  // requests and a single close record together show that it returns early with only closed set.
  serve_public_state();
  emulator().reset();
  EXPECT_EQ(api->shutdown(), bj::object({{"closed", true}}));
  EXPECT_TRUE(relay_serves()) << "the second shutdown clears nothing";
  EXPECT_EQ(emulator().requests().size(), 0u);
  EXPECT_EQ(events("operator_app_close").size(), 1u);
  // The relay is shared by the suite, so the state left by the second shutdown is removed by hand.
  watcher::delete_public_state(emulator().base_url(), token(), CHANNEL_ID);
}

// A relay that refuses the clear does not make shutdown fail: it returns its record with the
// attempt marked, the confirmation false and the HTTP status in relay_error.
TEST_F(OperatorService, AFailedClearAtShutdownIsReported) {
  pair();
  auto api = open_service();
  emulator().fault({{"status", 503}});
  bj::object closed = api->shutdown();
  // Lifts the fault before anything else talks to the shared emulator.
  emulator().reset();
  EXPECT_EQ(closed.at("relay_clear_attempted"), true);
  EXPECT_EQ(closed.at("relay_clear_confirmed"), false);
  EXPECT_NE(value::as_text(closed.if_contains("relay_error")).find("HTTP 503"), std::string::npos);
}

// Each case arranges files, then opens a service on them. Usable is checked in two ways, through
// the automatic start and through start_services, since both must reach the same verdict.
TEST_F(OperatorService, TheStoredCredentialDecidesThePairingStatus) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // Members of twitch_pairing; none when a channel is known that no credential may be used
    // for, so that the projection is the refusal alone.
    bj::object expected_status;
    bool marker_afterwards;
    bool usable;
  } cases[] = {
      {"nothing stored", [] {}, {{"status", "disconnected"}}, false, false},
      {"a credential",
       [this] { pair(); },
       {{"status", "connected"},
        {"channel_id", CHANNEL_ID},
        {"channel_login", CHANNEL_LOGIN},
        {"protection", "owner-only-file"}},
       false,
       true},
      {"a credential fenced by the marker",
       [this] {
         // The credential itself is intact here; the file with the .disabled ending beside it is
         // enough to keep it from being used.
         pair();
         put(paths.credential_file() + ".disabled", "disabled\n");
       },
       {},
       true,
       false},
      {"a disconnect the settings remember writes the marker",
       [this] {
         // No marker is arranged, yet one is expected afterwards: the service writes it from the
         // settings flag, so the disconnect also holds through the marker file.
         pair();
         put(paths.settings_file(), R"({"twitch_credential_disabled":true})");
       },
       {},
       true,
       false},
      {"an unreadable credential",
       [this] { put(paths.credential_file(), "{not json"); },
       {{"status", "credential_error"},
        {"message", "The saved Twitch credential could not be read."},
        {"recoverable", false}},
       true,
       false},
      {"an interrupted replacement",
       [this] {
         // A .staged copy next to the credential stands for a replacement that stopped halfway.
         // The credential is then refused without a marker being written.
         pair();
         std::filesystem::copy_file(paths.credential_file(), paths.credential_file() + ".staged");
       },
       {},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the credential, marker, settings and database of the case before, any of which could
    // change the outcome of this one.
    std::filesystem::remove_all(paths.state_folder());
    std::filesystem::create_directories(paths.state_folder());
    c.arrange();
    auto api = open_service();
    bj::value state = call(*api, "get_state");
    EXPECT_EQ(std::filesystem::exists(paths.credential_file() + ".disabled"), c.marker_afterwards);
    // The empty record is the table's sign for a refusal. In that case get_state holds just error
    // and revision, so reading twitch_pairing would throw.
    if (c.expected_status.empty()) {
      EXPECT_EQ(error_of(state), CHANNEL_NEEDS_CREDENTIAL_ERROR);
      EXPECT_EQ(state.as_object().size(), 2u) << "the refusal and the revision alone";
    } else {
      const bj::object& status = state.at("twitch_pairing").as_object();
      for (const auto& [name, expected] : c.expected_status)
        EXPECT_EQ(status.at(name), expected) << name;
      EXPECT_EQ(state.at("config").at("channel_id_source"),
                status.at("status") == "connected" ? "verified_twitch_pairing" : "unpaired");
    }
    EXPECT_EQ(api->log_application_start().at("watcher_autostarted"), c.usable);
    // In the usable case the watcher already runs from the automatic start, and starting again is
    // not an error.
    EXPECT_EQ(error_of(call(*api, "start_services")) == "", c.usable);
    // Stops a running watcher before the next case deletes the folder it works in.
    api->shutdown();
  }
}

// The stored root is trimmed before use: "  /games/RoR " becomes /games/RoR, and three spaces
// leave nothing, so the default applies. The log path shown to the page must follow the same
// trimmed value.
TEST_F(OperatorService, SettingsChooseTheInstallRoot) {
  struct Case {
    const char* settings;
    std::string install_root;
  } cases[] = {
      {R"({"install_root":"   "})", paths.default_install_root},
      {R"({"install_root":"  /games/RoR "})", "/games/RoR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    put(paths.settings_file(), c.settings);
    auto api = open_service();
    bj::value state = call(*api, "get_state");
    EXPECT_EQ(state.at("config").at("install_root"), c.install_root.c_str());
    EXPECT_EQ(state.at("relay_details").at("paths").at("log"),
              bridge_log_path(c.install_root).c_str());
  }
}

// The revision is what the page compares to decide whether to fetch again. It starts at 1 on
// opening and rises only when a rebuild gives a different document: the refresh before pairing
// keeps 1, the one after gives 2.
TEST_F(OperatorService, ReadsNeverRebuildAndEqualRebuildsKeepTheRevision) {
  auto api = open_service();
  bj::value revision = call(*api, "get_state_revision");
  EXPECT_EQ(revision, bj::value({{"revision", 1}}));
  EXPECT_EQ(call(*api, "get_state").at("revision"), 1);
  EXPECT_EQ(call(*api, "refresh_state"), revision) << "nothing changed";
  // Changes the disk behind the open service, so the next two calls can tell a read, which keeps
  // 1, from a rebuild, which finds the credential.
  pair();
  EXPECT_EQ(call(*api, "get_state_revision"), revision) << "reading does not rebuild";
  EXPECT_EQ(call(*api, "refresh_state"), bj::value({{"revision", 2}}));
  EXPECT_EQ(call(*api, "get_state").at("twitch_pairing").at("status"), "connected");
}

// Covers missing, blank, wrongly typed and surplus arguments. In the merge row the valid key lets
// the check move on to into_key, so the message names the argument that is really at fault.
TEST_F(OperatorService, TheDispatcherChecksArguments) {
  auto api = open_service();
  struct Case {
    const char* operation;
    bj::value arguments;
    const char* error;
  } cases[] = {
      {"approve", bj::object(), "key must be a non-empty string"},
      {"approve", {{"key", " \t "}}, "key must be a non-empty string"},
      {"approve", {{"key", 7}}, "key must be a non-empty string"},
      {"merge", {{"key", "a"}}, "into_key must be a non-empty string"},
      {"set_publishing", {{"enabled", "false"}}, "enabled must be a boolean"},
      {"channel_policy_preview",
       {{"category", "stats"}, {"proposed_is_public", 0}},
       "proposed_is_public must be a boolean"},
      {"export_content", {{"out_path", 3}}, "out_path must be a string or null"},
      {"get_state", {{"verbose", true}}, "unexpected argument verbose"},
      {"get_state", bj::array{1}, "arguments must be an object"},
      {"no_such_operation", bj::object(), "unknown operation no_such_operation"},
      // The shell's own operations are not the page's.
      {"shutdown", bj::object(), "unknown operation shutdown"},
      {"log_application_start", bj::object(), "unknown operation log_application_start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + json::canonical(c.arguments));
    // Compares the whole record, so a refusal carries the error and nothing else.
    EXPECT_EQ(call(*api, c.operation, c.arguments), bj::value({{"error", c.error}}));
  }
  EXPECT_FALSE(api->is_closing()) << "the shell-only shutdown was not reachable";
}

TEST_F(OperatorService, BackupExportAndTheDownloadPage) {
  auto api = open_service();
  bj::value backup = call(*api, "backup_now");
  ASSERT_EQ(error_of(backup), "");
  EXPECT_EQ(backup.at("integrity"), "ok");
  EXPECT_TRUE(std::filesystem::exists(std::string(backup.at("backup_path").as_string())));

  // Leaving out_path out, giving empty text and giving null all mean the default file. The second
  // and third rounds also write over an export that is already there.
  for (bj::value arguments : {bj::value(bj::object()), bj::value({{"out_path", ""}}),
                              bj::value({{"out_path", nullptr}})}) {
    bj::value exported = call(*api, "export_content", arguments);
    EXPECT_EQ(exported.at("export_path"), paths.default_export_file().c_str());
    // The store is new, so the counts are zero, but each table is still listed.
    EXPECT_EQ(exported.at("tables"), bj::value({{"channels", 0},
                                                {"characters", 0},
                                                {"observed_keys", 0},
                                                {"channel_characters", 0},
                                                {"publish_category_settings", 0}}));
  }
  const std::string text = files::read_bytes(paths.default_export_file());
  // Fixes the layout as well as the content: two-space indentation, export_format as the first
  // member and a newline at the end. Parsing alone would not notice a change in these.
  EXPECT_EQ(text.rfind("{\n  \"export_format\": 2,\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');

  // The test body does not create exports/new, so the export has to cope with a target whose
  // folders may not exist yet.
  const std::string elsewhere = folder.file("exports/new/content.json");
  EXPECT_EQ(call(*api, "export_content", {{"out_path", elsewhere}}).at("export_path"),
            elsewhere.c_str());
  EXPECT_TRUE(json::parse(files::read_bytes(elsewhere)));

  EXPECT_EQ(call(*api, "open_companion_download"), bj::value({{"ok", true}}));
  EXPECT_EQ(opened_urls, std::vector<std::string>{build_settings::download_page_url()});
  // The same service now meets a browser that declines, which must come back as an error record
  // instead of ok.
  browser_accepts = false;
  EXPECT_EQ(call(*api, "open_companion_download"),
            bj::value({{"error", BROWSER_REFUSED_DOWNLOAD_ERROR}}));
}

// The projection as the page polls it: what the relay really answers decides the relay and
// publish cards, each change of what viewers see is written once, and reading never rebuilds.
TEST_F(OperatorService, TheRelaysAnswerDecidesTheCardsAndItsChangesAreWritten) {
  // A state left on the shared relay by another test would make the first step see something
  // served.
  watcher::delete_public_state(emulator().base_url(), token(), CHANNEL_ID);
  pair();
  auto api = open_service();
  emulator().reset();
  auto cards = [&] {
    bj::value state = call(*api, "get_state");
    return std::pair{std::string(state.at("cards").at("relay").at("detail").as_string()),
                     std::string(state.at("cards").at("publish").at("value").as_string())};
  };
  // Rebuilds and returns the resulting revision, the same one if the document came out equal.
  auto refresh = [&] { return call(*api, "refresh_state").at("revision").as_int64(); };
  struct Step {
    const char* name;
    std::function<void()> arrange;
    std::pair<std::string, std::string> cards;  // relay detail, publish value
    // The list is cumulative, so a step that writes nothing repeats the list of the step before.
    std::vector<bool> serving_events;           // every relay_serving_changed so far
  } steps[] = {
      {"nothing served: the first observation is remembered, not written",
       [] {},
       {"Serving nothing", "Nothing eligible"},
       {}},
      {"served", [] { serve_public_state(); }, {"Serving", "Published"}, {true}},
      {"the relay cannot be read",
       [] {
         // Failing to read the relay is not the same as the relay serving nothing: the cards say
         // unknown and no change is written. The last known answer is kept too, so the next step,
         // which finds the state served as before, writes nothing either.
         emulator().fault({{"status", 503}, {"count", 2}});
       },
       {"State unknown", "Publish state unknown"},
       {true}},
      {"served as before", [] {}, {"Serving", "Published"}, {true}},
      {"cleared",
       [] { watcher::delete_public_state(emulator().base_url(), token(), CHANNEL_ID); },
       {"Serving nothing", "Nothing eligible"},
       {true, false}},
  };
  std::int64_t revision = call(*api, "get_state_revision").at("revision").as_int64();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Ends the fault of the step before and sets the request counts to zero, so that the one GET
    // expected below belongs to this step's refresh.
    emulator().reset();
    step.arrange();
    const std::int64_t before = revision;
    revision = refresh();
    // The cards of neighbouring steps differ, so each rebuild must raise the number.
    EXPECT_GT(revision, before) << "the document changed";
    EXPECT_EQ(relay_state_calls("GET"), 1);
    EXPECT_EQ(cards(), step.cards);
    std::vector<bool> written;
    for (const auto& record : events("relay_serving_changed"))
      written.push_back(record.at("serving").as_bool());
    EXPECT_EQ(written, step.serving_events);

    // Polling costs nothing: no request, no rebuild, the same number. An equal rebuild keeps it.
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(call(*api, "get_state_revision").at("revision"), revision);
      EXPECT_EQ(call(*api, "get_state").at("revision"), revision);
    }
    // Still the single GET of the refresh, after forty polls and the read behind cards().
    EXPECT_EQ(relay_state_calls("GET"), 1);
    // This refresh finds the same answer, so the number stays. It comes after the count check
    // because a refresh may ask the relay again.
    EXPECT_EQ(refresh(), revision);
  }

  // The served state is shown as the relay holds it, and the trail names the changes.
  serve_public_state();
  // The last step left the relay empty, so this adds a third change: serving, cleared, serving
  // again.
  refresh();
  bj::value state = call(*api, "get_state");
  EXPECT_EQ(state.at("relay_details").at("relay_state"), *paired->served());
  EXPECT_EQ(state.at("cards").at("publish").at("detail"), "Grimbold / seq 42");
  const bj::object served = events("relay_serving_changed").back();
  EXPECT_EQ(served.at("public_character_id"), "velbrook-char:3f9a0c1d2e4b5a67");
  EXPECT_EQ(served.at("display_name"), "Grimbold");
  EXPECT_EQ(served.at("channel_login"), CHANNEL_LOGIN);
  // The newest row comes first: row 0 is the state just published and row 1 the clearing before
  // it.
  const bj::array& rows = state.at("events").as_array();
  ASSERT_GE(rows.size(), 3u);
  EXPECT_NE(rows[0].as_string().find("relay now serving Grimbold"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].as_string().find("relay stopped serving (cleared or expired)"),
            std::string::npos)
      << rows[1];
  watcher::delete_public_state(emulator().base_url(), token(), CHANNEL_ID);
}

// A character played now, approved, published by the watcher: every card says so.
TEST_F(OperatorService, ALiveApprovedCharacterIsPublishedAndShown) {
  // Without this, the wait below could end at once on a state that the watcher did not publish.
  watcher::delete_public_state(emulator().base_url(), token(), CHANNEL_ID);
  pair();
  // The log line is stamped with the current local time, so the character counts as being played
  // now and the roster can show it as Live.
  const std::string local = time::local_text(time::system_clock().now());
  const std::string prefix = testing::textlog_prefix(local);
  const std::string log = bridge_log_path(paths.default_install_root);
  std::filesystem::create_directories(std::filesystem::path(log).parent_path());
  put(log, prefix + testing::line_of(testing::snapshot_record("s-live", 42)) + "\n");
  // The addon is installed: its folder takes the feedback.
  std::filesystem::create_directories(
      std::filesystem::path(feedback_file_path(paths.default_install_root)).parent_path());
  // Approved straight in the database before the service opens, so the watcher's first pass can
  // already publish. The key joins server and character name, and must equal the key of the roster
  // row checked below.
  state_store::StateStoreRepository(paths.state_db_path)
      .registry()
      .set_approval(CHANNEL_LOGIN, "Martyrs Square:Grimbold", true);

  auto api = open_service();
  ASSERT_EQ(error_of(call(*api, "start_services")), "");
  // The watcher works in the background, so the test looks every 50 ms and gives up after 60
  // seconds. The steady clock keeps the limit independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!relay_serves() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(relay_serves()) << "the watcher published the character";
  // Stopping leaves the relay serving, as the cards below show; it is shutdown that clears it.
  // With the watcher stopped, nothing moves between the refresh and the read.
  ASSERT_EQ(error_of(call(*api, "stop_services")), "");
  call(*api, "refresh_state");
  bj::value state = call(*api, "get_state");
  const bj::value& cards = state.at("cards");
  EXPECT_EQ(cards.at("session").at("value"), "Exporting");
  EXPECT_EQ(cards.at("session").at("detail"), "Read seq 42");
  EXPECT_EQ(cards.at("session").at("title"), "s-live");
  EXPECT_EQ(cards.at("relay").at("detail"), "Serving");
  EXPECT_EQ(cards.at("publish").at("value"), "Published");
  const bj::value& row = state.at("roster").at(0);
  EXPECT_EQ(row.at("key"), "Martyrs Square:Grimbold");
  EXPECT_EQ(row.at("status"), "Live");
  EXPECT_EQ(row.at("approved"), true);
  EXPECT_EQ(row.at("career_name"), "Ironbreaker");
  EXPECT_EQ(state.at("roster").as_array().size(), 1u);
  EXPECT_EQ(state.at("sharing").as_array().size(), 7u);
  for (const auto& category : state.at("sharing").as_array())
    EXPECT_EQ(category.at("addon_shared"), true) << category;
  EXPECT_EQ(state.at("publishing_enabled"), true);
  EXPECT_EQ(state.at("publish_status").at("publish_decision"), watcher::DECISION_PUBLISHED.data());
  EXPECT_EQ(state.at("relay_details").at("state_db").at("characters"), 1);

  // While running, the watcher card said what it read and when it wrote the addon's feedback.
  ASSERT_EQ(error_of(call(*api, "start_services")), "");
  // Read without a refresh_state in between: the start itself must have brought the watcher card
  // up to date.
  bj::value running = call(*api, "get_state");
  const bj::value& watcher = running.at("cards").at("watcher");
  EXPECT_EQ(watcher.at("value"), "Watching");
  EXPECT_EQ(watcher.at("detail"), "reading Return of Reckoning");
  // The sequence of the one snapshot put in the log, the same 42 that the session card shows.
  EXPECT_EQ(watcher.at("last_read_sequence"), 42);
  EXPECT_NE(watcher.at("last_feedback_write_utc"), "");
  api->shutdown();
  // Shutdown clears the relay even though the state was published by the watcher and not by the
  // test.
  EXPECT_FALSE(relay_serves());
}

TEST_F(OperatorService, APairedChannelWithoutAUsableCredentialShowsOnlyTheRefusal) {
  pair();
  put(paths.credential_file() + ".disabled", "disabled\n");
  auto api = open_service();
  // Compared as a whole, so no card, roster or setting may slip in beside the refusal.
  EXPECT_EQ(call(*api, "get_state"),
            bj::value({{"error", CHANNEL_NEEDS_CREDENTIAL_ERROR}, {"revision", 1}}));
  // Without a credential nothing is asked of the relay either.
  emulator().reset();
  // The rebuild gives the same refusal, so the revision stays at 1.
  EXPECT_EQ(call(*api, "refresh_state"), bj::value({{"revision", 1}}));
  EXPECT_EQ(emulator().requests().size(), 0u);
}

// The suite itself sets the variable, so the first half sees the override active and the second
// half has to remove it. The record is written when the service opens; a refresh shows the
// override again without a second record.
TEST_F(OperatorService, ExtraAuthoritiesAreWrittenOnceAndShownAsOverrides) {
  const char* trusted = std::getenv(http::EXTRA_CA_FILE_VARIABLE);
  ASSERT_TRUE(trusted) << "the emulator's authority is trusted through the variable";
  {
    // The inner block destroys this service before the log is removed and the variable is unset.
    auto api = open_service();
    std::vector<bj::object> records = events(std::string(DEVELOPER_OVERRIDES_EVENT));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("developer_overrides"), bj::value({"extra_ca_file"}));
    call(*api, "refresh_state");
    EXPECT_EQ(call(*api, "get_state").at("developer_overrides"), bj::value({"extra_ca_file"}));
    EXPECT_EQ(events(std::string(DEVELOPER_OVERRIDES_EVENT)).size(), 1u);
  }
  // Without the variable (put back whatever happens: the suite's emulator needs it).
  struct Restore {
    // A copy, since the text getenv points to may be gone after unsetenv. The destructor puts it
    // back on every way out of the test, a thrown exception included.
    std::string saved;
    ~Restore() { ::setenv(http::EXTRA_CA_FILE_VARIABLE, saved.c_str(), 1); }
  } restore{trusted};
  ::unsetenv(http::EXTRA_CA_FILE_VARIABLE);
  // Drops the record of the first service; otherwise the check for an empty list would find it.
  std::filesystem::remove(paths.event_log_path);
  auto api = open_service();
  EXPECT_EQ(call(*api, "get_state").at("developer_overrides"), bj::array());
  EXPECT_TRUE(events(std::string(DEVELOPER_OVERRIDES_EVENT)).empty());
}

// Closing counts as an ordinary answer here: the page gets a null version, which reads as no
// update, not an error.
TEST_F(OperatorService, NoUpdateNoticeOnceTheServiceCloses) {
  auto api = open_service();
  api->shutdown();
  // Closed before anything asked: no request to the public site, and no version.
  EXPECT_EQ(call(*api, "get_update_status"), bj::value({{"available_version", nullptr}}));
}

// The window belongs to the shell, so the service can only pass the request on. It answers with
// one error before an opener is bound and with another once it is closing.
TEST_F(OperatorService, ThePreviewOpensThroughTheShellsOpenerUntilTheServiceCloses) {
  auto api = open_service();
  EXPECT_EQ(call(*api, "open_overlay_preview"), bj::value({{"error", PREVIEW_UNAVAILABLE_ERROR}}))
      << "no opener bound";

  int opened = 0;
  api->bind_preview_opener([&]() -> bj::object {
    // The second of three calls throws. The dispatcher turns that into an error record with the
    // exception's text, and the opener stays bound, so the third call succeeds and reports reused,
    // as 3 > 2.
    if (++opened == 2) throw std::runtime_error("the preview window could not be made");
    return {{"ok", true}, {"reused", opened > 2}};
  });
  EXPECT_EQ(call(*api, "open_overlay_preview"), bj::value({{"ok", true}, {"reused", false}}));
  EXPECT_EQ(call(*api, "open_overlay_preview"),
            bj::value({{"error", "the preview window could not be made"}}));
  EXPECT_EQ(call(*api, "open_overlay_preview"), bj::value({{"ok", true}, {"reused", true}}));

  api->shutdown();
  EXPECT_EQ(call(*api, "open_overlay_preview"), bj::value({{"error", PREVIEW_CLOSING_ERROR}}));
  EXPECT_EQ(opened, 3) << "the opener is not asked once the service closes";
}

}  // namespace
}  // namespace velbrook::operator_service
