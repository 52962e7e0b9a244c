// Public metadata of abilities (name, icon, type, costs, cooldown, range, cast time and the
// tooltip text for the character's level and stats), from the game server's armory. enrich()
// answers at once from a durable cache, serving stale entries rather than nothing, and queues what
// is missing or stale for the one background worker ("velbrook-ability-metadata"), which fetches
// in batches of 30 and raises the updates flag when something viewers see changed. Tooltip texts
// are kept per stats fingerprint, so a level or stat change fetches new texts while the older one
// keeps serving.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/gamedata/armory_client.h"
#include "companion/gamedata/enrichment.h"
#include "companion/platform/env.h"

namespace velbrook::gamedata {

namespace bj = boost::json;

inline constexpr std::string_view ABILITY_METADATA_CACHE_FILENAME = "ability-metadata.json";
inline constexpr std::int64_t ABILITY_METADATA_CACHE_SCHEMA_VERSION = 2;
inline constexpr std::string_view ABILITY_METADATA_CONTENT_REVISION = "ror-2026-09-17";
inline constexpr std::size_t ABILITY_METADATA_BATCH_SIZE = 30;
inline constexpr double ABILITY_METADATA_REQUEST_TIMEOUT_SECONDS = 3.0;
inline constexpr double ABILITY_METADATA_RETRY_COOLDOWN_SECONDS = 300.0;
inline constexpr std::int64_t ABILITY_IDENTITY_TTL_SECONDS = 604800;
inline constexpr std::int64_t ABILITY_DESCRIPTION_TTL_SECONDS = 86400;
inline constexpr std::int64_t ABILITY_DESCRIPTION_UNREFERENCED_RETENTION_SECONDS = 604800;
inline constexpr std::int64_t ABILITY_ID_MAX = 2147483647;
// The largest answer body accepted (30 abilities with their longest texts fit many times over).
inline constexpr std::size_t ABILITY_METADATA_RESPONSE_MAX_BYTES = 524288;
inline constexpr std::string_view ABILITY_METADATA_WORKER_NAME = "velbrook-ability-metadata";
inline constexpr std::string_view ABILITY_ICON_URL_REJECTED_EVENT = "ability_icon_url_rejected";

// min_level served for these abilities whatever the armory says.
inline constexpr std::pair<std::int64_t, std::int64_t> ABILITY_MIN_LEVEL_OVERRIDES[] = {
    {14410, 10}, {14411, 30}, {14412, 40}};

std::string ability_metadata_cache_path(const std::string& state_db);

// One request for the 30 smallest distinct ids from 1 to ABILITY_ID_MAX, with tooltip texts when
// description_stats is exactly level, strength, ballisticSkill, intelligence and willpower as
// non-negative integers: ability id to its public metadata, for the rows that pass every rule.
// A row naming an icon address outside the allowed hosts is refused with one diagnostic line on
// standard error. Raises BridgeError.
std::map<std::int64_t, bj::object> fetch_ability_metadata(
    const std::vector<std::int64_t>& ability_ids,
    const std::optional<bj::object>& description_stats, double timeout_seconds,
    const ArmoryConnection& connection = {});

using AbilityMetadataFetcher = std::function<std::map<std::int64_t, bj::object>(
    const std::vector<std::int64_t>& ability_ids,
    const std::optional<bj::object>& description_stats, double timeout_seconds)>;

struct AbilityMetadataResolverOptions {
  AbilityMetadataFetcher fetch;  // fetch_ability_metadata through connection when empty
  ArmoryConnection connection;   // also names the icon hosts cached metadata may use
  double timeout_seconds = ABILITY_METADATA_REQUEST_TIMEOUT_SECONDS;  // at least 0.05
  double retry_cooldown_seconds = ABILITY_METADATA_RETRY_COOLDOWN_SECONDS;
  std::int64_t identity_ttl_seconds = ABILITY_IDENTITY_TTL_SECONDS;
  std::int64_t description_ttl_seconds = ABILITY_DESCRIPTION_TTL_SECONDS;
  const time::Clock* clock = nullptr;  // the system's when null
  platform::Env* env = nullptr;        // the system's when null
};

class AbilityMetadataResolver final : public AbilityMetadataService {
 public:
  // Loads the cache file; one that cannot be used is set aside and the cache starts empty.
  explicit AbilityMetadataResolver(std::string cache_path,
                                   AbilityMetadataResolverOptions options = {});
  // A running worker finishes the batch it is in (and its cache write), then ends.
  ~AbilityMetadataResolver() override;
  AbilityMetadataResolver(const AbilityMetadataResolver&) = delete;
  AbilityMetadataResolver& operator=(const AbilityMetadataResolver&) = delete;

  // Decimal ability id to metadata (with the tooltip text when one is known) for every requested
  // id with a cached identity; queues refreshes of what is missing or stale.
  bj::object enrich(const std::vector<std::int64_t>& ability_ids,
                    const std::optional<bj::object>& description_stats) override;
  // The same answer, queuing nothing and recording nothing (the overlay preview).
  bj::object enrich_cached(const std::vector<std::int64_t>& ability_ids,
                           const std::optional<bj::object>& description_stats) override;
  // Queues fetches that are needed and not cooling down, and starts the worker.
  void request(const std::vector<std::int64_t>& ability_ids,
               const std::optional<bj::object>& description_stats);
  // Whether metadata visible to viewers changed since the last call; clears the flag.
  bool consume_updates() override;
  // Waits until no worker runs; true when idle.
  bool wait_for_idle(double timeout_seconds = 1.0);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace velbrook::gamedata
