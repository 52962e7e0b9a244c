#include "companion/gamedata/ability_metadata_resolver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/platform/process_control.h"
#include "tests/gamedata/armory_fakes.h"
#include "tests/support/fixtures.h"
#include "tests/support/memory_env.h"
#include "tests/watcher/manual_clock.h"

namespace velbrook::gamedata {
namespace {

using testing::ARMORY_HOST;
using testing::KILLBOARD_HOST;
using testing::parse;
using testing::ScriptedArmory;

constexpr const char* CACHE = "/state/ability-metadata.json";

ArmoryConnection connection_to(ScriptedArmory& armory) {
  return {"https://armory.test/graphql/", {ARMORY_HOST, KILLBOARD_HOST}, &armory};
}

bj::object stats(std::int64_t level, std::int64_t strength = 120) {
  return bj::object{{"level", level},
                    {"strength", strength},
                    {"ballisticSkill", 30},
                    {"intelligence", 15},
                    {"willpower", 200}};
}

TEST(AbilityMetadataLookup, OneQueryForTheThirtySmallestIdsWithTheStatsWhenUsable) {
  ScriptedArmory armory;
  armory.answer_json(parse(R"({"data": {}})"));
  fetch_ability_metadata({9, 7, 7, 0, -1, 2147483648}, stats(40), 3, connection_to(armory));
  EXPECT_EQ(
      parse(*armory.sent().at(0).body),
      parse(
          R"({"query": "query($id_0: ID!, $id_1: ID!, $stat_level: UnsignedByte!, $stat_strength: Int!, $stat_ballistic: Int!, $stat_intelligence: Int!, $stat_willpower: Int!) { ability_0: ability(id: $id_0) { id name iconUrl abilityType specialization minLevel actionPointCost moraleLevel moraleCost castTime cooldown range description(stats: {level: $stat_level, strength: $stat_strength, ballisticSkill: $stat_ballistic, intelligence: $stat_intelligence, willpower: $stat_willpower}) } ability_1: ability(id: $id_1) { id name iconUrl abilityType specialization minLevel actionPointCost moraleLevel moraleCost castTime cooldown range description(stats: {level: $stat_level, strength: $stat_strength, ballisticSkill: $stat_ballistic, intelligence: $stat_intelligence, willpower: $stat_willpower}) } }",
                "variables": {"id_0": "7", "id_1": "9", "stat_level": 40, "stat_strength": 120,
                              "stat_ballistic": 30, "stat_intelligence": 15,
                              "stat_willpower": 200}})"));

  // Stats that are not exactly the five non-negative integers ask for no text.
  bj::object extra = stats(40);
  extra["toughness"] = 1;
  bj::object negative = stats(40, -1);
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 31; id >= 1; --id) ids.push_back(id);
  for (const bj::object& unusable : {extra, negative}) {
    armory.answer_json(parse(R"({"data": {}})"));
    fetch_ability_metadata(ids, unusable, 3, connection_to(armory));
    bj::value sent = parse(*armory.sent().back().body);
    EXPECT_EQ(sent.at("variables").as_object().size(), 30u);  // ids 1 to 30, no stats
    EXPECT_EQ(sent.at("variables").at("id_29"), "30");
    EXPECT_EQ(std::string(sent.at("query").as_string()).find("description"), std::string::npos);
  }

  EXPECT_TRUE(fetch_ability_metadata({0, -3}, std::nullopt, 3, connection_to(armory)).empty());
  EXPECT_EQ(armory.sent().size(), 3u);
}

TEST(AbilityMetadataLookup, ARowCountsOnlyWhenEveryFieldKeepsItsRule) {
  const bj::object base = parse(R"({"id": 500, "name": "  Fireball ",
      "iconUrl": "https://armory.example.test/icon/1", "abilityType": "Spell",
      "specialization": 1, "minLevel": 10, "actionPointCost": 30, "moraleLevel": 0,
      "moraleCost": 0, "castTime": 1500, "cooldown": 2000, "range": 18,
      "description": "  Deals damage.  "})")
                              .as_object();
  const bj::object served = parse(R"({"name": "Fireball",
      "icon_url": "https://armory.example.test/icon/1", "ability_type": "Spell",
      "specialization": 1, "min_level": 10, "ap_cost": 30, "morale_level": 0,
      "cooldown_seconds": 2, "range_ft": 2, "cast_seconds": 1.5,
      "description": "Deals damage."})")
                                .as_object();
  struct Case {
    const char* change;    // members replacing those of the base row ("null" removes one)
    const char* expected;  // members replacing those of the served metadata, or "refused"
  } cases[] = {
      {"{}", "{}"},
      {R"({"id": "500"})", "{}"},
      {R"({"id": 501})", "refused"},
      {R"({"range": 30})", "{}"},
      {R"({"range": 6})", R"({"range_ft": 0})"},
      {R"({"range": 42})", R"({"range_ft": 4})"},
      {R"({"cooldown": 1234.5})", R"({"cooldown_seconds": 1.234})"},
      {R"({"cooldown": 1500, "castTime": 0})", R"({"cooldown_seconds": 1.5, "cast_seconds": 0})"},
      {R"({"description": "   "})", R"({"description": null})"},
      {R"({"description": null})", R"({"description": null})"},
      {R"({"iconUrl": "https://ARMORY.example.test/icon/1"})",
       R"({"icon_url": "https://ARMORY.example.test/icon/1"})"},
      {R"({"name": "0123456789012345678901234567890123456789012345678901234567890123456789"})",
       R"({"name": "0123456789012345678901234567890123456789012345678901234567890123"})"},
      {R"({"specialization": 4})", "refused"},
      {R"({"moraleLevel": 5})", "refused"},
      {R"({"minLevel": 256})", "refused"},
      {R"({"actionPointCost": 2.5})", "refused"},
      {R"({"actionPointCost": 30.0})", "refused"},
      {R"({"specialization": true})", "refused"},
      {R"({"cooldown": false})", "refused"},
      {R"({"cooldown": -1})", "refused"},
      {R"({"range": 2147483648})", "refused"},
      {R"({"name": " "})", "refused"},
      {R"({"castTime": null})", "refused"},
  };
  for (const Case& c : cases) {
    bj::object row = base;
    const bj::value change = parse(c.change);
    for (const auto& [key, v] : change.as_object()) {
      if (v.is_null())
        row.erase(key);
      else
        row[key] = v;
    }
    ScriptedArmory armory;
    armory.answer_json(bj::object{{"data", bj::object{{"ability_0", row}}}});
    auto found = fetch_ability_metadata({500}, stats(40), 3, connection_to(armory));
    if (std::string_view(c.expected) == "refused") {
      EXPECT_TRUE(found.empty()) << c.change;
      continue;
    }
    bj::object expected = served;
    const bj::value replaced = parse(c.expected);
    for (const auto& [key, v] : replaced.as_object()) {
      if (v.is_null())
        expected.erase(key);
      else
        expected[key] = v;
    }
    ASSERT_EQ(found.size(), 1u) << c.change;
    EXPECT_EQ(found.at(500), expected) << c.change;
    EXPECT_EQ(json::canonical(found.at(500).at("cooldown_seconds")),
              json::canonical(expected.at("cooldown_seconds")))
        << c.change;  // 2, never 2.0
  }
}

TEST(AbilityMetadataLookup, AnIconOutsideTheAllowedHostsIsRefusedAndReported) {
  struct Case {
    const char* address;
    const char* host;
  } cases[] = {
      {"http://armory.example.test/icon/1", "\"armory.example.test\""},
      {"https://armory.example.test:8443/icon/1", "\"armory.example.test\""},
      {"https://someone@armory.example.test/icon/1", "\"armory.example.test\""},
      {"https://Cdn.Elsewhere.test/icon/1", "\"cdn.elsewhere.test\""},
      {"nothing like an address", "null"},
  };
  for (const Case& c : cases) {
    ScriptedArmory armory;
    armory.answer_json(parse(std::string(R"({"data": {"ability_0": {"id": 500, "name": "Bolt",
        "iconUrl": ")") + c.address +
                             R"(", "abilityType": "Spell", "specialization": 0,
        "minLevel": 1, "actionPointCost": 0, "moraleLevel": 0, "castTime": 0, "cooldown": 0,
        "range": 0}}})"));
    ::testing::internal::CaptureStderr();
    auto found = fetch_ability_metadata({500}, std::nullopt, 3, connection_to(armory));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(found.empty()) << c.address;
    bj::value line = parse(err);
    EXPECT_EQ(line.at("ability_id"), 500) << err;
    EXPECT_EQ(line.at("event"), "ability_icon_url_rejected") << err;
    EXPECT_EQ(json::canonical(line.at("host")), c.host) << err;
    EXPECT_TRUE(line.as_object().contains("logged_utc")) << err;
  }
}

bj::object identity(const char* name, std::int64_t min_level = 10) {
  return bj::object{{"name", name},
                    {"icon_url", "https://armory.example.test/icon/1"},
                    {"ability_type", "Spell"},
                    {"specialization", 0},
                    {"min_level", min_level},
                    {"ap_cost", 10},
                    {"morale_level", 0},
                    {"cooldown_seconds", 1.5},
                    {"range_ft", 65},
                    {"cast_seconds", 0}};
}

// A fetcher over a table the test fills: each id answers with its identity and, with stats, a
// text naming the fingerprint's level.
struct FakeArmory {
  std::mutex mutex;
  std::map<std::int64_t, bj::object> abilities;
  bool failing = false;
  std::vector<std::pair<std::vector<std::int64_t>, std::optional<bj::object>>> calls;
  std::vector<std::string> threads;

  AbilityMetadataResolverOptions options(const time::Clock* clock, platform::Env* env) {
    AbilityMetadataResolverOptions o;
    o.fetch = [this](const std::vector<std::int64_t>& ids, const std::optional<bj::object>& s,
                     double) {
      std::lock_guard lock(mutex);
      calls.emplace_back(ids, s);
      threads.push_back(platform::current_thread_name());
      if (failing) throw BridgeError(ErrorCode::unavailable, "ability metadata lookup failed: x");
      std::map<std::int64_t, bj::object> out;
      for (std::int64_t id : ids) {
        if (!abilities.count(id)) continue;
        out[id] = abilities[id];
        if (s) out[id]["description"] = "at level " + std::to_string(s->at("level").as_int64());
      }
      return out;
    };
    o.connection.allowed_icon_hosts = {ARMORY_HOST, KILLBOARD_HOST};
    o.clock = clock;
    o.env = env;
    return o;
  }
};

class AbilityMetadataResolverTest : public ::testing::Test {
 protected:
  AbilityMetadataResolverTest() { env.create_folders("/state"); }
  std::unique_ptr<AbilityMetadataResolver> resolver() {
    return std::make_unique<AbilityMetadataResolver>(CACHE, fake.options(&clock, &env));
  }
  bj::object enrich_settled(AbilityMetadataResolver& r, const std::vector<std::int64_t>& ids,
                            const std::optional<bj::object>& s) {
    r.enrich(ids, s);
    EXPECT_TRUE(r.wait_for_idle(10));
    return r.enrich_cached(ids, s);
  }
  testing::ManualClock clock;
  testing::MemoryEnv env;
  FakeArmory fake;
};

TEST_F(AbilityMetadataResolverTest, AnswersFromMemoryThenServesWhatTheWorkerFetched) {
  fake.abilities = {{500, identity("Bolt")}, {14411, identity("Charge", 5)}};
  auto abilities = resolver();
  EXPECT_EQ(abilities->enrich({14411, 500, 500, 0}, stats(40)), bj::object());
  ASSERT_TRUE(abilities->wait_for_idle(10));
  EXPECT_EQ(fake.threads,
            std::vector<std::string>{std::string(ABILITY_METADATA_WORKER_NAME).substr(0, 15)});
  EXPECT_TRUE(abilities->consume_updates());
  EXPECT_FALSE(abilities->consume_updates());

  bj::object served = abilities->enrich({500, 14411}, stats(40));
  bj::object bolt = identity("Bolt");
  bolt["description"] = "at level 40";
  EXPECT_EQ(served.at("500"), bolt);
  EXPECT_EQ(served.at("14411").at("min_level"), 30);  // the override, whatever the armory says
  ASSERT_TRUE(abilities->wait_for_idle(10));
  EXPECT_EQ(fake.calls.size(), 1u);  // fresh rows are not fetched again

  // The cache outlives the resolver: a new one serves it without asking.
  auto restarted = resolver();
  EXPECT_EQ(restarted->enrich({500, 14411}, stats(40)), served);
  ASSERT_TRUE(restarted->wait_for_idle(10));
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(parse(files::read_bytes(CACHE, env)).at("held_descriptions"),
            parse(R"({"500": "500|40:120:30:15:200", "14411": "14411|40:120:30:15:200"})"));
}

TEST_F(AbilityMetadataResolverTest, StaleRowsKeepServingWhileTheyAreRefreshed) {
  fake.abilities = {{500, identity("Bolt")}};
  auto abilities = resolver();
  enrich_settled(*abilities, {500}, std::nullopt);
  fake.abilities = {{500, identity("Bolt of Doom")}};

  clock.advance(std::chrono::seconds(ABILITY_IDENTITY_TTL_SECONDS));
  EXPECT_EQ(abilities->enrich({500}, std::nullopt).at("500").at("name"), "Bolt");
  ASSERT_TRUE(abilities->wait_for_idle(10));
  EXPECT_EQ(fake.calls.size(), 1u);  // exactly the TTL old is still fresh

  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(abilities->enrich({500}, std::nullopt).at("500").at("name"), "Bolt");
  ASSERT_TRUE(abilities->wait_for_idle(10));
  EXPECT_EQ(fake.calls.size(), 2u);
  EXPECT_TRUE(abilities->consume_updates());
  EXPECT_EQ(abilities->enrich_cached({500}, std::nullopt).at("500").at("name"), "Bolt of Doom");

  // A row stamped with another content revision is stale too.
  bj::value cache = parse(files::read_bytes(CACHE, env));
  cache.at("abilities").at("500").as_object()["content_revision"] = "ror-2020-01-01";
  env.write_file_synced(CACHE, json::indented_document(cache), 0644);
  auto restarted = resolver();
  EXPECT_EQ(restarted->enrich({500}, std::nullopt).at("500").at("name"), "Bolt of Doom");
  ASSERT_TRUE(restarted->wait_for_idle(10));
  EXPECT_EQ(fake.calls.size(), 3u);
}

TEST_F(AbilityMetadataResolverTest, NewStatsFetchNewTextWhileTheHeldOneKeepsServing) {
  fake.abilities = {{500, identity("Bolt")}};
  auto abilities = resolver();
  EXPECT_EQ(enrich_settled(*abilities, {500}, stats(39)).at("500").at("description"),
            "at level 39");

  // The level rose: the held text is served until the new one is in.
  EXPECT_EQ(abilities->enrich({500}, stats(40)).at("500").at("description"), "at level 39");
  ASSERT_TRUE(abilities->wait_for_idle(10));
  EXPECT_EQ(abilities->enrich({500}, stats(40)).at("500").at("description"), "at level 40");
  EXPECT_TRUE(abilities->consume_updates());
  // Without stats the held text is served and nothing is fetched.
  EXPECT_EQ(abilities->enrich({500}, std::nullopt).at("500").at("description"), "at level 40");
  ASSERT_TRUE(abilities->wait_for_idle(10));
  EXPECT_EQ(fake.calls.size(), 2u);

  // An unheld text older than a week goes at the next write.
  bj::value cache = parse(files::read_bytes(CACHE, env));
  EXPECT_TRUE(cache.at("descriptions").as_object().contains("500|39:120:30:15:200"));
  clock.advance(std::chrono::seconds(ABILITY_DESCRIPTION_UNREFERENCED_RETENTION_SECONDS + 1));
  enrich_settled(*abilities, {500}, stats(40));
  cache = parse(files::read_bytes(CACHE, env));
  EXPECT_EQ(cache.at("descriptions").as_object().size(), 1u);
  EXPECT_TRUE(cache.at("descriptions").as_object().contains("500|40:120:30:15:200"));
}

TEST_F(AbilityMetadataResolverTest, FailuresCoolDownPerRequest) {
  fake.failing = true;
  auto abilities = resolver();
  enrich_settled(*abilities, {500}, stats(40));
  enrich_settled(*abilities, {500}, stats(40));
  EXPECT_EQ(fake.calls.size(), 1u);
  enrich_settled(*abilities, {500}, stats(41));  // another fingerprint is another request
  EXPECT_EQ(fake.calls.size(), 2u);
  enrich_settled(*abilities, {500}, std::nullopt);  // cooling down under some fingerprint
  EXPECT_EQ(fake.calls.size(), 2u);
  clock.advance(std::chrono::seconds(300));
  fake.failing = false;
  fake.abilities = {{500, identity("Bolt")}};
  EXPECT_EQ(enrich_settled(*abilities, {500}, stats(41)).at("500").at("description"),
            "at level 41");
  EXPECT_FALSE(files::read_bytes_if_exists(std::string(CACHE) + ".rejected", env));
}

TEST_F(AbilityMetadataResolverTest, BatchesHoldThirtyRequestsOfOneFingerprint) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 31; ++id) ids.push_back(id);
  auto abilities = resolver();
  abilities->request(ids, stats(40));
  abilities->request({100}, std::nullopt);
  ASSERT_TRUE(abilities->wait_for_idle(10));
  ASSERT_EQ(fake.calls.size(), 3u);
  EXPECT_EQ(fake.calls[0].first.size(), 30u);
  EXPECT_EQ(fake.calls[1].first, std::vector<std::int64_t>{31});
  EXPECT_EQ(fake.calls[2].first, std::vector<std::int64_t>{100});
  EXPECT_FALSE(fake.calls[2].second);
}

TEST_F(AbilityMetadataResolverTest, ACacheOfAnotherSchemaIsSetAsideAndReplaced) {
  const std::string old_cache = json::indented_document(parse(R"({"schema_version": 1,
      "abilities": {"500": {"content_revision": "ror-2026-09-17",
          "fetched_utc": "2025-06-15T15:06:40Z", "metadata": {"name": "Old"}}}})"));
  env.write_file_synced(CACHE, old_cache, 0644);
  fake.abilities = {{500, identity("Bolt")}};
  auto abilities = resolver();
  EXPECT_EQ(abilities->enrich({500}, std::nullopt), bj::object());
  ASSERT_TRUE(abilities->wait_for_idle(10));
  EXPECT_EQ(files::read_bytes(std::string(CACHE) + ".rejected", env), old_cache);
  EXPECT_EQ(parse(files::read_bytes(CACHE, env)), parse(R"({"schema_version": 2,
      "content_revision": "ror-2026-09-17", "identity_ttl_seconds": 604800,
      "description_ttl_seconds": 86400, "descriptions": {}, "held_descriptions": {},
      "abilities": {"500": {"content_revision": "ror-2026-09-17",
          "fetched_utc": "2025-06-15T15:06:40Z", "metadata": {"name": "Bolt",
          "icon_url": "https://armory.example.test/icon/1", "ability_type": "Spell",
          "specialization": 0, "min_level": 10, "ap_cost": 10, "morale_level": 0,
          "cooldown_seconds": 1.5, "range_ft": 65, "cast_seconds": 0}}}})"));
}

TEST_F(AbilityMetadataResolverTest, CachedEntriesThatBreakARuleAreSkippedOneByOne) {
  bj::object bad_host = identity("Elsewhere");
  bad_host["icon_url"] = "https://cdn.elsewhere.test/icon/1";
  bj::object too_far = identity("Far");
  too_far["range_ft"] = 178956972;
  bj::object cache = parse(R"({"schema_version": 2, "abilities": {}, "descriptions": {
      "500|40:120:30:15:200": {"description": " Text ", "fetched_utc": "2025-06-15T15:06:40Z"},
      "501|40:120:30": {"description": "x", "fetched_utc": "2025-06-15T15:06:40Z"},
      "0500|40:120:30:15:200": {"description": "x", "fetched_utc": "2025-06-15T15:06:40Z"},
      "502|40:120:30:15:200": {"description": "  ", "fetched_utc": "2025-06-15T15:06:40Z"}},
      "held_descriptions": {"500": "500|40:120:30:15:200", "503": "500|40:120:30:15:200"}})")
                         .as_object();
  auto row = [](const bj::object& metadata, const char* when) {
    return bj::object{
        {"content_revision", "ror-2026-09-17"}, {"fetched_utc", when}, {"metadata", metadata}};
  };
  bj::object& rows = cache["abilities"].as_object();
  rows["500"] = row(identity("Bolt"), "2025-06-15T15:06:40Z");
  rows["501"] = row(bad_host, "2025-06-15T15:06:40Z");
  rows["502"] = row(too_far, "2025-06-15T15:06:40Z");
  rows["503"] = row(identity("Late"), "not a time");
  rows["0"] = row(identity("Zero"), "2025-06-15T15:06:40Z");
  env.write_file_synced(CACHE, json::indented_document(cache), 0644);

  auto abilities = resolver();
  bj::object served = abilities->enrich_cached({500, 501, 502, 503}, std::nullopt);
  bj::object bolt = identity("Bolt");
  bolt["description"] = "Text";
  EXPECT_EQ(served, (bj::object{{"500", bolt}}));
}

}  // namespace
}  // namespace velbrook::gamedata
