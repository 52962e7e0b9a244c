// The character armory id resolver against the armory emulator: the search's acceptance rules,
// the cache that carries hits and misses across restarts, cooldowns, and a cache file that is
// bad, of another version or cut short by a kill.
#include "companion/gamedata/character_armory_ids.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "tests/support/armory_emulator_process.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/manual_clock.h"

namespace velbrook::gamedata {
namespace {

namespace bj = boost::json;
using testing::ManualClock;
using testing::TempFolder;

// A caret with one letter at the end is cut off, also twice in a row, and blanks are trimmed
// afterwards as well, so "Grimnir ^F" ends as "Grimnir". A caret inside the name or with nothing
// behind it stays.
TEST(CharacterArmoryIdRules, NamesAndCareersAsTheSearchComparesThem) {
  const std::pair<const char*, const char*> names[] = {
      {"Grimnir^M", "Grimnir"}, {"Grimnir^M^x", "Grimnir"}, {"  Grim^Mnir ", "Grim^Mnir"},
      {"Grimnir^", "Grimnir^"}, {"Grimnir ^F", "Grimnir"},  {"^M", ""},
  };
  for (const auto& [name, queried] : names) EXPECT_EQ(name_as_queried(name), queried) << name;
  // Case, underscores and blanks all drop out, even the doubled blank below, so the enum spelling
  // and the display spelling meet in one form.
  EXPECT_EQ(normalised_career_name("KNIGHT_OF_THE_BLAZING_SUN"), "knightoftheblazingsun");
  EXPECT_EQ(normalised_career_name("Knight of the  Blazing Sun"), "knightoftheblazingsun");
  EXPECT_EQ(normalised_career_name("WITCH_HUNTER"), normalised_career_name("Witch Hunter"));
}

// One emulator process serves the whole suite, because only the seed and the recorded requests
// need to be fresh for a test. The clock and the folder belong to the single test, and outlive the
// resolvers that its body creates.
class CharacterArmoryIdTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { emulator = new testing::ArmoryEmulatorProcess(); }
  static void TearDownTestSuite() {
    delete emulator;
    emulator = nullptr;
  }
  void SetUp() override {
    emulator->reset();
    // Seeding again for each test is needed because reset() keeps the seed and one test replaces
    // it with an empty list. Brondrik and Vessa are usable; the others each break one rule: a
    // leading zero, a negative id, an id one above the 32-bit maximum of 2147483647, a name held
    // twice, and a career other than the one asked for.
    emulator->seed(testing::parse(R"({"characters": [
      {"id": "21001", "name": "Brondrik", "career": "IRON_BREAKER", "level": 40, "renownRank": 62},
      {"id": 123, "name": "Vessa", "career": "WITCH_HUNTER", "level": 31.7, "renownRank": "12"},
      {"id": "0123", "name": "Leading", "career": "WITCH_HUNTER", "level": 1, "renownRank": 1},
      {"id": "-5", "name": "Negative", "career": "WITCH_HUNTER", "level": 1, "renownRank": 1},
      {"id": 2147483648, "name": "Huge", "career": "WITCH_HUNTER", "level": 1, "renownRank": 1},
      {"id": "7", "name": "Twin", "career": "WITCH_HUNTER", "level": 1, "renownRank": 1},
      {"id": "8", "name": "Twin", "career": "WITCH_HUNTER", "level": 1, "renownRank": 1},
      {"id": "9", "name": "Otherjob", "career": "SORCERER", "level": 1, "renownRank": 1}]})")
                       .as_object());
  }

  ArmoryConnection connection() const { return {emulator->graphql_url(), {}, nullptr}; }

  // The defaults fit Vessa, so a call names only what it wants to differ.
  std::optional<FoundCharacter> fetch(const std::string& name, std::int64_t career = 9,
                                      const std::string& career_name = "Witch Hunter") {
    return fetch_character_armory_id(name, career, career_name, 5.0, connection());
  }

  // Calling this twice with one path plays a restart. Both resolvers read the fixture's clock, so
  // time that passed before the restart still counts after it.
  std::unique_ptr<CharacterArmoryIdResolver> resolver(const std::string& cache) {
    CharacterArmoryIdResolverOptions options;
    options.connection = connection();
    options.timeout_seconds = 5.0;
    options.clock = &clock;
    return std::make_unique<CharacterArmoryIdResolver>(cache, options);
  }

  static bj::object character(const std::string& name, std::int64_t career_id = 9,
                              const std::string& career_name = "Witch Hunter") {
    return {{"name", name}, {"career_id", career_id}, {"career_name", career_name}};
  }

  // Counts the requests since the last reset(), which empties the emulator's list.
  std::size_t asked() { return emulator->requests().size(); }

  static inline testing::ArmoryEmulatorProcess* emulator = nullptr;
  ManualClock clock;
  TempFolder folder;
};

TEST_F(CharacterArmoryIdTest, AcceptsOnlyOneCharacterOfThatNameAndCareer) {
  // The snapshot's career name is empty here, so the match rests on the catalog's name for career
  // 1 alone.
  auto brondrik = fetch("Brondrik^M", 1, "");
  ASSERT_TRUE(brondrik);
  EXPECT_EQ(brondrik->armory_id, 21001);
  EXPECT_EQ(brondrik->name_as_queried, "Brondrik");
  EXPECT_EQ(brondrik->career_enum, "IRON_BREAKER");
  auto vessa = fetch("Vessa");
  ASSERT_TRUE(vessa);
  EXPECT_EQ(vessa->armory_id, 123);
  // Vessa was seeded with level 31.7 and rank "12": the fraction is cut off, not rounded, and a
  // number written as text is read.
  EXPECT_EQ(vessa->level, 31);
  EXPECT_EQ(vessa->renown_rank, 12);
  // A search that works but finds no acceptable character gives an empty result and does not
  // throw. Twin shows that two matches count as none, since nothing tells which one is meant.
  for (const char* miss : {"Leading", "Negative", "Huge", "Twin", "Otherjob", "Nobody"})
    EXPECT_FALSE(fetch(miss)) << miss;
  // The career must match the catalog's name or the snapshot's; neither here.
  EXPECT_FALSE(fetch("Vessa", 1, "Ironbreaker"));
  // An empty name or no career asks nothing.
  emulator->reset();
  // This name is empty only once its suffix is gone, so the check for an empty name has to follow
  // the clean-up.
  EXPECT_FALSE(fetch("^M"));
  EXPECT_FALSE(fetch("Vessa", 0));
  EXPECT_EQ(asked(), 0u);

  struct Case {
    const char* name;
    bj::object fault;
    // Left empty where only the type of the exception matters, as for the 302.
    std::string message;
  };
  // The totalCount "1" is refused although ids and ranks may come as text, and two nodes against a
  // total of 1 are refused as contradictory.
  const Case failures[] = {
      {"too large", {{"oversized", 40000}}, "character armory id lookup response was too large"},
      {"HTTP error", {{"status", 502}}, "character armory id lookup failed: HTTP 502"},
      {"not JSON",
       {{"malformed", "not_json"}},
       "character armory id lookup failed: response was not JSON"},
      {"not UTF-8",
       {{"malformed", "invalid_utf8"}},
       "character armory id lookup failed: response was not UTF-8"},
      {"GraphQL errors",
       {{"graphql_errors", true}},
       "character armory id lookup returned GraphQL errors"},
      {"not an object",
       {{"malformed", "not_object"}},
       "character armory id lookup returned GraphQL errors"},
      {"no data",
       {{"data_null", true}},
       "character armory id lookup returned no characters object"},
      {"bad total",
       {{"body", R"({"data":{"characters":{"totalCount":"1","nodes":[]}}})"}},
       "character armory id lookup returned an invalid totalCount"},
      {"two nodes for one",
       {{"body", R"({"data":{"characters":{"totalCount":1,"nodes":[{},{}]}}})"}},
       "character armory id lookup returned invalid nodes"},
      {"a 302", {{"redirect", true}, {"status", 302}}, ""},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    // A fault without a count is spent on one request. That is why the 308 further down leads to a
    // normal answer instead of redirecting again.
    emulator->fault(c.fault);
    try {
      fetch("Vessa");
      // Returning an empty result would be wrong here too: a miss is remembered for far longer
      // than a failure, so the two must stay apart.
      ADD_FAILURE() << "no failure";
    } catch (const BridgeError& error) {
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
  // A 307 or 308 is followed to the same search.
  emulator->fault({{"redirect", true}, {"status", 308}});
  EXPECT_TRUE(fetch("Vessa"));
}

TEST_F(CharacterArmoryIdTest, HitsMissesAndCooldownsOutliveARestart) {
  const std::string cache = folder.file("state/character-armory-ids.json");
  {
    // The inner scope destroys this resolver before the next one is built, so the second can know
    // only what the cache file holds.
    auto first = resolver(cache);
    first->request("k-vessa", character("Vessa"));
    first->request("k-twin", character("Twin"));
    // Lookups run in the background; results and request counts are settled only once this returns
    // true.
    ASSERT_TRUE(first->wait_for_idle(30));
    EXPECT_EQ(first->cached_armory_id("k-vessa"), 123);
    EXPECT_EQ(first->cached_armory_id("k-twin"), std::nullopt);
    EXPECT_TRUE(first->consume_updates());
    // Asking for updates also clears the flag, so a second call without new results says no.
    EXPECT_FALSE(first->consume_updates());

    // A failed lookup is not repeated before the cooldown, however often it is asked for.
    emulator->fault({{"status", 503}, {"count", 100}});
    first->request("k-brondrik", character("Brondrik", 1, "Ironbreaker"));
    ASSERT_TRUE(first->wait_for_idle(30));
    // Taken after the failed lookup, so the comparison below shows that the repeated request sent
    // nothing.
    const std::size_t before = asked();
    first->request("k-brondrik", character("Brondrik", 1, "Ironbreaker"));
    ASSERT_TRUE(first->wait_for_idle(30));
    EXPECT_EQ(asked(), before);
    // Drops what is left of the 100 faults; otherwise the retry after the cooldown would fail as
    // well.
    emulator->reset();
    clock.advance(std::chrono::seconds(301));
    first->request("k-brondrik", character("Brondrik", 1, "Ironbreaker"));
    ASSERT_TRUE(first->wait_for_idle(30));
    EXPECT_EQ(first->cached_armory_id("k-brondrik"), 21001);
  }
  emulator->reset();
  auto second = resolver(cache);
  EXPECT_EQ(second->cached_armory_id("k-vessa"), 123);
  // The failure before it left no trace: the later hit was stored like any other.
  EXPECT_EQ(second->cached_armory_id("k-brondrik"), 21001);
  // The stored hit and miss are trusted: nothing is asked again.
  for (const char* key : {"k-vessa", "k-twin"})
    second->request(key, character(key == std::string("k-vessa") ? "Vessa" : "Twin"));
  ASSERT_TRUE(second->wait_for_idle(30));
  EXPECT_EQ(asked(), 0u);
  // A day later the miss is looked up again; the week-old hit not yet.
  clock.advance(std::chrono::seconds(86400));
  second->request("k-vessa", character("Vessa"));
  second->request("k-twin", character("Twin"));
  ASSERT_TRUE(second->wait_for_idle(30));
  EXPECT_EQ(asked(), 1u);
  // After a week the hit is refreshed, and a refresh that misses takes the id away.
  clock.advance(std::chrono::seconds(7 * 86400));
  emulator->seed(bj::object{{"characters", bj::array{}}});
  // Reading never expires an entry; only a finished lookup changes what is served.
  EXPECT_EQ(second->cached_armory_id("k-vessa"), 123) << "stale ids keep serving";
  second->request("k-vessa", character("Vessa"));
  ASSERT_TRUE(second->wait_for_idle(30));
  EXPECT_EQ(second->cached_armory_id("k-vessa"), std::nullopt);
  EXPECT_TRUE(second->consume_updates());
}

TEST_F(CharacterArmoryIdTest, ABadCacheFileIsSetAsideAndRebuilt) {
  const std::string cache = folder.file("character-armory-ids.json");
  // The last text is well formed apart from its version, and its id 5 differs from the emulator's
  // 123, so an entry taken over by mistake would show.
  const std::pair<const char*, std::string> files_[] = {
      {"not JSON", "{\"schema_version\": 1,"},
      {"not UTF-8", "{\"schema_version\": 1, \"characters\": {\"\xff\": {}}}"},
      {"a list", "[1]"},
      {"another version", R"({"schema_version": 2, "characters": {"k-vessa": {"armory_id": 5,
        "name_as_queried": "Vessa", "career_enum": "WITCH_HUNTER", "level": 1, "renown_rank": 1,
        "fetched_utc": "2025-01-01T00:00:00Z"}}})"},
  };
  for (const auto& [name, text] : files_) {
    SCOPED_TRACE(name);
    folder.write("character-armory-ids.json", text);
    auto r = resolver(cache);
    EXPECT_EQ(r->cached_armory_id("k-vessa"), std::nullopt);
    // The file is kept byte for byte. Each pass uses the same name, so a newly rejected file
    // replaces the one before.
    EXPECT_EQ(files::read_bytes(cache + ".rejected"), text);
    r->request("k-vessa", character("Vessa"));
    ASSERT_TRUE(r->wait_for_idle(30));
    // The new file is on disk by the time the resolver is idle, not only when it is destroyed.
    bj::value rebuilt = testing::parse(files::read_bytes(cache));
    EXPECT_EQ(rebuilt.at("schema_version"), 1);
    EXPECT_EQ(rebuilt.at("characters").at("k-vessa").at("armory_id"), 123);
  }
  // Entries that break the rules are dropped one by one; the rest is kept.
  folder.write("character-armory-ids.json", R"({"schema_version": 1, "characters": {
    "good": {"armory_id": 7, "name_as_queried": "A", "career_enum": "B", "level": 1,
             "renown_rank": 2, "fetched_utc": "2025-01-01T00:00:00Z"},
    "id as text": {"armory_id": "7", "name_as_queried": "A", "career_enum": "B", "level": 1,
             "renown_rank": 2, "fetched_utc": "2025-01-01T00:00:00Z"},
    "miss": {"checked_utc": "2025-01-01T00:00:00Z"},
    "no time": {"armory_id": 7, "name_as_queried": "A", "career_enum": "B", "level": 1,
             "renown_rank": 2}}})");
  auto r = resolver(cache);
  // The cache is read more strictly than the armory's answers: an id as text, which the search
  // accepts, costs the entry its place here, and so does a hit without its time. Neither harms its
  // neighbour.
  EXPECT_EQ(r->cached_armory_id("good"), 7);
  EXPECT_EQ(r->cached_armory_id("id as text"), std::nullopt);
  EXPECT_EQ(r->cached_armory_id("no time"), std::nullopt);
}

}  // namespace
}  // namespace velbrook::gamedata
