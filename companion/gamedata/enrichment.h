// The background enrichment services as their users see them: armory ids of characters, icon
// data of equipped items, and ability metadata. Each is optional; the public state builder, the
// watch cycle and loop, and the operator service work without any of them and treat an exception
// from one as "nothing known". They answer from their own caches and never make the caller wait
// for the network; their own work runs on their own threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "companion/common/json.h"

namespace velbrook::gamedata {

namespace bj = boost::json;

class CharacterArmoryIdLookup {
 public:
  virtual ~CharacterArmoryIdLookup() = default;
  // The cached armory id of the character, whatever its age, or nothing; never blocks.
  virtual std::optional<std::int64_t> cached_armory_id(std::string_view observed_key) = 0;
};

class CharacterArmoryIdService : public CharacterArmoryIdLookup {
 public:
  // Queues a lookup of the character's armory id when one is needed; never blocks.
  virtual void request(std::string_view observed_key, const bj::value& character) = 0;
  // Whether an armory id visible to viewers appeared, changed or went since the last call;
  // clears the flag.
  virtual bool consume_updates() = 0;
};

class ItemIconEnricher {
 public:
  virtual ~ItemIconEnricher() = default;
  // A new gear object with the cached icon data applied; the input is left as it is. May queue
  // lookups of what is missing.
  virtual bj::object enrich(const bj::object& equipped_gear) = 0;
};

class ItemIconService : public ItemIconEnricher {
 public:
  // The same copy from the cache alone: nothing is queued.
  virtual bj::object enrich_cached(const bj::object& equipped_gear) = 0;
  // Whether icon data visible to viewers was learned since the last call; clears the flag.
  virtual bool consume_updates() = 0;
};

class AbilityMetadataEnricher {
 public:
  virtual ~AbilityMetadataEnricher() = default;
  // Decimal ability id text to metadata for the ids the cache knows. description_stats holds
  // level, strength, ballisticSkill, intelligence and willpower when the character's values are
  // usable. May queue lookups of what is missing or stale.
  virtual bj::object enrich(const std::vector<std::int64_t>& ability_ids,
                            const std::optional<bj::object>& description_stats) = 0;
};

class AbilityMetadataService : public AbilityMetadataEnricher {
 public:
  // The same answer from the cache alone: nothing is queued or recorded.
  virtual bj::object enrich_cached(const std::vector<std::int64_t>& ability_ids,
                                   const std::optional<bj::object>& description_stats) = 0;
  // Whether ability metadata visible to viewers changed since the last call; clears the flag.
  virtual bool consume_updates() = 0;
};

// The services seen through their caches alone, for a caller that must not start lookups (the
// overlay preview).
class CachedItemIcons final : public ItemIconEnricher {
 public:
  explicit CachedItemIcons(ItemIconService& service) : service_(service) {}
  bj::object enrich(const bj::object& equipped_gear) override {
    return service_.enrich_cached(equipped_gear);
  }

 private:
  ItemIconService& service_;
};

class CachedAbilityMetadata final : public AbilityMetadataEnricher {
 public:
  explicit CachedAbilityMetadata(AbilityMetadataService& service) : service_(service) {}
  bj::object enrich(const std::vector<std::int64_t>& ability_ids,
                    const std::optional<bj::object>& description_stats) override {
    return service_.enrich_cached(ability_ids, description_stats);
  }

 private:
  AbilityMetadataService& service_;
};

}  // namespace velbrook::gamedata
