/*
 * Checks how a publish source becomes the public document: which gate blocks it, which sections
 * survive consent, and how sections are cleaned and enriched. Many tests edit a copy of
 * approved_source() and send it through Fixture, whose options fix the clock, catalogs and viewer
 * context. The pinning test covers the step before that, where a stored record is joined with a
 * snapshot, and the property tests at the end run both steps in sequence and validate the outcome.
 * Small resolver doubles record what the builder asks for, or throw to show what remains when a
 * lookup fails. The memory of topology warnings already given lives outside Fixture, so it must be
 * reset before warnings are counted.
 */
#include "companion/watcher/public_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>

#include "companion/bridge/character_identity.h"
#include "companion/bridge/reader.h"
#include "companion/common/resources.h"
#include "companion/common/value.h"
#include "companion/gamedata/stat_details.h"
#include "tests/support/fixtures.h"

namespace velbrook::watcher {
namespace {

using velbrook::testing::parse;

// 2025-06-14T19:03:07Z
const time::SystemTime GENERATED_AT =
    std::chrono::system_clock::time_point(std::chrono::seconds(1749927787));

// A publish source that passes every gate, with one small payload per category.
bj::object approved_source() {
  // Other tests rely on these exact values: session s1 with sequence 7 is what the pinning test
  // matches, key-1 is what the armory id lookup expects, and level 40 reappears in the ability
  // description stats. The three paths have no mastery lists and the gear has no slots, so tests
  // that need either replace the section.
  return parse(R"({
    "observed_key": "key-1", "display_name": "Ulla", "server": "Martyrs Square", "realm": "order",
    "career_id": 1, "career_name": "Ironbreaker", "level": 40, "renown_rank": 55,
    "public_character_id": "velbrook-char:0123456789abcdef", "character_id": "c1",
    "source_observation_id": "o1", "approved": true, "publishing_enabled": true,
    "export_enabled": true, "character_present": true,
    "categories": {"character_identity": true, "progression": true, "stats": true, "activity": true,
                   "currencies": true, "equipped_gear": true, "build": true, "live_events": true},
    "source": {"snapshot_sequence": 7, "session_id": "s1", "snapshot_reason": "heartbeat",
               "content_hash": "abc", "addon_version": "1.2.0"},
    "progression": {"level": 40, "renown_rank": 55},
    "stats": {"battle_level": 40, "strength": {"value": 250, "base": 200}},
    "activity": {"zone_id": 6, "zone_name": "Ekrund"},
    "currencies": {"values": []},
    "equipped_gear": {"slots": []},
    "build": {"career_line": 1, "paths": [{"index": 1}, {"index": 2}, {"index": 3}],
              "purchased_abilities": [], "slotted_tactics": [], "morale_slots": []},
    "live_events": {"active_events": []}
  })")
      .as_object();
}

// Options with every category public, a fixed time, no viewer context and an empty topology, so
// nothing depends on the machine's generated data.
struct Fixture {
  // The options built below hold pointers to these three members, so they must outlive the
  // options. A copied Fixture would still point into the original; the tests create one in place
  // and change its options there.
  gamedata::CareerTopology topology;
  std::vector<bj::object> currencies;
  bridge::Reader reader;
  PublicStateOptions options;
  Fixture() {
    options.reader = &reader;
    options.channel_id = "12345";
    options.channel_login = "streamer";
    options.generated_at = GENERATED_AT;
    for (auto category : TRANSPORTED_ADDON_CATEGORIES) options.set_public(category, true);
    options.viewer_context = gamedata::ViewerContext();
    // An empty catalog is not the same as a null pointer here. Null makes the builder fall back to
    // the shipped data, as the mutation test does on purpose, while a pointer to an empty catalog
    // means nothing is known.
    options.career_topology_catalog = &topology;
    options.currency_catalog = &currencies;
  }
  // Takes the source as a JSON value because the builder wants a pointer to one. Passing an object
  // converts it to a temporary value, which lives until the call returns.
  PublicStateResult build(const bj::value& source) const {
    return build_public_state_from_publish_source(&source, options);
  }
  // A blocked source fails the expectation but still returns an empty object, so the test goes on
  // to report its own checks instead of reading an empty optional.
  bj::object document(const bj::value& source) const {
    auto result = build(source);
    EXPECT_EQ(result.reason, "ok");
    return result.document ? *result.document : bj::object();
  }
};

// ---- consent -----------------------------------------------------------------------------------

TEST(PublicStateBlockReason, GatesInOrderOfPrecedence) {
  using Edit = std::function<void(bj::object&)>;
  // The cases named "beats" break at least two gates at once, so the reason returned tells which
  // gate is looked at first. The others break one gate, or hold a near miss such as 1 or "true"
  // that must not count as the boolean true.
  struct Case {
    const char* name;
    Edit edit;
    const char* reason;
  } cases[] = {
      {"all allowed", [](bj::object&) {}, "ok"},
      {"stale beats everything",
       [](bj::object& s) {
         // Three gates are broken together: stale log, export switched off and no approval. The
         // stale log must win, which puts it at the front of the order.
         s["stale_log"] = true;
         s["export_enabled"] = false;
         s["approved"] = false;
       },
       "stale_session_log"},
      {"stale only when exactly true", [](bj::object& s) { s["stale_log"] = "true"; }, "ok"},
      {"export off beats hidden character",
       [](bj::object& s) {
         // Text in place of the categories object would by itself give character_payload_hidden,
         // so getting the export reason shows that the export flag is tested earlier.
         s["export_enabled"] = false;
         s["categories"] = "none";
       },
       "addon_export_disabled"},
      {"export 1 is off", [](bj::object& s) { s["export_enabled"] = 1; }, "addon_export_disabled"},
      {"categories not an object", [](bj::object& s) { s["categories"] = bj::array{}; },
       "character_payload_hidden"},
      {"identity flag as text",
       [](bj::object& s) { s["categories"].as_object()["character_identity"] = "true"; },
       "character_payload_hidden"},
      {"hidden beats missing character",
       [](bj::object& s) {
         // Removing the flag has the same effect as setting it to a wrong kind: consent has to be
         // present and true, and absence is a refusal.
         s["categories"].as_object().erase("character_identity");
         s.erase("character_present");
       },
       "character_payload_hidden"},
      {"missing character beats paused",
       [](bj::object& s) {
         // Null stands for a character that is not there, just as a missing member would.
         s["character_present"] = nullptr;
         s["publishing_enabled"] = false;
       },
       "missing_character"},
      {"paused beats unapproved",
       [](bj::object& s) {
         // The flag is removed, not set to false. A source that says nothing about publishing
         // therefore counts as paused, and that reason comes before the missing approval.
         s.erase("publishing_enabled");
         s["approved"] = false;
       },
       "channel_publishing_paused"},
      {"approved 1 is not approved", [](bj::object& s) { s["approved"] = 1; },
       "companion_not_approved"},
  };
  // One Fixture serves all cases because its options do not change; the part that varies is the
  // source, built anew for each case.
  Fixture f;
  for (const Case& c : cases) {
    bj::value source = approved_source();
    c.edit(source.as_object());
    // The reason function and the full builder are asked separately and must agree, since a caller
    // may use the first to explain what the second will do.
    EXPECT_EQ(public_state_block_reason_from_publish_source(&source), c.reason) << c.name;
    auto result = f.build(source);
    EXPECT_EQ(result.reason, c.reason) << c.name;
    // The view forces a comparison of text. Comparing the const char* with the literal directly
    // would compare two addresses.
    EXPECT_EQ(result.document.has_value(), std::string_view(c.reason) == "ok") << c.name;
  }
  // Null, text and an array are all non-objects, and they must be reported like a missing snapshot
  // instead of being searched for members.
  for (const bj::value& none : {bj::value(), bj::value("source"), bj::value(bj::array_kind)}) {
    EXPECT_EQ(public_state_block_reason_from_publish_source(&none), "no_snapshot");
    EXPECT_FALSE(f.build(none).document);
  }
  // A null pointer is a separate path from a pointer to a JSON null, though both give the same
  // reason.
  EXPECT_EQ(public_state_block_reason_from_publish_source(nullptr), "no_snapshot");
}

// Each category appears only when the addon's flag, the caller's decision and the payload all
// allow it; the other sections are untouched by that category's gates.
TEST(PublicStateConsent, SectionNeedsAddonFlagCallerDecisionAndObjectPayload) {
  // Null in this list means that the flag is erased, not that null is stored. With five flags, two
  // caller decisions and two payload kinds, each category goes through 20 combinations, and
  // exactly one of them may publish it.
  const bj::value addon_flags[] = {true, false, bj::value(), "true", 1};
  for (std::string_view category : TRANSPORTED_ADDON_CATEGORIES) {
    for (const bj::value& addon_flag : addon_flags) {
      for (bool caller : {true, false}) {
        for (bool payload_is_object : {true, false}) {
          // Source and Fixture are built again for each combination, so a flag or decision from
          // the previous round cannot leak into this one.
          bj::object source = approved_source();
          auto& categories = source["categories"].as_object();
          if (addon_flag.is_null())
            categories.erase(category);
          else
            categories[category] = addon_flag;
          // An array is valid JSON but the wrong kind for a section, so the section must be left
          // out even with both consents given.
          if (!payload_is_object) source[category] = bj::array{1, 2};
          Fixture f;
          f.options.set_public(category, caller);
          bj::object document = f.document(source);
          // Boost.JSON treats values of different kinds, such as the number 1 or the text "true"
          // against the boolean true, as unequal, so this comparison is as strict as the rule
          // under test.
          bool expected = addon_flag == bj::value(true) && caller && payload_is_object;
          EXPECT_EQ(document.contains(category), expected)
              << category << " addon=" << json::canonical(addon_flag) << " caller=" << caller
              << " object=" << payload_is_object;
          // Checking the remaining categories guards against a gate that reacts to one section by
          // dropping its neighbours or the whole document.
          for (std::string_view other : TRANSPORTED_ADDON_CATEGORIES)
            if (other != category) {
              EXPECT_TRUE(document.contains(other)) << category << " hid " << other;
            }
        }
      }
    }
  }
}

// No set_public call is made, so the source's own flags all say yes while the caller has said
// nothing. The document is still produced, with its frame but without the sections; silence from
// the caller must never publish one.
TEST(PublicStateConsent, CallerDecisionsDefaultToWithheld) {
  PublicStateOptions options;
  options.channel_id = "1";
  options.channel_login = "s";
  bj::value source = approved_source();
  auto result = build_public_state_from_publish_source(&source, options);
  ASSERT_TRUE(result.document);
  for (std::string_view category : TRANSPORTED_ADDON_CATEGORIES)
    EXPECT_FALSE(result.document->contains(category));
}

// ---- pinning -----------------------------------------------------------------------------------

TEST(PublishSourceForLatestSnapshot, PinsOnlyTheSnapshotTheStoredSourceDescribes) {
  // Payloads are stripped first, so whatever section shows up after pinning must have come from
  // the snapshot. The stats put back next are the counterexample that has to disappear.
  bj::object stored = approved_source();
  for (auto category : TRANSPORTED_ADDON_CATEGORIES) stored.erase(category);
  stored["stats"] = parse(R"({"stale": true})");  // a stored payload never survives pinning
  bj::value stored_value = stored;
  bj::value snapshot = parse(R"({
    "session_id": "s1", "sequence": 7, "export_enabled": true, "snapshot_reason": "heartbeat",
    "categories": {"character_identity": true, "activity": true}, "character": {"key": "key-1"},
    "activity": {"zone_id": 11}, "build": {"career_line": 3}})");

  // Session s1 and sequence 7 appear on both sides, so the stored approval and public id carry
  // over while the payload sections are taken from the snapshot.
  auto pinned = publish_source_for_latest_snapshot(&stored_value, &snapshot);
  ASSERT_TRUE(pinned);
  EXPECT_EQ((*pinned)["approved"], true);
  EXPECT_EQ((*pinned)["public_character_id"], "velbrook-char:0123456789abcdef");
  EXPECT_EQ((*pinned)["activity"], snapshot.at("activity"));
  // The snapshot's categories do not mention build, yet its payload is copied. Pinning moves data
  // and leaves consent to the builder, which tests the flags later.
  EXPECT_EQ((*pinned)["build"], snapshot.at("build"));
  EXPECT_FALSE(pinned->contains("stats"));
  EXPECT_EQ(stored_value.at("stats"), parse(R"({"stale": true})"));  // the input is untouched

  // The sequence compares through lenient integer reading, the session as text.
  stored_value.as_object()["source"].as_object()["snapshot_sequence"] = "7";
  // The stored sequence is now the text "7" against the number 7 in the snapshot. If the kinds had
  // to match, approval would be lost for what is the same snapshot.
  EXPECT_EQ((*publish_source_for_latest_snapshot(&stored_value, &snapshot))["approved"], true);

  // Another sequence: an approved stored record does not carry over.
  snapshot.as_object()["sequence"] = 8;
  // The snapshot says 8 while the stored record still describes 7. A source is still returned, but
  // an unapproved one, so the builder blocks it with a reason.
  pinned = publish_source_for_latest_snapshot(&stored_value, &snapshot);
  ASSERT_TRUE(pinned);
  bj::value pinned_value = *pinned;
  EXPECT_EQ(public_state_block_reason_from_publish_source(&pinned_value), "companion_not_approved");
  // Comparing the whole object also proves what is absent: the display name, observed key and
  // stored stats do not leak into the fallback, and the public id is blank. The publishing flag is
  // the stored one, as the paused check below shows.
  EXPECT_EQ(pinned_value, parse(R"({
    "approved": false, "publishing_enabled": true, "public_character_id": "", "export_enabled": true,
    "categories": {"character_identity": true, "activity": true}, "character_present": true,
    "source": {"snapshot_sequence": 8, "session_id": "s1", "snapshot_reason": "heartbeat",
               "content_hash": "", "addon_version": ""},
    "activity": {"zone_id": 11}, "build": {"career_line": 3}})"));

  // A paused channel stays paused whichever snapshot is in hand.
  stored_value.as_object()["publishing_enabled"] = false;
  // The sequences still differ, so approval is missing as well. The paused reason appears because
  // that gate comes first, and it could not appear if the stored pause had been dropped with the
  // rest of the record.
  pinned_value = *publish_source_for_latest_snapshot(&stored_value, &snapshot);
  EXPECT_EQ(public_state_block_reason_from_publish_source(&pinned_value),
            "channel_publishing_paused");

  // Without a stored source the fallback is built from the snapshot alone.
  bj::value bare =
      parse(R"({"session_id": "s2", "sequence": 1, "export_enabled": 1, "categories": [],
                             "character": "x"})");
  // Each odd member of the bare snapshot collapses to its closed form: 1 becomes false, the array
  // becomes an empty object, and a character given as text counts as not present.
  pinned = publish_source_for_latest_snapshot(nullptr, &bare);
  ASSERT_TRUE(pinned);
  EXPECT_EQ((*pinned)["export_enabled"], false);
  EXPECT_EQ((*pinned)["categories"], bj::object());
  EXPECT_EQ((*pinned)["character_present"], false);

  // A stored source alone is not enough. Without a snapshot there is nothing to publish, so the
  // result is empty and not a fallback.
  EXPECT_FALSE(publish_source_for_latest_snapshot(&stored_value, nullptr));
}

// ---- document frame ----------------------------------------------------------------------------

TEST(PublicStateDocument, FrameCharacterAndTimes) {
  Fixture f;
  f.options.ttl_seconds = 90;
  // The extra 999 milliseconds must be cut off and not rounded up: the time stays 19:03:07, and 90
  // seconds later gives 19:04:37.
  f.options.generated_at = GENERATED_AT + std::chrono::milliseconds(999);
  bj::object source = approved_source();
  // The missing version must come out as an empty string, so that readers of the document find the
  // member in place.
  source["source"].as_object().erase("addon_version");
  bj::object document = f.document(source);
  EXPECT_EQ(document["schema_version"], 2);
  EXPECT_EQ(document["generated_utc"], "2025-06-14T19:03:07Z");
  EXPECT_EQ(document["expires_utc"], "2025-06-14T19:04:37Z");
  bj::value expected_source =
      parse(R"({"addon_version": "", "snapshot_sequence": 7, "session_id": "s1",
                                        "snapshot_reason": "heartbeat", "content_hash": "abc"})");
  // The version is read from the application's resources so that this expectation follows a
  // release without an edit here.
  expected_source.as_object()["companion_version"] = resources::application_version();
  EXPECT_EQ(document["source"], expected_source);
  EXPECT_EQ(document["channel"],
            parse(R"({"twitch_channel_id": "12345", "twitch_login": "streamer"})"));
  // Equality over the whole section also shows that observed_key, character_id and
  // source_observation_id are not added to it when a public id exists.
  EXPECT_EQ(document["character"],
            parse(R"({"public_character_id": "velbrook-char:0123456789abcdef",
      "name": "Ulla", "server": "Martyrs Square", "realm": "order", "career_id": 1,
      "career_name": "Ironbreaker", "level": 40, "renown_rank": 55})"));

  // Without a public id the observed key stands in; identity members that are missing are empty.
  bj::object sparse = approved_source();
  // Text members fall back to an empty string and numeric ones to 0, so the kind of each member
  // stays the same for readers even when the source lacks it.
  for (const char* key : {"public_character_id", "display_name", "server", "level", "renown_rank"})
    sparse.erase(key);
  bj::object character = f.document(sparse)["character"].as_object();
  EXPECT_EQ(character["public_character_id"], "key-1");
  EXPECT_EQ(character["name"], "");
  EXPECT_EQ(character["server"], "");
  EXPECT_EQ(character["level"], 0);
  EXPECT_EQ(character["renown_rank"], 0);
}

// Lets a test decide the cached id through a function, which may also throw. Set answer before
// use: calling an empty std::function throws, and the last armory case expects an exception to end
// in a missing id, so a forgotten answer could look like a passing refusal.
struct FixedArmoryIds : gamedata::CharacterArmoryIdLookup {
  std::function<std::optional<std::int64_t>(std::string_view)> answer;
  std::optional<std::int64_t> cached_armory_id(std::string_view key) override {
    return answer(key);
  }
};

TEST(PublicStateDocument, ArmoryIdOnlyWhenCachedAndInRange) {
  // Published ids run from above 0 up to 2147483647, the largest signed 32-bit number. That value
  // is kept and 2147483648 is dropped. An empty published value stands for a character section
  // without the member, which is different from publishing 0 or null.
  struct Case {
    std::function<std::optional<std::int64_t>(std::string_view)> answer;
    std::optional<std::int64_t> published;
  } cases[] = {
      {[](std::string_view key) {
         // Answering for key-1 alone proves that the lookup is made with the observed key, not
         // with the public id or c1; with another key the id would be missing.
         return key == "key-1" ? std::optional<std::int64_t>(4242) : std::nullopt;
       },
       4242},
      {[](std::string_view) { return std::optional<std::int64_t>(2147483647); }, 2147483647},
      {[](std::string_view) { return std::optional<std::int64_t>(2147483648); }, std::nullopt},
      {[](std::string_view) { return std::optional<std::int64_t>(0); }, std::nullopt},
      {[](std::string_view) { return std::optional<std::int64_t>(); }, std::nullopt},
      {[](std::string_view) -> std::optional<std::int64_t> {
         // The exception must cost no more than the id. The document helper still expects the
         // reason "ok" in this case.
         throw std::runtime_error("cache gone");
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    Fixture f;
    FixedArmoryIds ids;
    ids.answer = c.answer;
    f.options.character_armory_id_resolver = &ids;
    bj::object character = f.document(approved_source())["character"].as_object();
    if (c.published) {
      EXPECT_EQ(character["armory_id"], *c.published);
    } else {
      EXPECT_FALSE(character.contains("armory_id")) << json::canonical(character);
    }
  }
}

// ---- stats -------------------------------------------------------------------------------------

TEST(PublicStats, RowsWithDescriptionsDetailsAndSoftCaps) {
  Fixture f;
  bj::object source = approved_source();
  // One row for each treatment: complete, value-only, unusable value, base without value, not an
  // object, and an unknown key. The battle level is not a stat row either and must vanish from the
  // published section.
  source["stats"] = parse(R"({
    "battle_level": 40,
    "strength": {"value": 1051, "base": 900, "extra": 1},
    "fortitude": {"value": 12, "base": 10},
    "wounds": {"value": "lots", "base": 3},
    "armor": {"base": 5},
    "parry": "not a row",
    "secret_stat": {"value": 1}})");
  bj::object stats = f.document(source)["stats"].as_object();

  std::vector<std::string> keys;
  // Keys are collected into a vector because equality of Boost.JSON objects ignores member order.
  // Fortitude is sent second but published last, so the order comes from the publisher's list and
  // not from the sender.
  for (const auto& item : stats) keys.emplace_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"strength", "wounds", "armor", "fortitude"}));  // list order

  const bj::object& strength = stats["strength"].as_object();
  EXPECT_EQ(strength.at("value"), 1051);
  EXPECT_EQ(strength.at("base"), 900);
  EXPECT_FALSE(strength.contains("extra"));
  // 1051 is one above the cap, and the last check of this test repeats the row at 1050, so
  // together they pin the comparison as strictly greater.
  EXPECT_EQ(strength.at("softcap"), true);
  EXPECT_EQ(strength.at("description").as_string(), gamedata::stat_description("strength").value());
  EXPECT_EQ(strength.at("details").as_array().size(), 4u);
  // The figure follows from the value and not the base: 1051 divided by 5 is 210.2, while 900
  // would give 180.
  EXPECT_EQ(strength.at("details").as_array()[0],
            parse(R"({"label": "Ability Damage", "value": "+210.2 DPS"})"));

  // Value-only keys lose their base; an unusable value is published as held, without extras.
  EXPECT_EQ(stats["fortitude"],
            parse(R"({"value": 12, "description": "Reduces damage dealt to you by enemies."})"));
  // Text that cannot be used as a number is passed through unchanged, but nothing is calculated
  // from it, so details and the cap flag stay away.
  EXPECT_EQ(stats["wounds"].as_object().at("value"), "lots");
  EXPECT_FALSE(stats["wounds"].as_object().contains("details"));
  EXPECT_FALSE(stats["wounds"].as_object().contains("softcap"));
  EXPECT_EQ(
      stats["armor"],
      parse(R"({"base": 5, "description": "Reduces Physical damage dealt to you by enemies."})"));

  // At the soft cap exactly nothing is flagged.
  source["stats"].as_object()["strength"].as_object()["value"] = 1050;
  EXPECT_FALSE(f.document(source)["stats"].as_object()["strength"].as_object().contains("softcap"));
}

// ---- activity and scenario composition ----------------------------------------------------------

bj::value composition_with_order(std::string_view order_rows) {
  // The rows are spliced in as raw JSON text, which lets a case supply something that is not a
  // list. The destruction side stays empty so that the order side alone decides the result.
  return parse(std::string(R"({"order": )") + std::string(order_rows) + R"(, "destruction": []})");
}

// Raw rows of career, digit and count are merged into rows of career line and role. Digit 0 is the
// default role and other digits count as altspec: three players with digit 0 and two with digit 7
// on career 20 become one tank row with count 5 and altspec_count 2. A bad row rejects the whole
// composition, while a career without a line is skipped yet still counts toward the limit of 48
// players: 47 unknown plus 1 passes, 48 plus 1 does not.
TEST(PublicScenarioComposition, ReducesToCareerLineAndRole) {
  struct Case {
    const char* name;
    const char* order_rows;
    // Null means that the composition must be refused as a whole, which differs from "[]", an
    // accepted composition with no publishable rows.
    const char* expected;  // public order rows
  } cases[] = {
      {"digit 0 is the default role, digit 2 melee",
       R"([{"career_id": 20, "digit": 0, "count": 3}, {"career_id": 20, "digit": 2, "count": 1}])",
       R"([{"career_id": 1, "role": "tank", "count": 3},
           {"career_id": 1, "role": "melee", "count": 1, "altspec_count": 1}])"},
      {"digit 7 means the default role but counts as altspec",
       R"([{"career_id": 20, "digit": 0, "count": 3}, {"career_id": 20, "digit": 2, "count": 1},
           {"career_id": 20, "digit": 7, "count": 2}])",
       R"([{"career_id": 1, "role": "tank", "count": 5, "altspec_count": 2},
           {"career_id": 1, "role": "melee", "count": 1, "altspec_count": 1}])"},
      {"lines ascend, default first then public role order",
       R"([{"career_id": 102, "digit": 4, "count": 2}, {"career_id": 61, "digit": 0, "count": 1},
           {"career_id": 60, "digit": 1, "count": 1}, {"career_id": 60, "digit": 0, "count": 2}])",
       R"([{"career_id": 9, "role": "melee", "count": 2},
           {"career_id": 9, "role": "tank", "count": 1, "altspec_count": 1},
           {"career_id": 10, "role": "tank", "count": 1},
           {"career_id": 19, "role": "healer", "count": 2, "altspec_count": 2}])"},
      {"a career without a line is skipped", R"([{"career_id": 5, "digit": 0, "count": 40}])",
       "[]"},
      {"exactly 48 players",
       R"([{"career_id": 5, "digit": 0, "count": 47}, {"career_id": 21, "digit": 0, "count": 1}])",
       R"([{"career_id": 2, "role": "melee", "count": 1}])"},
      {"destruction line on the order side", R"([{"career_id": 24, "digit": 0, "count": 1}])",
       nullptr},
      {"same career and digit twice",
       R"([{"career_id": 20, "digit": 0, "count": 1}, {"career_id": 20, "digit": 0, "count": 1}])",
       nullptr},
      {"49 players, unknown careers counted",
       R"([{"career_id": 5, "digit": 0, "count": 48}, {"career_id": 20, "digit": 0, "count": 1}])",
       nullptr},
      {"two off-default roles on one line",
       R"([{"career_id": 21, "digit": 1, "count": 1}, {"career_id": 21, "digit": 4, "count": 1}])",
       nullptr},
      {"extra member", R"([{"career_id": 20, "digit": 0, "count": 1, "name": "x"}])", nullptr},
      {"missing member", R"([{"career_id": 20, "count": 1}])", nullptr},
      {"boolean count", R"([{"career_id": 20, "digit": 0, "count": true}])", nullptr},
      {"fractional count", R"([{"career_id": 20, "digit": 0, "count": 1.0}])", nullptr},
      {"count 0", R"([{"career_id": 20, "digit": 0, "count": 0}])", nullptr},
      {"digit 10", R"([{"career_id": 20, "digit": 10, "count": 1}])", nullptr},
      {"career 128", R"([{"career_id": 128, "digit": 0, "count": 1}])", nullptr},
      {"row not an object", R"([[20, 0, 1]])", nullptr},
      {"rows not a list", R"({"career_id": 20})", nullptr},
  };
  for (const Case& c : cases) {
    auto result = public_scenario_composition(composition_with_order(c.order_rows));
    // Refusal cases end here; reading the result below would dereference an empty optional.
    if (!c.expected) {
      EXPECT_FALSE(result) << c.name;
      continue;
    }
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ((*result)["order"], parse(c.expected))
        << c.name << ": " << json::canonical((*result)["order"]);
    EXPECT_EQ((*result)["destruction"], bj::array()) << c.name;
  }

  // Both sides have to be present and nothing else beside them, so a missing destruction list and
  // an additional neutral list are refused alike.
  for (const char* shape :
       {R"({"order": []})", R"({"order": [], "destruction": [], "neutral": []})", "[]"})
    EXPECT_FALSE(public_scenario_composition(parse(shape))) << shape;
}

// Career 24 belongs to a destruction line and is listed under order, which makes the composition
// invalid. The zone members must survive that, and the builder still adds the partner zone, 11 for
// zone 6.
TEST(PublicActivity, CompositionDroppedAloneWhenMalformed) {
  Fixture f;
  bj::object source = approved_source();
  source["activity"] = parse(R"({"zone_id": 6, "zone_name": "Ekrund", "in_rvr": true,
      "scenario_composition": {"order": [{"career_id": 24, "digit": 0, "count": 1}], "destruction": []}})");
  EXPECT_EQ(f.document(source)["activity"],
            parse(R"({"zone_id": 6, "zone_name": "Ekrund", "in_rvr": true,
                      "paired_zone_id": 11, "paired_zone_name": "Mount Bloodhorn"})"));
}

// The shared pointer to a const object lets the options hold the catalog without letting the
// builder change it.
gamedata::ViewerContext viewer_context(std::string_view text) {
  return std::make_shared<const bj::object>(parse(text).as_object());
}

// Zone context is built from the current zone first and its partner second, and the partner
// appears only if the current zone has lore itself. Scenario context needs in_scenario to be
// exactly true and an id the catalog knows. Ids must be numbers in the activity although the
// catalog's keys are text, so a zone id of "3" finds nothing.
TEST(PublicActivity, ZoneAndScenarioContextFromTheViewerCatalog) {
  const std::string long_name(90, 'n');
  // The accented letter takes two bytes and the euro sign below takes three. Cutting after 800 or
  // 512 bytes would split a character and leave invalid UTF-8, so these texts tell a code point
  // limit from a byte limit.
  const std::string long_lore = std::string(799, 'a') + "\xC3\xA9\xC3\xA9";  // 801 code points
  const std::string long_summary = std::string(511, 's') + "\xE2\x82\xAC\xE2\x82\xAC";
  struct Case {
    const char* name;
    std::string activity;
    // JSON text for the catalog's zones object, spliced in below, with zone ids as text keys.
    std::string zones;
    const char* expected_zone_context;  // null: none
    bool scenario_context;
  } cases[] = {
      {"current and partner", R"({"zone_id": 6, "zone_name": "Ekrund"})",
       R"({"6": {"lore": "dwarf hold"}, "11": {"lore": "mountain"}})",
       R"({"zones": [{"zone_id": 6, "name": "Ekrund", "lore": "dwarf hold"},
                     {"zone_id": 11, "name": "Mount Bloodhorn", "lore": "mountain"}]})",
       false},
      {"partner without lore", R"({"zone_id": 6, "zone_name": "Ekrund"})",
       R"({"6": {"lore": "dwarf hold"}})",
       R"({"zones": [{"zone_id": 6, "name": "Ekrund", "lore": "dwarf hold"}]})", false},
      {"never the partner alone", R"({"zone_id": 6, "zone_name": "Ekrund"})",
       R"({"11": {"lore": "mountain"}})", nullptr, false},
      {"unpaired zone", R"({"zone_id": 3, "zone_name": "Altdorf"})", R"({"3": {"lore": "city"}})",
       R"({"zones": [{"zone_id": 3, "name": "Altdorf", "lore": "city"}]})", false},
      {"zone id as text", R"({"zone_id": "3", "zone_name": "Altdorf"})",
       R"({"3": {"lore": "city"}})", nullptr, false},
      {"empty zone name", R"({"zone_id": 3, "zone_name": ""})", R"({"3": {"lore": "city"}})",
       nullptr, false},
      {"empty lore", R"({"zone_id": 3, "zone_name": "Altdorf"})", R"({"3": {"lore": ""}})", nullptr,
       false},
      {"in scenario", R"({"zone_id": 0, "in_scenario": true, "scenario_id": 2000})", "{}", nullptr,
       true},
      {"scenario id without the flag", R"({"in_scenario": 1, "scenario_id": 2000})", "{}", nullptr,
       false},
      {"unknown scenario", R"({"in_scenario": true, "scenario_id": 2001})", "{}", nullptr, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    // Scenario 2000 is in the catalog for every case, so whether scenario context appears depends
    // on the activity alone.
    f.options.viewer_context = viewer_context(
        R"({"schema": 1, "zones": )" + c.zones +
        R"(, "scenarios": {"2000": {"name": "Gates of Ekrund", "description": "Hold the flags."}}})");
    bj::object source = approved_source();
    source["activity"] = parse(c.activity);
    bj::object activity = f.document(source)["activity"].as_object();
    if (c.expected_zone_context) {
      EXPECT_EQ(activity["zone_context"], parse(c.expected_zone_context)) << c.name;
    } else {
      EXPECT_FALSE(activity.contains("zone_context")) << c.name;
    }
    if (c.scenario_context) {
      EXPECT_EQ(activity["scenario_context"],
                parse(R"({"objective_rules_summary": "Hold the flags."})"))
          << c.name;
    } else {
      EXPECT_FALSE(activity.contains("scenario_context")) << c.name;
    }
  }

  // Texts are cut by code points.
  Fixture f;
  bj::object catalog = parse(R"({"zones": {}, "scenarios": {}})").as_object();
  // Boost.JSON reads a braced list of pairs that start with a string as an object, so this stores
  // {"lore": ...} and not a nested array.
  catalog["zones"].as_object()["3"] = {{"lore", long_lore}};
  catalog["scenarios"].as_object()["9"] = {{"name", "x"}, {"description", long_summary}};
  f.options.viewer_context = std::make_shared<const bj::object>(catalog);
  bj::object source = approved_source();
  source["activity"] = {
      {"zone_id", 3}, {"zone_name", long_name}, {"in_scenario", true}, {"scenario_id", 9}};
  bj::object activity = f.document(source)["activity"].as_object();
  const auto& zone = activity["zone_context"].as_object()["zones"].as_array()[0].as_object();
  // The 90 letters are cut to 80. The lore goes from 801 to 800 code points, keeping one accented
  // letter, and the summary below from 513 to 512, keeping one euro sign.
  EXPECT_EQ(zone.at("name").as_string(), std::string(80, 'n'));
  EXPECT_EQ(zone.at("lore").as_string(), std::string(799, 'a') + "\xC3\xA9");
  EXPECT_EQ(activity["scenario_context"].as_object()["objective_rules_summary"].as_string(),
            std::string(511, 's') + "\xE2\x82\xAC");
}

// ---- currencies --------------------------------------------------------------------------------

TEST(PublicCurrencies, FilteredAndOrderedByTheCatalog) {
  // The catalog's order is the public order, and its labels, descriptions and icons replace what
  // the addon sends. The medal's icon is one above the signed 32-bit maximum, so it must be left
  // out while the medal itself stays.
  std::vector<bj::object> catalog;
  for (
      const char* row : {
          R"({"key": "money", "label": "Money", "description": "Coin.", "source": "player_money"})",
          R"({"key": "crest", "label": "Crest", "source": "item", "item_id": 5, "armory_icon": 77, "icon_num": 88})",
          R"({"key": "medal", "label": "Medal", "source": "item", "item_id": 6, "armory_icon": 2147483648})",
          R"({"key": "token", "label": "Token", "source": "item", "item_id": 7})",
      })
    catalog.push_back(parse(row).as_object());

  // The rows are sent out of catalog order, and several break a single rule. A row needs a
  // non-empty text key, a label from itself or the catalog, a whole amount of at least 0, and
  // seen_this_session set to true. Crest is sent twice to settle which amount wins.
  bj::value currencies = parse(R"({"values": [
    {"key": "zeal", "label": "Zeal", "amount": 4, "seen_this_session": true, "unit": "points"},
    {"key": "medal", "label": "ignored", "amount": 2, "seen_this_session": true},
    {"key": "money", "label": "x", "amount": 100, "seen_this_session": true, "unit": "brass"},
    {"key": "crest", "amount": 1, "seen_this_session": true},
    {"key": "crest", "amount": 9, "seen_this_session": true},
    {"key": "token", "amount": 3, "seen_this_session": false},
    {"key": "unseen", "label": "Unseen", "amount": 1},
    {"key": "negative", "label": "Negative", "amount": -1, "seen_this_session": true},
    {"key": "fraction", "label": "Fraction", "amount": 1.5, "seen_this_session": true},
    {"key": "flag", "label": "Flag", "amount": true, "seen_this_session": true},
    {"key": "unlabelled", "label": "", "amount": 1, "seen_this_session": true},
    {"key": "", "label": "Empty", "amount": 1, "seen_this_session": true},
    {"key": 5, "label": "Numeric", "amount": 1, "seen_this_session": true},
    "not a row",
    {"key": "glory", "label": "Glory", "amount": 0, "seen_this_session": true, "unit": "brass"}
  ]})");
  // Catalog currencies come first in catalog order, then unknown ones as sent, so zeal precedes
  // glory. The later crest row wins with 9, crest needs no label of its own, an amount of 0 is
  // kept, and the unit survives as "brass" but not as "points".
  EXPECT_EQ(public_currencies(currencies, catalog), parse(R"({"values": [
    {"key": "money", "label": "Money", "amount": 100, "description": "Coin.", "unit": "brass"},
    {"key": "crest", "label": "Crest", "amount": 9, "armory_icon": 77, "icon_num": 88},
    {"key": "medal", "label": "Medal", "amount": 2},
    {"key": "zeal", "label": "Zeal", "amount": 4},
    {"key": "glory", "label": "Glory", "amount": 0, "unit": "brass"}
  ]})"));

  // A missing or malformed list still gives an empty values array, so readers find the same shape
  // when there is nothing to show.
  for (const char* shape : {R"({"values": {}})", R"({})"})
    EXPECT_EQ(public_currencies(parse(shape), catalog), parse(R"({"values": []})")) << shape;
}

// ---- build -------------------------------------------------------------------------------------

struct RecordingAbilities : gamedata::AbilityMetadataEnricher {
  // Keeps the arguments of the latest call so that a test can inspect what the builder asked for.
  // The ids are stored in the order received, which makes sorting and removal of duplicates
  // visible.
  std::vector<std::int64_t> ids;
  std::optional<bj::object> stats;
  bool fail = false;
  bj::object enrich(const std::vector<std::int64_t>& ability_ids,
                    const std::optional<bj::object>& description_stats) override {
    ids = ability_ids;
    stats = description_stats;
    if (fail) throw std::runtime_error("metadata cache unreadable");
    bj::object out;
    // Naming the entry after the first id lets a test recognise the resolver's answer in the
    // document. front() needs at least one id, which the builds used with this struct supply.
    out[std::to_string(ability_ids.front())] = {{"name", "First"}};
    return out;
  }
};

// Gives the build under test four known stats, which are the ones passed on for ability
// descriptions. The level of 40 stays as approved_source() set it.
bj::object build_source(std::string_view build) {
  bj::object source = approved_source();
  source["build"] = parse(build);
  source["stats"] = parse(R"({"strength": {"value": 120}, "ballistic_skill": {"value": 30},
                              "intelligence": {"value": 15}, "willpower": {"value": 200}})");
  return source;
}

// Deliberately untidy but acceptable: the paths arrive as 3, 1, 2, and abilities, tactics and
// morales contain repeats. The one invalid part is renown, whose advanced line precedes the basic
// one.
constexpr const char* LIVE_BUILD = R"({
  "career_line": 1,
  "paths": [{"index": 3, "mastery": [31, 32, 33, 34, 35, 36, 37]},
            {"index": 1, "mastery": [11, 12, 13, 14, 15, 16, 17]},
            {"index": 2, "mastery": [21, 22, 23, 24, 25, 26, 27]}],
  "purchased_abilities": [9, 4, 9, 2], "slotted_tactics": [8, 8], "morale_slots": [0, 6, 6],
  "renown": {"lines": [{"category": "advanced"}, {"category": "basic"}]}})";

TEST(PublicBuild, NormalisedWithTopologyAndAbilityMetadata) {
  Fixture f;
  // The catalog is keyed by career line. Its mastery lists hold just 1, 2 or 3, values that differ
  // from the live ids, so it is easy to see which of the two ends up in the document.
  f.topology[1] = parse(R"({"career": "Ironbreaker", "core_abilities": [100], "core_tactics": [101],
      "core_morales": [102], "mastery_thresholds": [3, 5, 7, 9, 11, 13, 15],
      "source_versions": {"catalog": "sha256:00"},
      "paths": [{"index": 1, "name_hint": "A", "description_hint": "", "mastery": [1, 1, 1, 1, 1, 1, 1], "core": [201]},
                {"index": 2, "name_hint": "B", "description_hint": "", "mastery": [2, 2, 2, 2, 2, 2, 2], "core": []},
                {"index": 3, "name_hint": "C", "description_hint": "", "mastery": [3, 3, 3, 3, 3, 3, 3], "core": [203]}]})")
                      .as_object();
  RecordingAbilities abilities;
  f.options.ability_metadata_resolver = &abilities;
  ::testing::internal::CaptureStderr();
  bj::object build = f.document(build_source(LIVE_BUILD))["build"].as_object();
  std::string warnings = ::testing::internal::GetCapturedStderr();
  // The fault in renown must be announced on stderr, because the document itself gives no hint
  // that something was left out.
  EXPECT_NE(warnings.find("build_renown_invalid"), std::string::npos) << warnings;

  EXPECT_EQ(build["paths"], parse(R"([{"index": 1, "mastery": [11, 12, 13, 14, 15, 16, 17]},
                                      {"index": 2, "mastery": [21, 22, 23, 24, 25, 26, 27]},
                                      {"index": 3, "mastery": [31, 32, 33, 34, 35, 36, 37]}])"));
  // Purchased abilities and tactics are treated as sets, sorted and without repeats, so 9, 4, 9, 2
  // becomes 2, 4, 9.
  EXPECT_EQ(build["purchased_abilities"], parse("[2, 4, 9]"));
  EXPECT_EQ(build["slotted_tactics"], parse("[8]"));
  // Morales keep their order, the repeat and the 0, because here the position of a value matters.
  // Sorting or merging them would move an ability to another slot.
  EXPECT_EQ(build["morale_slots"], parse("[0, 6, 6]"));
  EXPECT_FALSE(build.contains("renown"));  // advanced before basic

  const bj::object& topology = build["topology"].as_object();
  // The version text from the topology catalog is not passed on; both public members hold the word
  // "catalog" instead.
  EXPECT_EQ(topology.at("source_versions"),
            parse(R"({"rorbuilder": "catalog", "warbuilder": "catalog"})"));
  EXPECT_EQ(topology.at("paths").as_array()[1].as_object().at("mastery"),
            parse("[21, 22, 23, 24, 25, 26, 27]"));
  // The live mastery ids must be written into a copy. Writing them into the catalog would carry
  // one character's ids into later documents built from the same topology.
  EXPECT_EQ(f.topology[1]["paths"].as_array()[1].as_object().at("mastery"),
            parse("[2, 2, 2, 2, 2, 2, 2]"));

  // The union of all sources, ascending and without repeats: purchased 2, 4, 9, tactic 8, morale
  // 6, the 21 live mastery ids, and the topology's core ids 100 to 102, 201 and 203. The 0 in the
  // morale slots is skipped. The absence of 1 and 3 shows that the topology's own mastery lists
  // are not used.
  std::vector<std::int64_t> expected_ids = {2,  4,  6,  8,  9,   11,  12,  13,  14, 15, 16,
                                            17, 21, 22, 23, 24,  25,  26,  27,  31, 32, 33,
                                            34, 35, 36, 37, 100, 101, 102, 201, 203};
  EXPECT_EQ(abilities.ids, expected_ids);
  // The values are flattened from the stat rows and the names change on the way, with
  // ballistic_skill becoming ballisticSkill. The level comes from the top of the source.
  EXPECT_EQ(abilities.stats,
            parse(R"({"level": 40, "strength": 120, "ballisticSkill": 30, "intelligence": 15,
                                       "willpower": 200})")
                .as_object());
  // The key is 2 because the resolver names its entry after the first id it was given, the lowest
  // of the sorted list.
  EXPECT_EQ(build["abilities"], parse(R"({"2": {"name": "First"}})"));

  // Metadata entries are the resolver's to shape; without them the document validates.
  f.options.ability_metadata_resolver = nullptr;
  // Gear is withheld too, so the contract check below covers the build without depending on the
  // gear section.
  f.options.equipped_gear_is_public = false;
  bj::value document = f.document(build_source(LIVE_BUILD));
  EXPECT_EQ(f.reader.validate_public_state_contract(document), bridge::ErrorList{});
}

// Description stats are passed on complete or not at all. One missing, negative or fractional
// stat, or a level of 0, 256 or text, withholds the whole set, since a partial set would let
// descriptions be calculated from mixed data.
TEST(PublicBuild, AbilityDescriptionStatsOnlyWhenAllUsable) {
  using Edit = std::function<void(bj::object&)>;
  struct Case {
    const char* name;
    Edit edit;
  } cases[] = {
      {"level 0", [](bj::object& s) { s["level"] = 0; }},
      {"level 256", [](bj::object& s) { s["level"] = 256; }},
      {"level as text", [](bj::object& s) { s["level"] = "40"; }},
      {"stats missing", [](bj::object& s) { s.erase("stats"); }},
      {"fractional stat",
       [](bj::object& s) {
         s["stats"].as_object()["willpower"] = {{"value", 2.5}};
       }},
      {"negative stat",
       [](bj::object& s) {
         s["stats"].as_object()["strength"] = {{"value", -1}};
       }},
      {"stat missing", [](bj::object& s) { s["stats"].as_object().erase("intelligence"); }},
  };
  for (const Case& c : cases) {
    Fixture f;
    RecordingAbilities abilities;
    f.options.ability_metadata_resolver = &abilities;
    // The paths have no mastery and the Fixture has no topology, so the purchased ability 5 is the
    // one id the resolver can receive.
    bj::object source =
        build_source(R"({"career_line": 1, "paths": [{"index": 1}, {"index": 2}, {"index": 3}],
        "purchased_abilities": [5], "slotted_tactics": [], "morale_slots": []})");
    c.edit(source);
    ::testing::internal::CaptureStderr();
    // A build without topology may write a warning, so stderr is captured around this call to keep
    // it out of the test log.
    f.document(source);
    ::testing::internal::GetCapturedStderr();
    // The resolver is still asked for its metadata when the stats are unusable; just the second
    // argument is empty.
    EXPECT_EQ(abilities.ids, std::vector<std::int64_t>{5}) << c.name;
    EXPECT_FALSE(abilities.stats) << c.name;
  }
}

// Each build breaks one rule and is otherwise well formed, so a case failing here names the rule
// that was lost. An ability id of 0 is refused while a morale of 0 is allowed in LIVE_BUILD.
// Mastery goes with all three paths or with none: three bare paths are valid, two filled ones and
// a bare one are not.
TEST(PublicBuild, MalformedBuildsAreLeftOut) {
  struct Case {
    const char* name;
    const char* build;
  } cases[] = {
      {"purchased 0", R"({"career_line": 1, "paths": [{"index": 1}, {"index": 2}, {"index": 3}],
          "purchased_abilities": [0], "slotted_tactics": [], "morale_slots": []})"},
      {"tactic as text", R"({"career_line": 1, "paths": [{"index": 1}, {"index": 2}, {"index": 3}],
          "purchased_abilities": [], "slotted_tactics": ["8"], "morale_slots": []})"},
      {"negative morale", R"({"career_line": 1, "paths": [{"index": 1}, {"index": 2}, {"index": 3}],
          "purchased_abilities": [], "slotted_tactics": [], "morale_slots": [-1]})"},
      {"boolean morale", R"({"career_line": 1, "paths": [{"index": 1}, {"index": 2}, {"index": 3}],
          "purchased_abilities": [], "slotted_tactics": [], "morale_slots": [true]})"},
      {"repeated path index",
       R"({"career_line": 1, "paths": [{"index": 1}, {"index": 1}, {"index": 3}],
          "purchased_abilities": [], "slotted_tactics": [], "morale_slots": []})"},
      {"two paths", R"({"career_line": 1, "paths": [{"index": 1}, {"index": 2}],
          "purchased_abilities": [], "slotted_tactics": [], "morale_slots": []})"},
      {"mastery on two paths only", R"({"career_line": 1,
          "paths": [{"index": 1, "mastery": [1, 2, 3, 4, 5, 6, 7]}, {"index": 2, "mastery": [8, 9, 10, 11, 12, 13, 14]},
                    {"index": 3}],
          "purchased_abilities": [], "slotted_tactics": [], "morale_slots": []})"},
      {"career line 0", R"({"career_line": 0, "paths": [{"index": 1}, {"index": 2}, {"index": 3}],
          "purchased_abilities": [], "slotted_tactics": [], "morale_slots": []})"},
      {"missing morale slots",
       R"({"career_line": 1, "paths": [{"index": 1}, {"index": 2}, {"index": 3}],
          "purchased_abilities": [], "slotted_tactics": []})"},
  };
  for (const Case& c : cases) {
    Fixture f;
    bj::object document = f.document(build_source(c.build));
    EXPECT_FALSE(document.contains("build")) << c.name;
    // The stats show that a bad build costs its own section and not the document.
    EXPECT_TRUE(document.contains("stats")) << c.name;
  }
}

TEST(PublicBuild, WithoutTopologyWarnsOncePerCareerLine) {
  Fixture f;
  // The career lines already warned about are remembered outside the Fixture, so a build from an
  // earlier test could silence a warning expected here. The reset has to come before the first
  // build.
  reset_build_topology_warnings();
  auto build_for_line = [&](int line) {
    bj::object source = build_source(R"({"paths": [{"index": 1}, {"index": 2}, {"index": 3}],
        "purchased_abilities": [], "slotted_tactics": [], "morale_slots": []})");
    source["build"].as_object()["career_line"] = line;
    return f.document(source);
  };
  ::testing::internal::CaptureStderr();
  bj::object first = build_for_line(7);
  build_for_line(7);
  build_for_line(8);
  std::string warnings = ::testing::internal::GetCapturedStderr();
  // The full text is compared, so a third warning, another key order or a missing line break would
  // show. Each warning is one JSON object on a line of its own.
  EXPECT_EQ(warnings,
            "{\"career_line\": 7, \"event\": \"build_topology_missing\", \"warning\": \"publishing "
            "build without career topology\"}\n"
            "{\"career_line\": 8, \"event\": \"build_topology_missing\", \"warning\": \"publishing "
            "build without career topology\"}\n");
  // Missing topology does not hold back the build. It is published without that member, and
  // abilities is still present as an empty object.
  EXPECT_FALSE(first["build"].as_object().contains("topology"));
  EXPECT_EQ(first["build"].as_object()["abilities"], bj::object());
}

// ---- gear --------------------------------------------------------------------------------------

struct Icons : gamedata::ItemIconEnricher {
  // Adds an icon to the first slot's item in a copy, or throws when fail is set. The gear must
  // have at least one slot with an item object, which the default gear of approved_source() does
  // not.
  bool fail = false;
  bj::object enrich(const bj::object& gear) override {
    if (fail) throw std::runtime_error("icon cache unreadable");
    bj::object copy = gear;
    copy["slots"].as_array()[0].as_object()["item"].as_object()["armory_icon"] = 9;
    return copy;
  }
};

TEST(PublicGear, ThroughTheIconResolverOrAsSent) {
  const bj::value gear = parse(R"({"slots": [{"slot": "helm", "item": {"item_id": 1}}]})");
  struct Case {
    bool resolver;
    bool fail;
    const char* expected;
  } cases[] = {
      {false, false, R"({"slots": [{"slot": "helm", "item": {"item_id": 1}}]})"},
      {true, false, R"({"slots": [{"slot": "helm", "item": {"item_id": 1, "armory_icon": 9}}]})"},
      {true, true, R"({"slots": [{"slot": "helm", "item": {"item_id": 1}}]})"},
  };
  // Without a resolver and with a failing one the outcome is the same: the gear goes out as it was
  // sent. An icon problem must not hide the equipment.
  for (const Case& c : cases) {
    Fixture f;
    Icons icons;
    icons.fail = c.fail;
    if (c.resolver) f.options.armory_icon_resolver = &icons;
    bj::object source = approved_source();
    source["equipped_gear"] = gear;
    EXPECT_EQ(f.document(source)["equipped_gear"], parse(c.expected));
    EXPECT_EQ(source["equipped_gear"], gear);
  }
}

// ---- mutated snapshots -------------------------------------------------------------------------

// One random change somewhere in the document: a member removed, a value replaced by one of
// another kind or by a boundary number, a list element repeated, dropped or swapped.
void mutate(bj::value& root, std::mt19937& rng) {
  // Walks down from the root to a random node and changes it there. The walk can end at the root
  // itself when a scalar child is drawn and then passed over, so the whole snapshot may turn into
  // a plain number or text.
  bj::value* node = &root;
  std::uniform_int_distribution<int> coin(0, 3);
  while (true) {
    std::size_t size = node->is_object()  ? node->get_object().size()
                       : node->is_array() ? node->get_array().size()
                                          : 0;
    // The empty check must come first: with size 0 the range 0 to size - 1 below would wrap
    // around. Apart from the root, a container is chosen as the target with a chance of one in
    // four.
    if (size == 0 || (node != &root && coin(rng) == 0)) break;
    std::size_t pick = std::uniform_int_distribution<std::size_t>(0, size - 1)(rng);
    bj::value* child = node->is_object() ? &(node->get_object().begin() + pick)->value()
                                         : &node->get_array()[pick];
    if (!child->is_object() && !child->is_array()) {
      // Three times out of four the scalar itself is the target, otherwise its parent, which is
      // how a small object or list gets a member removed or repeated.
      if (coin(rng) != 0) node = child;
      break;
    }
    node = child;
  }
  // Several values sit next to limits tested above, such as 48 and 49 players, 256 as a level and
  // 2147483647 against 2147483648. The others change the kind, which tests code that expects a
  // certain one.
  static const bj::value replacements[] = {nullptr,
                                           true,
                                           false,
                                           0,
                                           1,
                                           -1,
                                           2,
                                           3,
                                           7,
                                           20,
                                           24,
                                           48,
                                           49,
                                           60,
                                           127,
                                           255,
                                           256,
                                           2147483647,
                                           std::int64_t(2147483648),
                                           1.5,
                                           -0.5,
                                           "",
                                           "x",
                                           "brass",
                                           "true",
                                           bj::array(),
                                           bj::object()};
  // The action is drawn without regard to the node's kind, so erasing from a number, for example,
  // does nothing. A call may thus leave the document as it was.
  switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
    case 0:
      *node = replacements[std::uniform_int_distribution<std::size_t>(
          0, std::size(replacements) - 1)(rng)];
      break;
    case 1:
      if (node->is_int64())
        *node = node->get_int64() + std::uniform_int_distribution<int>(-2, 2)(rng);
      break;
    case 2:
      if (node->is_object() && !node->get_object().empty()) {
        auto& o = node->get_object();
        o.erase(o.begin() + std::uniform_int_distribution<std::size_t>(0, o.size() - 1)(rng));
      }
      break;
    case 3:
      if (node->is_array() && !node->get_array().empty()) {
        auto& a = node->get_array();
        // The explicit copy exists before push_back can reallocate, so the repeated element is not
        // read from storage that is being replaced.
        a.push_back(bj::value(a[std::uniform_int_distribution<std::size_t>(0, a.size() - 1)(rng)]));
      }
      break;
    default:
      if (node->is_array() && node->get_array().size() > 1) {
        auto& a = node->get_array();
        std::swap(a[0], a[a.size() - 1]);
      }
      break;
  }
}

// What the state store would hold for an approved character of this snapshot.
bj::object stored_source_for(const bj::value& snapshot) {
  // A snapshot without a character passes a JSON null on, so this helper also works for mutants
  // that lost the member or are no longer objects.
  bj::object stored =
      bridge::character_identity_metadata(value::member(snapshot, "character")
                                              ? *value::member(snapshot, "character")
                                              : bj::value())
          .to_json();
  stored["approved"] = true;
  stored["publishing_enabled"] = true;
  stored["public_character_id"] = bridge::public_character_id_for(
      "streamer", value::as_text(value::member(stored, "observed_key")), 1);
  // Flags are normalised here the way the pinning test expects of the fallback source: a flag
  // counts when it is true, and categories that are not an object become an empty one.
  stored["export_enabled"] = value::is_true(value::member(snapshot, "export_enabled"));
  const bj::value* categories = value::member(snapshot, "categories");
  stored["categories"] =
      categories && categories->is_object() ? *categories : bj::value(bj::object_kind);
  // at() throws for a missing member, so the lookup on its left has to succeed first.
  stored["character_present"] =
      value::member(snapshot, "character") && snapshot.at("character").is_object();
  // Session and sequence are read from the mutant itself so that pinning can match the two and
  // keep the approval. With a fixed s1 and 7, a mutant with another sequence would lose approval
  // and produce no document to validate.
  stored["source"] = {
      {"snapshot_sequence", value::to_int(value::member(snapshot, "sequence"))},
      {"session_id", value::as_text(value::member(snapshot, "session_id"))},
      {"snapshot_reason", value::as_text(value::member(snapshot, "snapshot_reason"))},
      {"content_hash", value::as_text(value::member(snapshot, "content_hash"))},
      {"addon_version", value::as_text(value::member(snapshot, "addon_version"))}};
  return stored;
}

// Two promises are tested. No mutant may make pinning or building throw, and a mutant that still
// passes the addon's own validation must, if it gives a document, give one that meets the public
// contract.
TEST(PublicStateProperty, MutatedSnapshotsNeverThrowAndValidInputGivesValidOutput) {
  // Inside this namespace testing means velbrook::testing, which is why GoogleTest's own functions
  // are written with a leading :: here.
  const bj::value fixture = testing::snapshot_record("s1", 7);
  Fixture f;
  // The unchanged snapshot has to be valid, or hardly any mutant would reach the contract check.
  ASSERT_EQ(f.reader.validate_addon_snapshot(fixture), bridge::ErrorList{});
  f.options.career_topology_catalog = nullptr;  // the shipped topology and currencies
  f.options.currency_catalog = nullptr;
  f.options.viewer_context =
      viewer_context(R"({"zones": {"8": {"lore": "A pass."}, "2": {"lore": "Badlands."}},
      "scenarios": {"2000": {"name": "Gates", "description": "Hold the flags."}}})");
  // The fixed seed makes a failure repeatable with the same standard library; distributions may
  // map the engine's numbers differently in another one.
  std::mt19937 rng(20250614);
  int valid_mutants = 0;
  std::map<std::string, int> failures;  // first public-state error of each failing valid mutant
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 1500; ++i) {
    // A deep copy for each round, so that changes do not pile up: a mutant is one to three mutate
    // calls away from the valid snapshot.
    bj::value mutant(fixture, bj::storage_ptr());
    int changes = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int c = 0; c < changes; ++c) mutate(mutant, rng);
    bj::value stored = stored_source_for(mutant);
    std::optional<bj::object> source;
    PublicStateResult result;
    ASSERT_NO_THROW({
      source = publish_source_for_latest_snapshot(&stored, &mutant);
      bj::value source_value = source ? bj::value(*source) : bj::value();
      result = f.build(source_value);
    }) << json::canonical(mutant);
    // Invalid mutants and blocked ones have done their part by not throwing. The contract is
    // demanded just where the input was valid and a document came out.
    if (!f.reader.validate_addon_snapshot(mutant).empty() || !result.document) continue;
    ++valid_mutants;
    bridge::ErrorList errors = f.reader.validate_public_state_contract(*result.document);
    // Grouping by the first error turns many failing rounds into one report per distinct problem,
    // with a count.
    if (!errors.empty()) ++failures[errors.front()];
  }
  ::testing::internal::GetCapturedStderr();
  // Guards against an empty success: if mutations became so harsh that few inputs stayed valid,
  // the contract check would hardly run and the test would still pass.
  EXPECT_GT(valid_mutants, 200);
  for (const auto& [error, count] : failures)
    ADD_FAILURE() << count << " valid mutants gave: " << error;
}

// The counterpart to the mutations: an unchanged snapshot, once stored, pinned and built, must
// lose no section on the way.
TEST(PublicStateProperty, FullSnapshotPublishesEverySectionAndValidates) {
  const bj::value snapshot = testing::snapshot_record("s1", 7);
  bj::value stored = stored_source_for(snapshot);
  auto source = publish_source_for_latest_snapshot(&stored, &snapshot);
  ASSERT_TRUE(source);
  // These options come without Fixture's empty catalogs and fixed time, so the builder works with
  // its defaults. Identity and consent are the only things supplied, which checks that the
  // defaults alone lead to a valid document.
  PublicStateOptions options;
  options.channel_id = "12345";
  options.channel_login = "streamer";
  for (auto category : TRANSPORTED_ADDON_CATEGORIES) options.set_public(category, true);
  bj::value source_value = *source;
  ::testing::internal::CaptureStderr();
  auto result = build_public_state_from_publish_source(&source_value, options);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result.document) << result.reason;
  for (auto category : TRANSPORTED_ADDON_CATEGORIES)
    EXPECT_TRUE(result.document->contains(category)) << category;
  EXPECT_EQ(bridge::Reader().validate_public_state_contract(*result.document), bridge::ErrorList{});
}

}  // namespace
}  // namespace velbrook::watcher
