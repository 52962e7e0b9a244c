/*
 * Runs a state store against a database file made for each test and checks what it publishes,
 * exports, keeps and deletes. Tests feed it observations through the registry, change approvals
 * and switches through the registry and policy parts, then compare the JSON that history and
 * maintenance return with rows read straight from the tables. The fixture holds one repository and
 * one settable clock. Observation times are passed in by the caller, while approvals, deletions
 * and publish events take theirs from the clock, so a test that depends on order has to move the
 * clock between steps. Table-driven tests often run their cases in sequence on the same database,
 * so moving a case can change what later ones expect.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <memory>

#include "companion/bridge/character_identity.h"
#include "companion/common/value.h"
#include "companion/state/state_store/conventions.h"
#include "state_test_support.h"

namespace velbrook::state_store {
namespace {

using testing::CharacterFields;
using testing::column;
using testing::scalar;
using testing::snapshot;

// The channel most tests write under. Other logins such as "other" and "quiet" appear where a test
// checks that approvals and events of one channel do not show up in another.
constexpr const char* LOGIN = "streamer";

// Base fixture for the whole suite. Each test gets a newly built repository, but the cases looped
// over inside one test share it, which is why some loops empty tables first.
class PublishSources : public testing::StateDir {
 protected:
  void SetUp() override {
    // path() comes from the base class, so its set-up runs before the repository is built from
    // that path.
    StateDir::SetUp();
    repository_ = std::make_unique<StateStoreRepository>(path(), clock_);
  }
  StateStoreRepository& repo() { return *repository_; }
  // Reads one value by file path instead of through the repository, so an expectation checks what
  // was stored and not what the repository reports about itself.
  std::string sql(const std::string& query) { return scalar(path(), query); }
  // Writes SQL inside the repository's own write scope. Tests use it to reach states the public
  // calls do not produce, such as a malformed document or an orphan key.
  void run_sql(const std::string& query) {
    repo().write_scope([&](Connection& connection) { connection.run(query); });
  }
  // Feeds one snapshot to the registry and returns its JSON result, from which tests take
  // observation_id and character_id. The time given in when is the observation's own time and has
  // nothing to do with clock_. An empty CharacterFields stands for a snapshot that shows no
  // character.
  bj::object observe(const std::string& session, std::int64_t sequence,
                     const CharacterFields& character,
                     const std::string& when = "2026-03-01T12:00:00Z", bj::object extra = {}) {
    bj::object s = snapshot(session, sequence, character);
    // Assigning by key lets an extra field replace one that snapshot() already set, as well as add
    // a new one.
    for (auto& field : extra) s[field.key()] = field.value();
    return repo().registry().observe_snapshot(s, when).to_json();
  }
  // A minimal public state of one character.
  std::string store_state(const std::string& generated,
                          const std::string& public_id = "velbrook-char:1") {
    // The clock may stand still between calls, so callers pass distinct generated times to tell
    // the states apart.
    bj::object state{{"generated_utc", generated},
                     {"character", bj::object{{"public_character_id", public_id}}}};
    // The returned object is a temporary, so the id is copied into a std::string before the full
    // expression ends. The two empty arguments mean that the state is linked to no character and
    // no observation.
    return std::string(repo()
                           .history()
                           .record_public_state_snapshot(LOGIN, "", state, "")
                           .at("public_state_id")
                           .as_string());
  }

  // Declared before repository_ because the repository is given this clock: members are destroyed
  // in reverse order, so the clock outlives its user.
  testing::SettableClock clock_{"2026-03-10T12:00:00Z"};
  std::unique_ptr<StateStoreRepository> repository_;
};

template <class Error>
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "<none>";
}

// ---- publish sources ----

TEST_F(PublishSources, SourceIsTheNewestObservationOfTheLiveSessionSeenLast) {
  // The two flags differ so that the comparison below shows the map is passed on as sent, not
  // replaced by defaults.
  bj::object categories{{"stats", true}, {"build", false}};
  observe("s1", 1, {.key = "k1"}, "2026-03-01T12:00:00Z");
  // The first snapshot of s2 carries another name for the same key, so a read that picked the
  // wrong snapshot of the session would show up in display_name.
  observe("s2", 1, {.key = "k2", .name = "Older"}, "2026-03-01T12:01:00Z");
  bj::object newest =
      observe("s2", 2, {.key = "k2", .name = "Vexa"}, "2026-03-01T12:02:00Z",
              {{"addon_version", "1.4.0"}, {"categories", categories}, {"stats", bj::object{}}});
  observe("s2", 1, {.key = "k2", .name = "Vexa"},
          "2026-03-01T12:03:00Z");  // a late repeat: sequence 2 stays

  std::optional<PublishSource> source = repo().history().publish_source(LOGIN);
  ASSERT_TRUE(source);
  // Server, realm, career, level and rank are not passed to observe(), so these values come from
  // the helpers' defaults. The hash "s2-2" is built from session and sequence and confirms that
  // sequence 2 was chosen. Before any decision is stored, approved is false and the public id
  // empty, yet publishing counts as enabled.
  bj::object expected{{"observed_key", "k2"},
                      {"display_name", "Vexa"},
                      {"server", "Martyrs Square"},
                      {"realm", "destruction"},
                      {"career_id", 5},
                      {"career_name", "Black Orc"},
                      {"level", 20},
                      {"renown_rank", 10},
                      {"source_observation_id", newest.at("observation_id")},
                      {"character_id", newest.at("character_id")},
                      {"approved", false},
                      {"publishing_enabled", true},
                      {"public_character_id", ""},
                      {"export_enabled", true},
                      {"categories", categories},
                      {"character_present", true},
                      {"source", bj::object{{"snapshot_sequence", 2},
                                            {"session_id", "s2"},
                                            {"snapshot_reason", "interval"},
                                            {"content_hash", "s2-2"},
                                            {"addon_version", "1.4.0"}}}};
  EXPECT_EQ(source->to_json(), expected);  // no category payloads in the watcher's read

  // Approval and the channel's publishing switch are separate facts: turning the switch off leaves
  // the approval and its public id in place, and the source is still returned.
  bj::object approval = repo().registry().set_approval(LOGIN, "k2", true);
  repo().policy().set_channel_publishing(LOGIN, false);
  source = repo().history().publish_source(LOGIN);
  ASSERT_TRUE(source);
  EXPECT_TRUE(source->approved);
  EXPECT_FALSE(source->publishing_enabled);
  EXPECT_EQ(bj::value(source->public_character_id), approval.at("public_character_id"));
  // Observations belong to no channel, so an unrelated login sees the same source, but approval is
  // held per channel and reads false there.
  EXPECT_FALSE(repo().history().publish_source("other").value().approved);

  // The live session's newest snapshot shows no character: nothing to publish, although the
  // session's older snapshots and another session did show one.
  observe("s2", 3, {}, "2026-03-01T12:04:00Z");
  EXPECT_FALSE(repo().history().publish_source(LOGIN));
  // This sighting at 12:05 is later than the one of s2 at 12:04, so s1 becomes the session seen
  // last and its character is the source again.
  observe("s1", 2, {.key = "k1"}, "2026-03-01T12:05:00Z");
  EXPECT_EQ(repo().history().publish_source(LOGIN).value().identity.observed_key, "k1");
}

// After a merge, asking for either name of a character has to find its newest observation,
// whichever key that one was recorded under.
TEST_F(PublishSources, CharacterContextCarriesPayloadsOfTheLatestObservation) {
  observe("s1", 1, {.key = "old", .name = "Old"}, "2026-03-01T12:00:00Z");
  // Three kinds of field go in: a category with content, a category that is null, and "other",
  // which is no category. The checks below expect the first two back and the third dropped.
  bj::object newest =
      observe("s2", 4, {.key = "new", .name = "New"}, "2026-03-02T12:00:00Z",
              {{"stats", bj::object{{"strength", 300}}}, {"build", nullptr}, {"other", 1}});
  // Folds "new" into "old". The newest observation stays recorded under "new", so the context for
  // "old" can find it only by following the character and not the key.
  repo().registry().merge_observed_key(LOGIN, "new", "old");
  repo().registry().set_approval(LOGIN, "old", true);
  repo().registry().set_approval(LOGIN, "pending", true);  // a key with no observation yet

  bj::object context = repo().history().character_publish_context(LOGIN, "old").to_json();
  EXPECT_EQ(context.at("observed_key"), "old");
  EXPECT_EQ(context.at("approved"), true);
  EXPECT_EQ(context.at("publishing_enabled"), true);
  const bj::object& source = context.at("publish_source").as_object();
  EXPECT_EQ(source.at("observed_key"), "new");  // the merged key's observation
  EXPECT_EQ(source.at("character_id"), context.at("character_id"));
  EXPECT_EQ(source.at("source_observation_id"), newest.at("observation_id"));
  EXPECT_EQ(source.at("stats"), (bj::object{{"strength", 300}}));
  // A null payload is kept as null, while "progression", which was not sent, is absent. Readers
  // can therefore tell an empty category from one that was not reported.
  EXPECT_EQ(source.at("build"), nullptr);
  EXPECT_FALSE(source.contains("other"));
  EXPECT_FALSE(source.contains("progression"));
  // The snapshot sent no categories map, and the source reports an empty object instead of leaving
  // the field out.
  EXPECT_EQ(source.at("categories"), bj::object());
  // A character known just from an approval still has a context. It lacks a source, which is a
  // normal result and not an error.
  EXPECT_FALSE(repo().history().character_publish_context(LOGIN, "pending").publish_source);

  // Sets up a key that has a row of its own but no character. Together with the deleted key and
  // one that was never seen, this gives three ways to be unknown, all expected to end in the same
  // message.
  run_sql("INSERT INTO observed_keys(observed_key) VALUES('orphan')");
  repo().registry().delete_character(LOGIN, "new");
  struct Case {
    std::string login, key, message;
  };
  for (const Case& c : {Case{"", "old", "channel_login must be non-empty"},
                        Case{LOGIN, "", "observed_key must be non-empty"},
                        Case{LOGIN, "missing", "observed_key must identify a known character"},
                        Case{LOGIN, "orphan", "observed_key must identify a known character"},
                        Case{LOGIN, "new", "observed_key must identify a known character"}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(error_of<Error>([&] { repo().history().character_publish_context(c.login, c.key); }),
              c.message);
  }
}

// Covers three filters in turn: approval, latest sighting and channel. With no observations at all
// the result is empty.
TEST_F(PublishSources, LatestCandidateIsTheApprovedCharacterSeenLast) {
  EXPECT_FALSE(repo().history().latest_publish_candidate(LOGIN));
  observe("s1", 1, {.key = "a", .name = "Alpha"}, "2026-03-01T12:00:00Z");
  observe("s1", 2, {.key = "b", .name = "Beta"}, "2026-03-01T12:05:00Z");
  // Gamma is seen last, at 12:09, but its approval is set to false below. The candidate must
  // therefore be Beta, seen at 12:05, and not simply the newest character.
  observe("s1", 3, {.key = "c", .name = "Gamma"}, "2026-03-01T12:09:00Z");
  repo().registry().set_approval(LOGIN, "a", true);
  bj::object b = repo().registry().set_approval(LOGIN, "b", true);
  repo().registry().set_approval(LOGIN, "c", false);
  std::optional<bj::object> candidate = repo().history().latest_publish_candidate(LOGIN);
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->at("display_name"), "Beta");
  EXPECT_EQ(candidate->at("public_character_id"), b.at("public_character_id"));
  EXPECT_EQ(candidate->at("level"), 20);
  // With Beta deleted, the next approved character by sighting time takes over, here Alpha from
  // 12:00.
  repo().registry().delete_character(LOGIN, "b");
  EXPECT_EQ(repo().history().latest_publish_candidate(LOGIN).value().at("display_name"), "Alpha");
  EXPECT_FALSE(repo().history().latest_publish_candidate("other"));
}

// ---- publish history ----

TEST_F(PublishSources, PruningKeepsFiftyStatesAndTheOneTheRelayServes) {
  // Each case stores 50 states, records relay calls, then stores two more. Without protection each
  // of the two pushes out one old state, giving counts {1, 1} and removing 0 and 1. If state 0 is
  // being served, the 51st removes nothing, and the 52nd removes state 1 while 0 stays, giving {0,
  // 1}.
  struct Case {
    const char* name;
    // Relay calls recorded after the 50th state: (action, ok, index of the state or -1).
    std::vector<std::tuple<const char*, bool, int>> calls;
    std::vector<std::int64_t> pruned_counts;  // of the 51st and the 52nd state
    std::vector<int> removed;                 // indexes of the states gone afterwards
  };
  // The served state is the one named by the latest successful upload, unless a successful delete
  // follows. A failed upload of state 5 or a "ping" leaves state 0 protected, whereas the delete
  // lifts the protection and the counts return to {1, 1}.
  const Case cases[] = {
      {"no relay call", {}, {1, 1}, {0, 1}},
      {"oldest state served", {{"upload", true, 0}}, {0, 1}, {1}},
      {"failed upload protects nothing new",
       {{"upload", true, 0}, {"upload", false, 5}},
       {0, 1},
       {1}},
      {"served state deleted since", {{"upload", true, 0}, {"delete", true, -1}}, {1, 1}, {0, 1}},
      {"other actions do not count", {{"upload", true, 0}, {"ping", true, -1}}, {0, 1}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so events and states left by the previous case would change
    // both the counts and the protected state.
    run_sql("DELETE FROM publish_events");
    run_sql("DELETE FROM public_state_snapshots");
    std::vector<std::string> ids;
    // The clock does not move here. Minutes 00 to 49 rise with the index, so index order is both
    // insertion order and generated order, and ids[0] is the oldest by either measure.
    for (int i = 0; i < 50; ++i)
      ids.push_back(store_state(fmt::format("2026-03-01T12:{:02}:00Z", i)));
    for (const auto& [action, ok, index] : c.calls)
      repo().history().record_publish_event(LOGIN, action, ok, index < 0 ? "" : ids[index]);
    // Fifty states are within the limit, so nothing may be gone before the next two are stored.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM public_state_snapshots"), "50");
    std::vector<std::int64_t> pruned_counts;
    // Both times lie after 12:49, the last of the first fifty, so the new states are the newest
    // and cannot be the ones pruned.
    for (const char* generated : {"2026-03-01T13:00:00Z", "2026-03-01T13:01:00Z"}) {
      bj::object result = repo().history().record_public_state_snapshot(
          LOGIN, "", bj::object{{"generated_utc", generated}}, "");
      pruned_counts.push_back(result.at("pruned_count").as_int64());
    }
    EXPECT_EQ(pruned_counts, c.pruned_counts);
    std::vector<int> removed;
    for (int i = 0; i < 50; ++i) {
      if (sql("SELECT COUNT(*) FROM public_state_snapshots WHERE public_state_id = '" + ids[i] +
              "'") == "0")
        removed.push_back(i);
    }
    EXPECT_EQ(removed, c.removed);
    // Events keep their rows; only references to removed states are cleared.
    EXPECT_EQ(sql("SELECT COUNT(*) FROM publish_events"), std::to_string(c.calls.size()));
    // Looks for events that still name a state that no longer exists; pruning must leave none.
    EXPECT_EQ(
        sql("SELECT COUNT(*) FROM publish_events p WHERE public_state_id IS NOT NULL AND NOT "
            "EXISTS "
            "(SELECT 1 FROM public_state_snapshots s WHERE s.public_state_id = p.public_state_id)"),
        "0");
  }
  // An event that named a removed state keeps its row with the reference cleared.
  run_sql("DELETE FROM publish_events");
  run_sql("DELETE FROM public_state_snapshots");
  // This state is named by a failed upload, so it has no protection. The 50 states that follow
  // bring the total to 51, and the last of them pushes it out.
  std::string first = store_state("2026-03-01T11:00:00Z");
  repo().history().record_publish_event(LOGIN, "upload", false, first);
  for (int i = 0; i < 50; ++i) store_state(fmt::format("2026-03-01T12:{:02}:00Z", i));
  EXPECT_EQ(sql("SELECT IFNULL(public_state_id, 'cleared') FROM publish_events"), "cleared");
}

// Checks which character's id the relay is taken to be serving. The cases build on each other:
// "failed upload later" expects velbrook-char:a because the case before it uploaded that one.
TEST_F(PublishSources, ServedCharacterId) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string served;
  };
  // One character over the longest id accepted. Dropping the first character gives 128, which is
  // the longest that is returned; the 129-character id yields an empty string.
  std::string long_id(129, 'x');
  const Case cases[] = {
      {"nothing recorded", [] {}, ""},
      {"upload",
       [&] {
         repo().history().record_publish_event(
             LOGIN, "upload", true, store_state("2026-03-01T12:00:00Z", "velbrook-char:a"));
       },
       "velbrook-char:a"},
      {"failed upload later",
       [&] {
         repo().history().record_publish_event(
             LOGIN, "upload", false, store_state("2026-03-01T12:01:00Z", "velbrook-char:b"));
       },
       "velbrook-char:a"},
      {"delete", [&] { repo().history().record_publish_event(LOGIN, "delete", true); }, ""},
      {"129 characters",
       [&] {
         repo().history().record_publish_event(LOGIN, "upload", true,
                                               store_state("2026-03-01T12:02:00Z", long_id));
       },
       ""},
      {"128 characters",
       [&] {
         repo().history().record_publish_event(
             LOGIN, "upload", true, store_state("2026-03-01T12:03:00Z", long_id.substr(1)));
       },
       long_id.substr(1)},
      {"upload without a state",
       [&] { repo().history().record_publish_event(LOGIN, "upload", true); }, ""},
      {"malformed document",
       [&] {
         // The newest successful upload decides alone. When it names no state, or a document that
         // cannot be parsed as here, the result is empty and does not fall back to the
         // 128-character id served earlier.
         std::string id = store_state("2026-03-01T12:04:00Z");
         // The repository takes a JSON value, so broken text can only be planted by changing the
         // stored column directly.
         run_sql(
             "UPDATE public_state_snapshots SET public_state_json = '[1' WHERE public_state_id = "
             "'" +
             id + "'");
         repo().history().record_publish_event(LOGIN, "upload", true, id);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index becomes the seconds, so "upload" at index 1 happens at 12:00:01. Each event
    // is then later than the one before, and which is the latest never depends on a tie.
    clock_.set(fmt::format("2026-03-10T12:00:{:02}Z", &c - cases));
    c.act();
    EXPECT_EQ(repo().history().latest_served_public_character_id(LOGIN), c.served);
  }
  EXPECT_EQ(repo().history().latest_served_public_character_id("other"), "");
}

TEST_F(PublishSources, StoredRecordsAndTheirTypeChecks) {
  bj::object first = observe("s1", 1, {.key = "k1"});
  // The non-ASCII name shows that text survives storage in the form stored_json() gives it. The
  // times and the nested content_hash are also copied into columns of their own.
  bj::object state{{"generated_utc", "2026-03-10T12:00:00Z"},
                   {"expires_utc", "2026-03-10T12:10:00Z"},
                   {"source", bj::object{{"content_hash", "abc"}}},
                   {"name", "Grüßkin"}};
  std::string state_id(
      repo()
          .history()
          .record_public_state_snapshot(LOGIN, std::string(first.at("character_id").as_string()),
                                        state, std::string(first.at("observation_id").as_string()))
          .at("public_state_id")
          .as_string());
  EXPECT_EQ(sql("SELECT generated_utc || '|' || expires_utc || '|' || content_hash || '|' || "
                "public_state_json "
                "FROM public_state_snapshots"),
            "2026-03-10T12:00:00Z|2026-03-10T12:10:00Z|abc|" + stored_json(state));
  repo().history().record_public_state_snapshot(
      LOGIN, "", bj::object{{"source", bj::object{{"content_hash", nullptr}}}}, "");
  // quote() prints NULL for a missing value and '' for empty text, which plain concatenation could
  // not tell apart. Empty ids are stored as NULL, while a null content_hash and an absent
  // generated_utc become empty strings.
  EXPECT_EQ(
      sql("SELECT quote(character_id) || quote(source_observation_id) || quote(content_hash) || "
          "quote(generated_utc) FROM public_state_snapshots ORDER BY rowid DESC LIMIT 1"),
      "NULLNULL''''");

  // The response goes in by pointer, so a caller can leave it out entirely or, as further down,
  // pass a JSON null.
  bj::value response = bj::object{{"revision", 3}};
  bj::object event = repo().history().record_publish_event(LOGIN, "upload", true, state_id,
                                                           "https://relay.example", &response);
  EXPECT_EQ(event, (bj::object{{"publish_event_id", event.at("publish_event_id")},
                               {"public_state_id", state_id},
                               {"channel_login", LOGIN},
                               {"action", "upload"},
                               {"relay_url", "https://relay.example"},
                               {"ok", true},
                               {"response", response},
                               {"error", ""},
                               {"created_utc", "2026-03-10T12:00:00Z"}}));
  // A JSON null is accepted as a response and stored as SQL NULL, not as the text "null".
  bj::value null_response = nullptr;
  bj::object failed = repo().history().record_publish_event(LOGIN, "delete", false, "", "",
                                                            &null_response, "timed out");
  EXPECT_EQ(failed.at("response"), nullptr);
  // The returned object shows the absent state as an empty string although the column holds NULL,
  // so callers need not handle a null id.
  EXPECT_EQ(failed.at("public_state_id"), "");
  EXPECT_EQ(sql("SELECT quote(public_state_id) || quote(response_json) || ok || error FROM "
                "publish_events "
                "ORDER BY rowid DESC LIMIT 1"),
            "NULLNULL0timed out");
  EXPECT_EQ(sql("SELECT response_json FROM publish_events ORDER BY rowid LIMIT 1"),
            "{\"revision\":3}");

  // Any JSON value compiles here, so the kind has to be checked at run time. An array is the
  // sample of a wrong kind for both calls.
  bj::value list = bj::array{1};
  EXPECT_EQ(error_of<TypeError>(
                [&] { repo().history().record_public_state_snapshot(LOGIN, "", list, ""); }),
            "public_state must be a dict");
  EXPECT_EQ(error_of<TypeError>([&] {
              repo().history().record_publish_event(LOGIN, "upload", true, "", "", &list);
            }),
            "response must be a dict or None");
  EXPECT_EQ(error_of<Error>([&] { repo().history().record_publish_event("", "upload", true); }),
            "channel_login must be non-empty");
  // The one channel row belongs to LOGIN. The rejected call with an empty login has added none.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM channels"), "1");
}

// ---- registry projection and fingerprint ----

TEST_F(PublishSources, RegistryProjection) {
  // Sequences 7, 8 and 9 differ per character so that the exported deletion and last action can be
  // traced to the right snapshot. The three keys end up as kept, deleted, and deleted but seen
  // again.
  observe("s1", 7, {.key = "kept", .name = "Kept"}, "2026-03-01T12:00:00Z");
  observe("s1", 8, {.key = "gone", .name = "Gone"}, "2026-03-01T12:01:00Z");
  observe("s1", 9, {.key = "back", .name = "Back"}, "2026-03-01T12:02:00Z");
  // Moving the clock before each decision separates updated_utc, taken from the clock, from
  // last_seen, taken from the observation.
  clock_.set("2026-03-10T12:01:00Z");
  bj::object kept = repo().registry().set_approval(LOGIN, "kept", false);
  repo().registry().set_approval(LOGIN, "gone", true);
  clock_.set("2026-03-10T12:02:00Z");
  repo().registry().delete_character(LOGIN, "gone");
  clock_.set("2026-03-10T12:03:00Z");
  repo().registry().delete_character(LOGIN, "gone");  // the newest deletion gives the record
  repo().registry().delete_character(LOGIN, "back");
  observe("s2", 1, {.key = "back", .name = "Back"}, "2026-03-10T12:04:00Z");  // reactivated
  // The same key approved in a second channel shows that one character can be approved there and
  // refused under LOGIN.
  repo().registry().set_approval("quiet", "kept", true);

  bj::object projection = repo().history().export_registry_projection();
  EXPECT_EQ(projection.at("schema_version"), 1);
  const bj::object& channels = projection.at("channels").as_object();
  ASSERT_EQ(channels.size(), 2u);
  // "quiet" was stored last but is listed first, which fits an order by login and not by
  // insertion.
  EXPECT_EQ(channels.begin()->key(), "quiet");
  const bj::object& mine = channels.at(LOGIN).as_object();
  EXPECT_EQ(mine.at("characters").at("kept"),
            (bj::object{{"approved", false},
                        {"public_character_id", kept.at("public_character_id")},
                        {"observed_key", "kept"},
                        {"display_name", "Kept"},
                        {"server", "Martyrs Square"},
                        {"realm", "destruction"},
                        {"career_id", 5},
                        {"career_name", "Black Orc"},
                        {"level", 20},
                        {"renown_rank", 10},
                        {"last_seen", "2026-03-01T12:00:00Z"},
                        {"updated_utc", "2026-03-10T12:01:00Z"}}));
  EXPECT_FALSE(mine.at("characters").as_object().contains("gone"));
  // "back" was deleted too, but its later observation in s2 removed it from this list. For "gone"
  // the second deletion at 12:03 replaces the time of the one at 12:02.
  EXPECT_EQ(mine.at("deleted_observations"),
            (bj::object{{"gone", bj::object{{"observed_key", "gone"},
                                            {"display_name", "Gone"},
                                            {"session_id", "s1"},
                                            {"latest_sequence", 8},
                                            {"deleted_utc", "2026-03-10T12:03:00Z"}}}}));
  // Both deletions at 12:03 carry the same time, and the one recorded later wins, which is "back".
  // Its sequence is 9, the snapshot known at the time of deletion, not sequence 1 of the session
  // that brought it back.
  EXPECT_EQ(mine.at("last_character_action").at("action"), "deleted");
  EXPECT_EQ(mine.at("last_character_action").at("character_key"), "back");
  EXPECT_EQ(mine.at("last_character_action").at("snapshot_sequence"), 9);
  const bj::object& quiet = channels.at("quiet").as_object();
  EXPECT_EQ(quiet.at("characters").at("kept").at("approved"), true);
  EXPECT_EQ(quiet.at("last_character_action").at("action"), "approved");
  // The watcher reads approvals out of this document.
  EXPECT_TRUE(bridge::approval_from_config(projection, "quiet", "kept", 5).approved);
  EXPECT_FALSE(bridge::approval_from_config(projection, LOGIN, "kept", 5).approved);
}

// The fingerprint is a short string that must differ after a decision that affects publishing, and
// stay equal after observations and publish events, so comparing two strings is enough to notice a
// change.
TEST_F(PublishSources, FingerprintChangesWithEveryPublishDecision) {
  EXPECT_EQ(repo().history().approvals_fingerprint(), "0|0||0|0||0|0");
  observe("s1", 1, {.key = "k1"});
  struct Case {
    const char* name;
    std::function<void()> act;
    bool changes;
  };
  // "approve again" counts as a change because the approval's time moves from second 04 to 05 even
  // though its value does not. "switch kept" does not, because the channel part at the end of the
  // string carries no time.
  const Case cases[] = {
      {"observation", [&] { observe("s1", 2, {.key = "k1"}); }, false},
      {"new channel", [&] { repo().policy().set_channel_publishing(LOGIN, true); }, true},
      {"switch kept", [&] { repo().policy().set_channel_publishing(LOGIN, true); }, false},
      {"switch off", [&] { repo().policy().set_channel_publishing(LOGIN, false); }, true},
      {"approve", [&] { repo().registry().set_approval(LOGIN, "k1", true); }, true},
      {"approve again", [&] { repo().registry().set_approval(LOGIN, "k1", true); }, true},
      {"unapprove", [&] { repo().registry().set_approval(LOGIN, "k1", false); }, true},
      {"baseline", [&] { repo().policy().set_publish_category(LOGIN, "stats", false); }, true},
      {"exception", [&] { repo().policy().set_publish_category(LOGIN, "stats", false, "k1"); },
       true},
      {"removed", [&] { repo().policy().delete_publish_category(LOGIN, "stats", "k1"); }, true},
      {"event", [&] { repo().history().record_publish_event(LOGIN, "upload", true); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set(fmt::format("2026-03-10T12:01:{:02}Z", &c - cases));
    // Taken after the clock has moved, so a difference can come only from act() and not from the
    // time passing.
    std::string before = repo().history().approvals_fingerprint();
    c.act();
    EXPECT_EQ(repo().history().approvals_fingerprint() != before, c.changes);
  }
  // The times identify the parts: second 06 is "unapprove" at index 6, and 07 is "baseline" at
  // index 7. The exception set at 08 and removed at 09 leaves no trace at the end, though each
  // step changed the string when it happened. The last pair, 1|0, is the one channel with its
  // switch off.
  EXPECT_EQ(repo().history().approvals_fingerprint(),
            "1|0|2026-03-10T12:01:06Z|1|0|2026-03-10T12:01:07Z|1|0");
}

// ---- operator events ----

TEST_F(PublishSources, LatestCharacterAction) {
  // k1 is at sequence 3 and k2 at 4, so an answer for the wrong character would show in the
  // sequence.
  observe("s1", 3, {.key = "k1"});
  observe("s1", 4, {.key = "k2"});
  struct Case {
    const char* name;
    std::function<void()> act;
    std::string key, session, action, sequence;
  };
  // The cases run in order, so several have an empty act and just ask again with another key or
  // session. An approval belongs to the session it was made in: s2 finds none, while an empty
  // session matches any. An approval without an observation is not reported. A merge is reported
  // for both keys and for a session that was not observed, and has no sequence.
  const Case cases[] = {
      {"nothing yet", [] {}, "k1", "s1", "none", ""},
      {"approval", [&] { repo().registry().set_approval(LOGIN, "k1", true); }, "k1", "s1",
       "approved", "3"},
      {"any session", [] {}, "k1", "", "approved", "3"},
      {"a newer session", [] {}, "k1", "s2", "none", ""},
      {"another key", [] {}, "k2", "s1", "none", ""},
      {"empty key", [] {}, "", "s1", "none", ""},
      {"other channel", [&] { repo().registry().set_approval("other", "k1", true); }, "k1", "s1",
       "approved", "3"},
      {"offline approval", [&] { repo().registry().set_approval(LOGIN, "pending", true); },
       "pending", "", "none", ""},
      {"merge", [&] { repo().registry().merge_observed_key(LOGIN, "k2", "k1"); }, "k2", "s9",
       "merged", ""},
      {"merge target", [] {}, "k1", "s9", "merged", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set(fmt::format("2026-03-10T12:00:{:02}Z", &c - cases));
    c.act();
    bj::object action = repo().registry().latest_character_action(LOGIN, c.key, c.session);
    EXPECT_EQ(action.at("action"), bj::value(c.action));
    EXPECT_EQ(action.at("snapshot_sequence"), bj::value(c.sequence));
    // The object has the same six fields even when there is no action, so readers can use at()
    // without checking first.
    EXPECT_EQ(action.size(), 6u);
    if (c.action == "none") {
      EXPECT_EQ(action.at("character_key"), "");
    } else {
      EXPECT_EQ(action.at("character_key"), bj::value(c.key));
      EXPECT_NE(action.at("action_utc"), "");
    }
  }
  // After the merge, the action's public id must be the one exported under the target key, or a
  // reader would link the action to another character.
  EXPECT_EQ(repo().registry().latest_character_action(LOGIN, "k1", "s1").at("public_character_id"),
            repo()
                .history()
                .export_registry_projection()
                .at("channels")
                .at(LOGIN)
                .at("characters")
                .at("k1")
                .at("public_character_id"));
}

// An event may name its channel and character by ids or by login and key. The cases check that
// either way leads to the same stored links.
TEST_F(PublishSources, RecordingOperatorEvents) {
  bj::object observed = observe("s1", 1, {.key = "k1"});
  // Creates the channel row whose id the cases need, since observing a snapshot does not depend on
  // a channel.
  repo().policy().set_channel_publishing(LOGIN, true);
  std::string channel_id = sql("SELECT channel_id FROM channels");
  struct Case {
    const char* name;
    bj::object event;
    std::string type, channel, character;
  };
  const std::string character_id(observed.at("character_id").as_string());
  // "type order" gives both event_type and event, and the former wins. Rows that cannot be found
  // leave NULL links and the event is still stored, so a record is not lost for want of a match.
  const Case cases[] = {
      {"by login and key",
       {{"event", "category_retained"}, {"channel_login", LOGIN}, {"observed_key", "k1"}},
       "category_retained",
       channel_id,
       character_id},
      {"by ids",
       {{"action", "x"}, {"channel_id", channel_id}, {"character_id", character_id}},
       "x",
       channel_id,
       character_id},
      {"type order",
       {{"event_type", "a"}, {"event", "b"}, {"character_key", "k1"}},
       "a",
       "NULL",
       character_id},
      {"unknown rows",
       {{"event_type", "a"}, {"channel_login", "nobody"}, {"key", "nobody"}},
       "a",
       "NULL",
       "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object stored = repo().registry().record_operator_event(c.event);
    EXPECT_EQ(stored.at("event_type"), bj::value(c.type));
    EXPECT_EQ(stored.at("event_json"), c.event);
    EXPECT_EQ(stored.at("created_utc"), "2026-03-10T12:00:00Z");
    std::string id(stored.at("operator_event_id").as_string());
    EXPECT_EQ(sql("SELECT event_type || ' ' || IFNULL(channel_id, 'NULL') || ' ' || "
                  "IFNULL(character_id, 'NULL') "
                  "FROM operator_events WHERE operator_event_id = '" +
                  id + "'"),
              c.type + " " + c.channel + " " + c.character);
    // Compares parsed objects, so the check does not depend on how the stored text is spaced or
    // ordered.
    EXPECT_EQ(stored_object(sql(
                  "SELECT event_json FROM operator_events WHERE operator_event_id = '" + id + "'")),
              c.event);
  }
  // The login "nobody" was only looked up; recording an event for it must not create a channel.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM channels"), "1");
  EXPECT_EQ(error_of<TypeError>([&] { repo().registry().record_operator_event(bj::array{}); }),
            "event must be a dict");
  // An empty event_type is treated like a missing one, so the error names all three accepted
  // fields.
  EXPECT_EQ(error_of<Error>([&] {
              repo().registry().record_operator_event(bj::object{{"event_type", ""}});
            }),
            "event must include event_type, event, or action");
}

// ---- housekeeping ----

class Housekeeping : public PublishSources {
 protected:
  // Counts back from the same fixed instant as now(), which makes ages exact. For example,
  // hours_ago(49) is 2026-03-08T11:00:00Z, one hour past the 48-hour limit.
  std::string hours_ago(int hours) {
    return time::utc_text(
        time::SystemTime(std::chrono::seconds(*time::parse_utc_seconds("2026-03-10T12:00:00Z"))) -
        std::chrono::hours(hours));
  }
  // Observations written straight into the table: (id, key or none, observed time).
  void insert_observations(
      const std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>& rows) {
    repo().write_scope([&](Connection& connection) {
      // OR IGNORE lets the helper be called again once the session exists.
      connection.run("INSERT OR IGNORE INTO addon_sessions(session_id, is_live) VALUES('bulk', 0)");
      // Numbering continues from the highest sequence in the table, or from 1000 if it is empty,
      // so rows added to the bulk session by a later call do not repeat earlier numbers.
      std::int64_t sequence = std::stoll(
          scalar_in(connection, "SELECT IFNULL(MAX(sequence), 1000) FROM addon_observations"));
      for (const auto& [id, key, when] : rows) {
        connection.run(
            "INSERT INTO addon_observations(observation_id, session_id, sequence, observed_key, "
            "record_type, "
            "observed_utc, raw_json) VALUES(?, 'bulk', ?, ?, 'snapshot', ?, '{}')",
            id, ++sequence, key, when);
      }
    });
  }
  // Reads through the connection of the open write scope, so it also sees changes not yet
  // committed. The query must yield a row, since the result of step() is not checked; an aggregate
  // such as MAX does so even on an empty table.
  static std::string scalar_in(Connection& connection, const std::string& query) {
    Statement statement = connection.prepare(query);
    statement.step();
    return statement.text(0);
  }
  // Returns the given ids that still exist, in the order given, so expected lists must keep that
  // order.
  std::vector<std::string> surviving(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids) {
      if (sql("SELECT COUNT(*) FROM addon_observations WHERE observation_id = '" + id + "'") == "1")
        out.push_back(id);
    }
    return out;
  }
  std::optional<time::SystemTime> now() {
    return time::SystemTime(std::chrono::seconds(*time::parse_utc_seconds("2026-03-10T12:00:00Z")));
  }
};

// An observation goes when three things hold: it is beyond the newest 200 of its group, it is
// older than 48 hours, and neither a current state nor a stored public state refers to it. Each
// named row below breaks or meets these conditions in its own way.
TEST_F(Housekeeping, ObservationsBeyondTheNewest200GoOnlyOnceOlderThan48Hours) {
  // One character known under two keys after a merge: its observations form one group.
  observe("s1", 1, {.key = "main"}, hours_ago(100));
  observe("s2", 1, {.key = "alt", .level = 30}, hours_ago(100));
  repo().registry().merge_observed_key(LOGIN, "alt", "main");
  std::vector<std::tuple<std::string, std::optional<std::string>, std::string>> rows;
  // The merged character gets 100 recent rows under each key. Neither key reaches 200 alone, so
  // old rows become surplus only if both keys are counted as one group. Rows without a key and
  // those under "loose" fill a group of 200 each.
  for (int i = 0; i < 200; ++i) {
    std::optional<std::string> key = i % 2 ? "main" : "alt";
    rows.emplace_back(fmt::format("recent-{}", i), key, hours_ago(1));
    rows.emplace_back(fmt::format("keyless-recent-{}", i), std::nullopt, hours_ago(1));
    rows.emplace_back(fmt::format("loose-recent-{}", i), "loose", hours_ago(1));
  }
  // One hour on either side of the limit: 47 hours is kept for its age although it is surplus, 49
  // hours is not.
  rows.emplace_back("young", "alt", hours_ago(47));
  rows.emplace_back("old", "alt", hours_ago(49));
  rows.emplace_back("old-public", "main", hours_ago(49));
  rows.emplace_back("keyless-old", std::nullopt, hours_ago(49));
  rows.emplace_back("loose-old", "loose",
                    hours_ago(49));  // a key with no character row: its own group
  // The sole row of its group, so it is within the newest 200 and stays whatever its age.
  rows.emplace_back("other-old", "other", hours_ago(49));
  insert_observations(rows);
  // Links the public state to "old-public". That reference is the one difference that saves it
  // from the fate of "old".
  repo().history().record_public_state_snapshot(LOGIN, "", bj::object{}, "old-public");
  std::string current = sql("SELECT latest_observation_id FROM current_character_state");
  // Makes the current state's observation the oldest of its group, so its survival can be
  // explained only by the reference to it.
  run_sql("UPDATE addon_observations SET observed_utc = '" + hours_ago(200) +
          "' WHERE observation_id = '" + current + "'");

  bj::object result = repo().maintenance().run_housekeeping(now());
  // The four are the s1 snapshot, "old", "keyless-old" and "loose-old".
  EXPECT_EQ(result.at("addon_observations_deleted"), 4);
  EXPECT_EQ(surviving({"young", "old", "old-public", current, "keyless-old", "loose-old",
                       "other-old", "recent-0"}),
            (std::vector<std::string>{"young", "old-public", current, "other-old", "recent-0"}));
  // The first snapshot of the merged key's character shares the group; the other one is the
  // current state's and stays.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM addon_observations WHERE session_id = 's1'"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM addon_observations WHERE session_id = 's2'"), "1");
  // A second run finds nothing more, so repeating housekeeping does not eat into rows that were
  // kept.
  EXPECT_EQ(repo().maintenance().run_housekeeping(now()).at("addon_observations_deleted"), 0);
}

TEST_F(Housekeeping, PublishEventsKeepTheNewest5000) {
  repo().history().record_publish_event(LOGIN, "upload", true);
  std::string oldest = sql("SELECT publish_event_id FROM publish_events");
  const std::string channel_id = sql("SELECT channel_id FROM channels");
  // These rows carry the same time as the event recorded above, which took it from the clock, so
  // time alone cannot decide which are oldest.
  repo().write_scope([&](Connection& connection) {
    for (int i = 0; i < 5001; ++i)
      connection.run(
          "INSERT INTO publish_events(publish_event_id, channel_id, action, ok, created_utc) "
          "VALUES(?, ?, 'upload', 1, '2026-03-10T12:00:00Z')",
          fmt::format("e{}", i), channel_id);
  });
  bj::object result = repo().maintenance().run_housekeeping(now());
  // There are 5002 events, one recorded and 5001 inserted, and 5000 are kept. The two that go are
  // the recorded one and e0, so of the three ids checked below e1 alone is left.
  EXPECT_EQ(result.at("publish_events_deleted"), 2);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM publish_events"), "5000");
  // Equal times fall to insertion order: the first two inserted went.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM publish_events WHERE publish_event_id IN ('" + oldest +
                "', 'e0', 'e1')"),
            "1");
  // Keeping 10 of 5000 removes 4990. The call after it uses the default limit, which ten rows do
  // not reach.
  EXPECT_EQ(repo().maintenance().purge_publish_events(10), 4990);
  EXPECT_EQ(repo().maintenance().purge_publish_events(), 0);
}

TEST_F(Housekeeping, LimitsAreChecked) {
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Each case gives valid values for the arguments before the wrong one, so the message can be
  // tied to a single argument. Row limits must be at least 1, but 0 hours passes, as the third
  // case shows by failing on the row limit instead.
  const Case cases[] = {
      {[&] { repo().maintenance().run_housekeeping(now(), 0); },
       "observation_rows_per_character must be positive"},
      {[&] { repo().maintenance().run_housekeeping(now(), 1, -1); },
       "observation_hours must be non-negative"},
      {[&] { repo().maintenance().run_housekeeping(now(), 1, 0, 0); },
       "publish_event_rows must be positive"},
      {[&] { repo().maintenance().run_housekeeping(now(), 1, 0, 1, -1); },
       "vacuum_threshold_bytes must be non-negative"},
      {[&] { repo().maintenance().purge_publish_events(0); }, "max_rows must be positive"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<Error>(c.call), c.message);
}

TEST_F(Housekeeping, LargeDatabaseIsShrunkOnce) {
  constexpr std::int64_t MIB = 1024 * 1024;
  // 40 MiB of pages: half stays, half is freed space that only a rewrite gives back.
  run_sql(
      "INSERT INTO schema_meta(key, value) VALUES('kept', CAST(zeroblob(20 * 1048576) AS TEXT)), "
      "('freed', CAST(zeroblob(20 * 1048576) AS TEXT))");
  // SQLite keeps the pages of deleted rows in the file for reuse, so the file stays above 40 MiB
  // until it is rewritten.
  run_sql("DELETE FROM schema_meta WHERE key = 'freed'");
  bj::object first = repo().maintenance().run_housekeeping(now());
  // The reported size is the one before the rewrite, since the file is checked below to be under
  // 25 MiB afterwards.
  EXPECT_GE(first.at("database_size_bytes").as_int64(), 40 * MIB);
  EXPECT_EQ(first.at("vacuum_attempted"), true);
  EXPECT_EQ(first.at("vacuum_completed"), true);
  EXPECT_EQ(sql("SELECT value FROM schema_meta WHERE key = 'retention_vacuum_v1'"),
            "completed:2026-03-10T12:00:00Z");
  std::uintmax_t shrunk = std::filesystem::file_size(path());
  // The upper bound proves that the freed half was given back, the lower one that the 20 MiB value
  // that was kept is still there.
  EXPECT_LT(shrunk, static_cast<std::uintmax_t>(25 * MIB));
  EXPECT_GE(shrunk, static_cast<std::uintmax_t>(20 * MIB));

  // Still above a lower threshold, but the marker says it was done.
  bj::object second = repo().maintenance().run_housekeeping(now(), 200, 48, 5000, 1);
  EXPECT_EQ(second.at("vacuum_attempted"), false);
  EXPECT_EQ(second.at("vacuum_completed"), false);
  EXPECT_EQ(sql("SELECT value FROM schema_meta WHERE key = 'retention_vacuum_v1'"),
            "completed:2026-03-10T12:00:00Z");
}

TEST_F(Housekeeping, SmallDatabaseIsLeftAloneAndAStartedMarkerIsFinal) {
  bj::object result = repo().maintenance().run_housekeeping(now());
  EXPECT_EQ(result.at("vacuum_attempted"), false);
  EXPECT_GT(result.at("database_size_bytes").as_int64(), 0);
  // A run that does not reach the threshold writes no marker, so the one shrink is still available
  // if the database grows later.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM schema_meta WHERE key = 'retention_vacuum_v1'"), "0");
  // A shrink that started and never finished is not tried again.
  run_sql(
      "INSERT INTO schema_meta(key, value) VALUES('retention_vacuum_v1', "
      "'started:2026-03-01T00:00:00Z')");
  // With a threshold of 0 the size cannot be the reason for holding back, which leaves the
  // "started" marker. It must also keep its text, as checked next.
  EXPECT_EQ(repo().maintenance().run_housekeeping(now(), 200, 48, 5000, 0).at("vacuum_attempted"),
            false);
  EXPECT_EQ(sql("SELECT value FROM schema_meta WHERE key = 'retention_vacuum_v1'"),
            "started:2026-03-01T00:00:00Z");
}

}  // namespace
}  // namespace velbrook::state_store
