// A process killed while a resolver writes its cache leaves a cache the next start reads whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "companion/gamedata/ability_metadata_resolver.h"
#include "companion/gamedata/character_armory_ids.h"
#include "companion/gamedata/item_icon_resolver.h"
#include "tests/support/fixtures.h"

namespace velbrook::gamedata {
namespace {

bj::object identity(std::int64_t id) {
  return bj::object{{"name", "Ability " + std::to_string(id)},
                    {"icon_url", "https://armory.example.test/icon/" + std::to_string(id)},
                    {"ability_type", "Spell"},
                    {"specialization", 0},
                    {"min_level", 1},
                    {"ap_cost", 10},
                    {"morale_level", 0},
                    {"cooldown_seconds", 1.5},
                    {"range_ft", 65},
                    {"cast_seconds", 0}};
}

// Learns one more mapping per round, each round rewriting the whole (growing) cache.
struct Resolver {
  const char* name;
  std::string cache_file;
  std::function<void(const std::string& cache, std::int64_t round)> learn;
  std::function<std::int64_t(const std::string& cache, std::int64_t rounds)> known;
};

const Resolver RESOLVERS[] = {
    {"character armory ids", std::string(CHARACTER_ARMORY_ID_CACHE_FILENAME),
     [](const std::string& cache, std::int64_t rounds) {
       CharacterArmoryIdResolverOptions options;
       options.fetch = [](const std::string& name, std::int64_t, const std::string&, double) {
         return std::optional<FoundCharacter>(
             FoundCharacter{std::stoll(name.substr(1)), name, "IRON_BREAKER", 40, 62});
       };
       CharacterArmoryIdResolver ids(cache, options);
       for (std::int64_t round = 1; round <= rounds; ++round) {
         const std::string name = "c" + std::to_string(round);
         ids.request(name, bj::object{{"name", name}, {"career_id", 1}, {"career_name", "x"}});
         ids.wait_for_idle(10);
         (void)!::write(STDOUT_FILENO, "x", 1);
       }
     },
     [](const std::string& cache, std::int64_t rounds) {
       CharacterArmoryIdResolver ids(cache);
       std::int64_t known = 0;
       for (std::int64_t id = 1; id <= rounds; ++id)
         known += ids.cached_armory_id("c" + std::to_string(id)) == id;
       return known;
     }},
    {"item icons", std::string(ARMORY_ICON_CACHE_FILENAME),
     [](const std::string& cache, std::int64_t rounds) {
       ArmoryIconResolverOptions options;
       options.fetch_items = [](const std::vector<std::int64_t>& ids, double) {
         std::map<std::int64_t, std::int64_t> icons;
         for (std::int64_t id : ids) icons[id] = id + 1;
         return icons;
       };
       ArmoryIconResolver icons(cache, options);
       for (std::int64_t round = 1; round <= rounds; ++round) {
         icons.request({round}, {});
         icons.wait_for_idle(10);
         (void)!::write(STDOUT_FILENO, "x", 1);
       }
     },
     [](const std::string& cache, std::int64_t rounds) {
       ArmoryIconResolver icons(cache);
       std::int64_t known = 0;
       bj::array slots;
       for (std::int64_t id = 1; id <= rounds; ++id)
         slots.push_back(bj::object{{"item", bj::object{{"item_id", id}}}});
       bj::object gear = icons.enrich_cached(bj::object{{"slots", std::move(slots)}});
       for (const bj::value& slot : gear.at("slots").as_array())
         known += slot.at("item").as_object().contains("armory_icon");
       return known;
     }},
    {"ability metadata", std::string(ABILITY_METADATA_CACHE_FILENAME),
     [](const std::string& cache, std::int64_t rounds) {
       AbilityMetadataResolverOptions options;
       options.fetch = [](const std::vector<std::int64_t>& ids, const std::optional<bj::object>&,
                          double) {
         std::map<std::int64_t, bj::object> found;
         for (std::int64_t id : ids) found[id] = identity(id);
         return found;
       };
       options.connection.allowed_icon_hosts = {"armory.example.test"};
       AbilityMetadataResolver abilities(cache, options);
       for (std::int64_t round = 1; round <= rounds; ++round) {
         abilities.request({round}, std::nullopt);
         abilities.wait_for_idle(10);
         (void)!::write(STDOUT_FILENO, "x", 1);
       }
     },
     [](const std::string& cache, std::int64_t rounds) {
       AbilityMetadataResolverOptions options;
       options.connection.allowed_icon_hosts = {"armory.example.test"};
       AbilityMetadataResolver abilities(cache, options);
       std::vector<std::int64_t> ids;
       for (std::int64_t id = 1; id <= rounds; ++id) ids.push_back(id);
       return static_cast<std::int64_t>(abilities.enrich_cached(ids, std::nullopt).size());
     }},
};

TEST(CacheDurability, AKillDuringAWriteLeavesTheLastWholeCache) {
  constexpr std::int64_t ROUNDS = 100000;  // far more than happen before the kill
  constexpr int ROUNDS_BEFORE_KILL = 200;
  for (const Resolver& resolver : RESOLVERS) {
    SCOPED_TRACE(resolver.name);
    testing::TempFolder folder;
    const std::string cache = folder.file(resolver.cache_file);
    int rounds_done[2];
    ASSERT_EQ(::pipe(rounds_done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(rounds_done[1], STDOUT_FILENO);
      resolver.learn(cache, ROUNDS);
      ::_exit(0);
    }
    ::close(rounds_done[1]);
    char byte;
    int seen = 0;
    while (seen < ROUNDS_BEFORE_KILL && ::read(rounds_done[0], &byte, 1) == 1) ++seen;
    ::kill(child, SIGKILL);  // most likely in the middle of the next write
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(rounds_done[0]);
    ASSERT_EQ(seen, ROUNDS_BEFORE_KILL);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::int64_t known = resolver.known(cache, ROUNDS);
    EXPECT_GE(known, ROUNDS_BEFORE_KILL);
    EXPECT_FALSE(std::filesystem::exists(cache + ".rejected"));
  }
}

}  // namespace
}  // namespace velbrook::gamedata
