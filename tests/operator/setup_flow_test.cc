// The first-run setup driven through the dispatcher, as the page drives it, on real game folders
// and the shipped addon: the steps the status shows, changing the install root (spellings of one
// folder, a settings file that cannot be written, a running game link restarted), the sync's busy
// check and the game link it brings back, the enable and finish steps, browsing with and without
// the window's folder dialog, and auto-detection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "companion/common/files.h"
#include "companion/common/value.h"
#include "companion/operator/dispatcher.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/setup_flow.h"
#include "tests/operator/service_fixture.h"

namespace velbrook::operator_service {
namespace {

namespace fs = std::filesystem;
namespace as = addon_setup;
using testing::TempFolder;

// The sync gives this one message for a running game client and for a running game link. When the
// process list cannot be read, the test compares only the error code, busy_check_failed.
constexpr const char* BUSY_MESSAGE =
    "Addon sync was not started because the game client or Game Link is running.";
// setup_finish gives this at the enable step and again at the pair step, so it names no particular
// step.
constexpr const char* STEPS_REMAIN = "Complete the remaining setup steps before finishing.";

std::string text(const bj::value& result, std::string_view name) {
  return value::as_text(value::member(result, name));
}

// A dialog that answers what the test set and remembers where it was opened.
class FakePicker : public FolderPicker {
 public:
  // The call is recorded before the failure is thrown, so openings that end in an error still
  // count in titles and initial_folders. The browsing test relies on this when it compares the
  // whole list of starting folders.
  std::optional<std::string> pick_folder(std::string_view title,
                                         std::string_view initial_folder) override {
    titles.emplace_back(title);
    initial_folders.emplace_back(initial_folder);
    if (!failure.empty()) throw std::runtime_error(failure);
    return answer;
  }
  // Left unset it stands for a dialog closed without a choice, which the service reports as
  // cancelled.
  std::optional<std::string> answer;
  // Any text here makes the next openings throw until it is cleared. The service puts that text at
  // the end of its own error message.
  std::string failure;
  std::vector<std::string> titles, initial_folders;
};

// The relay is started once and shared by the whole suite, while each test gets its own temporary
// folder, paths and client flags. What a test writes to settings, credential, event log and game
// folders therefore stays with that test.
class SetupFlowTest : public testing::PairedRelaySuite {
 protected:
  void SetUp() override {
    // The emulator process outlives each test, so whatever the previous test left in it has to go
    // before the next one begins.
    emulator().reset();
    // This also creates the state folder, so the first save finds a directory to write into.
    paths = paths_inside(folder);
  }

  // Opens a service on the fixture's paths. A test can shut one down and open another to see what
  // was kept on disk, since both read the same settings, credential and event log. The callback
  // holds a pointer to the fixture and reads the flags at each check, so a test can change them
  // after opening, and the service must not outlive the fixture.
  std::unique_ptr<OperatorApi> open_service() {
    OperatorApiOptions options;
    options.game_client_running = [this] {
      // A failing check takes precedence over client_running. The sync has to refuse here too: not
      // knowing whether the game runs is treated like a running game, under its own error code.
      if (client_check_fails) throw std::runtime_error("process list unreadable");
      return client_running;
    };
    options.armory = gamedata::ArmoryConnection{};  // no armory asked
    return std::make_unique<OperatorApi>(paths, std::move(options));
  }

  // A folder with the client archives and the game executable.
  std::string make_game(const std::string& name) {
    // All three markers are written, with dummy content, and that is enough for the service to
    // accept the folder. The name may hold subfolders, as in the auto-detection test, which builds
    // a game below the Wine prefix.
    for (const char* marker : {"interface.myp", "data.myp", "WAR.exe"})
      folder.write(name + "/" + marker, "x");
    return folder.file(name);
  }

  // The live folder the sync installs into, built with forward slashes in the same form as the
  // service's messages, which the leftovers test compares character for character.
  static std::string addon_folder(const std::string& game) {
    return game + "/Interface/AddOns/Velbrook";
  }

  // Goes through the dispatcher rather than calling OperatorApi directly, so argument checks and
  // their error answers are exercised as well. Operations without arguments get an empty object.
  static bj::value call(OperatorApi& api, std::string_view operation,
                        bj::value arguments = bj::object()) {
    return dispatch(api, operation, arguments);
  }

  // Asks the service afresh each time, so it shows the step after the last operation and not the
  // copy inside an earlier answer.
  static std::string step(OperatorApi& api) { return text(call(api, "get_setup_status"), "step"); }

  // Reads the file on disk, not the service's memory, so a test can tell a saved change from one
  // only held by the service. A file that does not exist reads as an empty object, and looking up
  // a required key in it then fails the test.
  bj::value settings() const {
    return testing::parse(files::read_bytes_if_exists(paths.settings_file()).value_or("{}"));
  }

  // The log path stays the same for every service opened in a test, so the counts run over all of
  // them. Tests use size() to prove that refused operations added no record and back() for the
  // latest one.
  std::vector<bj::object> events(const std::string& name) const {
    return testing::jsonl_records(paths.event_log_path, name);
  }

  // The settings file cannot be replaced while a folder stands in its place.
  void block_settings_file() {
    // The file has to go first, because a directory cannot be created where a file stands. Its
    // content is lost, so until the next successful save the old settings live only in the running
    // service. Tests lift the block with fs::remove, which deletes the empty directory.
    fs::remove(paths.settings_file());
    fs::create_directories(paths.settings_file());
  }

  TempFolder folder;
  OperatorPaths paths;
  // Both flags are read through the callback given in open_service, so setting them affects a
  // service that is already open.
  bool client_running = false;
  bool client_check_fails = false;
};

// Builds an inspection in memory, without touching the disk, so each install state can be paired
// with any root and progress. The state stays as passed even when root_ok is false, which lets the
// table show that a bad root is reported before the addon's state.
as::AddonSyncInspection inspection_of(as::AddonInstallState state, bool root_ok = true) {
  as::AddonSyncInspection inspection;
  inspection.state = state;
  inspection.destination = "/games/ror/Interface/AddOns/Velbrook";
  inspection.game_root.code = root_ok ? as::GameRootCode::valid : as::GameRootCode::missing_markers;
  inspection.game_root.path = "/games/ror";
  inspection.game_root.message = root_ok
                                     ? "Return of Reckoning installation found."
                                     : "The selected folder is not a complete Return of Reckoning "
                                       "installation.";
  if (!root_ok) inspection.game_root.missing_markers = {"data.myp"};
  inspection.source.code = as::AddonSourceCode::valid;
  inspection.source.message = "Bundled addon 1.2.0 is ready.";
  inspection.source.addon_version = "1.2.0";
  return inspection;
}

// derive_setup_status is called directly with plain values, so no service or relay state is
// involved. The cases fix the order of precedence: a bad root gives locate, then an addon that is
// not current gives addon, then a completed record for this root gives complete, and only after
// that come enable, pair and finish.
TEST(SetupStatus, ShowsTheFirstStepThatApplies) {
  const std::string root = "/games/ror";
  const FirstRunSetup none;
  // The first member is the root the addon was confirmed for, the second the root setup was
  // completed for. Here only the first is set, which leads to pair or finish depending on the
  // Twitch connection.
  const FirstRunSetup enabled{root, std::nullopt};
  // Keys are compared as normalised paths: another spelling of the folder is the same root.
  const FirstRunSetup completed{root + "/", "/games/./ror"};
  // Both records are present but belong to another folder, so they must count as if nothing had
  // been recorded, and the step falls back to enable.
  const FirstRunSetup other_root{"/games/other", "/games/other"};
  const bj::object connected{{"status", "connected"}, {"channel_login", "streamer"}};
  const bj::object disconnected{{"status", "disconnected"}};
  as::AddonSyncInspection invalid = inspection_of(as::AddonInstallState::invalid);
  // Two issues show how the message is put together: the fixed sentence first, then every issue in
  // order, separated by a space.
  invalid.issues = {"The addon source and install destination overlap.", "second issue"};
  struct Case {
    const char* name;
    as::AddonSyncInspection inspection;
    FirstRunSetup progress;
    bj::object pairing;
    const char* step;
    const char* message;
  } cases[] = {
      {"no game", inspection_of(as::AddonInstallState::missing, false), enabled, connected,
       "locate", "The selected folder is not a complete Return of Reckoning installation."},
      {"no addon", inspection_of(as::AddonInstallState::missing), completed, connected, "addon",
       "The bundled addon is ready to install. Close Return of Reckoning before continuing."},
      {"drifted", inspection_of(as::AddonInstallState::drifted), completed, connected, "addon",
       "The installed addon differs from this Companion. Close Return of Reckoning, then sync it "
       "again."},
      {"unsafe", invalid, completed, connected, "addon",
       "The addon cannot be synced safely. The addon source and install destination overlap. "
       "second issue"},
      {"not enabled", inspection_of(as::AddonInstallState::current), none, connected, "enable",
       "Enable Velbrook once in Return of Reckoning, then confirm here."},
      {"recorded for another root", inspection_of(as::AddonInstallState::current), other_root,
       connected, "enable", "Enable Velbrook once in Return of Reckoning, then confirm here."},
      {"complete, even unpaired", inspection_of(as::AddonInstallState::current), completed,
       disconnected, "complete", "Setup is complete."},
      {"a disconnect unfinished",
       inspection_of(as::AddonInstallState::current),
       enabled,
       {{"status", "disconnect_failed"}, {"channel_login", "streamer"}},
       "pair",
       "Finish the current Twitch connection action."},
      {"pairing",
       inspection_of(as::AddonInstallState::current),
       enabled,
       {{"status", "pending"}},
       "pair",
       "Connect Twitch with the existing secure pairing flow."},
      {"ready", inspection_of(as::AddonInstallState::current), enabled, connected, "finish",
       "The game addon and Twitch channel are ready."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object status = derive_setup_status(root, c.inspection, c.progress, c.pairing, false);
    EXPECT_EQ(status.at("step"), c.step);
    EXPECT_EQ(status.at("message"), c.message);
    EXPECT_EQ(status.at("install_root"), root.c_str());
    // Only the status connected counts as paired. The disconnect_failed case still carries
    // channel_login "streamer", and the login must not be shown there.
    const bool paired = c.pairing.at("status") == "connected";
    EXPECT_EQ(status.at("paired"), paired);
    EXPECT_EQ(status.at("paired_channel_login"), paired ? "streamer" : "");
  }

  // The members the page draws the addon card from.
  bj::object status = derive_setup_status(root, invalid, completed, connected, true);
  // The card's message comes from the bundled source, so it can say the addon is ready while the
  // status is invalid. The reasons against syncing are in issues, and can_sync is what blocks the
  // action.
  EXPECT_EQ(status.at("addon"), bj::value({{"status", "invalid"},
                                           {"message", "Bundled addon 1.2.0 is ready."},
                                           {"version", "1.2.0"},
                                           {"destination", "/games/ror/Interface/AddOns/Velbrook"},
                                           {"issues", bj::value_from(invalid.issues)},
                                           {"unmanaged_file_count", 0},
                                           {"can_sync", false},
                                           {"requires_game_closed", true}}));
  // Both flags report the records for this root, independent of the step: the invalid addon sends
  // the step back to addon, yet completed and addon_enabled stay true.
  EXPECT_EQ(status.at("completed"), true);
  EXPECT_EQ(status.at("addon_enabled"), true);
  EXPECT_EQ(status.at("browse_supported"), true);
  EXPECT_EQ(status.at("schema_version"), 1);
  bj::object no_game = derive_setup_status(
      root, inspection_of(as::AddonInstallState::missing, false), none, disconnected, false);
  EXPECT_EQ(no_game.at("root").at("missing_markers"), bj::value({"data.myp"}));
  EXPECT_EQ(no_game.at("pairing_status"), "disconnected");
  // A pairing object without any status is reported as disconnected.
  EXPECT_EQ(
      derive_setup_status(root, inspection_of(as::AddonInstallState::missing), none, {}, false)
          .at("pairing_status"),
      "disconnected");
}

TEST_F(SetupFlowTest, ChangingTheInstallRootKeepsTheRecordForTheSameFolderOnly) {
  const std::string game = make_game("game");
  const std::string other = make_game("other");
  auto api = open_service();
  bj::value status = call(*api, "get_setup_status");
  EXPECT_EQ(status.at("step"), "locate");
  // A root that does not exist is not_found. The empty folder further down exists but lacks the
  // game's files, so it is missing_markers.
  EXPECT_EQ(status.at("root").at("status"), "not_found");
  EXPECT_EQ(status.at("browse_supported"), false);

  // A folder that is no installation changes nothing.
  fs::create_directories(folder.file("empty"));
  bj::value refused = call(*api, "setup_set_game_root", {{"path", folder.file("empty")}});
  EXPECT_EQ(refused.at("ok"), false);
  EXPECT_EQ(refused.at("error"),
            "The selected folder is not a complete Return of Reckoning installation.");
  EXPECT_EQ(refused.at("root").at("status"), "missing_markers");
  EXPECT_EQ(refused.at("setup").at("install_root"), paths.default_install_root.c_str());
  // A refused root must not even create the settings file.
  EXPECT_FALSE(fs::exists(paths.settings_file()));
  // The whole answer is compared: a blank path or a number is turned away with an error alone,
  // without the ok, root and setup members a refused folder gets.
  EXPECT_EQ(call(*api, "setup_set_game_root", {{"path", "  "}}),
            bj::value({{"error", "path must be a non-empty string"}}));
  EXPECT_EQ(call(*api, "set_config", {{"install_root", 3}}),
            bj::value({{"error", "install_root must be a non-empty string"}}));

  bj::value chosen = call(*api, "setup_set_game_root", {{"path", game}});
  ASSERT_EQ(chosen.at("ok"), true) << chosen;
  EXPECT_EQ(chosen.at("changed"), true);
  EXPECT_EQ(chosen.at("services_restarted"), false);
  EXPECT_EQ(chosen.at("setup").at("step"), "addon");
  EXPECT_EQ(settings().at("install_root"), game.c_str());
  ASSERT_EQ(text(call(*api, "setup_sync_addon"), "outcome"), "installed");
  ASSERT_EQ(call(*api, "setup_acknowledge_addon_enabled").at("ok"), true);
  // The addon is current and confirmed but no credential was stored for this test, so pairing is
  // what remains.
  EXPECT_EQ(step(*api), "pair");

  // Other spellings of the same folder keep the step; the page's settings field says the same.
  for (const std::string& spelling : {game + "/", folder.path().string() + "/./other/../game"}) {
    SCOPED_TRACE(spelling);
    // The second spelling shrinks to the same folder: "/./" drops out and "other/.." cancels,
    // leaving folder/game. The service must then keep the path as first saved, not the new
    // spelling, and keep the confirmation recorded for it.
    bj::value same = call(*api, "set_config", {{"install_root", spelling}});
    ASSERT_EQ(same.at("ok"), true) << same;
    EXPECT_EQ(same.at("changed"), false);
    EXPECT_EQ(same.at("setup").at("addon_enabled"), true);
    EXPECT_EQ(same.at("config").at("install_root"), game.c_str());
  }

  // A file that cannot be written keeps the old folder, in the service as on disk.
  block_settings_file();
  bj::value unsaved = call(*api, "setup_set_game_root", {{"path", other}});
  EXPECT_EQ(unsaved.at("ok"), false);
  EXPECT_EQ(unsaved.at("error"), "The Return of Reckoning folder could not be saved.");
  EXPECT_EQ(unsaved.at("setup").at("install_root"), game.c_str());
  // The confirmation belongs to the old root, so a failed save must leave it in place together
  // with the root.
  EXPECT_EQ(unsaved.at("setup").at("addon_enabled"), true);
  fs::remove(paths.settings_file());

  // Another folder starts the steps again.
  bj::value moved = call(*api, "set_config", {{"install_root", other}});
  ASSERT_EQ(moved.at("ok"), true) << moved;
  EXPECT_EQ(moved.at("changed"), true);
  EXPECT_EQ(moved.at("setup").at("step"), "addon");
  EXPECT_EQ(moved.at("config").at("install_root"), other.c_str());
  // The records of the old root are removed from the file, not merely ignored, so only the schema
  // version is left. The file was deleted with the block above, so this also shows that a save
  // writes the section anew.
  EXPECT_EQ(settings().at("first_run_setup"), bj::value({{"schema_version", 1}}));
  // The log path reported by the running service has to follow the new root without a restart of
  // the service.
  EXPECT_EQ(call(*api, "get_state").at("relay_details").at("paths").at("log"),
            bridge_log_path(other).c_str());

  std::vector<bj::object> selected = events("first_run_game_root_selected");
  // Two calls asked for a root and failed, the empty folder and the unsaved one. Only the saved
  // choice is logged.
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].at("changed_fields"), bj::value({"install_root"}));
  std::vector<bj::object> changed = events("operator_settings_changed");
  // The two other spellings and the move make three records. A request that changes nothing is
  // logged too, with changed false and no fields; the rejected number is not logged.
  ASSERT_EQ(changed.size(), 3u);
  EXPECT_EQ(changed[0].at("changed"), false);
  EXPECT_EQ(changed[0].at("changed_fields"), bj::array());
  EXPECT_EQ(changed[2].at("changed_fields"), bj::value({"install_root"}));
  EXPECT_EQ(changed[2].at("log"), bridge_log_path(other).c_str());
}

// The page asks for the status while other operations run: a root change the settings file
// refused must never have been visible as the service's root, not even for a moment.
TEST_F(SetupFlowTest, ARootTheFileRefusedIsNeverSeen) {
  const std::string game = make_game("game");
  const std::string other = make_game("other");
  auto api = open_service();
  ASSERT_EQ(call(*api, "setup_set_game_root", {{"path", game}}).at("ok"), true);
  block_settings_file();
  std::atomic<bool> done{false};
  // The reader thread counts and the main thread checks afterwards, so the counters are shared
  // between the two and must be atomic.
  std::atomic<int> reads{0}, unsaved_seen{0};
  std::thread page([&] {
    while (!done) {
      if (text(call(*api, "get_setup_status"), "install_root") == other) ++unsaved_seen;
      ++reads;
    }
  });
  // The loop goes on until it has made at least 200 attempts and the other thread at least 50
  // reads. With a fixed number of attempts alone, a slow start of the reader could leave the two
  // hardly overlapping, and the test would prove nothing.
  for (int attempt = 0; attempt < 200 || reads < 50; ++attempt)
    ASSERT_EQ(call(*api, "set_config", {{"install_root", other}}).at("ok"), false);
  // The reader runs until it sees this, so it must be set before the join or the join would never
  // return.
  done = true;
  page.join();
  EXPECT_EQ(unsaved_seen, 0) << "of " << reads << " reads";
  EXPECT_EQ(step(*api), "addon");
  EXPECT_EQ(call(*api, "get_setup_status").at("install_root"), game.c_str());
}

TEST_F(SetupFlowTest, ARootChangeRestartsARunningGameLinkAndTheSameRootDoesNot) {
  const std::string game = make_game("game");
  // The credential is on disk before the service opens, so the service starts out paired.
  store_credential(paths.credential_file());
  auto api = open_service();
  ASSERT_EQ(call(*api, "start_services").at("ok"), true);
  auto starts = [this] { return events("operator_service_action").size(); };
  // Taken after start_services, so its own record is not counted and the difference below shows
  // only what the root change did.
  const std::size_t before = starts();

  bj::value moved = call(*api, "setup_set_game_root", {{"path", game}});
  ASSERT_EQ(moved.at("ok"), true) << moved;
  EXPECT_EQ(moved.at("services_restarted"), true);
  EXPECT_FALSE(moved.as_object().contains("warning"));
  EXPECT_EQ(starts(), before + 1) << "start_services ran once";
  bj::value state = call(*api, "get_state");
  EXPECT_EQ(state.at("cards").at("watcher").at("value"), "Watching");
  // The feedback path lies under the new root, so the link came back for the folder just chosen
  // and not for the old one.
  EXPECT_EQ(state.at("relay_details").at("paths").at("feedback"), feedback_file_path(game).c_str());

  bj::value same = call(*api, "setup_set_game_root", {{"path", game + "/"}});
  EXPECT_EQ(same.at("services_restarted"), false);
  EXPECT_EQ(starts(), before + 1);
  // Choosing the same folder again still writes a selection record; it only says that nothing was
  // restarted.
  EXPECT_EQ(events("first_run_game_root_selected").back().at("services_restarted"), false);
  api->shutdown();
}

TEST_F(SetupFlowTest, TheSyncWaitsForTheGameAndBringsBackTheGameLinkItStopped) {
  const std::string game = make_game("game");
  store_credential(paths.credential_file());
  auto api = open_service();
  // Nothing is synced into a folder that is no installation.
  EXPECT_EQ(call(*api, "setup_sync_addon").at("error"),
            "Addon sync was not started because the selected paths are not safe and valid.");
  ASSERT_EQ(call(*api, "setup_set_game_root", {{"path", game}}).at("ok"), true);

  // Each row sets one reason for refusing. The game link row has to come last, because it starts
  // the link and the steps after the loop need it still running.
  struct Busy {
    const char* name;
    bool client, check_fails, watcher;
    const char* error_code;
  } busy[] = {
      {"the game runs", true, false, false, "busy"},
      {"the process list cannot be read", false, true, false, "busy_check_failed"},
      {"the game link runs", false, false, true, "busy"},
  };
  for (const Busy& b : busy) {
    SCOPED_TRACE(b.name);
    client_running = b.client;
    client_check_fails = b.check_fails;
    if (b.watcher) {
      ASSERT_EQ(call(*api, "start_services").at("ok"), true);
    }
    bj::value refused = call(*api, "setup_sync_addon");
    EXPECT_EQ(refused.at("ok"), false);
    EXPECT_EQ(refused.at("error_code"), b.error_code);
    if (std::string_view(b.error_code) == "busy") {
      EXPECT_EQ(refused.at("error"), BUSY_MESSAGE);
    }
    EXPECT_EQ(refused.at("setup").at("step"), "addon");
    // A refused sync must not have begun to copy, so the addon's module file is still absent.
    EXPECT_FALSE(fs::exists(addon_folder(game) + "/Velbrook.mod"));
    EXPECT_EQ(call(*api, "get_state").at("cards").at("watcher").at("value"),
              b.watcher ? "Watching" : "Stopped")
        << "the game link stays as it was";
  }
  client_running = client_check_fails = false;

  // The page stops the game link for the addon step; the sync starts it again.
  bj::value off = call(*api, "watcher_set", {{"enabled", false}});
  // The stop happens at the addon step, so the service notes that the link is to be resumed.
  // Without that note the sync below would finish and leave the link off.
  EXPECT_EQ(off.at("setup_addon_sync"), true);
  // While it ran the game link had no addon to write its feedback for, and made no folder that
  // would pass for a damaged addon.
  EXPECT_FALSE(fs::exists(addon_folder(game)));
  EXPECT_EQ(call(*api, "get_setup_status").at("addon").at("status"), "missing");
  bj::value synced = call(*api, "setup_sync_addon");
  ASSERT_EQ(synced.at("ok"), true) << synced;
  EXPECT_EQ(synced.at("outcome"), "installed");
  EXPECT_EQ(synced.at("watcher_restarted"), true);
  EXPECT_FALSE(synced.as_object().contains("warning"));
  EXPECT_EQ(synced.at("setup").at("step"), "enable");
  EXPECT_EQ(call(*api, "get_state").at("cards").at("watcher").at("value"), "Watching");
  // The resume is logged as an ordinary watcher_on action, and setup_addon_sync marks it as the
  // sync's doing.
  bj::object resumed = events("operator_service_action").back();
  EXPECT_EQ(resumed.at("action"), "watcher_on");
  EXPECT_EQ(resumed.at("ok"), true);
  EXPECT_EQ(resumed.at("setup_addon_sync"), true);
  EXPECT_EQ(resumed.at("companion_already_running"), false);
  bj::object logged = events("first_run_addon_synced").back();
  EXPECT_EQ(logged.at("outcome"), "installed");
  EXPECT_EQ(logged.at("addon_version"), synced.at("setup").at("addon").at("version"));

  // Outside the addon step a stop is only a stop, and turning the link on forgets a resume.
  EXPECT_EQ(call(*api, "watcher_set", {{"enabled", false}}).at("setup_addon_sync"), false);
  // The first sync used up the resume note. If it were kept, this sync would start the link again
  // against the stop the page has just asked for.
  bj::value again = call(*api, "setup_sync_addon");
  EXPECT_EQ(again.at("outcome"), "up_to_date");
  EXPECT_EQ(again.at("watcher_restarted"), false);
  EXPECT_EQ(call(*api, "get_state").at("cards").at("watcher").at("value"), "Stopped");
  api->shutdown();
}

TEST_F(SetupFlowTest, EnableAndFinishAreRecordedOnlyAtTheirStep) {
  const std::string game = make_game("game");
  auto api = open_service();
  ASSERT_EQ(call(*api, "setup_set_game_root", {{"path", game}}).at("ok"), true);
  const char* sync_first =
      "The addon must be synced successfully before this step can be confirmed.";
  // The game root is valid but the addon is not installed yet, so confirming is refused before
  // anything could be recorded.
  EXPECT_EQ(call(*api, "setup_acknowledge_addon_enabled").at("error"), sync_first);
  ASSERT_EQ(call(*api, "setup_sync_addon").at("ok"), true);

  // A drifted addon cannot be confirmed, and nothing is recorded.
  const std::string lua = addon_folder(game) + "/Velbrook.lua";
  const std::string shipped = files::read_bytes(lua);
  // Adding a line keeps every file in place and changes only the content, which makes the addon
  // drifted, not missing or invalid.
  files::atomic_replace(lua, shipped + "-- edited\n");
  bj::value drifted = call(*api, "setup_acknowledge_addon_enabled");
  ASSERT_EQ(text(drifted, "error"), sync_first) << drifted;
  EXPECT_EQ(drifted.at("setup").at("addon").at("status"), "drifted");
  EXPECT_EQ(settings().at("first_run_setup"), bj::value({{"schema_version", 1}}));
  bj::value resynced = call(*api, "setup_sync_addon");
  // The outcome tells what the sync found: installed for a missing addon, updated for a drifted
  // one and up_to_date when there was nothing to do.
  EXPECT_EQ(text(resynced, "outcome"), "updated") << resynced;
  EXPECT_EQ(files::read_bytes(lua), shipped);

  EXPECT_EQ(call(*api, "setup_finish").at("error"), STEPS_REMAIN);
  block_settings_file();
  bj::value unsaved = call(*api, "setup_acknowledge_addon_enabled");
  EXPECT_EQ(unsaved.at("error"),
            "This setup step could not be saved. Check local file permissions and retry.");
  // The failed save must not leave the confirmation in the service's memory, or the step would
  // move on to pair here and fall back after a restart.
  EXPECT_EQ(unsaved.at("setup").at("step"), "enable");
  fs::remove(paths.settings_file());
  bj::value enabled = call(*api, "setup_acknowledge_addon_enabled");
  ASSERT_EQ(enabled.at("ok"), true) << enabled;
  EXPECT_EQ(enabled.at("setup").at("step"), "pair");
  EXPECT_EQ(settings().at("first_run_setup").at("addon_enabled_game_root"), game.c_str());
  EXPECT_EQ(call(*api, "setup_finish").at("error"), STEPS_REMAIN) << "not paired";
  // Confirming was tried four times, twice without a current addon and once with the settings file
  // blocked. Only the one that was saved is logged.
  EXPECT_EQ(events("first_run_addon_enabled_confirmed").size(), 1u);
  // The first service is shut down and released before another opens on the same paths, so the
  // next one can know only what is on disk.
  api->shutdown();
  api.reset();

  // Paired, the setup can finish; once complete it stays so without Twitch, for this folder.
  store_credential(paths.credential_file());
  api = open_service();
  // Reaching finish takes both halves from disk: the confirmed root from the settings file and the
  // credential stored while no service was open.
  EXPECT_EQ(step(*api), "finish");
  block_settings_file();
  EXPECT_EQ(call(*api, "setup_finish").at("error"),
            "Setup completion could not be saved. Check local file permissions and retry.");
  EXPECT_EQ(step(*api), "finish");
  fs::remove(paths.settings_file());
  bj::value finished = call(*api, "setup_finish");
  ASSERT_EQ(finished.at("ok"), true) << finished;
  EXPECT_EQ(finished.at("setup").at("step"), "complete");
  // Finishing adds its own record beside the confirmation and keeps both. Each holds the root's
  // path, so a later change of folder can be told apart.
  EXPECT_EQ(settings().at("first_run_setup"), bj::value({{"schema_version", 1},
                                                         {"addon_enabled_game_root", game},
                                                         {"completed_game_root", game}}));
  EXPECT_EQ(events("first_run_setup_completed").size(), 1u);
  api->shutdown();
  api.reset();
  fs::remove(paths.credential_file());
  api = open_service();
  EXPECT_EQ(call(*api, "get_setup_status").at("paired"), false);
  // Completion outranks pairing, so a missing credential does not send the streamer back to the
  // pair step.
  EXPECT_EQ(step(*api), "complete");
  ASSERT_EQ(call(*api, "setup_set_game_root", {{"path", make_game("other")}}).at("ok"), true);
  // The completion was recorded for the first folder and does not carry over to a new one, where
  // the addon is not installed either.
  EXPECT_EQ(step(*api), "addon");
  api->shutdown();
}

TEST_F(SetupFlowTest, LeftoversTheSyncCannotOwnAreNamedAndLeftAlone) {
  const std::string game = make_game("game");
  auto api = open_service();
  ASSERT_EQ(call(*api, "setup_set_game_root", {{"path", game}}).at("ok"), true);
  ASSERT_EQ(call(*api, "setup_sync_addon").at("ok"), true);
  // An interrupted update's backup beside the live folder: which one is the streamer's is not
  // for the companion to guess.
  const std::string backup = game + "/Interface/AddOns/.Velbrook.backup-" + std::string(32, 'a');
  // A recursive copy makes the backup a whole addon, so nothing in its content tells it from the
  // live folder.
  fs::copy(addon_folder(game), backup, fs::copy_options::recursive);

  bj::value status = call(*api, "get_setup_status");
  EXPECT_EQ(status.at("step"), "addon");
  EXPECT_EQ(status.at("addon").at("status"), "invalid");
  EXPECT_EQ(status.at("addon").at("can_sync"), false);
  // The issue starts with a code, followed by its explanation and both full paths, so the streamer
  // can find the two folders. The sync below gives only its general refusal.
  EXPECT_EQ(text(status, "message"),
            "The addon cannot be synced safely. transaction_recovery_ambiguous:live_plus_backup "
            "Both the live addon and an abandoned backup exist; automatic recovery left both "
            "untouched. Check " +
                addon_folder(game) + " and " + backup + " yourself, then sync again.");
  EXPECT_EQ(call(*api, "setup_sync_addon").at("error"),
            "Addon sync was not started because the selected paths are not safe and valid.");
  // Both copies must survive the refused sync, since either one could hold the files the streamer
  // wants.
  EXPECT_TRUE(fs::exists(backup + "/Velbrook.mod"));
  EXPECT_TRUE(fs::exists(addon_folder(game) + "/Velbrook.mod"));
}

TEST_F(SetupFlowTest, BrowsingOpensTheWindowsFolderDialogOnceOneIsBound) {
  const std::string game = make_game("game");
  auto api = open_service();
  bj::value setup_browse = call(*api, "setup_browse_game_root");
  EXPECT_EQ(setup_browse.at("error"),
            "Folder browsing is unavailable here. Paste the Return of Reckoning folder path "
            "instead.");
  EXPECT_EQ(setup_browse.at("manual_path_supported"), true);
  EXPECT_EQ(setup_browse.at("setup").at("browse_supported"), false);
  bj::value settings_browse = call(*api, "browse_game_root", {{"current_path", game}});
  // The same failure is worded for the place it is shown: setup says to paste a path and returns
  // setup, while the settings say to enter one and return config.
  EXPECT_EQ(settings_browse.at("error"),
            "Folder browsing is unavailable here. Enter the Return of Reckoning folder path "
            "instead.");
  EXPECT_EQ(settings_browse.at("manual_path_supported"), true);
  EXPECT_TRUE(settings_browse.as_object().contains("config"));
  EXPECT_FALSE(settings_browse.as_object().contains("setup"));

  // The test shares ownership with the service, so it can change the answer or the failure between
  // calls and read the recorded folders at the end.
  auto picker = std::make_shared<FakePicker>();
  api->bind_folder_picker(picker);
  EXPECT_EQ(call(*api, "get_setup_status").at("browse_supported"), true);

  // Closed without a choice, or failing: nothing changes.
  bj::value cancelled = call(*api, "setup_browse_game_root");
  EXPECT_EQ(cancelled.at("ok"), false);
  // Closing the dialog is not an error, but it is not ok either; the separate flag lets the page
  // tell it from a failure.
  EXPECT_EQ(cancelled.at("cancelled"), true);
  EXPECT_EQ(cancelled.at("setup").at("install_root"), paths.default_install_root.c_str());
  picker->failure = "no display";
  EXPECT_EQ(
      call(*api, "setup_browse_game_root").at("error"),
      "Folder browsing failed. Paste the Return of Reckoning folder path instead. no display");
  EXPECT_EQ(
      call(*api, "browse_game_root", {{"current_path", nullptr}}).at("error"),
      "Folder browsing failed. Enter the Return of Reckoning folder path instead. no display");
  picker->failure.clear();
  EXPECT_FALSE(fs::exists(paths.settings_file()));
  EXPECT_TRUE(events("first_run_game_root_selected").empty());

  picker->answer = game;
  bj::value chosen = call(*api, "setup_browse_game_root");
  ASSERT_EQ(chosen.at("ok"), true) << chosen;
  EXPECT_EQ(chosen.at("setup").at("install_root"), game.c_str());
  EXPECT_EQ(events("first_run_game_root_selected").size(), 1u);

  // The settings' dialog opens where the field points only when that is an existing folder.
  const std::string other = make_game("other");
  picker->answer = other;
  // The blanks and the trailing slash are stripped before the folder is checked, so the dialog
  // opens at the plain path of other, as the list below shows.
  bj::value moved = call(*api, "browse_game_root", {{"current_path", "  " + other + "/  "}});
  ASSERT_EQ(moved.at("ok"), true) << moved;
  EXPECT_EQ(moved.at("config").at("install_root"), other.c_str());
  EXPECT_EQ(events("operator_settings_changed").size(), 1u);
  picker->answer.reset();
  call(*api, "browse_game_root", {{"current_path", folder.file("absent")}});
  // The entries follow the six openings: setup cancelled, setup failed, settings with a null path,
  // setup with a choice, settings at other, settings at an absent folder. Setup passes the current
  // root as it is, which is still the default in the fourth because the choice is saved only after
  // the dialog returns.
  EXPECT_EQ(picker->initial_folders,
            (std::vector<std::string>{paths.default_install_root, paths.default_install_root, "",
                                      paths.default_install_root, other, ""}));
  EXPECT_EQ(picker->titles.front(), "Select the Return of Reckoning folder");
}

// The process's own Wine prefix and home, pointed into the test's folder for one test.
class ScopedVariable {
 public:
  // The old value is copied before setenv, since the pointer from getenv may no longer be valid
  // once the variable is changed.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that was not set before is removed again, not left behind with an empty value, so
  // later tests in the process see the environment they started with.
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; both uses pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(SetupFlowTest, AutoDetectionTriesTheCurrentRootBeforeTheKnownOnes) {
  // These match what paths_inside answers for the same names, so the known locations fall inside
  // the test's folder. They are declared before the service, which is therefore destroyed first,
  // while the variables still hold.
  ScopedVariable home("HOME", folder.path().string());
  ScopedVariable prefix("WINEPREFIX", folder.file("prefix"));
  auto api = open_service();
  bj::value none = call(*api, "setup_auto_detect_game_root");
  EXPECT_EQ(none.at("ok"), false);
  EXPECT_EQ(none.at("error"),
            "Return of Reckoning was not found in the known locations. Browse to the game folder.");
  const bj::array& checked = none.at("checked_paths").as_array();
  ASSERT_FALSE(checked.empty());
  // The current root heads the list even though it does not exist, ahead of the known locations.
  EXPECT_EQ(checked.front(), paths.default_install_root.c_str());
  EXPECT_EQ(none.at("setup").at("step"), "locate");

  const std::string destruction = make_game("prefix/drive_c/Return of Reckoning - Destruction");
  bj::value found = call(*api, "setup_auto_detect_game_root");
  ASSERT_EQ(found.at("ok"), true) << found;
  EXPECT_EQ(found.at("changed"), true);
  EXPECT_EQ(found.at("setup").at("install_root"), destruction.c_str());

  // A second installation now stands at another known location. Detection must stay with the
  // current root while it is valid; otherwise a repeated click could move the setup to another
  // folder and drop its records.
  make_game("prefix/drive_c/Return of Reckoning");
  bj::value kept = call(*api, "setup_auto_detect_game_root");
  ASSERT_EQ(kept.at("ok"), true) << kept;
  EXPECT_EQ(kept.at("changed"), false);
  EXPECT_EQ(kept.at("setup").at("install_root"), destruction.c_str());
}

}  // namespace
}  // namespace velbrook::operator_service
