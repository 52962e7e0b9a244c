// Armory icons of equipped items and talismans, and the item ids of talismans, learned from the
// game server's armory. A learned mapping never changes, so it is kept for good and never asked
// for again; a talisman whose search stays ambiguous is remembered as a miss for the cooldown,
// across restarts. enrich() answers from memory at once and queues what is missing for the one
// background worker ("velbrook-armory-icons"), which raises the updates flag when it learns
// something viewers would see.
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

inline constexpr std::string_view ARMORY_ICON_CACHE_FILENAME = "armory-icons.json";
inline constexpr std::int64_t ARMORY_ICON_CACHE_SCHEMA_VERSION = 1;
inline constexpr double ARMORY_ICON_REQUEST_TIMEOUT_SECONDS = 3.0;
inline constexpr double ARMORY_ICON_RETRY_COOLDOWN_SECONDS = 300.0;
// Aliases per request; more pending lookups wait for the worker's next pass.
inline constexpr std::size_t ARMORY_ICON_ITEM_BATCH_MAX = 64;
inline constexpr std::size_t ARMORY_ICON_TALISMAN_BATCH_MAX = 32;
// The largest answer body either request accepts.
inline constexpr std::size_t ARMORY_ICON_RESPONSE_MAX_BYTES = 262144;
inline constexpr std::string_view ARMORY_ICON_WORKER_NAME = "velbrook-armory-icons";

std::string armory_icon_cache_path(const std::string& state_db);

// One request for all given items (ids from 1 to ARMORY_ICON_MAX, distinct, ascending): item id
// to icon id for those answered with a usable icon address. Raises BridgeError.
std::map<std::int64_t, std::int64_t> fetch_armory_icon_ids(
    const std::vector<std::int64_t>& item_ids, double timeout_seconds,
    const ArmoryConnection& connection = {});

struct TalismanArmoryMetadata {
  std::optional<std::int64_t> armory_icon;
  std::optional<std::int64_t> item_id;  // only when the search named exactly one item
  bool operator==(const TalismanArmoryMetadata&) const = default;
};
// One request for all given talisman names: name to what was learned, for names that gave an
// icon or an item id. Raises BridgeError.
std::map<std::string, TalismanArmoryMetadata> fetch_talisman_armory_metadata(
    const std::vector<std::string>& talisman_names, double timeout_seconds,
    const ArmoryConnection& connection = {});

using ItemIconFetcher = std::function<std::map<std::int64_t, std::int64_t>(
    const std::vector<std::int64_t>& item_ids, double timeout_seconds)>;
using TalismanFetcher = std::function<std::map<std::string, TalismanArmoryMetadata>(
    const std::vector<std::string>& talisman_names, double timeout_seconds)>;

struct ArmoryIconResolverOptions {
  // The two fetch functions above, through connection, when empty.
  ItemIconFetcher fetch_items;
  TalismanFetcher fetch_talismans;
  ArmoryConnection connection;
  double timeout_seconds = ARMORY_ICON_REQUEST_TIMEOUT_SECONDS;  // at least 0.05
  double retry_cooldown_seconds = ARMORY_ICON_RETRY_COOLDOWN_SECONDS;
  const time::Clock* clock = nullptr;  // the system's when null
  platform::Env* env = nullptr;        // the system's when null
};

class ArmoryIconResolver final : public ItemIconService {
 public:
  // Loads the cache file; one that cannot be used is set aside and the cache starts empty.
  explicit ArmoryIconResolver(std::string cache_path, ArmoryIconResolverOptions options = {});
  // A running worker finishes the lookup it is in (and its cache write), then ends.
  ~ArmoryIconResolver() override;
  ArmoryIconResolver(const ArmoryIconResolver&) = delete;
  ArmoryIconResolver& operator=(const ArmoryIconResolver&) = delete;

  // A copy of the gear with the cached armory_icon of every item and talisman and the learned
  // item_id of every talisman (the addon's own item_id of a talisman is always dropped); queues
  // lookups of what is missing.
  bj::object enrich(const bj::object& equipped_gear) override;
  // The same copy without queuing anything (the overlay preview).
  bj::object enrich_cached(const bj::object& equipped_gear) override;
  // Queues lookups that are needed and not cooling down, and starts the worker.
  void request(const std::vector<std::int64_t>& item_ids,
               const std::vector<std::string>& talisman_names);
  // Whether a new mapping was learned since the last call; clears the flag.
  bool consume_updates() override;
  // Waits until no worker runs; true when idle.
  bool wait_for_idle(double timeout_seconds = 1.0);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace velbrook::gamedata
