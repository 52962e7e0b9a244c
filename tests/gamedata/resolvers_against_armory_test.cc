// The two resolvers against the armory emulator over real HTTPS, with their caches on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "companion/common/files.h"
#include "companion/gamedata/ability_metadata_resolver.h"
#include "companion/gamedata/item_icon_resolver.h"
#include "tests/support/armory_emulator_process.h"
#include "tests/support/fixtures.h"

namespace velbrook::gamedata {
namespace {

using testing::ArmoryEmulatorProcess;
using testing::parse;

// Several records exist to be refused or doubted: the boots' icon address ends in .png, ability
// 1353 has an http address instead of https, and "Talisman of Doubt" names two items. Item 200 and
// ability 9999, which the tests also ask for, are not here at all.
const char* SEED = R"({
  "items": [
    {"id": "100", "name": "Runehelm", "iconUrl": "https://armory.example.test/icon/1100",
     "type": "ARMOR"},
    {"id": "300", "name": "Odd Boots", "iconUrl": "https://armory.example.test/icon/1300.png",
     "type": "ARMOR"},
    {"id": "920005", "name": "Talisman of Strength",
     "iconUrl": "https://armory.example.test/icon/8804", "type": "ENHANCEMENT"},
    {"id": "920010", "name": "Talisman of Doubt",
     "iconUrl": "https://armory.example.test/icon/8810", "type": "ENHANCEMENT"},
    {"id": "920011", "name": "Talisman of Doubt",
     "iconUrl": "https://armory.example.test/icon/8811", "type": "ENHANCEMENT"}],
  "abilities": [
    {"id": "1352", "name": "Grudging Blow", "iconUrl": "https://armory.example.test/icon/21352",
     "abilityType": "ABILITY", "specialization": 0, "minLevel": 1, "actionPointCost": 20,
     "moraleLevel": 0, "moraleCost": 0, "castTime": 0, "cooldown": 5000, "range": 60,
     "description": "At level {level} this hits for {strength}."},
    {"id": "1353", "name": "Outside Icon", "iconUrl": "http://armory.example.test/icon/21353",
     "abilityType": "ABILITY", "specialization": 0, "minLevel": 1, "actionPointCost": 20,
     "moraleLevel": 0, "moraleCost": 0, "castTime": 0, "cooldown": 0, "range": 0}]})";

bj::object gear() {
  return parse(R"({"slots": [
      {"slot": 1, "item": {"item_id": 100, "talisman_slots": [
          {"slot": 1, "talisman": {"name": "Talisman of Strength"}},
          {"slot": 2, "talisman": {"name": "Talisman of Doubt"}}]}},
      {"slot": 2, "item": {"item_id": 200}},
      {"slot": 3, "item": {"item_id": 300}}]})")
      .as_object();
}

// All five values differ, so a swapped pair would show in the description's cache key.
const bj::object STATS{{"level", 40},
                       {"strength", 120},
                       {"ballisticSkill", 30},
                       {"intelligence", 15},
                       {"willpower", 200}};
const std::vector<std::int64_t> ABILITIES = {1352, 1353, 9999};

// The seed is loaded once for the suite, because no test here changes it and reset() leaves it in
// place. Each test gets its own folder, and calling icons() or abilities() again within a test
// gives a restarted resolver on the same file.
class AgainstArmoryEmulator : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    emulator = std::make_unique<ArmoryEmulatorProcess>();
    emulator->seed(parse(SEED).as_object());
  }
  // With a dot this ends the emulator process by emptying the pointer; emulator->reset() with an
  // arrow only clears its requests and faults.
  static void TearDownTestSuite() { emulator.reset(); }

 protected:
  void SetUp() override { emulator->reset(); }

  // The null in the third place means that no scripted armory steps in, so requests go out to the
  // emulator's address.
  ArmoryConnection connection() const {
    return {emulator->graphql_url(), {"armory.example.test", "killboard.example.test"}, nullptr};
  }
  std::unique_ptr<ArmoryIconResolver> icons(double timeout = 3) const {
    ArmoryIconResolverOptions options;
    options.connection = connection();
    options.timeout_seconds = timeout;
    return std::make_unique<ArmoryIconResolver>(folder.file("armory-icons.json"), options);
  }
  std::unique_ptr<AbilityMetadataResolver> abilities(double timeout = 3) const {
    AbilityMetadataResolverOptions options;
    options.connection = connection();
    options.timeout_seconds = timeout;
    return std::make_unique<AbilityMetadataResolver>(folder.file("ability-metadata.json"), options);
  }
  bj::value cache(const char* name) const { return parse(files::read_bytes(folder.file(name))); }

  static std::unique_ptr<ArmoryEmulatorProcess> emulator;
  testing::TempFolder folder;
};

std::unique_ptr<ArmoryEmulatorProcess> AgainstArmoryEmulator::emulator;

// The query texts of the GraphQL requests since the last reset, oldest first.
std::vector<std::string> queries(ArmoryEmulatorProcess& emulator) {
  std::vector<std::string> out;
  // A recorded body is itself JSON held as text, so it is parsed a second time to reach the query.
  for (const bj::value& request : emulator.requests())
    out.emplace_back(
        testing::parse(std::string(request.at("body").as_string())).at("query").as_string());
  return out;
}

// Runs both resolvers twice on the same files and counts queries to tell what was remembered. No
// clock is set in the options, so real time applies and the test relies on finishing well within
// the cooldowns.
TEST_F(AgainstArmoryEmulator, HitsMissesAndCooldownsOutliveARestart) {
  {
    auto item_icons = icons();
    auto metadata = abilities();
    item_icons->enrich(gear());
    metadata->enrich(ABILITIES, STATS);
    ASSERT_TRUE(item_icons->wait_for_idle(10));
    ASSERT_TRUE(metadata->wait_for_idle(10));
    EXPECT_EQ(queries(*emulator).size(), 3u);  // items, talismans, one ability batch
  }
  bj::value icon_cache = cache("armory-icons.json");
  // Item 300 is missing although the armory knows it, because its icon address was refused; item
  // 200 was not found.
  EXPECT_EQ(icon_cache.at("item_icons"), parse(R"({"100": 1100})"));
  // The ambiguous talisman keeps the icon of its first match, 8810, but gets no item id and is
  // noted as a miss.
  EXPECT_EQ(icon_cache.at("talisman_icons"),
            parse(R"({"Talisman of Doubt": 8810, "Talisman of Strength": 8804})"));
  EXPECT_EQ(icon_cache.at("talisman_item_ids"), parse(R"({"Talisman of Strength": 920005})"));
  EXPECT_TRUE(icon_cache.at("talisman_misses").as_object().contains("Talisman of Doubt"));
  bj::value ability_cache = cache("ability-metadata.json");
  EXPECT_EQ(ability_cache.at("abilities").as_object().size(), 1u);  // 1353's icon is refused
  // The key joins the ability id with level, strength, ballistic skill, intelligence and
  // willpower, since the text depends on them. With level 40 and strength 120 the placeholders
  // become "At level 40 this hits for 120."
  EXPECT_EQ(ability_cache.at("descriptions").at("1352|40:120:30:15:200").at("description"),
            "At level 40 this hits for 120.");

  // Empties the request list, so the counts below belong to the second run alone.
  emulator->reset();
  auto item_icons = icons();
  auto metadata = abilities();
  bj::object served = item_icons->enrich(gear());
  EXPECT_EQ(served.at("slots").at(0).at("item").at("armory_icon"), 1100);
  EXPECT_EQ(served.at("slots").at(0).at("item").at("talisman_slots").at(0).at("talisman"),
            parse(R"({"name": "Talisman of Strength", "armory_icon": 8804, "item_id": 920005})"));
  bj::object known = metadata->enrich(ABILITIES, STATS);
  EXPECT_EQ(known.size(), 1u);
  // The seed's cooldown of 5000 is served as 5 seconds, and its range of 60 as 5 feet.
  EXPECT_EQ(known.at("1352").at("cooldown_seconds"), 5);
  EXPECT_EQ(known.at("1352").at("range_ft"), 5);
  ASSERT_TRUE(item_icons->wait_for_idle(10));
  ASSERT_TRUE(metadata->wait_for_idle(10));
  // Only what is still unknown is asked again: items 200 and 300 and abilities 1353 and 9999.
  // The ambiguous talisman's miss is younger than the cooldown; the found ones are for good.
  std::vector<std::string> asked = queries(*emulator);
  // One query comes from each resolver. Failed items and abilities are asked for again at once, so
  // their cooldown did not survive the restart as the talisman's miss did.
  ASSERT_EQ(asked.size(), 2u);
  // A talisman search would carry the word in its aliases, such as talisman_0, so its absence
  // shows that none was sent.
  EXPECT_EQ(asked[0].find("talisman"), std::string::npos);
  EXPECT_EQ(asked[1].find("talisman"), std::string::npos);

  // Within a run, what failed cools down.
  emulator->reset();
  item_icons->enrich(gear());
  metadata->enrich(ABILITIES, STATS);
  ASSERT_TRUE(item_icons->wait_for_idle(10));
  ASSERT_TRUE(metadata->wait_for_idle(10));
  // The same four unknowns were asked for moments ago by these very resolvers, so now they are
  // left alone.
  EXPECT_TRUE(queries(*emulator).empty());
}

// Puts each fault in front of both resolvers and expects them to agree: either both learn or both
// stay empty. The large counts outlast all requests of a pass, so no lookup slips through to a
// good answer. With a count of 2, even a lookup that meets both redirects stays within the three
// hops allowed.
TEST_F(AgainstArmoryEmulator, OnlyAWholeWellShapedAnswerTeachesAnything) {
  struct Case {
    const char* fault;
    // Decides every expectation at the end of the loop: values served, the update flag and the
    // cache file.
    bool learns;
  } cases[] = {
      {R"({"status": 500, "count": 1000})", false},
      {R"({"status": 429, "count": 1000})", false},
      {R"({"malformed": "not_json", "count": 1000})", false},
      {R"({"malformed": "invalid_utf8", "count": 1000})", false},
      {R"({"malformed": "not_object", "count": 1000})", false},
      {R"({"oversized": 600000, "count": 1000})", false},
      {R"({"data_null": true, "count": 1000})", false},
      {R"({"body": "{\"data\": {\"item_0\": {\"iconUrl\": 5}, \"ability_0\": []}}", "count": 1000})",
       false},
      {R"({"redirect": true, "status": 302, "count": 1000})", false},
      {R"({"redirect": true, "count": 1000})", false},  // a redirect loop: more than three hops
      {R"({"delay_ms": 1500, "count": 1000})", false},  // beyond the time-out
      {R"({"redirect": true, "count": 2})", true},      // 307 twice, then the answer
      {R"({"delay_ms": 200, "count": 1000})", true},    // slow, within the time-out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A new folder for each case, since a cache from a case that learned would answer the next
    // one. The fixture's helpers always use the shared folder, so the resolvers are built by hand
    // here.
    testing::TempFolder run_folder;
    // Clears what remains of the previous fault, whose count of 1000 is never used up.
    emulator->reset();
    emulator->fault(parse(c.fault).as_object());
    ArmoryIconResolverOptions icon_options;
    icon_options.connection = connection();
    // One second lies between the two delays in the table: 200 ms still arrives, 1500 ms does not.
    icon_options.timeout_seconds = 1;
    ArmoryIconResolver item_icons(run_folder.file("armory-icons.json"), icon_options);
    AbilityMetadataResolverOptions ability_options;
    ability_options.connection = connection();
    ability_options.timeout_seconds = 1;
    AbilityMetadataResolver metadata(run_folder.file("ability-metadata.json"), ability_options);

    // enrich answers at once whatever the armory does; the lookups run behind it.
    EXPECT_FALSE(
        item_icons.enrich(gear()).at("slots").at(0).at("item").as_object().contains("armory_icon"));
    EXPECT_TRUE(metadata.enrich(ABILITIES, STATS).empty());
    // Twenty seconds leave ample room for lookups that each give up after one.
    ASSERT_TRUE(item_icons.wait_for_idle(20));
    ASSERT_TRUE(metadata.wait_for_idle(20));

    bj::object served = item_icons.enrich_cached(gear());
    EXPECT_EQ(served.at("slots").at(0).at("item").as_object().contains("armory_icon"), c.learns);
    EXPECT_EQ(metadata.enrich_cached(ABILITIES, STATS).contains("1352"), c.learns);
    EXPECT_EQ(item_icons.consume_updates(), c.learns);
    EXPECT_EQ(metadata.consume_updates(), c.learns);
    // The file appears only with the first thing learned, so a failed run does not leave an empty
    // cache behind.
    EXPECT_EQ(std::filesystem::exists(run_folder.file("ability-metadata.json")), c.learns);
  }
}

}  // namespace
}  // namespace velbrook::gamedata
