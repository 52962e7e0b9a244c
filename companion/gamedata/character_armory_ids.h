// The character armory id resolver: finds the id of an approved character on the armory by a
// name search that must match exactly one character of that name and career, and keeps found
// ids and misses in a cache file beside the state database. Lookups run on one background
// thread ("velbrook-character-armory-ids") started on demand; callers only ever read memory and
// queue, and every failure stays inside (a failed lookup waits out a cooldown).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/gamedata/armory_client.h"
#include "companion/gamedata/enrichment.h"
#include "companion/platform/env.h"

namespace velbrook::gamedata {

inline constexpr std::string_view CHARACTER_ARMORY_ID_CACHE_FILENAME = "character-armory-ids.json";
inline constexpr std::int64_t CHARACTER_ARMORY_ID_CACHE_SCHEMA_VERSION = 1;
inline constexpr double CHARACTER_ARMORY_ID_REQUEST_TIMEOUT_SECONDS = 3.0;
inline constexpr double CHARACTER_ARMORY_ID_RETRY_COOLDOWN_SECONDS = 300.0;
inline constexpr std::int64_t CHARACTER_ARMORY_ID_MISS_TTL_SECONDS = 86400;
inline constexpr std::int64_t CHARACTER_ARMORY_ID_RESOLVED_TTL_SECONDS = 604800;
inline constexpr std::size_t CHARACTER_ARMORY_ID_RESPONSE_MAX_BYTES = 32768;
inline constexpr std::int64_t CHARACTER_ARMORY_ID_MAX = 2147483647;
inline constexpr std::string_view CHARACTER_ARMORY_ID_WORKER_NAME = "velbrook-character-armory-ids";

// The exact search the armory is sent.
inline constexpr std::string_view CHARACTER_ARMORY_ID_QUERY =
    "query($name: String!) { characters(where: {name: {eq: $name}}, first: 5) { totalCount nodes "
    "{ id name level renownRank career } } }";

// One character the search accepted.
struct FoundCharacter {
  std::int64_t armory_id = 0;
  std::string name_as_queried;
  std::string career_enum;
  std::int64_t level = 0;
  std::int64_t renown_rank = 0;
};

// The character's name without a trailing run of caret tokens (^M, ^F^x), trimmed.
std::string name_as_queried(std::string_view name);
// Runs of underscores and white space removed, then case-folded.
std::string normalised_career_name(std::string_view career);

std::string character_armory_id_cache_path(const std::string& state_db);

// One search: the character found, nothing for a miss; raises BridgeError.
std::optional<FoundCharacter> fetch_character_armory_id(std::string_view character_name,
                                                        std::int64_t career_id,
                                                        std::string_view observed_career_name,
                                                        double timeout_seconds,
                                                        const ArmoryConnection& connection = {});

// (name as queried, career id, career name, timeout): a found record, nothing for a miss, or an
// exception for a failed lookup.
using CharacterArmoryIdFetcher = std::function<std::optional<FoundCharacter>(
    const std::string& name, std::int64_t career_id, const std::string& career_name,
    double timeout_seconds)>;

struct CharacterArmoryIdResolverOptions {
  CharacterArmoryIdFetcher fetch;  // fetch_character_armory_id through connection when empty
  ArmoryConnection connection;
  double timeout_seconds = CHARACTER_ARMORY_ID_REQUEST_TIMEOUT_SECONDS;  // at least 0.05
  double retry_cooldown_seconds = CHARACTER_ARMORY_ID_RETRY_COOLDOWN_SECONDS;
  std::int64_t miss_ttl_seconds = CHARACTER_ARMORY_ID_MISS_TTL_SECONDS;
  std::int64_t resolved_ttl_seconds = CHARACTER_ARMORY_ID_RESOLVED_TTL_SECONDS;
  const time::Clock* clock = nullptr;  // the system's when null
  platform::Env* env = nullptr;        // the system's when null
};

class CharacterArmoryIdResolver final : public CharacterArmoryIdService {
 public:
  // Loads the cache file; one that cannot be used is set aside and the cache starts empty.
  explicit CharacterArmoryIdResolver(std::string cache_path,
                                     CharacterArmoryIdResolverOptions options = {});
  // A running worker finishes the lookup it is in (and its cache write), then ends.
  ~CharacterArmoryIdResolver() override;
  CharacterArmoryIdResolver(const CharacterArmoryIdResolver&) = delete;
  CharacterArmoryIdResolver& operator=(const CharacterArmoryIdResolver&) = delete;

  std::optional<std::int64_t> cached_armory_id(std::string_view observed_key) override;
  void request(std::string_view observed_key, const bj::value& character) override;
  // Whether a published armory id appeared, changed or went since the last call; clears it.
  bool consume_updates() override;
  // Waits until no worker runs; true when idle.
  bool wait_for_idle(double timeout_seconds = 1.0);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The resolver's request when there is a resolver and the character is an object; every failure
// is swallowed. The one way the watch cycle and the operator's actions ask.
void request_character_armory_id_nonfatal(CharacterArmoryIdService* resolver,
                                          std::string_view observed_key,
                                          const bj::value& character);

}  // namespace velbrook::gamedata
