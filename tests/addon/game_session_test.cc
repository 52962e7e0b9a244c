// Scripted game sessions of the shipped addon, judged by the companion's own log reader and
// snapshot validator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion/bridge/reader.h"
#include "companion/bridge/snapshot_validation.h"
#include "companion/common/files.h"
#include "companion/common/json.h"
#include "companion/common/unicode.h"
#include "tools/game-session/game_session.h"

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace gs = velbrook::game_session;
namespace bridge = velbrook::bridge;

namespace {

// Each call parses the text anew, so a test may edit the object it gets without affecting other
// tests.
bj::object example_scenario() {
  return velbrook::json::parse(gs::default_scenario_text())->as_object();
}

// The example's character and gear without its timeline: a session where nothing happens.
bj::object quiet_scenario() {
  bj::object scenario = example_scenario();
  scenario.erase("timeline");
  return scenario;
}

// lines and records run in parallel: records[i] is decoded from lines[i]. The checks below index
// one by a position in the other, so neither may skip an entry.
struct Played {
  gs::SessionResult result;
  std::string bytes;                // the log file as saved
  std::vector<std::string> lines;   // decoded lines
  std::vector<bj::object> records;  // one per line
  bridge::SnapshotReadResult read;  // what the companion reads
};

// play() runs one session and gathers everything the checks need. The folder is named after the
// running test, so tests do not share logs, while several plays within one test reuse the same
// folder, one after the other.
class GameSession : public ::testing::Test {
 protected:
  bridge::Reader reader_;

  fs::path root() const {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps suites that run at once (several build trees) out of each other's logs.
    return fs::path(::testing::TempDir()) /
           ("velbrook-game-session-" + std::to_string(::getpid())) / info->name();
  }

  Played play(const bj::object& scenario, double seconds,
              std::optional<double> reload_at = std::nullopt,
              gs::Ending ending = gs::Ending::quit) {
    // Clearing the folder keeps an earlier play's log out of this one. It also deletes a feedback
    // file written beforehand, which is why the window test calls run_session itself instead of
    // play().
    fs::remove_all(root());
    gs::Options options;
    options.game_root = root();
    options.seconds = seconds;
    options.reload_at = reload_at;
    options.ending = ending;
    Played played;
    played.result = gs::run_session(options, scenario);
    std::string log = (root() / "logs" / "Velbrook.log").string();
    played.bytes = velbrook::files::read_bytes(log);
    for (auto line : bridge::read_log_lines(log)) {
      played.lines.emplace_back(line);
      auto parsed = reader_.parse_bridge_line(line);
      // A line that does not decode to an object still adds an empty record, which keeps the
      // indexes of records and lines equal. Looking up its record_type then gives an empty string.
      played.records.push_back(parsed->decoded && parsed->decoded->is_object()
                                   ? parsed->decoded->as_object()
                                   : bj::object{});
    }
    played.read = reader_.load_latest_snapshot(log);
    return played;
  }

  void write_feedback(std::string_view bytes) {
    fs::path path = root() / "Interface" / "AddOns" / "Velbrook" / "Velbrook_Feedback.csv";
    // The feedback is written before the session runs, when the folder has just been removed, so
    // the whole path has to be created first.
    fs::create_directories(path.parent_path());
    // Binary mode keeps line ends and control bytes exactly as given, which the garbage case
    // depends on.
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

// A missing member and one that is not a string both come back empty. A comparison with an
// expected text then fails as a normal expectation instead of throwing.
std::string text(const bj::object& record, std::string_view key) {
  const bj::value* value = record.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

std::vector<bj::object> snapshots(const Played& played) {
  std::vector<bj::object> out;
  for (const auto& record : played.records) {
    if (text(record, "record_type") == "snapshot") out.push_back(record);
  }
  return out;
}

// Every snapshot passes the companion's validator unchanged (nothing stripped), every line is a
// bridge record, and the file is saved the way the client saves a text log.
void expect_companion_accepts(const Played& played) {
  EXPECT_EQ(played.result.lua_errors, 0);
  ASSERT_GE(played.bytes.size(), 2u);
  // FF FE is the byte order mark of little-endian UTF-16, in which every ordinary character takes
  // two bytes.
  EXPECT_EQ(played.bytes.substr(0, 2), std::string("\xFF\xFE"));
  // CR LF in that encoding is 0D 00 0A 00. The length is passed explicitly because the constructor
  // would otherwise stop at the first zero byte and search for a lone CR.
  std::string crlf("\r\0\n\0", 4);
  std::size_t entries = 0;
  for (std::size_t at = played.bytes.find(crlf); at != std::string::npos;
       at = played.bytes.find(crlf, at + 4)) {
    ++entries;
  }
  EXPECT_EQ(entries, played.lines.size()) << "one CR LF per entry";
  EXPECT_EQ(played.read.malformed_count, 0);
  EXPECT_EQ(played.read.invalid_count, 0);
  // Lines are parsed again with a new reader, so the verdicts here do not rest on anything the
  // fixture's reader kept from loading the same log.
  bridge::Reader reader;
  for (std::size_t i = 0; i < played.lines.size(); ++i) {
    EXPECT_FALSE(bridge::textlog_last_seen(played.lines[i]).empty())
        << "no time prefix: " << played.lines[i];
    auto parsed = reader.parse_bridge_line(played.lines[i]);
    // A fatal assertion leaves only this helper; the calling test carries on with its own checks.
    ASSERT_TRUE(parsed->is_bridge_record) << played.lines[i];
    if (text(played.records[i], "record_type") != "snapshot") continue;
    // The lambda is part of the failure message, so the validator runs a second time, to list its
    // errors, only when the status is not valid.
    EXPECT_EQ(parsed->snapshot_status, bridge::LineStatus::valid) << [&] {
      std::string all;
      for (const auto& e : reader.validate_addon_snapshot(*parsed->decoded)) all += e + "; ";
      return all;
    }();
    if (parsed->snapshot) {
      // A valid status alone could hide a repair: the accepted snapshot is compared with the
      // decoded line, so a member the reader removed makes the two differ.
      EXPECT_EQ(*parsed->snapshot, *parsed->decoded) << "snapshot accepted only after a strip";
    }
  }
}

// Per session: records in order, sequence 1, 2, 3 ... and a hello first.
std::vector<std::string> expect_sessions_well_formed(const Played& played) {
  // Session ids are collected in the order they first appear, so after a reload index 0 is the
  // session before it and index 1 the one after.
  std::vector<std::string> order;
  std::map<std::string, std::int64_t> last_sequence;
  for (const auto& record : played.records) {
    std::string session = text(record, "session_id");
    std::int64_t sequence = record.at("sequence").as_int64();
    // The first record of an unseen id must be sequence 1 and a hello. After that each id counts
    // on its own: following 4 only 5 passes, so both a repeated and a skipped number fail.
    if (!last_sequence.count(session)) {
      order.push_back(session);
      EXPECT_EQ(sequence, 1) << session;
      EXPECT_EQ(text(record, "snapshot_reason"), "hello") << session;
    } else {
      EXPECT_EQ(sequence, last_sequence[session] + 1) << session;
    }
    last_sequence[session] = sequence;
  }
  return order;
}

bool is_goodbye(const bj::object& record) {
  // goodbye_record takes a pointer to a JSON value, so the object is wrapped in a local copy. Only
  // the outcome of the null test leaves the function, and no pointer into that copy can outlive
  // it.
  bj::value value(record);
  return bridge::goodbye_record(&value) != nullptr;
}

TEST_F(GameSession, ScriptedSessionWithZoneScenarioReloadAndQuit) {
  // The session runs for 300 seconds with a UI reload at 170 and ends with the default quit, so
  // two UI loads and two goodbyes are expected.
  Played played = play(example_scenario(), 300, 170);
  expect_companion_accepts(played);
  auto sessions = expect_sessions_well_formed(played);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(played.result.ui_loads, 2);

  // The reload: session one ends with its goodbye and session two's hello follows at once.
  std::size_t first_hello_of_second = 0;
  // Finds the first record of the second session. The index stays 0 if there is none.
  for (std::size_t i = 0; i < played.records.size(); ++i) {
    if (text(played.records[i], "session_id") == sessions[1]) {
      first_hello_of_second = i;
      break;
    }
  }
  // Guards the subtraction below: the index is unsigned, and 0 - 1 would wrap to a huge position.
  ASSERT_GT(first_hello_of_second, 0u);
  const auto& goodbye = played.records[first_hello_of_second - 1];
  EXPECT_TRUE(is_goodbye(goodbye)) << velbrook::json::canonical(goodbye);
  EXPECT_EQ(text(goodbye, "session_id"), sessions[0]);
  // The quit: the log ends with session two's goodbye, which the companion takes as terminal.
  EXPECT_TRUE(is_goodbye(played.records.back()));
  EXPECT_TRUE(bridge::terminal_goodbye_for_snapshot(played.read) != nullptr);
  int goodbyes = 0;
  for (const auto& record : played.records) goodbyes += is_goodbye(record) ? 1 : 0;
  // One goodbye belongs to the reload and one to the quit; a further one elsewhere in the log
  // would fail here.
  EXPECT_EQ(goodbyes, 2);

  // What the snapshots saw: both zones, the battleground with its composition, the switch the
  // player turned off in the window.
  std::set<std::int64_t> zones;
  bool composition = false;
  // This is overwritten by each snapshot and so ends up describing the last one, unlike
  // composition, which stays true once any snapshot carried it.
  bool live_events_hidden_last = false;
  for (const auto& snapshot : snapshots(played)) {
    const auto& activity = snapshot.at("activity").as_object();
    zones.insert(activity.at("zone_id").as_int64());
    if (activity.contains("scenario_composition")) {
      composition = true;
      EXPECT_TRUE(activity.at("in_scenario").as_bool());
      EXPECT_FALSE(activity.at("scenario_composition").at("order").as_array().empty());
      EXPECT_FALSE(activity.at("scenario_composition").at("destruction").as_array().empty());
    }
    // Hidden means both that the live_events member is absent and that the category's switch is
    // reported as false. Absence alone would not show that the player turned it off.
    live_events_hidden_last = !snapshot.contains("live_events") &&
                              snapshot.at("categories").at("live_events") == bj::value(false);
    const auto& slots = snapshot.at("equipped_gear").at("slots").as_array();
    // The slot count is the same in every snapshot and comes from the companion's own slot list,
    // so the two sides cannot drift apart unnoticed.
    ASSERT_EQ(slots.size(), bridge::EQUIPPED_GEAR_SLOT_ORDER.size());
  }
  EXPECT_TRUE(zones.count(106) && zones.count(107) && zones.count(2000));
  EXPECT_TRUE(composition);
  EXPECT_TRUE(live_events_hidden_last);
  // Two sessions were played but only one character may come out: the reload gives a new session
  // id, not a second character. Its key is the server and the name joined by a slash.
  ASSERT_EQ(played.read.characters.size(), 1u);
  EXPECT_EQ(played.read.characters[0].key, "Martyrs Square/Brondrik");

  // The version the snapshots carry is the one the module description declares.
  auto module =
      gs::read_module_description(fs::path(VELBROOK_SOURCE_ROOT) / "addon/Velbrook/Velbrook.mod");
  for (const auto& snapshot : snapshots(played))
    EXPECT_EQ(text(snapshot, "addon_version"), module.version);
}

TEST_F(GameSession, QuietSessionKeepsTheHashAndFillsGapsWithKeepalives) {
  Played played = play(quiet_scenario(), 200);
  expect_companion_accepts(played);
  auto shots = snapshots(played);
  // The loop below needs followers to compare with the hello; a log with a single snapshot would
  // pass it without testing anything.
  ASSERT_GE(shots.size(), 3u);  // hello and two heartbeats at least
  std::string hash = text(shots[0], "content_hash");
  EXPECT_FALSE(hash.empty());
  for (std::size_t i = 1; i < shots.size(); ++i) {
    // Nothing happens in this scenario, so every snapshot after the hello has to be a heartbeat.
    // Any other reason would mean the addon saw a change where there was none.
    EXPECT_EQ(text(shots[i], "snapshot_reason"), "heartbeat");
    EXPECT_EQ(text(shots[i], "content_hash"), hash) << "the same state must hash the same";
  }
  // Never more than the keepalive interval without a record, so the companion sees a live game.
  std::string previous;
  for (const auto& line : played.lines) {
    std::string seen = bridge::textlog_last_seen(line);
    // The first line has no predecessor and the goodbye is exempt from the limit. The pointer
    // difference gives the line's index, which works because the loop variable refers to the
    // vector's own element.
    if (!previous.empty() && !is_goodbye(played.records[&line - &played.lines[0]])) {
      auto seconds = [](const std::string& t) {
        // Hours, minutes and seconds are cut out at offsets 11, 14 and 17, where they stand in a
        // time written as date, one separator, then HH:MM:SS.
        return std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 +
               std::stoi(t.substr(17, 2));
      };
      // Adding a day before the remainder handles a run that crosses midnight: from 23:59:55
      // (86395) to 00:00:10 (10) the difference is -86385, which becomes 15 seconds.
      int gap = (seconds(seen) - seconds(previous) + 86400) % 86400;
      EXPECT_LE(gap, 16) << line;
    }
    previous = seen;
  }
}

TEST_F(GameSession, CrashLeavesNoGoodbye) {
  // A crash gives the addon no chance to say goodbye, so the companion must not find a terminal
  // goodbye in the log either.
  Played played = play(example_scenario(), 60, std::nullopt, gs::Ending::crash);
  expect_companion_accepts(played);
  for (const auto& record : played.records) EXPECT_FALSE(is_goodbye(record));
  EXPECT_TRUE(bridge::terminal_goodbye_for_snapshot(played.read) == nullptr);
}

// The player's switch: off at first login, turned on and off again in the window, and still off
// after a UI reload (the setting is saved, not reset to its default).
TEST_F(GameSession, ExportSwitchDecidesWhatLeavesTheGame) {
  bj::object scenario = quiet_scenario();
  // The saved setting starts the session with the export off, so the very first hello must already
  // be private.
  scenario["saved_variables"] = {{"Velbrook.Settings", {{"export_enabled", false}}}};
  // Both clicks hit the same toggle: at 20 seconds the export goes on, at 35 off again. The reload
  // at 45 then has to load the saved off state.
  scenario["timeline"] = bj::array{bj::object{{"at", 20}, {"click", "VelbrookWindowExport"}},
                                   bj::object{{"at", 35}, {"click", "VelbrookWindowExport"}}};
  Played played = play(scenario, 60, 45);
  expect_companion_accepts(played);
  auto shots = snapshots(played);
  // Four snapshots are the least the script can produce: the private hello, one for each click,
  // and the hello after the reload.
  ASSERT_GE(shots.size(), 4u);
  // Private means that the members are absent altogether, not present and empty, while the
  // snapshot still reports the switch itself.
  auto expect_private = [](const bj::object& snapshot) {
    EXPECT_EQ(snapshot.at("export_enabled"), bj::value(false));
    for (const char* member : {"character", "stats", "equipped_gear", "build"}) {
      EXPECT_FALSE(snapshot.contains(member)) << member;
    }
  };
  expect_private(shots.front());
  // Index 1 is the snapshot of the first click, which relies on no other snapshot being written in
  // the 20 seconds before it.
  EXPECT_EQ(shots[1].at("export_enabled"), bj::value(true));
  EXPECT_TRUE(shots[1].contains("character"));
  // The last snapshot is the reloaded hello only as long as nothing else is exported in the
  // remaining 15 seconds. The reason and the new session id below confirm that the right one was
  // picked.
  const auto& reloaded_hello = shots.back();
  EXPECT_EQ(text(reloaded_hello, "snapshot_reason"), "hello");
  EXPECT_NE(text(reloaded_hello, "session_id"), text(shots.front(), "session_id"));
  expect_private(reloaded_hello);
}

TEST_F(GameSession, HelloBeforeTheCharacterLoadsHasNoCharacter) {
  bj::object scenario = quiet_scenario();
  // The character becomes available 8 seconds into a 20 second session, so the hello is written
  // without it and a state change has to bring it in later.
  scenario["character"].as_object()["loaded_at"] = 8;
  Played played = play(scenario, 20);
  expect_companion_accepts(played);
  auto shots = snapshots(played);
  ASSERT_GE(shots.size(), 2u);
  EXPECT_FALSE(shots[0].contains("character"));
  EXPECT_EQ(text(shots[1], "snapshot_reason"), "state_change");
  EXPECT_TRUE(shots[1].contains("character"));
}

// Long names, odd characters and a full currency tab stay within the schema's bounds.
TEST_F(GameSession, OversizedInputStaysWithinBounds) {
  bj::object scenario = quiet_scenario();
  // Non-ASCII letters at the start must survive the cut, while the four-byte character at the end
  // lies behind 300 fillers, where a limit on the length would remove it.
  std::string long_name = "Ærøskøbing" + std::string(300, 'x') + "\xF0\x9F\x98\x80";
  scenario["character"].as_object()["name"] = long_name;
  // The quote and the backslash both need escaping in JSON; one written raw would make the line
  // malformed.
  scenario["character"].as_object()["server"] = std::string(200, 's') + "\"quoted\\";
  scenario["zone"] = {
      {"id", 106}, {"name", std::string(500, 'z')}, {"area", "tab\there\nnew line"}};
  bj::array currencies;
  for (int i = 1; i <= 200; ++i) {
    // The first currency has a count of 1e300, far beyond any 64-bit integer; the others have 1000
    // times their index, up to 200000.
    currencies.push_back({{"unique_id", 300000 + i},
                          {"name", std::string(150, 'c') + std::to_string(i)},
                          {"count", i == 1 ? 1e300 : 1000.0 * i},
                          {"icon_num", i}});
  }
  scenario["currencies"] = currencies;
  bj::array talismans;
  for (int i = 0; i < 30; ++i)
    talismans.push_back({{"name", std::string(400, 't')}, {"icon_num", i + 1}});
  scenario["equipment"].as_array()[0].as_object()["talismans"] = talismans;
  scenario["equipment"].as_array()[0].as_object()["talisman_slots"] = 30;
  Played played = play(scenario, 20);
  expect_companion_accepts(played);
  auto shots = snapshots(played);
  ASSERT_FALSE(shots.empty());
  std::string name = text(shots[0].at("character").as_object(), "name");
  // The expected text is the original cut to the length the snapshot shows, so the test needs no
  // copy of the limit. Altered characters, or a cut through the middle of one, would differ.
  EXPECT_EQ(name, velbrook::unicode::truncate(long_name, velbrook::unicode::length(name)));
  // rfind with position 0 tests for a prefix. It also rules out an empty name, which would satisfy
  // the previous check.
  EXPECT_EQ(name.rfind("Ærøskøbing", 0), 0u) << "non-ASCII text survives the escaping";
}

// Much of the UI API is known only from other UI code; with any part of it missing the addon
// still runs without a Lua error and writes what it can.
TEST_F(GameSession, MissingApiPartsRaiseNoLuaError) {
  // Each group is removed together in one session. Dotted names reach into tables, so a group can
  // take away a whole table or a single member of one.
  const std::vector<std::vector<const char*>> cases = {
      {"GetEquipmentData", "GetCurrencyItemData", "GetLiveEventList", "GetLiveEventTasks",
       "GetActiveTactics", "GetMoraleBarData"},
      {"GetBonus", "GameData.BonusTypes", "GameData.Stats", "GameData.EquipSlots",
       "GameData.CareerCategory"},
      {"GameData.Player.GetAdvanceData", "GetSpecializationPathName", "GetZoneName",
       "GetScenarioName", "GameData.GetScenarioPlayers"},
      {"GetEpochTime", "GetComputerTime", "GetGameTime", "RegisterEventHandler",
       "UnregisterEventHandler", "WStringToString"},
      {"BuildTableFromCSV", "CreateWindow", "LabelSetText", "WindowSetShowing", "TextLogDestroy"},
      {"GameData.Account", "GameData.ScenarioData", "GameData.Player.career"},
  };
  for (const auto& missing : cases) {
    // Names the group by its first entry in a failure message, since all groups share the same
    // expectations.
    SCOPED_TRACE(missing.front());
    bj::object scenario = example_scenario();
    bj::array names;
    for (const char* name : missing) names.emplace_back(name);
    scenario["missing_api"] = names;
    Played played = play(scenario, 240);
    // Besides the validation this requires a Lua error count of zero, which is the main point of
    // the test.
    expect_companion_accepts(played);
    EXPECT_GE(snapshots(played).size(), 2u);
  }
}

// The window shows what the feedback file says, and never fails on a file it cannot read.
TEST_F(GameSession, WindowShowsFeedbackAndSurvivesBadFiles) {
  const std::string header = "Ignored by BuildTableFromCSV,,\nID,key,value\n";
  // Two values exercise CSV quoting: "some,channel" keeps its comma inside one field, and the
  // doubled quotes in last_error stand for single ones, so the window shows relay said "no".
  const std::string good =
      header +
      "1,schema_version,2\n2,companion_detected,true\n3,backend_connected,true\n"
      "4,twitch_channel,\"some,channel\"\n5,character_export_seen,true\n"
      "6,character_approved_in_companion,true\n7,companion_character_action,approved\n"
      "8,last_snapshot_sequence,4\n9,session_id,vb-1\n10,last_upload_utc,\n"
      "11,snapshot_schema_invalid_count,0\n12,last_error,\"relay said \"\"no\"\"\"\n";
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* companion;
    const char* relay;
    const char* approved;
    const char* last_error;
  };
  // Every file that cannot be used has to leave the same labels as no file at all. The one with
  // schema_version 1 shows that companion_detected is not believed on its own.
  const Case cases[] = {
      {"missing", std::nullopt, "Companion: not detected", "Relay: unknown",
       "Character approved: unknown", ""},
      {"written by the companion", good, "Companion: detected", "Relay: connected (some,channel)",
       "Character approved: yes", "Last error: relay said \"no\""},
      {"binary garbage", std::string("\x00\xFF\"\r\n\"\x01,,,\n\n\"", 12),
       "Companion: not detected", "Relay: unknown", "Character approved: unknown", ""},
      {"header only", header, "Companion: not detected", "Relay: unknown",
       "Character approved: unknown", ""},
      {"other schema", header + "1,schema_version,1\n2,companion_detected,true\n",
       "Companion: not detected", "Relay: unknown", "Character approved: unknown", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share this test's folder, so the feedback of the previous case has to go first,
    // above all when the next case expects no file.
    fs::remove_all(root());
    if (c.file) write_feedback(*c.file);
    gs::Options options;
    options.game_root = root();
    options.seconds = 12;
    auto result = gs::run_session(options, quiet_scenario());
    EXPECT_EQ(result.lua_errors, 0);
    auto label = [&](const char* name) {
      const bj::value* entry = result.window.if_contains(std::string("VelbrookWindow") + name);
      // A label that does not exist gets a text of its own, because an empty string is the
      // expected value of LastError in most cases and would hide the missing label.
      return entry ? std::string(entry->at("text").as_string()) : std::string("<no label>");
    };
    EXPECT_EQ(label("Companion"), c.companion);
    EXPECT_EQ(label("Relay"), c.relay);
    EXPECT_EQ(label("Approved"), c.approved);
    EXPECT_EQ(label("LastError"), c.last_error);
  }
}

}  // namespace
