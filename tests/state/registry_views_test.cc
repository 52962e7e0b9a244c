// The roster the operator sees: which source wins for a key, when a deletion hides a key, and
// how malformed registry documents read.
#include "companion/state/registry_views.h"

#include <gtest/gtest.h>

#include <memory>

#include "companion/bridge/character_identity.h"
#include "companion/common/value.h"
#include "state_test_support.h"

namespace velbrook::state {
namespace {

using state_store::testing::CharacterFields;
using state_store::testing::snapshot;

constexpr const char* LOGIN = "streamer";

// Builds an entry with the full set of fields that a row made from it serializes to.
// MalformedRegistriesReadAsEmpty compares the row's JSON with this whole object, so a field added,
// dropped or retyped here makes that comparison fail.
bj::object lobby_entry(const std::string& key, const std::string& name, const std::string& session,
                       std::int64_t sequence) {
  return {{"key", key},
          {"name", name},
          {"server", "Martyrs Square"},
          {"realm", "order"},
          {"career_id", 1},
          {"career_name", "Ironbreaker"},
          {"level", 40},
          {"renown_rank", 62},
          {"seen", 3},
          {"last_seen", "2026-03-01 12:00:00"},
          {"latest_sequence", sequence},
          {"session_id", session},
          {"live", true},
          {"stale", false}};
}

bj::value registry_with(const bj::object& channel) {
  return bj::object{{"schema_version", 1}, {"channels", bj::object{{LOGIN, channel}}}};
}

// Keeps the order of the rows, so a comparison with its result checks the sorting as well as which
// keys are present.
std::vector<std::string> keys_of(const std::vector<CharacterRow>& rows) {
  std::vector<std::string> keys;
  for (const CharacterRow& row : rows) keys.push_back(row.key);
  return keys;
}

TEST(RegistryViews, DeletionCoversOnlyWithoutNewerEvidence) {
  struct Case {
    const char* label;
    // These are JSON values rather than strings and integers so that a case can give a field the
    // wrong type, such as the text "41" for a sequence.
    bj::value entry_session, entry_sequence, record_session, record_sequence;
    bool covered;
  };
  // Within one session the sequences decide: against a deletion at 40, entries at 39 and 40 are
  // covered and 41 is not. A different session counts as newer evidence even at sequence 1. A
  // deletion whose sequence is 0 sets no limit, so it covers 41 and even 999. The text "41" is
  // covered although the number 41 would not be.
  const Case cases[] = {
      {"same session, same sequence", "s1", 40, "s1", 40, true},
      {"same session, older sequence", "s1", 39, "s1", 40, true},
      {"same session, newer sequence", "s1", 41, "s1", 40, false},
      {"another session", "s2", 1, "s1", 40, false},
      {"deletion without session or sequence", "s9", 999, "", 0, true},
      {"entry without session, newer sequence", "", 41, "s1", 40, false},
      {"deletion sequence not positive", "s1", 41, "s1", 0, true},
      {"sequence as text is no evidence", "s1", "41", "s1", 40, true},
      {"stored row with empty sequence", "s1", "", "s1", 40, true},
  };
  for (const Case& c : cases) {
    bj::object entry{{"session_id", c.entry_session}, {"latest_sequence", c.entry_sequence}};
    bj::value record =
        bj::object{{"session_id", c.record_session}, {"latest_sequence", c.record_sequence}};
    EXPECT_EQ(character_observation_deleted(entry, &record), c.covered) << c.label;
  }
  // A null pointer means that no deletion is recorded for the key, so nothing is covered.
  EXPECT_FALSE(character_observation_deleted(bj::object{{"session_id", "s1"}}, nullptr));
}

TEST(RegistryViews, MalformedRegistriesReadAsEmpty) {
  const bj::object lobby{{"k1", lobby_entry("k1", "Grimbold", "s1", 5)}};
  // The damage moves inward from case to case: the document itself, channels, the channel, its two
  // containers, and last the members inside well-formed containers. In that last case the empty
  // key is dropped although its value true would be a valid record, and the unusable deletion
  // under k1 must not hide the lobby's k1.
  const bj::value registries[] = {
      nullptr,
      "text",
      bj::object{{"channels", "text"}},
      bj::object{{"channels", bj::array{1, 2}}},
      bj::object{{"channels", bj::object{{LOGIN, 7}}}},
      registry_with({{"characters", "text"}, {"deleted_observations", bj::array{}}}),
      registry_with(
          {{"characters", bj::object{{"", true}, {"k2", 5}}},
           {"deleted_observations", bj::object{{"k1", "not a record"}, {"", bj::object{}}}}}),
  };
  for (const bj::value& registry : registries) {
    SCOPED_TRACE(json::canonical(registry));
    EXPECT_TRUE(registry_character_records(registry, LOGIN).empty());
    EXPECT_TRUE(deleted_observations(registry, LOGIN).empty());
    std::vector<CharacterRow> rows = character_list_rows(lobby, registry, LOGIN);
    // Stops the test here if the row is missing, because the next line reads rows[0].
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].to_json(), lobby.at("k1"));
  }
}

TEST(RegistryViews, RecordsAndTheirRows) {
  // Three record shapes: the bare true shorthand, a full object, and an object whose approved is
  // the number 1. Only the boolean true approves, so the last one is found among the unapproved
  // records.
  const bj::value registry = registry_with(
      {{"characters",
        bj::object{{"short", true},
                   {"full", bj::object{{"approved", true},
                                       {"public_character_id", "velbrook-char:fixed"},
                                       {"display_name", "Élodie"},
                                       {"name", "ignored"},
                                       {"server", "Martyrs Square"},
                                       {"career_id", 1},
                                       {"career_name", "whatever"},
                                       {"level", 40},
                                       {"last_seen", "2026-03-01T11:00:00Z"},
                                       {"updated_utc", "2026-03-01T10:00:00Z"}}},
                   {"withdrawn", bj::object{{"approved", 1},
                                            {"name", "Noname"},
                                            {"realm", nullptr},
                                            {"updated_utc", "2026-03-01T10:00:00Z"}}}}}});

  auto approved = registry_character_records(registry, LOGIN, true);
  auto unapproved = registry_character_records(registry, LOGIN, false);
  std::vector<std::string> approved_keys, unapproved_keys;
  for (const auto& member : approved) approved_keys.emplace_back(member.key());
  for (const auto& member : unapproved) unapproved_keys.emplace_back(member.key());
  EXPECT_EQ(approved_keys, (std::vector<std::string>{"short", "full"}));
  EXPECT_EQ(unapproved_keys, std::vector<std::string>{"withdrawn"});
  EXPECT_EQ(approved.at("short"), (bj::object{{"approved", true}, {"observed_key", "short"}}));

  // The stored public id wins; without one it is derived from login, key and career.
  EXPECT_EQ(approval_for(registry, LOGIN, "full", 1).at("public_character_id"),
            "velbrook-char:fixed");
  EXPECT_EQ(approval_for(registry, LOGIN, "short", 7).at("public_character_id"),
            bj::value(bridge::public_character_id_for(LOGIN, "short", 7)));
  EXPECT_EQ(approval_for(registry, LOGIN, "withdrawn").at("approved"), false);

  struct Case {
    const char* key;
    bj::object expected;  // the fields that differ between the cases
  };
  // For full, display_name beats name, last_seen beats updated_utc, and the career name follows
  // from career_id 1, so the stored "whatever" does not appear. Absent fields become "unknown", 0
  // or empty text, depending on the field.
  const Case cases[] = {
      {"short",
       {{"name", "unknown"},
        {"server", "unknown"},
        {"realm", "unknown"},
        {"career_id", 0},
        {"career_name", "unknown"},
        {"level", 0},
        {"last_seen", ""}}},
      {"full",
       {{"name", "Élodie"},
        {"server", "Martyrs Square"},
        {"realm", "unknown"},
        {"career_id", 1},
        {"career_name", "Ironbreaker"},
        {"level", 40},
        {"last_seen", "2026-03-01T11:00:00Z"}}},
      // Present means present: a null realm stays null, and updated_utc stands in for last_seen.
      {"withdrawn",
       {{"name", "Noname"},
        {"server", "unknown"},
        {"realm", nullptr},
        {"career_id", 0},
        {"career_name", "unknown"},
        {"level", 0},
        {"last_seen", "2026-03-01T10:00:00Z"}}},
  };
  // Unfiltered, because the loop also looks up withdrawn, and at() throws for a key that is
  // absent.
  const bj::object records = registry_character_records(registry, LOGIN);
  for (const Case& c : cases) {
    bj::object row = row_from_approval_record(c.key, records.at(c.key)).to_json();
    for (const auto& [field, expected] : c.expected)
      EXPECT_EQ(row.at(field), expected) << c.key << " " << field;
    EXPECT_EQ(row.at("key"), c.key);
    // The records name no session or sequence, and the row shows that as empty text, not as 0.
    EXPECT_EQ(row.at("seen"), "");
    EXPECT_EQ(row.at("latest_sequence"), "");
    EXPECT_EQ(row.at("session_id"), "");
    EXPECT_EQ(row.at("live"), false);
  }
  // One whole row, as the operator's roster receives it.
  EXPECT_EQ(row_from_approval_record("full", records.at("full")).to_json(),
            (bj::object{{"key", "full"},
                        {"name", "Élodie"},
                        {"server", "Martyrs Square"},
                        {"realm", "unknown"},
                        {"career_id", 1},
                        {"career_name", "Ironbreaker"},
                        {"level", 40},
                        {"renown_rank", 0},
                        {"seen", ""},
                        {"last_seen", "2026-03-01T11:00:00Z"},
                        {"latest_sequence", ""},
                        {"session_id", ""},
                        {"live", false}}));
}

TEST(RegistryViews, EachKeyYieldsOneRowFromTheBestSource) {
  // k1 is in all three sources and shows the ranking; gone is only here and in the deletions,
  // where the equal sequence 40 hides it.
  bj::object lobby{{"k1", lobby_entry("k1", "zed", "s1", 5)},
                   {"gone", lobby_entry("gone", "Gone", "s1", 40)}};
  lobby["k1"].as_object()["stale"] = "true";  // only the boolean counts
  // k2 is known to the registry and the store but not to the lobby, k3 to the registry alone. The
  // deletion of old has no session and sequence 0, so it hides the stored row despite that row's
  // session s7 and sequence 3.
  const bj::value registry = registry_with(
      {{"characters",
        bj::object{{"k1", bj::object{{"approved", true}, {"display_name", "From registry"}}},
                   {"k2", bj::object{{"approved", false}, {"display_name", "beta"}}},
                   {"k3", true}}},
       {"deleted_observations",
        bj::object{{"gone", bj::object{{"session_id", "s1"}, {"latest_sequence", 40}}},
                   {"old", bj::object{{"session_id", ""}, {"latest_sequence", 0}}}}}});
  auto stored_row = [](const char* key, const char* name, bj::value server = nullptr) {
    CharacterRow row;
    row.key = key;
    row.name = name;
    row.server = std::move(server);
    return row;
  };
  // k1 and k2 lose to higher sources, k4 and k5 exist only in the store, and the row with the
  // empty key must not reach the roster.
  std::vector<CharacterRow> stored = {
      stored_row("k1", "From store"), stored_row("k2", "From store"),
      stored_row("k4", "Alpha", "b"), stored_row("k5", "alpha", "A"),
      stored_row("old", "Old"),       stored_row("", "No key"),
  };
  // Index 2 is k4 and index 4 is old, so these lines depend on the order of the list above. The
  // flags set on k4 must not survive the merge: the last two checks expect a row known only to the
  // store to be neither live nor stale.
  stored[2].live = stored[2].stale = true;
  stored[4].session_id = "s7";
  stored[4].latest_sequence = 3;
  std::vector<CharacterRow> rows = character_list_rows(lobby, registry, LOGIN, &stored);
  // Sorted by name and server without regard to case: alpha/A, Alpha/b, beta, unknown, zed.
  EXPECT_EQ(keys_of(rows), (std::vector<std::string>{"k5", "k4", "k2", "k3", "k1"}));
  // Throws when the key is missing, which fails the test with that key in the message.
  auto row = [&](const std::string& key) -> bj::object {
    for (const CharacterRow& r : rows)
      if (r.key == key) return r.to_json();
    throw std::runtime_error("no row " + key);
  };
  EXPECT_EQ(row("k1").at("name"), "zed");
  EXPECT_EQ(row("k1").at("stale"), false);
  EXPECT_EQ(row("k1").at("live"), true);
  EXPECT_EQ(row("k2").at("name"), "beta");
  // k2's record has approved false, whereas the bare true of k3 counts as approved.
  EXPECT_EQ(row("k2").at("unapproved_stored"), true);
  EXPECT_EQ(row("k3").at("unapproved_stored"), false);
  EXPECT_EQ(row("k4").at("live"), false);
  EXPECT_EQ(row("k4").at("stale"), false);
}

// The same merge over what a real store projects and lists.
class RosterOverStore : public state_store::testing::StateDir {
 protected:
  void SetUp() override {
    // The base class creates the empty folder and sets the directory that path() builds on, so it
    // must run before the repository is constructed.
    StateDir::SetUp();
    repository_ = std::make_unique<state_store::StateStoreRepository>(path(), clock_);
  }
  // Declared before the repository so that it is destroyed after the repository built with it.
  state_store::testing::SettableClock clock_;
  std::unique_ptr<state_store::StateStoreRepository> repository_;
};

TEST_F(RosterOverStore, DeletedKeyReturnsOnlyWithNewerEvidence) {
  auto& repo = *repository_;
  // Both characters share session s1, k1 at sequence 40 and k2 at 41. Deleting k1 therefore covers
  // evidence up to s1 at 40, the limit that the cases below probe.
  repo.registry().observe_snapshot(snapshot("s1", 40, {.key = "k1", .name = "Brakka"}),
                                   "2026-03-01T12:00:00Z");
  repo.registry().observe_snapshot(snapshot("s1", 41, {.key = "k2", .name = "Dorn"}),
                                   "2026-03-01T12:00:00Z");
  repo.registry().set_approval(LOGIN, "k2", true);
  ASSERT_TRUE(repo.registry().delete_character(LOGIN, "k1"));
  // Both sources are read after the deletion so that they reflect it, and are reused for each case
  // because only the lobby changes.
  const bj::value registry = repo.history().export_registry_projection();
  const std::vector<CharacterRow> stored = repo.registry().list_character_rows(LOGIN);

  struct Case {
    const char* label;
    std::string session;
    std::int64_t sequence;
    std::vector<std::string> keys;
  };
  // The lobby offers only k1, so k2 comes from the registry and the store. Brakka sorts before
  // Dorn, which puts k1 first when it returns.
  const Case cases[] = {
      {"the deleted snapshot itself", "s1", 40, {"k2"}},
      {"a newer snapshot of the session", "s1", 41, {"k1", "k2"}},
      {"another session", "s2", 1, {"k1", "k2"}},
  };
  for (const Case& c : cases) {
    bj::object lobby{{"k1", lobby_entry("k1", "Brakka", c.session, c.sequence)}};
    std::vector<CharacterRow> rows = character_list_rows(lobby, registry, LOGIN, &stored);
    EXPECT_EQ(keys_of(rows), c.keys) << c.label;
  }
  // Without the lobby, the stored rows and the approval record stand: k1 stays hidden.
  std::vector<CharacterRow> rows = character_list_rows(bj::object{}, registry, LOGIN, &stored);
  ASSERT_EQ(keys_of(rows), std::vector<std::string>{"k2"});
  // The approval record outranks the stored row for the same key.
  EXPECT_EQ(rows[0].unapproved_stored, false);
  EXPECT_EQ(rows[0].name, "Dorn");
}

}  // namespace
}  // namespace velbrook::state
