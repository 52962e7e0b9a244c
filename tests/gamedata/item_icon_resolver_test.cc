/*
 * Checks the armory icon lookups at two levels: the fetch functions against a scripted armory that
 * keeps what was sent, and the resolver against fetchers that answer from tables. The resolver
 * answers enrich from memory and hands unknown item ids and talisman names to a worker thread,
 * which stores what it learns in a cache file. Tests therefore call wait_for_idle before they look
 * at recorded calls, new results or that file. A manual clock and an in-memory file system let
 * cooldowns pass without sleeping, and a restart is simply another resolver on the same path.
 */
#include "companion/gamedata/item_icon_resolver.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/platform/process_control.h"
#include "tests/gamedata/armory_fakes.h"
#include "tests/support/fault_env.h"
#include "tests/support/fixtures.h"
#include "tests/support/memory_env.h"
#include "tests/watcher/manual_clock.h"

namespace velbrook::gamedata {
namespace {

using testing::parse;
using testing::ScriptedArmory;

// This path exists only inside the fixture's MemoryEnv, so reading it back needs that env as well.
constexpr const char* CACHE = "/state/armory-icons.json";

// Keeps the address of the armory, which must outlive the connection. The scripted armory answers
// in place of the network, so the URL is never contacted.
ArmoryConnection connection_to(ScriptedArmory& armory) {
  return {"https://armory.test/graphql/", {}, &armory};
}

TEST(ArmoryIconLookup, AsksForEveryItemInOneQueryAndKeepsUsableIconAddresses) {
  ScriptedArmory armory;
  // The errors beside the data do not spoil this answer: the item lookup keeps the parts that
  // arrived. The talisman search below is stricter.
  armory.answer_json(parse(R"({"errors": [{"message": "partial"}], "data": {
      "item_0": {"iconUrl": "https://armory.example.test/icon/555"},
      "item_1": {"iconUrl": "https://armory.example.test/icon/556.png"},
      "item_2": null}})"));
  // Zero and the repeated 100 drop out and the rest is sorted, so item_0, item_1 and item_2 stand
  // for 100, 200 and 300. Only 100 gets an icon: the address for 200 ends in .png instead of a
  // bare number, and 300 was answered with null.
  auto icons = fetch_armory_icon_ids({300, 100, 0, 200, 100}, 3, connection_to(armory));
  EXPECT_EQ(icons, (std::map<std::int64_t, std::int64_t>{{100, 555}}));
  ASSERT_EQ(armory.sent().size(), 1u);
  // Comparing parsed JSON ignores spacing and key order around the query, but the query text
  // itself must match to the letter.
  EXPECT_EQ(
      parse(*armory.sent()[0].body),
      parse(
          R"({"query": "query($id_0: ID!, $id_1: ID!, $id_2: ID!) { item_0: item(id: $id_0) { iconUrl } item_1: item(id: $id_1) { iconUrl } item_2: item(id: $id_2) { iconUrl } }",
                      "variables": {"id_0": "100", "id_1": "200", "id_2": "300"}})"));

  EXPECT_TRUE(fetch_armory_icon_ids({0, -4}, 3, connection_to(armory)).empty());
  EXPECT_EQ(armory.sent().size(), 1u);  // nothing to ask, nothing sent

  // Errors are tolerated only next to a data object; without one the lookup throws instead of
  // reporting that no icon was found.
  armory.answer_json(parse(R"({"errors": ["no"]})"));
  try {
    fetch_armory_icon_ids({1}, 3, connection_to(armory));
    ADD_FAILURE() << "an answer without data was believed";
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "armory icon lookup returned no data object");
  }
}

// Names are sorted and freed of blanks and repeats, so A becomes talisman_0 and B talisman_1. They
// travel as variables, which keeps quotes in a name out of the query text. An empty data object is
// a valid answer that found nothing.
TEST(ArmoryTalismanLookup, QueryNamesEveryTalismanOnce) {
  ScriptedArmory armory;
  armory.answer_json(parse(R"({"data": {}})"));
  EXPECT_TRUE(
      fetch_talisman_armory_metadata({"B", "A", "", "B"}, 3, connection_to(armory)).empty());
  EXPECT_EQ(
      parse(*armory.sent().at(0).body),
      parse(
          R"({"query": "query($where_0: ItemFilterInput!, $where_1: ItemFilterInput!) { talisman_0: items(where: $where_0, first: 20) { nodes { id name iconUrl } pageInfo { hasNextPage } } talisman_1: items(where: $where_1, first: 20) { nodes { id name iconUrl } pageInfo { hasNextPage } } }",
                "variables": {"where_0": {"name": {"eq": "A"}, "type": {"eq": "ENHANCEMENT"}},
                              "where_1": {"name": {"eq": "B"}, "type": {"eq": "ENHANCEMENT"}}}})"));
}

// Icon and item id are judged apart. An icon may come from a node even when the match is
// ambiguous, but the id needs a single node, a well-formed number and a page that says nothing
// follows. A missing pageInfo therefore costs the id just as hasNextPage true does, and two nodes
// cost it even when both carry 901.
TEST(ArmoryTalismanLookup, GivesTheItemIdOnlyForOneMatchOnAFinalPage) {
  const std::string icon = R"("iconUrl": "https://armory.example.test/icon/77")";
  struct Case {
    std::string result;  // data.talisman_0
    // Empty means that the name is absent from the result altogether, as when neither icon nor id
    // is usable. An entry with two empty halves is not expected.
    std::optional<TalismanArmoryMetadata> expected;
  } cases[] = {
      {R"({"nodes": [{"id": 901, "name": "Might", )" + icon +
           R"(}], "pageInfo": {"hasNextPage": false}})",
       TalismanArmoryMetadata{77, 901}},
      {R"({"nodes": [{"id": "901", "name": "Might", )" + icon +
           R"(}], "pageInfo": {"hasNextPage": false}})",
       TalismanArmoryMetadata{77, 901}},
      {R"({"nodes": [{"id": 901, "name": "Might", )" + icon + R"(}, {"id": 902, "name": "Might"}],
           "pageInfo": {"hasNextPage": false}})",
       TalismanArmoryMetadata{77, std::nullopt}},
      {R"({"nodes": [{"id": 901, "name": "Might", )" + icon +
           R"(}], "pageInfo": {"hasNextPage": true}})",
       TalismanArmoryMetadata{77, std::nullopt}},
      {R"({"nodes": [{"id": 901, "name": "Might", )" + icon + R"(}]})",
       TalismanArmoryMetadata{77, std::nullopt}},
      {R"({"nodes": [{"id": 901, "name": "might"}, {"id": 901, "name": "Might", )" + icon +
           R"(}], "pageInfo": {"hasNextPage": false}})",
       TalismanArmoryMetadata{77, std::nullopt}},
      {R"({"nodes": [{"id": "0901", "name": "Might", )" + icon +
           R"(}], "pageInfo": {"hasNextPage": false}})",
       TalismanArmoryMetadata{77, std::nullopt}},
      {R"({"nodes": [{"id": 2147483648, "name": "Might"}], "pageInfo": {"hasNextPage": false}})",
       std::nullopt},
      {R"({"nodes": [{"id": 901, "name": "Might", "iconUrl": "https://a.test/icon/77.png"}],
           "pageInfo": {"hasNextPage": false}})",
       TalismanArmoryMetadata{std::nullopt, 901}},
      {R"({"nodes": {"id": 901}})", std::nullopt},
  };
  for (const Case& c : cases) {
    ScriptedArmory armory;
    armory.answer_json(parse(R"({"data": {"talisman_0": )" + c.result + "}}"));
    auto found = fetch_talisman_armory_metadata({"Might"}, 3, connection_to(armory));
    if (c.expected)
      EXPECT_EQ(found, (std::map<std::string, TalismanArmoryMetadata>{{"Might", *c.expected}}))
          << c.result;
    else
      EXPECT_TRUE(found.empty()) << c.result;
  }
}

// A partial answer could hide a second match and make an ambiguous name look unique, so errors
// beside data fail the search here. A top-level list and errors given as text end in the same
// message.
TEST(ArmoryTalismanLookup, GraphQLErrorsFailTheWholeSearch) {
  for (const char* body : {R"({"errors": [{"message": "x"}], "data": {}})", R"([1])",
                           R"({"errors": "bad", "data": {}})"}) {
    ScriptedArmory armory;
    // Status 200 makes sure that the body alone causes the failure.
    armory.answer(200, body);
    try {
      fetch_talisman_armory_metadata({"Might"}, 3, connection_to(armory));
      ADD_FAILURE() << body;
    } catch (const BridgeError& e) {
      EXPECT_STREQ(e.what(), "armory talisman lookup returned GraphQL errors");
    }
  }
}

// Fetchers that answer from tables the test fills, counting what they were asked.
struct FakeArmory {
  // Guards the call lists, which the resolver's worker fills. The tests read them without the
  // lock, but only after wait_for_idle.
  std::mutex mutex;
  std::map<std::int64_t, std::int64_t> item_icons;
  std::map<std::string, TalismanArmoryMetadata> talismans;
  // Makes both fetchers throw, yet only after the call was recorded, so failed attempts are
  // counted too.
  bool failing = false;
  std::vector<std::vector<std::int64_t>> item_calls;
  std::vector<std::vector<std::string>> talisman_calls;
  std::vector<std::string> threads;
  // Holds up the item fetcher alone, and only when set. It waits before taking the mutex.
  testing::Gate* gate = nullptr;

  // The fetchers capture this object by pointer, so it must outlive the resolver that receives the
  // options.
  ArmoryIconResolverOptions options(const time::Clock* clock, platform::Env* env) {
    ArmoryIconResolverOptions o;
    o.fetch_items = [this](const std::vector<std::int64_t>& ids, double) {
      if (gate) gate->wait();
      std::lock_guard lock(mutex);
      item_calls.push_back(ids);
      threads.push_back(platform::current_thread_name());
      if (failing) throw BridgeError(ErrorCode::unavailable, "armory icon lookup failed: x");
      std::map<std::int64_t, std::int64_t> out;
      // Unknown ids are simply left out of the answer, which is how a miss differs from a failure.
      for (std::int64_t id : ids)
        if (item_icons.count(id)) out[id] = item_icons[id];
      return out;
    };
    o.fetch_talismans = [this](const std::vector<std::string>& names, double) {
      std::lock_guard lock(mutex);
      talisman_calls.push_back(names);
      if (failing) throw BridgeError(ErrorCode::unavailable, "armory talisman lookup failed: x");
      std::map<std::string, TalismanArmoryMetadata> out;
      for (const std::string& name : names)
        if (talismans.count(name)) out[name] = talismans[name];
      return out;
    };
    o.clock = clock;
    o.env = env;
    return o;
  }
};

// Holds one case of each kind: an item and a talisman with values from the addon that must not
// survive, a talisman without a name, an item id of 0, one that is a boolean, an item without an
// icon, and a slot without an item. Only 100, 200 and "Might" are worth asking for.
bj::object gear() {
  return parse(R"({"slots": [
      {"slot": 1, "item": {"item_id": 100, "armory_icon": 5, "talisman_slots": [
          {"slot": 1, "talisman": {"name": "Might", "item_id": 999, "armory_icon": 7}},
          {"slot": 2, "talisman": {"name": "", "armory_icon": 7}}]}},
      {"slot": 2, "item": {"item_id": 0, "armory_icon": 5}},
      {"slot": 3, "item": {"item_id": true, "armory_icon": 5}},
      {"slot": 4, "item": {"item_id": 200}},
      {"slot": 5}]})")
      .as_object();
}

// The clock, the file system and the fake are members, so they outlive the resolvers, which are
// locals of the test bodies and keep pointers to them.
class ArmoryIconResolverTest : public ::testing::Test {
 protected:
  ArmoryIconResolverTest() { env.create_folders("/state"); }
  std::unique_ptr<ArmoryIconResolver> resolver() {
    return std::make_unique<ArmoryIconResolver>(CACHE, fake.options(&clock, &env));
  }
  testing::ManualClock clock;
  testing::MemoryEnv env;
  FakeArmory fake;
};

TEST_F(ArmoryIconResolverTest, ServesFromMemoryAndLearnsInTheBackground) {
  fake.item_icons = {{100, 1100}};
  fake.talismans = {{"Might", {1700, 1901}}};
  auto icons = resolver();

  // Nothing known yet: the addon's icons and talisman item id are dropped, nothing invented.
  bj::object first = icons->enrich(gear());
  EXPECT_EQ(first, parse(R"({"slots": [
      {"slot": 1, "item": {"item_id": 100, "talisman_slots": [
          {"slot": 1, "talisman": {"name": "Might"}}, {"slot": 2, "talisman": {"name": ""}}]}},
      {"slot": 2, "item": {"item_id": 0}}, {"slot": 3, "item": {"item_id": true}},
      {"slot": 4, "item": {"item_id": 200}}, {"slot": 5}]})"));
  ASSERT_TRUE(icons->wait_for_idle(10));
  // Both usable ids go out in a single call; 0 and true never reach the fetcher.
  EXPECT_EQ(fake.item_calls, (std::vector<std::vector<std::int64_t>>{{100, 200}}));
  EXPECT_EQ(fake.talisman_calls, (std::vector<std::vector<std::string>>{{"Might"}}));
  // Linux keeps at most 15 characters of a thread name, hence the shortened comparison. The single
  // entry also shows that the lookup ran on the worker and not on the caller's thread.
  EXPECT_EQ(fake.threads,
            std::vector<std::string>{std::string(ARMORY_ICON_WORKER_NAME).substr(0, 15)});
  EXPECT_TRUE(icons->consume_updates());
  EXPECT_FALSE(icons->consume_updates());

  bj::object learned = icons->enrich_cached(gear());
  // The armory's 1100, 1700 and 1901 now stand where the addon had sent 5, 7 and 999.
  EXPECT_EQ(learned.at("slots").at(0), parse(R"({"slot": 1, "item": {"item_id": 100,
      "armory_icon": 1100, "talisman_slots": [
          {"slot": 1, "talisman": {"name": "Might", "armory_icon": 1700, "item_id": 1901}},
          {"slot": 2, "talisman": {"name": ""}}]}})"));
  EXPECT_EQ(gear(), gear());  // the input is untouched (enrich works on a copy)

  // Item 200 failed: it waits out the cooldown, then is asked for again.
  icons->enrich(gear());
  ASSERT_TRUE(icons->wait_for_idle(10));
  EXPECT_EQ(fake.item_calls.size(), 1u);
  clock.advance(std::chrono::seconds(301));
  icons->enrich(gear());
  ASSERT_TRUE(icons->wait_for_idle(10));
  // Item 100 is known by now, so the retry asks for 200 alone. It misses again, which is no
  // update.
  EXPECT_EQ(fake.item_calls.back(), std::vector<std::int64_t>{200});
  EXPECT_FALSE(icons->consume_updates());
}

TEST_F(ArmoryIconResolverTest, MappingsAndMissesOutliveARestart) {
  fake.item_icons = {{100, 1100}};
  fake.talismans = {{"Might", {1700, std::nullopt}}};  // ambiguous: icon, no item id
  {
    auto icons = resolver();
    icons->enrich(gear());
    ASSERT_TRUE(icons->wait_for_idle(10));
  }
  bj::value cache = parse(files::read_bytes(CACHE, env));
  // An icon without an item id still counts as a miss for "Might", stamped with the manual clock's
  // time. Item 200 was not found either, but the file has no place for item misses.
  EXPECT_EQ(cache, parse(R"({"schema_version": 1, "item_icons": {"100": 1100},
      "talisman_icons": {"Might": 1700}, "talisman_item_ids": {},
      "talisman_misses": {"Might": "2025-06-15T15:06:40Z"}})"));

  auto restarted = resolver();
  EXPECT_EQ(restarted->enrich_cached(gear()).at("slots").at(0).at("item").at("armory_icon"), 1100);
  restarted->enrich(gear());
  ASSERT_TRUE(restarted->wait_for_idle(10));
  // The item is known for good; the talisman's miss is younger than the cooldown.
  EXPECT_EQ(fake.talisman_calls.size(), 1u);
  // Because its miss was not stored, item 200 is asked for again right after the restart, without
  // waiting for a cooldown.
  EXPECT_EQ(fake.item_calls.back(), std::vector<std::int64_t>{200});

  // The stored miss is now exactly 300 seconds old, which is enough for another search.
  clock.advance(std::chrono::seconds(300));
  auto later = resolver();
  fake.talismans = {{"Might", {1700, 1901}}};
  later->enrich(gear());
  ASSERT_TRUE(later->wait_for_idle(10));
  EXPECT_EQ(fake.talisman_calls.size(), 2u);
  EXPECT_TRUE(later->consume_updates());  // the item id is a new mapping
  // Finding the item id also removes the miss, so the file never claims both for "Might".
  EXPECT_EQ(parse(files::read_bytes(CACHE, env)).at("talisman_misses"), bj::object());
}

TEST_F(ArmoryIconResolverTest, AFailedSearchCoolsDownWithoutRecordingAMiss) {
  fake.failing = true;
  auto icons = resolver();
  icons->enrich(gear());
  ASSERT_TRUE(icons->wait_for_idle(10));
  icons->enrich(gear());
  ASSERT_TRUE(icons->wait_for_idle(10));
  // The second enrich came within the cooldown that the failure started, so it asked nothing.
  EXPECT_EQ(fake.talisman_calls.size(), 1u);
  EXPECT_FALSE(files::read_bytes_if_exists(CACHE, env));  // nothing learned, nothing written
  EXPECT_FALSE(icons->consume_updates());
}

TEST_F(ArmoryIconResolverTest, ASlowArmoryNeverHoldsUpEnrich) {
  // Declared before the resolver, and so destroyed after it, since the worker may be waiting on
  // it.
  testing::Gate gate;
  fake.gate = &gate;
  fake.item_icons = {{100, 1100}};
  auto icons = resolver();
  icons->enrich(gear());  // the worker now waits inside the lookup
  for (int n = 0; n < 3; ++n) icons->enrich(gear());
  // A wait of zero only reports the present state: the lookup is still held at the gate, yet all
  // four enrich calls have returned.
  EXPECT_FALSE(icons->wait_for_idle(0));
  gate.open();
  ASSERT_TRUE(icons->wait_for_idle(10));
  EXPECT_EQ(fake.item_calls.size(), 1u);  // in-flight items are not asked for twice
}

// Seventy ids need two calls: a full batch first, then the remainder. The fake knows none of them,
// so this also shows that a batch full of misses does not stop the next.
TEST_F(ArmoryIconResolverTest, LookupsAreBatchedPerPass) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = 1; id <= 70; ++id) ids.push_back(id);
  auto icons = resolver();
  icons->request(ids, {});
  ASSERT_TRUE(icons->wait_for_idle(10));
  ASSERT_EQ(fake.item_calls.size(), 2u);
  EXPECT_EQ(fake.item_calls[0].size(), ARMORY_ICON_ITEM_BATCH_MAX);
  EXPECT_EQ(fake.item_calls[1].size(), 70 - ARMORY_ICON_ITEM_BATCH_MAX);
}

TEST_F(ArmoryIconResolverTest, AnUnusableCacheIsSetAsideAndRebuilt) {
  const std::string cache_texts[] = {
      "{\"schema_version\": 1, \"item_icons\": ",
      R"({"schema_version": 2, "item_icons": {"100": 1100}})",
  };
  for (const std::string& text : cache_texts) {
    env.write_file_synced(CACHE, text, 0644);
    fake.item_icons = {{100, 1100}};
    auto icons = resolver();
    // Checked straight after construction, so the cache is loaded and set aside in the
    // constructor, before anything is asked.
    EXPECT_EQ(files::read_bytes(std::string(CACHE) + ".rejected", env), text);
    // The second text holds a fitting entry for item 100, but under another version nothing in it
    // is used.
    EXPECT_FALSE(
        icons->enrich(gear()).at("slots").at(0).at("item").as_object().contains("armory_icon"));
    ASSERT_TRUE(icons->wait_for_idle(10));
    EXPECT_EQ(parse(files::read_bytes(CACHE, env)).at("item_icons"), parse(R"({"100": 1100})"));
    env.remove_file(CACHE);
  }
}

TEST_F(ArmoryIconResolverTest, BadCacheEntriesAreSkippedOneByOne) {
  // Each map mixes a good entry with bad ones: ids of 0 or not numeric, icons of 0, as text, with
  // a fraction or above 2147483647, an empty name, a negative item id and a time that cannot be
  // read.
  env.write_file_synced(CACHE, R"({"schema_version": 1,
      "item_icons": {"100": 1100, "0": 5, "x": 5, "200": 0, "300": "7", "400": 2147483648},
      "talisman_icons": {"Might": 1700, "": 5, "Bad": 1.5},
      "talisman_item_ids": {"Might": 1901, "Bad": -1},
      "talisman_misses": {"Might": "2025-06-15T15:06:40Z", "Bad": "yesterday"}})",
                        0644);
  auto icons = resolver();
  bj::object enriched = icons->enrich_cached(gear());
  EXPECT_EQ(enriched.at("slots").at(0).at("item").at("armory_icon"), 1100);
  EXPECT_EQ(enriched.at("slots").at(0).at("item").at("talisman_slots").at(0),
            parse(R"({"slot": 1, "talisman": {"name": "Might", "armory_icon": 1700,
                      "item_id": 1901}})"));
  // Bad entries alone do not condemn the file; it is set aside only when it cannot be used as a
  // whole.
  EXPECT_FALSE(files::read_bytes_if_exists(std::string(CACHE) + ".rejected", env));
}

TEST_F(ArmoryIconResolverTest, AFailedCacheWriteKeepsWhatWasLearned) {
  testing::FaultEnv faulty(env);
  faulty.fail_every(testing::EnvCall::write);
  fake.item_icons = {{100, 1100}};
  // Built by hand because the helper would pass the plain env. The faulty one wraps it and fails
  // each write, while the test can still look underneath.
  ArmoryIconResolver icons(CACHE, fake.options(&clock, &faulty));
  icons.enrich(gear());
  ASSERT_TRUE(icons.wait_for_idle(10));
  // Learning happens in memory first, so a failed write costs only what a restart would have kept.
  EXPECT_TRUE(icons.consume_updates());
  EXPECT_EQ(icons.enrich_cached(gear()).at("slots").at(0).at("item").at("armory_icon"), 1100);
  EXPECT_FALSE(files::read_bytes_if_exists(CACHE, env));
}

}  // namespace
}  // namespace velbrook::gamedata
