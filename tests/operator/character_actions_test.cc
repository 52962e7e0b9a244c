// The operator's character and sharing decisions driven through the dispatcher, as the page
// drives them, against the relay emulator: viewers lose access when a decision withdraws the
// character (and only the character that is served), a relay failure keeps the decision, merging,
// sharing with its hypothetical outcomes, the channel policy and the argument checks.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "companion/common/files.h"
#include "companion/common/time.h"
#include "companion/common/value.h"
#include "companion/gamedata/character_armory_ids.h"
#include "companion/operator/dispatcher.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/operator_paths.h"
#include "companion/state/state_store/repository.h"
#include "tests/operator/service_fixture.h"
#include "tests/support/armory_emulator_process.h"

namespace velbrook::operator_service {
namespace {

using testing::CHANNEL_LOGIN;

// Two keys with the same part before the colon and names that differ in the last letter. The merge
// test treats them as one character before and after a rename.
constexpr const char* GRIMBOLD = "Martyrs Square:Grimbold";
constexpr const char* RENAMED = "Martyrs Square:Grimbolt";

// Takes a standard record and gives it another identity. The name is what follows the first colon,
// so "Martyrs Square:Grimbold" gives "Grimbold"; a key without a colon would be used whole,
// because npos + 1 wraps to 0.
bj::object snapshot_of(const std::string& key, const std::string& session, std::int64_t sequence) {
  bj::object record = testing::snapshot_record(session, sequence);
  record["character"].as_object()["key"] = key;
  record["character"].as_object()["name"] = key.substr(key.find(':') + 1);
  return record;
}

// Holds the service under test and a second repository on the same state database. Tests act
// through call and use store to prepare rows and to check what was really saved, independently of
// what the service reports.
class CharacterActions : public testing::PairedRelaySuite {
 protected:
  void SetUp() override {
    // Starts from a clean emulator, without faults or recorded calls from the test before.
    emulator().reset();
    paths = paths_inside(folder);
    // The credential is in place before the api is built, so the service starts out paired.
    store_credential(paths.credential_file());
    api = std::make_unique<OperatorApi>(paths, no_armory());
    store = std::make_unique<state_store::StateStoreRepository>(paths.state_db_path);
  }
  // The tests ask no armory unless they say so.
  static OperatorApiOptions no_armory() {
    // The connection is set explicitly to an empty one instead of leaving the option at its
    // default.
    OperatorApiOptions options;
    options.armory = gamedata::ArmoryConnection{};
    return options;
  }
  // Acts on whatever api holds at the end, since two tests shut the first service down and build
  // another.
  void TearDown() override { api->shutdown(); }

  // The addon playing this snapshot now: recorded by the store as the watcher would, and the
  // newest line of the bridge log.
  void play(const bj::object& snapshot) {
    store->registry().observe_snapshot(snapshot, store->now_utc());
    // The log line starts with the current local time, as the newest entry of a running game
    // would.
    const std::string local = time::local_text(time::system_clock().now());
    const std::string prefix = testing::textlog_prefix(local);
    const std::string log = bridge_log_path(paths.default_install_root);
    // The install root lies in a fresh folder, where the log's directory does not exist yet.
    std::filesystem::create_directories(std::filesystem::path(log).parent_path());
    // Replaces the whole log, so the snapshot is its single line and an earlier character is no
    // longer the live one.
    files::atomic_replace(log, prefix + testing::line_of(snapshot) + "\n");
  }

  // Refusals come back as an object with an error member rather than as an exception, so tests
  // compare them like other results.
  bj::value call(std::string_view operation, bj::value arguments = bj::object()) {
    return dispatch(*api, operation, arguments);
  }

  static std::string error_of(const bj::value& result) {
    return value::as_text(value::member(result, "error"));
  }

  // Reads the log from disk on each call, so it includes what the last operation wrote. The tests
  // take back() as the newest event of that name.
  std::vector<bj::object> events(const std::string& name) const {
    return testing::jsonl_records(paths.event_log_path, name);
  }

  // An approval that is not set counts as not approved. A missing row is reported as a failure of
  // its own, so that EXPECT_FALSE(approved(key)) cannot pass just because the character has
  // vanished.
  bool approved(const std::string& key) {
    for (const auto& row : store->registry().list_character_rows(CHANNEL_LOGIN))
      if (row.key == key) return row.approved.value_or(false);
    ADD_FAILURE() << "no row for " << key;
    return false;
  }

  // Declared first and therefore destroyed last, so the files outlive the service and the
  // repository that use them.
  testing::TempFolder folder;
  OperatorPaths paths;
  std::unique_ptr<OperatorApi> api;
  std::unique_ptr<state_store::StateStoreRepository> store;
};

// Runs three ways of withdrawing a character through one body. Pausing comes last because it
// leaves publishing switched off, and a round that starts with approve and a served state would
// then begin differently.
TEST_F(CharacterActions, WithdrawingTheCharacterClearsTheRelay) {
  struct Case {
    const char* operation;
    bj::object arguments;
    const char* clear_action;
    const char* character_event;  // "" when none is written
  } cases[] = {
      {"unapprove", {{"key", GRIMBOLD}}, "unapprove", "unapproved"},
      {"delete_character", {{"key", GRIMBOLD}}, "delete", "deleted"},
      {"set_publishing", {{"enabled", false}}, "publishing_paused", ""},
  };
  // Played once for all rounds; the character stays live while the operations change what is
  // stored about it.
  play(snapshot_of(GRIMBOLD, "s1", 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // Each round needs an approved character again, since the round before has withdrawn or
    // deleted it.
    bj::value approval = call("approve", {{"key", GRIMBOLD}});
    ASSERT_EQ(approval.at("action"), "approved") << json::canonical(approval);
    EXPECT_EQ(approval.at("relay_clear_attempted"), false);
    const std::string public_id(approval.at("public_character_id").as_string());
    EXPECT_FALSE(public_id.empty());
    serve_public_state();
    // Comes after the state has been served, so the DELETE count below covers just the operation
    // under test. The reset does not remove the served state; the skip test further down relies on
    // that too.
    emulator().reset();

    // The operation must have waited for the relay: the result already holds the confirmation, and
    // the relay no longer serves the state.
    bj::value result = call(c.operation, c.arguments);
    EXPECT_EQ(result.at("relay_clear_attempted"), true) << json::canonical(result);
    EXPECT_EQ(result.at("relay_clear_confirmed"), true);
    EXPECT_EQ(result.at("relay_error"), "");
    EXPECT_FALSE(relay_serves());
    EXPECT_EQ(relay_state_calls("DELETE"), 1);

    bj::object clear = events("operator_clear_public_state").back();
    // The clear event names the operation ("delete"), while the character event names the outcome
    // ("deleted").
    EXPECT_EQ(clear.at("action"), c.clear_action);
    EXPECT_EQ(clear.at("ok"), true);
    EXPECT_EQ(clear.at("channel_login"), CHANNEL_LOGIN);
    // Looks at the first character of the text, which is the terminator for the pausing case, the
    // one without a character event.
    if (*c.character_event) {
      EXPECT_EQ(result.at("action"), c.character_event);
      EXPECT_EQ(result.at("public_character_id"), public_id.c_str());
      // The id matches the one handed out by this round's approval, which ties the clear to the
      // character that was withdrawn.
      EXPECT_EQ(clear.at("revoked_public_character_id"), public_id.c_str());
      bj::object action = events("operator_character_action").back();
      EXPECT_EQ(action.at("action"), c.character_event);
      EXPECT_EQ(action.at("character_key"), GRIMBOLD);
      EXPECT_EQ(action.at("public_character_id"), public_id.c_str());
      EXPECT_EQ(action.at("display_name"), "Grimbold");
      // Session and sequence come from the snapshot that was played at the top.
      EXPECT_EQ(action.at("session_id"), "s1");
      EXPECT_EQ(action.at("snapshot_sequence"), 1);
    } else {
      // Pausing concerns the channel and not a character, so it is logged as a publishing event
      // and saved in the channel's policy.
      EXPECT_EQ(result.at("publishing_enabled"), false);
      EXPECT_EQ(events("operator_publishing_action").back().at("enabled"), false);
      EXPECT_FALSE(store->policy().channel_publishing_enabled(CHANNEL_LOGIN));
    }
  }
  // The deleted key was brought back by approving it again; switching on never clears.
  emulator().reset();
  EXPECT_EQ(call("set_publishing", {{"enabled", true}}).at("publishing_enabled"), true);
  EXPECT_EQ(relay_state_calls("DELETE"), 0);
  // Searches the raw bytes of the log, so the relay token would be found in any event and any
  // member.
  EXPECT_EQ(files::read_bytes(paths.event_log_path).find(token()), std::string::npos);
}

// Sets up a conflict between the approved character and the one last published. Clearing without
// comparing the two would take away a state that has nothing to do with the character being
// withdrawn.
TEST_F(CharacterActions, AClearWhileTheRelayServesAnotherCharacterIsSkipped) {
  play(snapshot_of(GRIMBOLD, "s1", 1));
  ASSERT_EQ(call("approve", {{"key", GRIMBOLD}}).at("action"), "approved");
  // The relay was last told to serve someone else's state.
  const std::string character_id =
      store->history().character_publish_context(CHANNEL_LOGIN, GRIMBOLD).character_id;
  // Stores a public state whose public id is "other", under the character's own stored id.
  bj::object stored = store->history().record_public_state_snapshot(
      CHANNEL_LOGIN, character_id, bj::object{{"character", {{"public_character_id", "other"}}}},
      "");
  // The successful upload event makes that state the last one published, and this is what the
  // clear compares with the withdrawn character's public id.
  store->history().record_publish_event(CHANNEL_LOGIN, "upload", true,
                                        value::as_text(stored.if_contains("public_state_id")));
  serve_public_state();
  emulator().reset();

  bj::value result = call("unapprove", {{"key", GRIMBOLD}});
  EXPECT_EQ(result.at("relay_clear_attempted"), false) << json::canonical(result);
  EXPECT_EQ(result.at("relay_clear_confirmed"), false);
  EXPECT_EQ(result.at("skipped_published_public_character_id"), "other");
  EXPECT_EQ(relay_state_calls("DELETE"), 0);
  EXPECT_TRUE(relay_serves());
  EXPECT_FALSE(approved(GRIMBOLD)) << "the decision is stored all the same";
  bj::object clear = events("operator_clear_public_state").back();
  // Skipping on purpose counts as success, and the event records which id was left in place.
  EXPECT_EQ(clear.at("ok"), true);
  EXPECT_EQ(clear.at("skipped_published_public_character_id"), "other");
  // The operation left the state on the relay, so it is removed directly here and does not stay
  // behind for the next test.
  watcher::delete_public_state(emulator().base_url(), token(), testing::CHANNEL_ID);
}

// Approval and relay can disagree after a failure. The decision stands, and the result and the
// event say that the clear was tried but not confirmed.
TEST_F(CharacterActions, ARelayFailureKeepsTheDecision) {
  play(snapshot_of(GRIMBOLD, "s1", 1));
  ASSERT_EQ(call("approve", {{"key", GRIMBOLD}}).at("action"), "approved");
  // Set after the approval, so that the unapprove is the call that meets the 503.
  emulator().fault({{"status", 503}});
  bj::value result = call("unapprove", {{"key", GRIMBOLD}});
  emulator().reset();
  EXPECT_EQ(result.at("action"), "unapproved") << json::canonical(result);
  EXPECT_EQ(result.at("relay_clear_attempted"), true);
  EXPECT_EQ(result.at("relay_clear_confirmed"), false);
  EXPECT_NE(value::as_text(result.as_object().if_contains("relay_error")).find("HTTP 503"),
            std::string::npos);
  // Read from the store, not from the result: viewers' access is withdrawn locally even though the
  // relay did not confirm.
  EXPECT_FALSE(approved(GRIMBOLD));
  bj::object clear = events("operator_clear_public_state").back();
  EXPECT_EQ(clear.at("ok"), false);
  EXPECT_EQ(clear.at("relay_clear_confirmed"), false);
}

TEST_F(CharacterActions, KeysMustNameACharacter) {
  // A stored character without a career, not live: nothing to approve.
  bj::object careerless = snapshot_of(RENAMED, "s0", 1);
  // Goes straight to the store instead of through play, so there is a row but no live snapshot
  // that could supply a career.
  careerless["character"].as_object()["career_id"] = 0;
  store->registry().observe_snapshot(careerless, store->now_utc());
  // A stored but unusable character gets the same error as an unknown one, for both operations.
  for (const char* operation : {"approve", "unapprove"}) {
    for (const char* key : {"Nowhere:Nobody", RENAMED}) {
      SCOPED_TRACE(std::string(operation) + " " + key);
      EXPECT_EQ(call(operation, {{"key", key}}),
                bj::value({{"error", "character key was not found"}}));
    }
  }
  bj::value deleted = call("delete_character", {{"key", "Nowhere:Nobody"}});
  // Deleting an unknown key is not an error: the result says not_found and still carries the relay
  // members, with nothing attempted.
  EXPECT_EQ(deleted.at("not_found"), true);
  EXPECT_EQ(deleted.at("relay_clear_attempted"), false);
  EXPECT_EQ(deleted.at("relay_response"), nullptr);
  // None of the five calls may leave a trace, neither in the log nor on the relay.
  EXPECT_TRUE(events("operator_character_action").empty());
  EXPECT_TRUE(events("operator_clear_public_state").empty());
  EXPECT_EQ(relay_state_calls("DELETE"), 0);
}

TEST_F(CharacterActions, MergeCandidatesAndMerge) {
  // Last seen at a fixed earlier time, while the renamed character is playing now.
  store->registry().observe_snapshot(snapshot_of(GRIMBOLD, "s1", 1), "2026-01-01T10:00:00Z");
  play(snapshot_of(RENAMED, "s2", 1));

  bj::value candidates = call("merge_candidates", {{"key", RENAMED}});
  ASSERT_EQ(candidates.as_array().size(), 1u) << json::canonical(candidates);
  // Asking about the new name offers the old key as the one to merge into.
  EXPECT_EQ(candidates.at(0).at("key"), GRIMBOLD);

  // An approved source may not be merged away.
  ASSERT_EQ(call("approve", {{"key", RENAMED}}).at("action"), "approved");
  EXPECT_EQ(call("merge", {{"key", RENAMED}, {"into_key", GRIMBOLD}}),
            bj::value({{"error", "source observed key is approved for a channel"}}));
  // The refusal above lasts as long as the approval does, so the source is unapproved before the
  // second attempt.
  ASSERT_EQ(call("unapprove", {{"key", RENAMED}}).at("action"), "unapproved");

  bj::value merged = call("merge", {{"key", RENAMED}, {"into_key", GRIMBOLD}});
  // The old key survives as the target, but the primary name is the new one from the source.
  EXPECT_EQ(merged.at("target_observed_key"), GRIMBOLD) << json::canonical(merged);
  EXPECT_EQ(merged.at("primary_name"), "Grimbolt");
  bj::object event = events("operator_character_action").back();
  EXPECT_EQ(event.at("action"), "merged");
  EXPECT_EQ(event.at("character_key"), RENAMED);
  EXPECT_EQ(event.at("target_character_key"), GRIMBOLD);
  EXPECT_EQ(event.at("display_name"), "Grimbolt");
  EXPECT_EQ(event.at("session_id"), "");
  // Once merged, the source key has nothing left to offer.
  EXPECT_EQ(call("merge_candidates", {{"key", RENAMED}}), bj::array());
}

// Crosses two questions, whether the character is approved and whether it is active, with two
// settings: an exception for one character and a channel baseline. The basis tells which
// assumption an outcome rests on, such as "if_approved_now" for an active character that has not
// been approved.
TEST_F(CharacterActions, SharingShowsWhatApprovingOrPlayingWouldPublish) {
  store->registry().observe_snapshot(snapshot_of(RENAMED, "s0", 1), "2026-01-01T10:00:00Z");
  play(snapshot_of(GRIMBOLD, "s1", 1));
  ASSERT_EQ(
      error_of(call("sharing_set",
                    {{"category", "stats"}, {"is_public", false}, {"observed_key", GRIMBOLD}})),
      "");
  // Without an observed_key the setting belongs to the channel and so applies to both characters.
  ASSERT_EQ(error_of(call("sharing_set", {{"category", "build"}, {"is_public", false}})), "");

  // The unapproved cases come first, because an approval made by a later case stays in force.
  struct Case {
    const char* name;
    const char* key;
    bool approve_first;
    const char* basis;
  } cases[] = {
      {"active, not approved", GRIMBOLD, false, "if_approved_now"},
      {"inactive, not approved", RENAMED, false, "if_approved_and_active"},
      {"active, approved", GRIMBOLD, true, "current"},
      {"inactive, approved", RENAMED, true, "if_active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.approve_first) {
      ASSERT_EQ(call("approve", {{"key", c.key}}).at("action"), "approved");
    }
    // The blanks around the key must be trimmed, or the character would not be found.
    bj::value rows = call("sharing_for", {{"observed_key", std::string("  ") + c.key + " "}});
    ASSERT_TRUE(rows.is_array()) << json::canonical(rows);
    // Rows come in the order of PUBLISH_CATEGORIES, which lets the loop pair them by index.
    ASSERT_EQ(rows.as_array().size(), bridge::PUBLISH_CATEGORIES.size());
    for (std::size_t i = 0; i < rows.as_array().size(); ++i) {
      const bj::value& row = rows.at(i);
      const std::string category(bridge::PUBLISH_CATEGORIES[i]);
      SCOPED_TRACE(category);
      EXPECT_EQ(row.at("category"), category.c_str());
      // The exception is the active character's alone; the baseline holds for both.
      const bool is_public = category != "build" && !(category == "stats" && c.key == GRIMBOLD);
      EXPECT_EQ(row.at("is_public"), is_public);
      // What the addon shares and what the payload holds do not change with the policy; only the
      // outcome does.
      EXPECT_EQ(row.at("addon_shared"), true);
      EXPECT_EQ(row.at("payload_available"), true);
      EXPECT_EQ(row.at("outcome").at("basis"), c.basis);
      EXPECT_EQ(row.at("outcome").at("would_publish"), is_public);
      EXPECT_EQ(row.at("outcome").at("reason"), is_public ? "ok" : "category_not_publishable");
    }
  }

  // Without a key, the channel's rows; blanks count as none.
  for (bj::value key : {bj::value(nullptr), bj::value("   ")}) {
    bj::value rows = call("sharing_for", {{"observed_key", key}});
    ASSERT_EQ(rows.as_array().size(), bridge::PUBLISH_CATEGORIES.size()) << json::canonical(rows);
    // Index 1 is stats and index 5 is build in the category list.
    EXPECT_EQ(rows.at(1).at("category"), "stats");
    EXPECT_EQ(rows.at(1).at("is_public"), true) << "the character's exception is not the channel's";
    EXPECT_EQ(rows.at(5).at("is_public"), false);
    EXPECT_EQ(rows.at(5).at("source"), "channel");
    EXPECT_EQ(rows.at(5).at("addon_shared"), true);
  }
}

// Follows one category from its setting through a preview to the reset.
TEST_F(CharacterActions, ChannelPolicyAndItsPreview) {
  play(snapshot_of(GRIMBOLD, "s1", 1));
  ASSERT_EQ(call("approve", {{"key", GRIMBOLD}}).at("action"), "approved");
  bj::value set = call("sharing_set", {{"category", "stats"}, {"is_public", false}});
  EXPECT_EQ(set.at("source"), "channel") << json::canonical(set);

  bj::value policy = call("channel_policy");
  ASSERT_EQ(policy.as_array().size(), bridge::PUBLISH_CATEGORIES.size());
  EXPECT_EQ(policy.at(1).at("baseline").at("is_public"), false);

  // Proposes the opposite of the stored false, so the preview reports a changed value that makes
  // the category public.
  bj::value preview =
      call("channel_policy_preview", {{"category", "stats"}, {"proposed_is_public", true}});
  EXPECT_EQ(preview.at("changes_value"), true) << json::canonical(preview);
  EXPECT_EQ(preview.at("publicizing"), true);
  // Grimbold is approved and has no exception of its own for stats, so it would follow the new
  // baseline.
  EXPECT_EQ(preview.at("counts").at("approved_followers"), 1);
  EXPECT_EQ(preview.at("counts").at("unapproved_followers"), 0);

  // The first reset removes the channel's setting. The second finds none and says so without an
  // error, and the baseline then comes from the default.
  EXPECT_EQ(call("sharing_reset", {{"category", "stats"}}), bj::value({{"found", true}}));
  EXPECT_EQ(call("sharing_reset", {{"category", "stats"}}), bj::value({{"found", false}}));
  EXPECT_EQ(call("channel_policy").at(1).at("baseline").at("source"), "default");
}

// Approving looks the character's armory id up at once, in the background, so the first publish
// after it can carry the id; the answer lands in the cache beside the state database.
TEST_F(CharacterActions, ApprovingAsksTheArmoryForTheCharactersId) {
  testing::ArmoryEmulatorProcess armory;
  // Ends the first service before another is built on the same files.
  api->shutdown();
  OperatorApiOptions options;
  options.armory = gamedata::ArmoryConnection{armory.graphql_url(), {}, nullptr};
  api = std::make_unique<OperatorApi>(paths, std::move(options));
  play(snapshot_of(GRIMBOLD, "s1", 1));
  ASSERT_EQ(call("approve", bj::object{{"key", GRIMBOLD}}).at("action"), "approved");

  const std::string cache = gamedata::character_armory_id_cache_path(paths.state_db_path);
  std::optional<bj::value> cached;
  // The lookup runs in the background, so the cache file is polled: 600 tries of 50 ms allow about
  // 30 seconds. A file that is absent or does not parse yet leaves cached empty, and the loop
  // tries again.
  for (int n = 0; n < 600 && !cached; ++n) {
    std::optional<std::string> text = files::read_bytes_if_exists(cache);
    if (text) cached = json::parse(*text);
    if (!cached) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(cached) << "no answer was cached";
  // The cache is keyed by the full observed key, while the request below carries just the name.
  EXPECT_EQ(cached->at("characters").at(GRIMBOLD).at("armory_id"), 21002);
  const bj::array requests = armory.requests();
  ASSERT_FALSE(requests.empty());
  // The emulator keeps the request body as text, so it has to be parsed before its variables can
  // be read.
  const bj::value search =
      json::parse(std::string(requests.front().at("body").as_string())).value();
  EXPECT_EQ(search.at("variables").at("name"), "Grimbold");
}

// Goes from malformed arguments to a credential for the wrong channel and then to one that cannot
// be used. Blank text is refused as observed_key by sharing_set, although sharing_for reads it as
// no key at all. Booleans must be real ones: "no" and 1 are both refused.
TEST_F(CharacterActions, ArgumentsAndTheCredentialAreChecked) {
  struct Case {
    const char* operation;
    bj::object arguments;
    std::string error;
  } cases[] = {
      {"sharing_for", {{"observed_key", 3}}, "observed_key must be a string or null"},
      {"sharing_set", {{"category", "stats"}, {"is_public", "no"}}, "is_public must be a boolean"},
      {"sharing_set",
       {{"category", "stats"}, {"is_public", true}, {"observed_key", " "}},
       "observed_key must be a non-empty string"},
      {"sharing_reset", {{"category", ""}}, "category must be a non-empty string"},
      {"sharing_set",
       {{"category", "gear"}, {"is_public", true}},
       "unknown publish category 'gear'; valid categories: progression, stats, activity, "
       "currencies, equipped_gear, build, live_events"},
      {"channel_policy_preview",
       {{"category", "stats"}, {"proposed_is_public", 1}},
       "proposed_is_public must be a boolean"},
      {"merge", {{"key", GRIMBOLD}}, "into_key must be a non-empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(call(c.operation, c.arguments), bj::value({{"error", c.error}}));
  }

  // A credential replaced under the running service by another channel's shows nothing.
  play(snapshot_of(GRIMBOLD, "s1", 1));
  // A second credential store on the same file replaces the pairing while the service runs.
  // Address and token stay the same and the channel differs, so the channel comparison must cause
  // the refusal.
  relay::CredentialStore other(paths.credential_file(), {platform::owner_only_protection()});
  other.promote_staged(other.stage(emulator().base_url(), "4343", "otherchannel", token()));
  EXPECT_EQ(call("sharing_for", {{"observed_key", GRIMBOLD}}),
            bj::value({{"error",
                        "The paired Twitch credential does not match the active "
                        "channel. Connect Twitch again."}}));
  // Puts the right channel back, so the next part does not fail for the mismatch again.
  store_credential(paths.credential_file());

  // Without a usable credential nothing about the channel changes or is projected.
  std::filesystem::copy_file(paths.credential_file(), paths.credential_file() + ".staged");
  api->shutdown();
  api = std::make_unique<OperatorApi>(paths, no_armory());
  // Makes the DELETE count at the end cover the refused operations alone.
  emulator().reset();
  const std::string refused = "Connect Twitch before changing channel state.";
  for (const auto& [operation, arguments] :
       std::initializer_list<std::pair<const char*, bj::object>>{
           {"approve", {{"key", GRIMBOLD}}},
           {"unapprove", {{"key", GRIMBOLD}}},
           {"delete_character", {{"key", GRIMBOLD}}},
           {"merge", {{"key", RENAMED}, {"into_key", GRIMBOLD}}},
           {"set_publishing", {{"enabled", false}}},
           {"sharing_set", {{"category", "stats"}, {"is_public", true}}},
           {"sharing_reset", {{"category", "stats"}}},
       }) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(call(operation, arguments), bj::value({{"error", refused}}));
  }
  // Reading is refused too, with its own wording, because the projection depends on the paired
  // channel.
  EXPECT_EQ(call("sharing_for", {{"observed_key", GRIMBOLD}}),
            bj::value({{"error", "Connect Twitch before projecting channel state."}}));
  // The refusals come before any effect: no relay call is made and no character event is written.
  EXPECT_EQ(relay_state_calls("DELETE"), 0);
  EXPECT_TRUE(events("operator_character_action").empty());
}

}  // namespace
}  // namespace velbrook::operator_service
