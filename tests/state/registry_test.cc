/*
 * Exercises the registry part of the state store end to end: snapshots go in through
 * observe_snapshot, and operator actions approve, delete and merge the characters found in them.
 * The tests check two sides of each action, the returned value and the rows left in the SQLite
 * file, which they query by path instead of asking the repository. The Registry fixture opens a
 * repository over a test directory with a settable clock, and Merge adds an approved character
 * under the key "old". Observation times are passed in by the test, while approval and deletion
 * times come from the clock, so a test about ordering has to control both.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "companion/bridge/character_identity.h"
#include "companion/common/value.h"
#include "companion/state/state_store/conventions.h"
#include "state_test_support.h"

namespace velbrook::state_store {
namespace {

using testing::CharacterFields;
using testing::scalar;
using testing::snapshot;

// The channel that most tests act for; a second channel is spelled "other" in place. Some expected
// values and queries below contain 'streamer' literally, so a change here has to be made there as
// well.
constexpr const char* LOGIN = "streamer";

class Registry : public testing::StateDir {
 protected:
  // The base set-up comes first because the repository is opened on path(). Merge calls this in
  // turn before it records its own character.
  void SetUp() override {
    StateDir::SetUp();
    repository_ = std::make_unique<StateStoreRepository>(path(), clock_);
  }
  StateStoreRepository& repo() { return *repository_; }
  // Returns one value as text, with a count of one as "1" and SQL NULL as "NULL". It reads the
  // database file itself, so a check sees what was stored and not what the repository reports.
  std::string sql(const std::string& query) { return scalar(path(), query); }

  // The time given here becomes the observation time and has no link to clock_. Tests that leave
  // it out observe everything at 12:00:00.
  ObservationResult observe(const std::string& session, std::int64_t sequence,
                            const CharacterFields& character,
                            const std::string& when = "2026-03-01T12:00:00Z",
                            const std::string& hash = "") {
    return repo().registry().observe_snapshot(snapshot(session, sequence, character, hash), when);
  }
  // The stored roster row of a key, or null when it is not listed.
  bj::value row(const std::string& key) {
    // Goes through the same listing the operator's roster uses, so a deleted key yields null here
    // even while its observed_keys row still exists.
    for (const CharacterRow& r : repo().registry().list_character_rows(LOGIN)) {
      if (r.key == key) return r.to_json();
    }
    return nullptr;
  }
  // The key is pasted into the query unescaped, so test keys must not contain a single quote.
  // Unlike row(), this also sees deleted keys.
  std::string key_status(const std::string& key) {
    return sql("SELECT status FROM observed_keys WHERE observed_key = '" + key + "'");
  }

  // Declared before repository_ and therefore destroyed after it. The repository keeps reading
  // this clock: a later set() changes the times it writes, as the 12:10 approval below shows.
  testing::SettableClock clock_;
  std::unique_ptr<StateStoreRepository> repository_;
};

// ---- recording snapshots ----

TEST_F(Registry, SnapshotWithoutExportIsRecordedWithoutACharacter) {
  bj::object s = snapshot("s1", 1, {.key = "k1"});
  // The snapshot still carries the key k1. Switching the export off must be enough for that key to
  // be ignored.
  s["export_enabled"] = false;
  ObservationResult result = repo().registry().observe_snapshot(s, "2026-03-01T12:00:00Z");
  EXPECT_TRUE(result.inserted);
  EXPECT_EQ(result.character_id, "");
  EXPECT_EQ(result.status, "");
  EXPECT_EQ(result.observed_key, "");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM addon_observations WHERE observed_key IS NULL"), "1");
  EXPECT_EQ(sql("SELECT active_observed_key FROM addon_sessions"), "NULL");
  // Two counts joined as text, so "00" means that both tables are empty.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM characters") + sql("SELECT COUNT(*) FROM observed_keys"),
            "00");
}

TEST_F(Registry, FirstObservationStoresCharacterKeySessionAndIdentity) {
  ObservationResult result = observe("s1", 4, {.key = "k1", .name = "Grüßkin"});
  std::string character_id = result.character_id;
  EXPECT_EQ(character_id.size(), 32u);
  EXPECT_EQ(result.to_json(), (bj::object{{"observation_id", result.observation_id},
                                          {"inserted", true},
                                          {"session_id", "s1"},
                                          {"sequence", 4},
                                          {"observed_key", "k1"},
                                          {"character_id", character_id},
                                          {"status", "active"}}));
  EXPECT_EQ(sql("SELECT primary_name || '|' || career_name FROM characters"), "Grüßkin|Black Orc");
  // Compared byte for byte, so this also pins the compact form, the alphabetical field order and
  // the unescaped UTF-8 of the stored JSON.
  EXPECT_EQ(
      sql("SELECT materialized_json FROM current_character_state"),
      "{\"career_id\":5,\"career_name\":\"Black Orc\",\"display_name\":\"Grüßkin\",\"level\":20,"
      "\"observed_key\":\"k1\",\"realm\":\"destruction\",\"renown_rank\":10,\"server\":\"Martyrs "
      "Square\"}");
  EXPECT_EQ(sql("SELECT latest_observation_id FROM current_character_state"),
            result.observation_id);
  EXPECT_EQ(sql("SELECT first_session_id || last_session_id || status FROM observed_keys"),
            "s1s1active");
  // The snapshot is built a second time from the same fields, which shows that the raw input is
  // kept whole, beside the reduced state checked above.
  EXPECT_EQ(sql("SELECT raw_json FROM addon_observations"),
            stored_json(snapshot("s1", 4, {.key = "k1", .name = "Grüßkin"})));
}

// A session and sequence pair identifies one observation. Sending the pair again never adds a row:
// with equal hash and key it counts as a repeat and refreshes the session, and with either one
// different it is reported as a conflict and changes nothing.
TEST_F(Registry, DuplicatesOfOneSessionAndSequence) {
  struct Case {
    const char* name;
    std::string key;
    std::string hash;
    std::string status;
    bool refreshes;
  };
  const Case cases[] = {
      {"same_hash_and_key", "k1", "h1", "active", true},
      {"other_hash", "k1", "h2", "conflict", false},
      {"other_key", "k2", "h1", "conflict", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a session of its own, so sequence 7 is new again for its first observation.
    std::string session = std::string("s-") + c.name;
    ObservationResult first = observe(session, 7, {.key = "k1"}, "2026-03-01T12:00:00Z", "h1");
    ObservationResult again = observe(session, 7, {.key = c.key}, "2026-03-01T12:05:00Z", c.hash);
    EXPECT_EQ(again.observation_id, first.observation_id);
    EXPECT_FALSE(again.inserted);
    EXPECT_EQ(again.status, c.status);
    // The result echoes the key that was just sent, not the stored one: in "other_key" it is k2
    // although the row still holds k1.
    EXPECT_EQ(again.observed_key, c.key);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM addon_observations WHERE session_id = '" + session + "'"),
              "1");
    // Only a true repeat moves the last-seen time to 12:05. A conflict leaves it at 12:00, so
    // contradictory data does not count as a sign of life.
    EXPECT_EQ(sql("SELECT last_seen_utc FROM addon_sessions WHERE session_id = '" + session + "'"),
              c.refreshes ? "2026-03-01T12:05:00Z" : "2026-03-01T12:00:00Z");
    // The conflicting key must not be registered on the side either, or a rejected snapshot would
    // still put a character on the roster.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM observed_keys WHERE observed_key = 'k2'"), "0");
  }
}

TEST_F(Registry, SessionKeepsItsRangeAndTheKeyOfItsHighestSequence) {
  observe("s1", 5, {.key = "k5"}, "2026-03-01T12:05:00Z");
  // Arrives after sequence 5 but is older. It extends the range downwards to 3-5 and moves the
  // first-seen time back to 12:03, yet the active key stays k5 because 5 is still the highest
  // sequence.
  observe("s1", 3, {.key = "k3"}, "2026-03-01T12:03:00Z");
  EXPECT_EQ(
      sql("SELECT first_sequence || '-' || last_sequence || ' ' || active_observed_key || ' ' || "
          "first_seen_utc || ' ' || last_seen_utc || ' ' || is_live FROM addon_sessions"),
      "3-5 k5 2026-03-01T12:03:00Z 2026-03-01T12:05:00Z 1");
  observe("s1", 6, {});  // the newest snapshot shows no character
  // The active key is cleared, not carried over from sequence 5, since the highest sequence now
  // has no key.
  EXPECT_EQ(sql("SELECT active_observed_key FROM addon_sessions"), "NULL");
}

TEST_F(Registry, SnapshotArgumentErrors) {
  auto fails = [&](const bj::value& s, const std::string& when) -> std::string {
    try {
      repo().registry().observe_snapshot(s, when);
    } catch (const TypeError& e) {
      return std::string("TypeError: ") + e.what();
    } catch (const Error& e) {
      return e.what();
    }
    return "<none>";
  };
  bj::object good = snapshot("s1", 1, {.key = "k1"});
  // Copies the valid snapshot and replaces one field, so each case has a single thing wrong with
  // it.
  auto with = [&](const char* field, bj::value v) {
    bj::object s = good;
    s[field] = std::move(v);
    return s;
  };
  EXPECT_EQ(fails(bj::array{}, "2026-03-01T12:00:00Z"), "TypeError: snapshot must be a dict");
  EXPECT_EQ(fails(with("session_id", ""), "t"), "snapshot session_id must be non-empty");
  EXPECT_EQ(fails(with("session_id", nullptr), "t"), "snapshot session_id must be non-empty");
  // Zero, negative, text, boolean and null all give the same message. The case with true matters
  // because a loose conversion would read it as 1 and accept it.
  for (bj::value bad :
       {bj::value(0), bj::value(-2), bj::value("abc"), bj::value(true), bj::value(nullptr)})
    EXPECT_EQ(fails(with("sequence", bad), "t"), "snapshot sequence must be positive") << bad;
  EXPECT_EQ(fails(good, ""), "observed_utc must be non-empty");
  // None of the rejected calls, not even the last one with its valid snapshot, may leave a session
  // row behind.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM addon_sessions"), "0");
}

// ---- approvals ----

TEST_F(Registry, ApprovingUnseenKeysCreatesPendingCharacters) {
  // Describes a character that is known from outside the store. Passing it to set_approval fills
  // in the identity that no snapshot has supplied yet.
  bj::value live = bj::object{{"key", "live"},    {"name", "Vexa"},  {"server", "Martyrs Square"},
                              {"realm", "order"}, {"career_id", 24}, {"level", 12}};
  // Without an entry there is no source for the identity, so the names become "unknown" and the
  // career becomes 0, and that 0 goes into the public id below.
  bj::object plain = repo().registry().set_approval(LOGIN, "plain", true);
  bj::object with_entry = repo().registry().set_approval(LOGIN, "live", true, &live);
  EXPECT_EQ(plain.at("display_name"), "unknown");
  EXPECT_EQ(plain.at("server"), "unknown");
  EXPECT_EQ(plain.at("career_id"), 0);
  EXPECT_EQ(plain.at("public_character_id"),
            bj::value(bridge::public_character_id_for(LOGIN, "plain", 0)));
  EXPECT_EQ(with_entry.at("display_name"), "Vexa");
  EXPECT_EQ(with_entry.at("public_character_id"),
            bj::value(bridge::public_character_id_for(LOGIN, "live", 24)));
  // This time is the starting value of the settable clock, as the call takes no time argument.
  EXPECT_EQ(with_entry.at("updated_utc"), "2026-03-01T12:00:00Z");

  bj::value r = row("live");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("name"), "Vexa");
  EXPECT_EQ(r.at("realm"), "order");
  // An empty string, not 0, marks a character that has been approved but never observed.
  EXPECT_EQ(r.at("latest_sequence"), "");
  EXPECT_EQ(r.at("approved"), true);
  EXPECT_EQ(r.at("unapproved_stored"), false);
  repo().registry().set_approval(LOGIN, "live", false);
  // Approval has three visible states. A stored approval that was withdrawn sets
  // unapproved_stored, whereas a key that was never decided on has both flags false, as the full
  // roster row further down shows.
  EXPECT_EQ(row("live").at("unapproved_stored"), true);
  EXPECT_EQ(row("live").at("approved"), false);
  // The key row was created by the approval and not by a snapshot, so there is no session to name.
  EXPECT_EQ(sql("SELECT first_session_id FROM observed_keys WHERE observed_key = 'live'"), "NULL");
}

// The public id is derived from login, key and career when the approval row is created, and is
// then read back from that row. Deriving it again would change the id of a character whose career
// changed.
TEST_F(Registry, PublicIdIsFixedWhenTheApprovalIsFirstCreated) {
  observe("s1", 1, {.key = "k1", .career_id = 5});
  bj::object first = repo().registry().set_approval(LOGIN, "k1", true);
  observe("s1", 2, {.key = "k1", .career_id = 6});  // a new career would derive another id
  // Moved forward so that the second approval can be told from the first by its time.
  clock_.set("2026-03-01T12:10:00Z");
  bj::object off = repo().registry().set_approval(LOGIN, "k1", false);
  bj::object on = repo().registry().set_approval(LOGIN, "k1", true);
  EXPECT_EQ(first.at("public_character_id"),
            bj::value(bridge::public_character_id_for(LOGIN, "k1", 5)));
  EXPECT_EQ(off.at("public_character_id"), first.at("public_character_id"));
  EXPECT_EQ(on.at("public_character_id"), first.at("public_character_id"));
  // The career follows the newest snapshot even though the id still rests on career 5.
  EXPECT_EQ(on.at("career_id"), 6);
  EXPECT_EQ(sql("SELECT approved || ' ' || approved_utc FROM channel_characters"),
            "1 2026-03-01T12:10:00Z");
  // Another channel gets its own id.
  EXPECT_EQ(repo().registry().set_approval("other", "k1", true).at("public_character_id"),
            bj::value(bridge::public_character_id_for("other", "k1", 6)));

  // Each successful set_approval call adds one event: three for the main channel and the last one
  // for "other".
  EXPECT_EQ(testing::column(path(), "SELECT event_type FROM operator_events ORDER BY rowid"),
            (std::vector<std::string>{"approved", "unapproved", "approved", "approved"}));
  // Offset 1 picks the second event, the withdrawal.
  bj::object event =
      stored_object(sql("SELECT event_json FROM operator_events ORDER BY rowid LIMIT 1 OFFSET 1"));
  // The event records the observation that was newest at that moment, sequence 2, and keeps the id
  // first issued.
  EXPECT_EQ(event, (bj::object{{"event_type", "unapproved"},
                               {"channel_login", LOGIN},
                               {"observed_key", "k1"},
                               {"public_character_id", first.at("public_character_id")},
                               {"approved", false},
                               {"display_name", "Brakka"},
                               {"session_id", "s1"},
                               {"latest_sequence", 2}}));
  EXPECT_EQ(sql("SELECT approved_utc FROM channel_characters c JOIN channels USING (channel_id) "
                "WHERE twitch_login = 'streamer'"),
            "2026-03-01T12:10:00Z");
}

TEST_F(Registry, ApprovalArgumentErrorsWriteNothing) {
  EXPECT_THROW(repo().registry().set_approval("", "k1", true), Error);
  EXPECT_THROW(repo().registry().set_approval(LOGIN, "", true), Error);
  // The second call has a valid login, so this also shows that the key is checked before any
  // channel row is kept.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM channels"), "0");
}

// ---- deletion and reactivation ----

TEST_F(Registry, DeletedKeyComesBackOnlyOnNewerEvidence) {
  struct Case {
    const char* name;
    std::string session;
    std::int64_t sequence;
    std::string status;
  };
  const Case cases[] = {
      {"higher_sequence_same_session", "s1", 11, "active"},
      {"same_pair_again", "s1", 10, "deleted"},
      {"lower_sequence_same_session", "s1", 9, "deleted"},
      {"another_session", "s2", 1, "active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string key = std::string("key-") + c.name;
    // The case name goes in front of both sessions so that cases do not share sequences. When
    // c.session is "s1" both strings are equal, which is what makes a case a same-session one.
    std::string s1 = c.name + std::string("-s1"), session = c.name + std::string("-") + c.session;
    observe(s1, 10, {.key = key}, "2026-03-01T12:00:00Z", "h");
    repo().registry().set_approval(LOGIN, key, true);
    ASSERT_TRUE(repo().registry().delete_character(LOGIN, key));
    EXPECT_TRUE(row(key).is_null());
    ObservationResult result =
        observe(session, c.sequence, {.key = key}, "2026-03-01T12:30:00Z", "h");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(key_status(key), c.status);
    bj::value listed = row(key);
    EXPECT_EQ(listed.is_object(), c.status == "active");
    if (listed.is_object()) {
      EXPECT_EQ(listed.at("approved"), false);  // reactivation never restores approval
    }
  }
}

// A key deleted without ever being observed has no sequence to compare with, so the deletion time
// decides instead. A session counts as later only if it was first seen strictly after that time.
TEST_F(Registry, OfflineDeletionIsUndoneOnlyByALaterSession) {
  bj::value entry = bj::object{{"key", "offline"}, {"name", "Ghost"}};
  clock_.set("2026-03-01T12:00:00Z");
  // The entry is what makes this deletion possible. An unseen key without one is refused, as the
  // next test shows.
  ASSERT_TRUE(repo().registry().delete_character(LOGIN, "offline", &entry));
  bj::object event = stored_object(sql("SELECT event_json FROM operator_events"));
  EXPECT_EQ(event.at("display_name"), "Ghost");
  EXPECT_EQ(event.at("session_id"), "");
  EXPECT_EQ(event.at("latest_sequence"), 0);

  EXPECT_EQ(observe("early", 50, {.key = "offline"}, "2026-03-01T11:59:59Z").status, "deleted");
  // This snapshot is half an hour newer than the deletion, but its session began at 11:59:59, one
  // second before it, so the key stays deleted.
  EXPECT_EQ(observe("early", 51, {.key = "offline"}, "2026-03-01T12:30:00Z").status, "deleted");
  // Equal times do not count as later.
  EXPECT_EQ(observe("same-second", 1, {.key = "offline"}, "2026-03-01T12:00:00Z").status,
            "deleted");
  // Has to come last, because it reactivates the key and the checks above need it deleted.
  EXPECT_EQ(observe("later", 1, {.key = "offline"}, "2026-03-01T12:00:01Z").status, "active");
}

TEST_F(Registry, DeletionHidesOnlyTheNamedKeyAndRevokesOnlyThatChannel) {
  observe("s1", 1, {.key = "k1"});
  repo().registry().set_approval(LOGIN, "k1", true);
  repo().registry().set_approval("other", "k1", true);
  EXPECT_FALSE(repo().registry().delete_character("", "k1"));
  EXPECT_FALSE(repo().registry().delete_character(LOGIN, ""));
  EXPECT_FALSE(
      repo().registry().delete_character(LOGIN, "never-seen"));  // no live entry: nothing to delete
  // The refused call must not leave a row for "never-seen".
  EXPECT_EQ(sql("SELECT COUNT(*) FROM observed_keys"), "1");
  ASSERT_TRUE(repo().registry().delete_character(LOGIN, "k1"));
  // The deleting channel keeps its row, with approval set to 0 and the time cleared, while the
  // other channel's approval and time stay untouched.
  EXPECT_EQ(testing::column(
                path(),
                "SELECT twitch_login || ':' || approved || ':' || IFNULL(approved_utc, '-') "
                "FROM channel_characters JOIN channels USING (channel_id) ORDER BY twitch_login"),
            (std::vector<std::string>{"other:1:2026-03-01T12:00:00Z", "streamer:0:-"}));
  bj::object event =
      stored_object(sql("SELECT event_json FROM operator_events WHERE event_type = 'deleted'"));
  EXPECT_EQ(event.at("public_character_id"),
            bj::value(bridge::public_character_id_for(LOGIN, "k1", 5)));
  EXPECT_EQ(event.at("session_id"), "s1");
  EXPECT_EQ(event.at("latest_sequence"), 1);
}

// ---- merging ----

class Merge : public Registry {
 protected:
  // The surviving character under "old" and a renamed one under "new", on one server.
  void SetUp() override {
    Registry::SetUp();
    observe("s1", 1, {.key = "old", .name = "Brakka", .level = 20, .renown_rank = 20},
            "2026-03-01T10:00:00Z");
    repo().registry().set_approval(LOGIN, "old", true);
  }
  // Records the source under "new" and tries to merge it into "old". An empty result means that
  // the merge went through.
  std::string merge_error(const CharacterFields& source, const std::function<void()>& before = {}) {
    observe("s2", 1, source, "2026-03-01T11:00:00Z");
    if (before) before();
    try {
      repo().registry().merge_observed_key(LOGIN, "new", "old");
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(Merge, Checks) {
  struct Case {
    const char* name;
    CharacterFields source;
    std::string error;
  };
  // Each source fails one check at most: the server, realm and career cases set renown 20 so that
  // the rank check cannot answer first. Renown 0 in the last case counts as unranked, so it is
  // accepted against the target's 20 although it is the lower number.
  const Case cases[] = {
      {"lower_renown",
       {.key = "new", .level = 20, .renown_rank = 10},
       "source renown rank must not be lower than target renown rank"},
      {"lower_level",
       {.key = "new", .level = 19, .renown_rank = 20},
       "source level must not be lower than target level"},
      {"other_server",
       {.key = "new", .renown_rank = 20, .server = "Elsewhere"},
       "source and target observed keys must share server and realm"},
      {"other_realm",
       {.key = "new", .renown_rank = 20, .realm = "order"},
       "source and target observed keys must share server and realm"},
      {"other_career",
       {.key = "new", .career_id = 6, .renown_rank = 20},
       "source and target observed keys must have equal positive career_ids"},
      {"unranked_source", {.key = "new", .renown_rank = 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the store by hand for every case, since all of them use the same keys and sessions.
    // The framework's own SetUp and TearDown calls still enclose the whole loop.
    TearDown();
    SetUp();
    EXPECT_EQ(merge_error(c.source), c.error);
    // An archived character is the trace of a completed merge, so a refused one must leave none.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM characters WHERE archived = 1"),
              c.error.empty() ? "1" : "0");
  }
}

TEST_F(Merge, RefusesKeysThatCannotMerge) {
  auto error = [&](std::string_view source, std::string_view target) -> std::string {
    try {
      repo().registry().merge_observed_key(LOGIN, source, target);
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(error("", "old"), "source_observed_key must be non-empty");
  EXPECT_EQ(error("missing", "old"), "source observed key must exist with a character_id");
  EXPECT_EQ(error("old", "missing"), "target observed key must exist with a character_id");
  EXPECT_EQ(error("old", "old"),
            "source and target observed keys must map to different character_ids");
  observe("s2", 1, {.key = "new", .renown_rank = 20}, "2026-03-01T11:00:00Z");
  // The approval belongs to a channel other than the one asking for the merge, and it blocks the
  // merge all the same.
  repo().registry().set_approval("other", "new", true);
  EXPECT_EQ(error("new", "old"), "source observed key is approved for a channel");
  // Withdrawing the approval leaves a row behind, and such a row does not stand in the way.
  repo().registry().set_approval("other", "new", false);
  EXPECT_EQ(error("new", "old"), "");
  // After the merge both keys belong to one character, so a repeat fails the same check as merging
  // a key into itself.
  EXPECT_EQ(error("new", "old"),
            "source and target observed keys must map to different character_ids");
}

// A merge rewrites five tables; a failure at any of its writes must leave every table as it was,
// the channel's touched time included, so the operator can simply try again.
TEST_F(Merge, AFailureAtAnyStepLeavesEveryTableAsItWas) {
  observe("s2", 3, {.key = "new", .name = "Brakkar", .level = 21, .renown_rank = 0},
          "2026-03-01T11:00:00Z");
  // SQLite fires a delete trigger once per deleted row. Without this row the case for dropping
  // approvals would never hit its failure.
  repo().registry().set_approval("other", "new", false);  // an approval row of the source to drop
  // Differs from the time of the set-up, so a channel time left changed by a failed merge would
  // show up in the comparison.
  clock_.set("2026-03-01T12:30:00Z");
  auto run_sql = [&](const std::string& query) {
    repo().write_scope([&](Connection& connection) { connection.run(query); });
  };
  struct Case {
    const char* step;
    const char* trigger;  // where the injected failure strikes
  };
  const Case cases[] = {
      {"pointing the key at the target", "BEFORE UPDATE OF character_id ON observed_keys"},
      {"copying the current state", "BEFORE INSERT ON current_character_state"},
      {"removing the source's state", "BEFORE DELETE ON current_character_state"},
      {"renaming the target", "BEFORE UPDATE OF primary_name ON characters"},
      {"archiving the source", "BEFORE UPDATE OF archived ON characters WHEN NEW.archived = 1"},
      {"dropping the source's approvals", "BEFORE DELETE ON channel_characters"},
      {"recording the event", "BEFORE INSERT ON operator_events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // RAISE(ABORT) undoes only the statement that hit the trigger and keeps earlier writes of the
    // transaction. The tables can match afterwards only if the merge rolls back the rest itself.
    run_sql(std::string("CREATE TRIGGER injected ") + c.trigger +
            " BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    // Taken anew in each round, right before the merge, to compare all rows at once instead of
    // naming the affected tables.
    const auto before = testing::database_rows(path());
    std::string error = "<none>";
    try {
      repo().registry().merge_observed_key(LOGIN, "new", "old");
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "injected failure");
    EXPECT_EQ(testing::database_rows(path()), before);
    // The next round reuses the trigger's name, and a trigger left behind would strike there too.
    run_sql("DROP TRIGGER injected");
  }
  // The same call succeeds once nothing interferes, which shows that the failed attempts left
  // nothing that blocks a retry.
  repo().registry().merge_observed_key(LOGIN, "new", "old");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM characters WHERE archived = 1"), "1");
}

TEST_F(Merge, SourceKeyJoinsTheTargetCharacter) {
  observe("s2", 3, {.key = "new", .name = "Brakkar", .level = 21, .renown_rank = 0},
          "2026-03-01T11:00:00Z");
  repo().registry().set_approval("other", "new",
                                 false);  // an unapproved row of the source goes away
  std::string target_id = sql("SELECT character_id FROM observed_keys WHERE observed_key = 'old'");
  std::string source_id = sql("SELECT character_id FROM observed_keys WHERE observed_key = 'new'");
  // The id of the target, derived from the key "old". It has to survive the merge, as the channel
  // already has it on record.
  std::string public_id = bridge::public_character_id_for(LOGIN, "old", 5);

  bj::object merged = repo().registry().merge_observed_key(LOGIN, "new", "old");
  EXPECT_EQ(merged, (bj::object{{"source_observed_key", "new"},
                                {"target_observed_key", "old"},
                                {"target_character_id", target_id},
                                {"public_character_id", public_id},
                                {"primary_name", "Brakkar"}}));
  EXPECT_EQ(sql("SELECT character_id || ' ' || merge_confidence FROM observed_keys WHERE "
                "observed_key = 'new'"),
            target_id + " confirmed");
  EXPECT_EQ(sql("SELECT archived FROM characters WHERE character_id = '" + source_id + "'"), "1");
  // The surviving character takes over the source's newer name and its 11:00 last-seen time; its
  // own was 10:00.
  EXPECT_EQ(sql("SELECT primary_name || ' ' || last_seen_utc || ' ' || archived FROM characters "
                "WHERE character_id = '" +
                target_id + "'"),
            "Brakkar 2026-03-01T11:00:00Z 0");
  // Only the target's state remains, and it now holds the source's content, as its session s2
  // shows.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM current_character_state"), "1");
  EXPECT_EQ(sql("SELECT active_session_id FROM current_character_state WHERE character_id = '" +
                target_id + "'"),
            "s2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM channel_characters WHERE character_id = '" + source_id + "'"),
            "0");
  EXPECT_EQ(
      sql("SELECT approved || public_character_id FROM channel_characters WHERE character_id = '" +
          target_id + "'"),
      "1" + public_id);

  // Both keys list under the surviving character, with its approval and newest identity.
  std::vector<CharacterRow> rows = repo().registry().list_character_rows(LOGIN);
  ASSERT_EQ(rows.size(), 2u);
  for (const CharacterRow& r : rows) {
    EXPECT_EQ(r.name, "Brakkar");
    EXPECT_EQ(r.approved, true);
    // The row for "old" shows 3 as well, though that key itself was seen only at sequence 1,
    // because the newest observation is looked up per character.
    EXPECT_EQ(r.latest_sequence, 3);
  }
  bj::object event =
      stored_object(sql("SELECT event_json FROM operator_events WHERE event_type = 'merged'"));
  EXPECT_EQ(event.at("source_character_id"), bj::value(source_id));
  EXPECT_EQ(sql("SELECT character_id FROM operator_events WHERE event_type = 'merged'"), target_id);
  // A later observation of the old key still points at the surviving character.
  observe("s1", 2, {.key = "old", .name = "Brakka", .level = 20}, "2026-03-01T12:00:00Z");
  // Had the old key lost its link to the target, this observation would have created a second
  // unarchived character.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM characters WHERE archived = 0"), "1");
}

// ---- roster and merge candidates ----

TEST_F(Registry, RosterRowsAreSortedAndFallBackToTheNewestObservation) {
  // Recorded in an order that differs from the expected one, so the result cannot come from
  // insertion order. "zed" and "Zed" compare as equal, which leaves the server to decide and puts
  // "Apple" before "Martyrs Square".
  observe("s1", 1, {.key = "b", .name = "zed"});
  observe("s1", 2, {.key = "a", .name = "Zed", .server = "Apple"});
  observe("s1", 3, {.key = "c", .name = "Ärger"});
  // A character whose materialized state lost its fields falls back to its newest observation.
  testing::column(
      path(),
      "UPDATE current_character_state SET materialized_json = 'not json' "
      "WHERE character_id = (SELECT character_id FROM observed_keys WHERE observed_key = 'c')");
  std::vector<CharacterRow> rows = repo().registry().list_character_rows(LOGIN);
  std::vector<std::string> keys;
  for (const CharacterRow& r : rows) keys.push_back(r.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"a", "b", "c"}));  // zed/Apple, zed/Martyrs, Ärger after z
  // The whole row as the operator's roster receives it.
  EXPECT_EQ(rows[2].to_json(), (bj::object{{"key", "c"},
                                           {"name", "Ärger"},
                                           {"server", "Martyrs Square"},
                                           {"realm", "destruction"},
                                           {"career_id", 5},
                                           {"career_name", "Black Orc"},
                                           {"level", 20},
                                           {"renown_rank", 10},
                                           {"last_seen", "2026-03-01T12:00:00Z"},
                                           {"latest_sequence", 3},
                                           {"session_id", "s1"},
                                           {"approved", false},
                                           {"public_character_id", ""},
                                           {"unapproved_stored", false}}));
}

// A candidate shares server, realm and career with the asking key and has neither a higher level
// nor a higher renown. The observations differ in one of these points each, and their times fix
// the order of the results.
TEST_F(Registry, MergeCandidatesByKey) {
  observe("s1", 1, {.key = "old", .level = 20, .renown_rank = 20}, "2026-03-01T09:00:00Z");
  observe("s2", 1, {.key = "older", .level = 18, .renown_rank = 0}, "2026-03-01T08:00:00Z");
  observe("s3", 1, {.key = "other-server", .level = 10, .server = "Elsewhere"},
          "2026-03-01T10:00:00Z");
  observe("s4", 1, {.key = "other-career", .career_id = 6, .level = 10}, "2026-03-01T10:00:00Z");
  observe("s5", 1, {.key = "new", .level = 20, .renown_rank = 25}, "2026-03-01T11:00:00Z");
  // At level 5 and seen at 10:30 this would head the list for "new". Its absence is therefore due
  // to the deletion alone.
  observe("s6", 1, {.key = "gone", .level = 5}, "2026-03-01T10:30:00Z");
  repo().registry().delete_character(LOGIN, "gone");

  auto keys_of = [](const std::vector<CharacterRow>& candidates) {
    std::vector<std::string> keys;
    for (const CharacterRow& c : candidates) keys.push_back(c.key);
    return keys;
  };
  auto by_key = repo().registry().merge_candidates_by_key(LOGIN);
  ASSERT_EQ(by_key.size(), 5u);  // every listed key, the deleted one excluded
  EXPECT_EQ(keys_of(by_key.at("new")), (std::vector<std::string>{"old", "older"}));  // newest first
  // The relation is one-way: "new" has renown 25 against 20 here, so "old" may not absorb it,
  // while "older" with level 18 and renown 0 still fits.
  EXPECT_EQ(keys_of(by_key.at("old")),
            (std::vector<std::string>{"older"}));  // lower renown of "new"
  EXPECT_TRUE(by_key.at("other-server").empty());

  auto requested = repo().registry().merge_candidates_by_key(
      LOGIN, std::vector<std::string>{"new", "gone", "x", "new"});
  // Of the four requested keys one remains: the repeated "new" is folded into one entry, and the
  // deleted and the unknown key are left out without an error.
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(keys_of(requested.at("new")), (std::vector<std::string>{"old", "older"}));
  EXPECT_EQ(keys_of(repo().registry().merge_candidates(LOGIN, "new")),
            (std::vector<std::string>{"old", "older"}));
  EXPECT_TRUE(repo().registry().merge_candidates(LOGIN, "gone").empty());
  EXPECT_TRUE(repo().registry().merge_candidates_by_key("").empty());

  // Keys of one character are never candidates for each other.
  repo().registry().merge_observed_key(LOGIN, "new", "old");
  EXPECT_EQ(keys_of(repo().registry().merge_candidates_by_key(LOGIN).at("new")),
            (std::vector<std::string>{"older"}));
}

}  // namespace
}  // namespace velbrook::state_store
