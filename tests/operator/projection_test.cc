// The operator projection judged from its inputs alone: every card of the session, watcher, relay
// and publish tables, the roster and sharing rows, the trail's rows and facts, and the serving
// transitions. No file, database or relay is involved.
#include "companion/operator/projection.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "companion/common/json.h"
#include "companion/operator/operator_paths.h"
#include "companion/state/lobby.h"

namespace velbrook::operator_service {
namespace {

const std::string INSTALL_ROOT = "/games/Return of Reckoning";
// Taken from the service's own path helpers, so the expected card details and paths below follow
// any change in the folder layout under the install root.
const std::string LOG = bridge_log_path(INSTALL_ROOT);
const std::string FEEDBACK = feedback_file_path(INSTALL_ROOT);

// Only key, name, live and stale vary between tests. The fixed values are what the roster table
// expects back, such as level 40 and "Ironbreaker", so changing one here means changing the
// expected rows too.
bj::object character_entry(const std::string& key, const std::string& name, bool live, bool stale) {
  return {{"key", key},
          {"name", name},
          {"server", "Martyrs Square"},
          {"realm", "Order"},
          {"career_id", 1},
          {"career_name", "Ironbreaker"},
          {"level", 40},
          {"renown_rank", 62},
          {"seen", 3},
          {"last_seen", "2025-06-14 18:20:00"},
          {"latest_sequence", 42},
          {"session_id", "s1"},
          {"live", live},
          {"stale", stale}};
}

// The build category holds the string "true" on purpose: the sharing test uses it to show that
// only a boolean true counts as shared. Without a character the record is a hello and has no
// character key at all, which is what the session card's detail_utc check looks for.
bj::object snapshot(std::int64_t sequence, bool with_character) {
  bj::object s = {
      {"record_type", "snapshot"}, {"session_id", "s1"},
      {"sequence", sequence},      {"snapshot_reason", with_character ? "heartbeat" : "hello"},
      {"export_enabled", true},    {"categories", {{"stats", true}, {"build", "true"}}}};
  if (with_character) s["character"] = {{"key", "K1"}, {"name", "Ana"}};
  return s;
}

// The inputs of a service that has read nothing: the lobby of a missing log, no channel, the
// watcher stopped, nothing known of the relay.
ProjectionInputs quiet_inputs() {
  ProjectionInputs in;
  in.companion_version = "1.2.3";
  in.install_root = INSTALL_ROOT;
  in.state_db_path = "/state/companion-state.sqlite3";
  in.event_log_path = "/runtime/companion-events.jsonl";
  in.pairing_status = {{"status", "disconnected"}};
  // Scanning a path that does not exist yields a lobby in the scanner's own shape, so the cases
  // only overwrite the keys they care about and need not spell out the rest.
  in.lobby = state::scan_lobby("/nonexistent/logs/Velbrook.log");
  in.registry = {{"schema_version", 1}, {"channels", bj::object()}};
  // The limit of 3 restart attempts set here is the "of 3" in the watcher card's text. The health
  // test also expects this whole object to come back unchanged in the projection.
  in.watcher_degraded = {{"degraded", false},     {"restart_pending", false},  {"permanent", false},
                         {"restart_attempts", 0}, {"max_restart_attempts", 3}, {"crash_count", 0},
                         {"last_error", ""},      {"crash_file", ""}};
  in.relay_observation = {{"status", "unknown"}, {"document", nullptr}};
  return in;
}

// A lobby whose latest snapshot (with a character or without) was read, the bridge record and
// the character entry of K1 as the case sets them.
ProjectionInputs reading(bool with_character) {
  // The snapshot and the bridge record differ on purpose, sequence 42 against 43 and two seconds
  // apart, so an expected value shows which of the two was used: the session card says 42, while
  // the watcher card's last read says 43.
  ProjectionInputs in = quiet_inputs();
  in.lobby["latest"] = snapshot(42, with_character);
  in.lobby["latest_valid_snapshot"] = snapshot(42, with_character);
  in.lobby["latest_last_seen"] = "2025-06-14 18:20:00";
  in.lobby["latest_bridge_record"] = snapshot(43, with_character);
  in.lobby["latest_bridge_last_seen"] = "2025-06-14 18:20:02";
  if (with_character) {
    // The active key has to match a key in characters, since the session card's Stale and
    // Exporting cases turn on that entry's flags.
    in.lobby["active_character_key"] = "K1";
    in.lobby["characters"] = {{"K1", character_entry("K1", "Ana", true, false)}};
  }
  return in;
}

// Adds a connected channel with publishing enabled and otherwise default tables to whatever inputs
// it is given. The registry is left alone, so K1 stays unapproved until a case adds an approval
// under "streamer".
ProjectionInputs paired(ProjectionInputs in) {
  in.channel_login = "streamer";
  in.channel_id = "4242";
  in.pairing_status = {{"status", "connected"}, {"channel_login", "streamer"}};
  in.channel = ChannelTables{};
  in.channel->publishing_enabled = true;
  return in;
}

// The document the relay would serve. The publish card takes its name and sequence from here,
// giving "Ana / seq 42"; the id is a parameter so that the transition test can serve two different
// characters.
bj::object served_state(const std::string& public_id = "velbrook-char:0011223344556677") {
  return {{"source", {{"snapshot_sequence", 42}}},
          {"character", {{"public_character_id", public_id}, {"name", "Ana"}}}};
}

// The document defaults to JSON null, which goes with the statuses that serve nothing or are
// unknown. The projection is expected to pass both fields on as they are.
bj::object observation(std::string_view status, bj::value document = nullptr) {
  return {{"status", status}, {"document", std::move(document)}};
}

// Returns a copy, because callers often pass a temporary projection that is gone by the end of the
// statement; a reference into it would dangle. A missing card makes at() throw, which fails the
// test.
bj::object card_of(const bj::object& projection, std::string_view name) {
  return projection.at("cards").at(name).as_object();
}

// The card's value, detail and state, for comparing with a table row.
bj::object face(const bj::object& card) {
  return {{"value", card.at("value")}, {"detail", card.at("detail")}, {"state", card.at("state")}};
}

// Builds the same three keys as the overload above, so the two can be compared directly. Extra
// card fields such as title or detail_utc stay out of the comparison and are checked separately.
bj::object face(std::string_view value, std::string_view detail, std::string_view state) {
  return {{"value", value}, {"detail", detail}, {"state", state}};
}

// Each arrange function assigns the whole input from reading or quiet_inputs before changing it,
// so the cases are independent and their order does not matter.
TEST(OperatorProjection, SessionCardForEachStateOfTheSession) {
  struct Case {
    const char* name;
    std::function<void(ProjectionInputs&)> arrange;
    bj::object expected;
  } cases[] = {
      {"ended",
       [](ProjectionInputs& in) {
         in = reading(true);
         // The end of the session outranks the snapshot that is still there: the card says
         // "Ended", but its detail still comes from that snapshot's sequence, 42.
         in.lobby["session_ended"] = true;
         in.lobby["active_character_key"] = "";
       },
       face("Ended", "Read seq 42", "off")},
      {"nothing read", [](ProjectionInputs& in) { in = quiet_inputs(); },
       face("Waiting", LOG, "off")},
      {"the newest line invalid",
       [](ProjectionInputs& in) {
         in = reading(true);
         // Only latest is cleared; latest_valid_snapshot still holds sequence 42. The card must
         // not fall back to it, so it shows the log path and has no title.
         in.lobby["latest"] = nullptr;
       },
       face("Waiting", LOG, "off")},
      {"export disabled",
       [](ProjectionInputs& in) {
         in = reading(false);
         // The string "true" is not the boolean true, so export counts as disabled. The detail
         // reads "Sequence 42" rather than "Read seq 42" because this snapshot has no character.
         in.lobby["latest"].as_object()["export_enabled"] = "true";
       },
       face("Export disabled", "Sequence 42", "off")},
      {"handshake",
       [](ProjectionInputs& in) {
         in = reading(false);
         in.lobby["session_phase"] = "handshake";
       },
       face("Handshake", "Sequence 42", "warn")},
      {"reload handshake",
       [](ProjectionInputs& in) {
         in = reading(false);
         in.lobby["session_phase"] = "reload_handshake";
       },
       face("Handshake", "Sequence 42", "warn")},
      {"the active character stale",
       [](ProjectionInputs& in) {
         in = reading(true);
         // The entry is replaced under the same key K1, so the active character is still found but
         // is now stale and not live, which turns "Exporting" into "Stale".
         in.lobby["characters"] = {{"K1", character_entry("K1", "Ana", false, true)}};
       },
       face("Stale", "Read seq 42", "warn")},
      {"the active character live", [](ProjectionInputs& in) { in = reading(true); },
       face("Exporting", "Read seq 42", "ok")},
      {"a hello in no known phase",
       [](ProjectionInputs& in) {
         in = reading(false);
         // An unrecognised phase is not treated as a handshake. The card waits, yet shows the
         // sequence instead of the log path because a snapshot was read, and the projection
         // reports the phase as "none".
         in.lobby["session_phase"] = "bootstrap";
       },
       face("Waiting", "Sequence 42", "off")},
      {"without its own sequence the bridge record's stands in",
       [](ProjectionInputs& in) {
         in = reading(false);
         // With no sequence in the snapshot, the bridge record's 43 is shown. The next case
         // removes that record too and gets "unknown", although latest_valid_snapshot still holds
         // 42: that one is not consulted.
         in.lobby["latest"].as_object().erase("sequence");
         in.lobby["session_phase"] = "handshake";
       },
       face("Handshake", "Sequence 43", "warn")},
      {"no sequence anywhere",
       [](ProjectionInputs& in) {
         in = reading(true);
         in.lobby["latest"].as_object().erase("sequence");
         in.lobby["latest_bridge_record"] = nullptr;
       },
       face("Exporting", "Read seq unknown", "ok")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectionInputs in;
    c.arrange(in);
    bj::object projection = build_operator_projection(in);
    const bj::object session = card_of(projection, "session");
    EXPECT_EQ(face(session), c.expected);
    // The title needs a newest snapshot, and detail_utc needs that snapshot to carry a character.
    // The handshake cases, for example, have a title but no detail_utc, while "nothing read" has
    // neither.
    const bool latest = in.lobby.at("latest").is_object();
    EXPECT_EQ(session.contains("title"), latest);
    EXPECT_EQ(session.contains("detail_utc"),
              latest && in.lobby.at("latest").as_object().contains("character"));
    if (session.contains("detail_utc")) {
      EXPECT_EQ(session.at("detail_utc"), "2025-06-14 18:20:00");
    }
    // The raw phase is passed on only when the card shows a handshake, so "reload_handshake" stays
    // distinguishable here although both phases give the same card.
    EXPECT_EQ(projection.at("session_phase"),
              c.expected.at("value") == "Handshake" ? in.lobby.at("session_phase") : "none");
  }

  // The title: the bridge record's session, else the snapshot's, else "unknown".
  ProjectionInputs in = reading(true);
  // The id "s2" differs from the snapshot's "s1" so that the source of the title is visible.
  // Removing the record falls back to "s1", and an empty id then counts as missing and gives
  // "unknown".
  in.lobby["latest_bridge_record"].as_object()["session_id"] = "s2";
  EXPECT_EQ(card_of(build_operator_projection(in), "session").at("title"), "s2");
  in.lobby["latest_bridge_record"] = nullptr;
  EXPECT_EQ(card_of(build_operator_projection(in), "session").at("title"), "s1");
  in.lobby["latest"].as_object()["session_id"] = "";
  EXPECT_EQ(card_of(build_operator_projection(in), "session").at("title"), "unknown");
}

TEST(OperatorProjection, WatcherCardForEachStateOfTheWatcher) {
  // Makes an arrange function for a failed watcher. The returned lambda captures pending by value
  // because it runs long after this call has returned. Pending and permanent are kept opposite,
  // and the attempts follow: 2 while a restart is still due, 3 once the limit of 3 is used up.
  auto degraded = [](bool pending) {
    return [pending](ProjectionInputs& in) {
      in.watcher_degraded["degraded"] = true;
      in.watcher_degraded["restart_pending"] = pending;
      in.watcher_degraded["permanent"] = !pending;
      in.watcher_degraded["restart_attempts"] = pending ? 2 : 3;
      in.watcher_degraded["last_error"] = "BridgeError: the log vanished";
    };
  };
  struct Case {
    const char* name;
    bool with_reading;
    std::function<void(ProjectionInputs&)> arrange;
    bj::object expected;
  } cases[] = {
      {"restart pending", true, degraded(true),
       face("Restarting", "Automatic restart 2 of 3: BridgeError: the log vanished", "warn")},
      {"no restart left", true, degraded(false),
       face("Game link failed",
            "Automatic restart limit reached. Use Restart. BridgeError: the log vanished", "warn")},
      {"running with a valid snapshot read", true,
       [](ProjectionInputs& in) { in.watcher_running = true; },
       face("Watching", "reading Return of Reckoning", "ok")},
      {"running with the newest line invalid", true,
       [](ProjectionInputs& in) {
         // On this input the session card falls back to "Waiting", but the watcher card keeps its
         // reading line: one invalid newest line does not undo what was read before it.
         in.watcher_running = true;
         in.lobby["latest"] = nullptr;
       },
       face("Watching", "reading Return of Reckoning", "ok")},
      {"running, nothing valid read", false,
       [](ProjectionInputs& in) { in.watcher_running = true; }, face("Watching", LOG, "ok")},
      {"stopped after an error", true,
       [](ProjectionInputs& in) { in.watcher_degraded["last_error"] = "BridgeError: gone"; },
       face("Watcher error", "BridgeError: gone", "warn")},
      {"stopped", true, [](ProjectionInputs&) {},
       face("Stopped", "Start services to write feedback and relay uploads.", "off")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting point decides between the two running texts: after a reading the card names the
    // game folder, and with quiet inputs it shows the log path it is waiting on.
    ProjectionInputs in = c.with_reading ? reading(true) : quiet_inputs();
    c.arrange(in);
    const bj::object watcher = card_of(build_operator_projection(in), "watcher");
    EXPECT_EQ(face(watcher), c.expected);
    // The last read fields belong only to the running card that has read something, which in this
    // table is exactly the card with the "reading" detail.
    EXPECT_EQ(watcher.contains("last_read_sequence"),
              c.expected.at("detail") == "reading Return of Reckoning");
  }

  // What the running card says it read, and when feedback was last written for these files.
  ProjectionInputs in = reading(true);
  in.watcher_running = true;
  // The log path is spelled with "." and ".." steps on purpose. Resolved, it is /games/Return of
  // Reckoning/logs/Velbrook.log, the log under INSTALL_ROOT, so the poll must be recognised as one
  // about these files and its time shown.
  bj::object poll = {{"event", "companion_poll"},
                     {"logged_utc", "2025-06-14T16:20:03Z"},
                     {"feedback_written", true},
                     {"log", "/games/./Return of Reckoning/logs/../logs/Velbrook.log"},
                     {"feedback", FEEDBACK}};
  // A poll's time counts as the last feedback write only if feedback_written is a boolean true and
  // both paths name this install's files. Each change breaks one of these conditions, and the
  // expected time becomes empty.
  struct Write {
    const char* name;
    std::function<void(bj::object&)> change;
    const char* expected;
  } writes[] = {
      {"the same files, spelled otherwise", [](bj::object&) {}, "2025-06-14T16:20:03Z"},
      {"another log", [](bj::object& p) { p["log"] = "/games/Other/logs/Velbrook.log"; }, ""},
      {"another feedback file", [](bj::object& p) { p["feedback"] = "/tmp/feedback.csv"; }, ""},
      {"feedback not written", [](bj::object& p) { p["feedback_written"] = "true"; }, ""},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    // The poll is copied afresh in each round, so a change made for one case cannot carry over
    // into the next.
    in.trail.latest_poll = poll;
    w.change(*in.trail.latest_poll);
    const bj::object watcher = card_of(build_operator_projection(in), "watcher");
    // These two values come from the bridge record and must hold in every case, since the poll
    // decides only the feedback write time.
    EXPECT_EQ(watcher.at("last_read_sequence"), 43);
    EXPECT_EQ(watcher.at("last_read_utc"), "2025-06-14 18:20:02");
    EXPECT_EQ(watcher.at("last_feedback_write_utc"), w.expected);
  }
  // Without a bridge record, the snapshot's own sequence and time are used, 42 and 18:20:00, and
  // without a poll the feedback time is an empty string rather than a missing key.
  in.trail.latest_poll.reset();
  in.lobby["latest_bridge_record"] = nullptr;
  in.lobby["latest_bridge_last_seen"] = "";
  const bj::object watcher = card_of(build_operator_projection(in), "watcher");
  EXPECT_EQ(watcher.at("last_read_sequence"), 42);
  EXPECT_EQ(watcher.at("last_read_utc"), "2025-06-14 18:20:00");
  EXPECT_EQ(watcher.at("last_feedback_write_utc"), "");

  // The folder's own name, however the root is written.
  for (const auto& [root, label] :
       std::vector<std::pair<std::string, std::string>>{{"C:\\Games\\RoR Live\\", "RoR Live"},
                                                        {"/games/war/", "war"},
                                                        {"", "RoR"},
                                                        {"/", "RoR"}}) {
    // The label is the last named part of the root, with either kind of slash and with trailing
    // ones dropped: "C:\Games\RoR Live\" gives "RoR Live". An empty root or a bare "/" has no such
    // part and gives "RoR".
    ProjectionInputs at = reading(true);
    at.install_root = root;
    at.watcher_running = true;
    EXPECT_EQ(card_of(build_operator_projection(at), "watcher").at("detail"),
              bj::value("reading " + label))
        << root;
  }
}

TEST(OperatorProjection, TheAddonsSchemaRejectionOverridesTheWatcherCard) {
  // The count arrives as text. Spaces around a whole number are accepted, so " 12 " gives 12,
  // while a fraction, a word, a negative number or a missing key shows as 0. The rejection itself
  // is reported in each of these cases.
  const std::pair<std::optional<std::string>, std::int64_t> counts[] = {
      {"7", 7}, {" 12 ", 12}, {"2.5", 0}, {"many", 0}, {"-4", 0}, {std::nullopt, 0}};
  for (const auto& [count, shown] : counts) {
    SCOPED_TRACE(count.value_or("(missing)"));
    ProjectionInputs in = reading(true);
    // The watcher is running, so without the addon's error this card would say "Watching"; that is
    // what makes the override visible.
    in.watcher_running = true;
    in.feedback = {{"last_error", "snapshot_schema_invalid"}};
    if (count) in.feedback["snapshot_schema_invalid_count"] = *count;
    EXPECT_EQ(face(card_of(build_operator_projection(in), "watcher")),
              face("Schema rejection", std::to_string(shown) + " snapshot lines rejected by schema",
                   "warn"));
  }
  ProjectionInputs in = reading(true);
  // Any count is ignored unless last_error names the schema rejection. Here the error is a
  // different one and the watcher was not started, so the ordinary "Stopped" card is expected.
  in.feedback = {{"last_error", "relay_unreachable"}, {"snapshot_schema_invalid_count", "7"}};
  EXPECT_EQ(card_of(build_operator_projection(in), "watcher").at("value"), "Stopped");
}

// The relay card follows the observed status alone, so the three not_serving cases share one relay
// card. Their publish cards differ, because those also depend on whether a character is live and
// approved.
TEST(OperatorProjection, RelayAndPublishCardsFollowTheObservationAndTheLiveCharacter) {
  // Removing the name and the sequence from an otherwise valid served document shows that the card
  // still says "Published" and puts "unknown" in place of each missing part.
  bj::object nameless = served_state();
  nameless["character"].as_object().erase("name");
  nameless["source"].as_object().erase("snapshot_sequence");
  struct Case {
    const char* name;
    bj::object observation;
    std::function<void(ProjectionInputs&)> arrange;
    bj::object relay, publish;
  } cases[] = {
      {"served", observation("serving", served_state()), [](ProjectionInputs&) {},
       face("Connected", "Serving", "ok"), face("Published", "Ana / seq 42", "ok")},
      {"served without name or sequence", observation("serving", nameless),
       [](ProjectionInputs&) {}, face("Connected", "Serving", "ok"),
       face("Published", "unknown / seq unknown", "ok")},
      {"unknown", observation("unknown"), [](ProjectionInputs&) {},
       face("Offline", "State unknown", "off"),
       face("Publish state unknown", "Companion could not check what viewers see.", "warn")},
      {"nothing served, the live character not approved", observation("not_serving"),
       [](ProjectionInputs&) {}, face("Connected", "Serving nothing", "ok"),
       face("Approval needed", "Approve the live character to publish.", "warn")},
      {"nothing served, the live character approved", observation("not_serving"),
       [](ProjectionInputs& in) {
         // The approval is a bare true stored under the channel login and the character key. Both
         // must match the inputs, "streamer" from paired and "K1" from reading, for the live
         // character to count as approved.
         in.registry["channels"] = {
             {"streamer",
              {{"characters", {{"K1", true}}}, {"deleted_observations", bj::object()}}}};
       },
       face("Connected", "Serving nothing", "ok"),
       face("Not published", "Nothing is visible to viewers.", "warn")},
      {"nothing served, nobody live", observation("not_serving"),
       [](ProjectionInputs& in) {
         // K1 is still in the lobby but stale, so there is no live character to approve or
         // publish, and the card is "off" instead of a warning.
         in.lobby["characters"] = {{"K1", character_entry("K1", "Ana", false, true)}};
       },
       face("Connected", "Serving nothing", "ok"),
       face("Nothing eligible",
            "Nothing is visible to viewers, and no live character is available.", "off")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectionInputs in = paired(reading(true));
    in.relay_observation = c.observation;
    c.arrange(in);
    bj::object projection = build_operator_projection(in);
    EXPECT_EQ(face(card_of(projection, "relay")), c.relay);
    EXPECT_EQ(face(card_of(projection, "publish")), c.publish);
    const bj::object& details = projection.at("relay_details").as_object();
    // The details carry the observation's status and document unchanged, including the null
    // document of the cases that serve nothing.
    EXPECT_EQ(details.at("relay_observation"), c.observation.at("status"));
    EXPECT_EQ(details.at("relay_state"), c.observation.at("document"));
  }
}

TEST(OperatorProjection, RosterRowsFromTheLobbyTheRegistryAndTheStore) {
  ProjectionInputs in = paired(reading(true));
  // The rows come from three places: K1 and K2 from the lobby, K3 from the registry alone, and K4
  // and K5 from the store. K2 is also in the registry, which must add its approval to the lobby's
  // row and not make a second one.
  in.lobby["characters"] = {{"K1", character_entry("K1", "Ana", true, false)},
                            {"K2", character_entry("K2", "Bert", false, true)}};
  in.registry["channels"] = {{"streamer",
                              {{"characters",
                                {{"K2", true},
                                 {"K3",
                                  {{"approved", false},
                                   {"display_name", "Cleo"},
                                   {"career_id", 999},
                                   {"career_name", "Mystery"},
                                   {"level", "30"}}}}},
                               {"deleted_observations", bj::object()}}}};
  // K4 covers a stored row with gaps: an empty name and an empty career name with id 998 both show
  // as "unknown". Its public id is what later keeps it from being offered for a merge.
  bj::object stored = character_entry("K4", "", false, false);
  stored["career_name"] = "";
  stored["career_id"] = 998;
  stored["public_character_id"] = "velbrook-char:00000000000000aa";
  bj::object stored_plain = character_entry("K5", "Eve", false, false);
  // Turns the JSON helper's entry into the store's row type, so the stored rows can reuse
  // character_entry. The live and stale flags are not carried over, and the public id is set only
  // when the entry has one, which is true of K4 but not of K5.
  auto typed = [](const bj::object& row) {
    state_store::CharacterRow out;
    out.key = row.at("key").as_string().c_str();
    out.name = row.at("name");
    out.server = row.at("server");
    out.realm = row.at("realm");
    out.career_id = row.at("career_id").as_int64();
    out.career_name = row.at("career_name").as_string().c_str();
    out.level = row.at("level");
    out.renown_rank = row.at("renown_rank");
    out.seen = row.at("seen");
    out.last_seen = row.at("last_seen");
    out.latest_sequence = row.at("latest_sequence");
    out.session_id = row.at("session_id").as_string().c_str();
    if (const bj::value* id = row.if_contains("public_character_id"))
      out.public_character_id = std::string(id->as_string());
    return out;
  };
  in.channel->stored_rows = {typed(stored), typed(stored_plain)};
  // The candidates cover the ways a merge is refused or offered: K2 has one but is approved, K4
  // has one but already has a public id, K5 has an empty list and K1 has no entry. Only K3,
  // unapproved and without a public id, is offered.
  in.channel->merge_candidates = {{"K2", bj::array{bj::object{{"observed_key", "K9"}}}},
                                  {"K3", bj::array{bj::object{{"observed_key", "K9"}}}},
                                  {"K4", bj::array{bj::object{{"observed_key", "K9"}}}},
                                  {"K5", bj::array()}};

  struct Row {
    const char* key;
    const char* name;
    const char* career_name;
    std::int64_t level;
    bool approved;
    const char* status;
    bool merge_candidate;
  };
  // Sorted by the name each source gives (the nameless stored row first); only an unapproved
  // row without a public id is offered for a merge.
  const Row expected[] = {
      {"K4", "unknown", "unknown", 40, false, "Stored", false},
      {"K1", "Ana", "Ironbreaker", 40, false, "Live", false},
      {"K2", "Bert", "Ironbreaker", 40, true, "Stale", false},
      {"K3", "Cleo", "Mystery", 30, false, "Stored", true},
      {"K5", "Eve", "Ironbreaker", 40, false, "Stored", false},
  };
  bj::object projection = build_operator_projection(in);
  const bj::array& roster = projection.at("roster").as_array();
  // This must stop the test on a mismatch, because the loop below uses the roster's index to read
  // the expected table and would run past its end if there were more rows.
  ASSERT_EQ(roster.size(), std::size(expected));
  for (std::size_t i = 0; i < roster.size(); ++i) {
    SCOPED_TRACE(expected[i].key);
    const bj::object& row = roster[i].as_object();
    EXPECT_EQ(row.at("key"), expected[i].key);
    EXPECT_EQ(row.at("name"), expected[i].name);
    EXPECT_EQ(row.at("career_name"), expected[i].career_name);
    // K3's level is the string "30" in the registry but is expected here as the number 30.
    EXPECT_EQ(row.at("level"), expected[i].level);
    EXPECT_EQ(row.at("approved"), expected[i].approved);
    EXPECT_EQ(row.at("status"), expected[i].status);
    EXPECT_EQ(row.at("merge_candidate"), expected[i].merge_candidate);
    // Pins the number of fields in a row, so adding or dropping one fails here even when the
    // values checked above still match.
    EXPECT_EQ(row.size(), 11u);
  }
  EXPECT_EQ(roster[0].at("public_character_id"), "velbrook-char:00000000000000aa");
  // The count of 5 is the size of the merged roster; the store itself supplied only two of these
  // rows.
  EXPECT_EQ(projection.at("relay_details").at("state_db"),
            bj::value({{"ready", true}, {"characters", 5}}));
  EXPECT_EQ(projection.at("publishing_enabled"), true);
}

TEST(OperatorProjection, SharingRowsSayWhatTheAddonShares) {
  ProjectionInputs in = paired(reading(true));
  // What the channel makes public and what the addon shares are reported side by side and do not
  // affect each other: activity is public here but not shared, because the snapshot has no such
  // category.
  in.channel->publish_categories = {
      bj::object{{"category", "stats"}, {"is_public", true}, {"source", "default"}},
      bj::object{{"category", "build"}, {"is_public", false}, {"source", "channel"}},
      bj::object{{"category", "activity"}, {"is_public", true}, {"source", "default"}}};
  bj::object projection = build_operator_projection(in);
  const bj::array& rows = projection.at("sharing").as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Only an exact true in the snapshot's categories counts; a missing category is not shared.
  EXPECT_EQ(rows[0], bj::value({{"category", "stats"},
                                {"is_public", true},
                                {"source", "default"},
                                {"addon_shared", true}}));
  EXPECT_EQ(rows[1].at("addon_shared"), false);
  EXPECT_EQ(rows[2].at("addon_shared"), false);

  // With no newest snapshot nothing counts as shared. The last valid snapshot still lists stats as
  // true, but it is not used in its place.
  in.lobby["latest"] = nullptr;
  projection = build_operator_projection(in);
  EXPECT_EQ(projection.at("sharing").at(0).at("addon_shared"), false);
}

TEST(OperatorProjection, WithoutAChannelNothingOfAChannelShows) {
  ProjectionInputs in = reading(true);
  // The registry still holds an approval for "streamer", but the inputs name no channel, so the
  // approval must not bring up a roster row.
  in.registry["channels"] = {{"streamer", {{"characters", {{"K1", true}}}}}};
  bj::object projection = build_operator_projection(in);
  EXPECT_EQ(projection.at("roster"), bj::array());
  EXPECT_EQ(projection.at("sharing"), bj::array());
  EXPECT_EQ(projection.at("publishing_enabled"), false);
  EXPECT_EQ(projection.at("config").at("channel_id_source"), "unpaired");
  EXPECT_EQ(face(card_of(projection, "publish")),
            face("Publish state unknown", "Companion could not check what viewers see.", "warn"));

  // A failed disconnect still counts as paired: the two sources switch from "unpaired" to the
  // verified pairing although no channel tables are loaded.
  in.pairing_status = {{"status", "disconnect_failed"}};
  projection = build_operator_projection(in);
  EXPECT_EQ(projection.at("config").at("channel_id_source"), "verified_twitch_pairing");
  EXPECT_EQ(projection.at("config").at("channel_login_source"), "verified_twitch_pairing");
}

TEST(OperatorProjection, TheTrailGivesRowsPublishStatusAndThePendingClear) {
  ProjectionInputs in = quiet_inputs();
  // Rows 50 and 95 are blank and must be dropped before the list is cut to 90. From 99 down to 8
  // there are 92 rows, and 90 without the two blanks, so the last one kept is "8". Cutting first
  // would end the list at "10".
  for (int i = 0; i < 100; ++i)
    in.trail.formatted_rows.push_back(i == 95 || i == 50 ? "" : std::to_string(i));
  bj::object projection = build_operator_projection(in);
  const bj::array& events = projection.at("events").as_array();
  ASSERT_EQ(events.size(), PROJECTION_EVENT_ROWS);
  EXPECT_EQ(events.front(), "99");
  EXPECT_EQ(events.back(), "8") << "newest first, blank rows left out, 90 kept";
  EXPECT_EQ(projection.at("publish_status"), nullptr);

  // The error shown is the first one that is not empty: error_text and validation_error are empty,
  // so relay_error is used, cut to PUBLISH_STATUS_ERROR_MAX_CHARS, and clear_error is not reached.
  // The attention flag is the string "true" and therefore reads as false.
  in.trail.latest_poll = bj::object{{"event", "companion_poll"},
                                    {"publish_decision", "blocked"},
                                    {"blocked_reason", "not_approved"},
                                    {"needs_operator_attention", "true"},
                                    {"error_text", ""},
                                    {"validation_error", ""},
                                    {"relay_error", std::string(400, 'r')},
                                    {"clear_error", "not shown"}};
  projection = build_operator_projection(in);
  EXPECT_EQ(projection.at("publish_status"),
            bj::value({{"publish_decision", "blocked"},
                       {"blocked_reason", "not_approved"},
                       {"needs_operator_attention", false},
                       {"error_text", std::string(PUBLISH_STATUS_ERROR_MAX_CHARS, 'r')}}));
  // A poll without a decision still gives a complete status. The missing decision and error become
  // empty strings, but the missing reason becomes null, and a boolean true now does set the
  // attention flag.
  in.trail.latest_poll =
      bj::object{{"event", "companion_poll"}, {"needs_operator_attention", true}};
  EXPECT_EQ(build_operator_projection(in).at("publish_status"),
            bj::value({{"publish_decision", ""},
                       {"blocked_reason", nullptr},
                       {"needs_operator_attention", true},
                       {"error_text", ""}}));

  // A pending clear counts as attempted until the relay is seen serving nothing.
  for (const auto& [status, pending, attempted] :
       {std::tuple{"unknown", true, true}, std::tuple{"serving", true, true},
        std::tuple{"not_serving", true, false}, std::tuple{"unknown", false, false}}) {
    // Both inputs are set again in each round, so the combinations do not affect one another. Only
    // a not_serving observation settles a pending clear; an unknown one proves nothing and leaves
    // it attempted.
    in.trail.clear_pending = pending;
    in.relay_observation = observation(
        status, status == std::string("serving") ? bj::value(served_state()) : bj::value());
    EXPECT_EQ(build_operator_projection(in).at("relay_details").at("relay_clear_attempted"),
              attempted)
        << status << " " << pending;
  }
}

TEST(OperatorProjection, HealthPathsVersionAndOverrides) {
  ProjectionInputs in = reading(true);
  // Three of these values test how the health fields are cleaned up: a negative count of -3
  // becomes 0, a count of 2 passes through, and log_recent set to the number 1 is reported as
  // false because it is not a boolean true.
  in.lobby["malformed"] = -3;
  in.lobby["invalid"] = 2;
  in.lobby["valid_after_newest_failure"] = true;
  in.lobby["log_last_seen"] = "2025-06-14 18:20:02";
  in.lobby["log_recent"] = 1;
  in.developer_overrides = {"extra_ca_file", "relay_base_url"};
  bj::object projection = build_operator_projection(in);
  EXPECT_EQ(projection.at("bridge_input_health"),
            bj::value({{"recent_malformed_count", 0},
                       {"recent_invalid_count", 2},
                       {"valid_after_newest_failure", true},
                       {"log_last_seen", "2025-06-14 18:20:02"},
                       {"log_recent", false}}));
  EXPECT_EQ(projection.at("relay_details").at("paths"),
            bj::value({{"log", LOG},
                       {"feedback", FEEDBACK},
                       {"state_db", "/state/companion-state.sqlite3"},
                       {"event_log", "/runtime/companion-events.jsonl"}}));
  EXPECT_EQ(projection.at("relay_details").at("production_ebs"), true);
  EXPECT_EQ(projection.at("companion_version"), "1.2.3");
  EXPECT_EQ(projection.at("watcher_degraded"), in.watcher_degraded);
  EXPECT_EQ(projection.at("developer_overrides"), bj::value({"extra_ca_file", "relay_base_url"}));
  // With no overrides the field is still there as an empty array, so a reader of the document need
  // not handle a missing key or null.
  EXPECT_EQ(build_operator_projection(quiet_inputs()).at("developer_overrides"), bj::array());
  EXPECT_FALSE(projection.contains("revision")) << "the runtime numbers the document";
}

TEST(ServingTransitions, WriteOnlyWhatChangesWhatViewersSee) {
  const std::string ana = "velbrook-char:00000000000000a1";
  const std::string bert = "velbrook-char:00000000000000b2";
  // The name is changed along with the id, so the expected event shows that display_name is taken
  // from the newly served document and not from the one remembered before.
  bj::object bert_state = served_state(bert);
  bert_state["character"].as_object()["name"] = "Bert";
  // An empty event means that nothing is to be written for that step. When the relay stops
  // serving, an event is expected with an empty id and name, not with those of the character last
  // seen.
  struct Step {
    const char* name;
    bj::object observation;
    std::optional<bj::object> event;
  } steps[] = {
      {"unknown before anything is known", observation("unknown"), std::nullopt},
      {"the first known observation", observation("serving", served_state(ana)), std::nullopt},
      {"the same character", observation("serving", served_state(ana)), std::nullopt},
      {"unknown changes nothing", observation("unknown"), std::nullopt},
      {"another character", observation("serving", bert_state),
       bj::object{{"serving", true}, {"public_character_id", bert}, {"display_name", "Bert"}}},
      {"nothing served", observation("not_serving"),
       bj::object{{"serving", false}, {"public_character_id", ""}, {"display_name", ""}}},
      {"still nothing", observation("not_serving"), std::nullopt},
      {"served again", observation("serving", served_state(ana)),
       bj::object{{"serving", true}, {"public_character_id", ana}, {"display_name", "Ana"}}},
      {"a status of no known kind", observation("maybe"), std::nullopt},
  };
  // One object goes through the steps in order and remembers the last known state, so a step's
  // expected event depends on those before it and the table cannot be reordered. The unknown in
  // the middle must not erase that memory: Bert would then count as a first observation and give
  // no event.
  ServingTransitions transitions;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(transitions.observe(step.observation), step.event);
  }

  // Starts again with nothing known, this time from not_serving. That first observation writes
  // nothing but is remembered, so the serving one after it is a change and gives an event. If
  // there were none, value() would throw and fail the test.
  ServingTransitions fresh;
  EXPECT_EQ(fresh.observe(observation("not_serving")), std::nullopt) << "the first is remembered";
  EXPECT_EQ(fresh.observe(observation("serving", served_state(ana))).value().at("serving"), true);
}

}  // namespace
}  // namespace velbrook::operator_service
