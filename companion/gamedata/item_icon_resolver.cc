/*
 * Adds armory icons and talisman item ids to equipped gear from a cache held in memory and
 * mirrored in a file. A caller's gear is copied and filled in under one mutex, and the ids and
 * names it mentions become pending unless they are known, under way or cooling down. A worker
 * thread then takes a batch, queries the armory without the lock, stores the results under it
 * again and writes the file. What it learns shows up the next time gear is enriched, and the
 * update flag tells the owner when that is worthwhile.
 */
#include "companion/gamedata/item_icon_resolver.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

#include "companion/base/errors.h"
#include "companion/common/value.h"
#include "companion/gamedata/ror_data.h"

namespace velbrook::gamedata {

namespace {

using value::member;

constexpr std::string_view ITEM_LOOKUP = "armory icon lookup";
constexpr std::string_view TALISMAN_LOOKUP = "armory talisman lookup";

// The returned reference points into the answer, so the caller must keep the answer alive while it
// reads the data.
const bj::object& data_object(const bj::value& answer, std::string_view label) {
  const bj::value* data = member(answer, "data");
  if (!data || !data->is_object())
    throw BridgeError(ErrorCode::unavailable, std::string(label) + " returned no data object",
                      true);
  return data->get_object();
}

// alias("item", 0) gives "item_0". The same n ties together a variable, the field that uses it and
// the entry of the sorted list it was built from, which is how results are matched back to
// requests.
std::string alias(std::string_view prefix, std::size_t n) {
  return std::string(prefix) + "_" + std::to_string(n);
}

// An item id the addon may send: a JSON integer from 1 to ARMORY_ICON_MAX.
std::optional<std::int64_t> item_id_of(const bj::value* v) {
  if (!value::is_integer(v)) return std::nullopt;
  std::int64_t id = value::integer_of(*v);
  if (id < 1 || id > ARMORY_ICON_MAX) return std::nullopt;
  return id;
}

// Stricter than armory_id_value alone: a cached value that is not a JSON integer is refused before
// that function sees it.
std::optional<std::int64_t> cache_id(const bj::value& v) {
  return value::is_integer(&v) ? armory_id_value(&v) : std::nullopt;
}

}  // namespace

std::string armory_icon_cache_path(const std::string& state_db) {
  return enrichment_cache_path(state_db, ARMORY_ICON_CACHE_FILENAME);
}

// Asks for many items in one query by giving each its own aliased field. Ids 42, 7, 42 become the
// sorted list 7, 42 and the text "query($id_0: ID!, $id_1: ID!) { item_0: item(id: $id_0) {
// iconUrl } item_1: item(id: $id_1) { iconUrl } }". Ids out of range are dropped, and with none
// left no query is sent.
std::map<std::int64_t, std::int64_t> fetch_armory_icon_ids(
    const std::vector<std::int64_t>& item_ids, double timeout_seconds,
    const ArmoryConnection& connection) {
  std::set<std::int64_t> distinct;
  for (std::int64_t id : item_ids)
    if (id >= 1 && id <= ARMORY_ICON_MAX) distinct.insert(id);
  if (distinct.empty()) return {};
  std::vector<std::int64_t> ids(distinct.begin(), distinct.end());

  std::string definitions;
  std::string fields;
  bj::object variables;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    if (n) {
      definitions += ", ";
      fields += " ";
    }
    definitions += "$" + alias("id", n) + ": ID!";
    fields += alias("item", n) + ": item(id: $" + alias("id", n) + ") { iconUrl }";
    // The variables are declared as GraphQL ID, which travels as text, so 7 is sent as "7".
    variables[alias("id", n)] = std::to_string(ids[n]);
  }
  bj::value answer =
      post_armory_query("query(" + definitions + ") { " + fields + " }", variables, timeout_seconds,
                        ARMORY_ICON_RESPONSE_MAX_BYTES, ITEM_LOOKUP, connection);
  const bj::object& data = data_object(answer, ITEM_LOOKUP);

  std::map<std::int64_t, std::int64_t> icons;
  for (std::size_t n = 0; n < ids.size(); ++n) {
    const bj::value* address = member(data.if_contains(alias("item", n)), "iconUrl");
    // An item that is null or has no icon address is left out of the result without spoiling the
    // others; the worker then lets that id cool down.
    if (!address || !address->is_string()) continue;
    if (auto icon = icon_id_from_address(address->get_string())) icons[ids[n]] = *icon;
  }
  return icons;
}

// One aliased item search per distinct name, all in one query. A name missing from the result
// means the search ran and gave nothing usable, while an exception means the lookup failed; the
// worker treats the two differently.
std::map<std::string, TalismanArmoryMetadata> fetch_talisman_armory_metadata(
    const std::vector<std::string>& talisman_names, double timeout_seconds,
    const ArmoryConnection& connection) {
  std::set<std::string> distinct;
  for (const std::string& name : talisman_names)
    if (!name.empty()) distinct.insert(name);
  if (distinct.empty()) return {};
  std::vector<std::string> names(distinct.begin(), distinct.end());

  std::string definitions;
  std::string fields;
  bj::object variables;
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (n) {
      definitions += ", ";
      fields += " ";
    }
    definitions += "$" + alias("where", n) + ": ItemFilterInput!";
    fields += alias("talisman", n) + ": items(where: $" + alias("where", n) +
              ", first: 20) { nodes { id name iconUrl } pageInfo { hasNextPage } }";
    variables[alias("where", n)] = bj::object{{"name", bj::object{{"eq", names[n]}}},
                                              {"type", bj::object{{"eq", "ENHANCEMENT"}}}};
  }
  bj::value answer =
      post_armory_query("query(" + definitions + ") { " + fields + " }", variables, timeout_seconds,
                        ARMORY_ICON_RESPONSE_MAX_BYTES, TALISMAN_LOOKUP, connection);
  // An answer with errors must not pass for an empty one: the worker would record a lasting miss
  // for every name in the batch.
  if (!answer.is_object() || has_graphql_errors(answer.get_object()))
    throw BridgeError(ErrorCode::unavailable,
                      std::string(TALISMAN_LOOKUP) + " returned GraphQL errors", true);
  const bj::object& data = data_object(answer, TALISMAN_LOOKUP);

  std::map<std::string, TalismanArmoryMetadata> found;
  for (std::size_t n = 0; n < names.size(); ++n) {
    const bj::value* result = data.if_contains(alias("talisman", n));
    const bj::value* nodes = member(result, "nodes");
    if (!nodes || !nodes->is_array()) continue;
    const bj::value* more = member(member(result, "pageInfo"), "hasNextPage");
    // Stays true only while the nodes are known to be the whole result. A missing or non-boolean
    // hasNextPage counts as more pages, since an unseen page could hold another item of the same
    // name.
    bool complete = more && more->is_bool() && !more->get_bool();
    TalismanArmoryMetadata metadata;
    std::set<std::int64_t> item_ids;
    for (const bj::value& node : nodes->get_array()) {
      const bj::value* name = member(node, "name");
      if (!name || !name->is_string() || name->get_string() != names[n]) {
        // A node with another name is not used, and it also shows that the search did not match
        // exactly, so no item id is taken from this result.
        complete = false;
        continue;
      }
      const bj::value* address = member(node, "iconUrl");
      // The first usable icon wins, and it does not need a complete result, unlike the item id.
      if (!metadata.armory_icon && address && address->is_string())
        metadata.armory_icon = icon_id_from_address(address->get_string());
      if (auto id = armory_id_value(member(node, "id")))
        item_ids.insert(*id);
      else
        complete = false;
    }
    // The id is taken only when the name stands for exactly one item. Two nodes of the same name
    // with ids 10 and 11 yield an icon but no item id; the same id listed twice still counts as
    // one, because item_ids is a set.
    if (complete && item_ids.size() == 1) metadata.item_id = *item_ids.begin();
    if (metadata.armory_icon || metadata.item_id) found[names[n]] = metadata;
  }
  return found;
}

// Everything of one resolver. The worker thread holds it too, so a resolver dropped while its
// worker still runs leaves the worker a live state to finish with.
struct ArmoryIconResolver::Core {
  // The members above the mutex are set while the resolver is constructed and only read
  // afterwards, which is why the worker may use them without the lock.
  std::string cache_path;
  ItemIconFetcher fetch_items;
  TalismanFetcher fetch_talismans;
  double timeout_seconds = 0;
  std::chrono::duration<double> cooldown{0};
  const time::Clock* clock = nullptr;
  platform::Env* env = nullptr;

  std::mutex mutex;  // guards everything below
  std::map<std::int64_t, std::int64_t> item_icons;
  std::map<std::string, std::int64_t> talisman_icons;
  std::map<std::string, std::int64_t> talisman_item_ids;
  std::map<std::string, std::int64_t> talisman_misses;  // UTC seconds of the last miss
  // A key moves from pending to inflight when a pass takes it and leaves inflight when that pass
  // stores its result. Being in either set keeps it from being queued twice.
  std::set<std::int64_t> pending_items, inflight_items;
  std::set<std::string> pending_talismans, inflight_talismans;
  // Waits after a lookup that brought nothing for an item or failed for a talisman. They use the
  // steady clock and are not written to the cache file, so a restart forgets them.
  std::map<std::int64_t, time::SteadyTime> item_retry_at;
  std::map<std::string, time::SteadyTime> talisman_retry_at;
  bool updates = false;
  bool abandoned = false;  // the resolver is gone: the worker ends after its current pass
  ResolverWorker worker;

  void load();
  bj::object cache_document_locked() const;
  bj::object apply_locked(const bj::object& gear, std::vector<std::int64_t>* items,
                          std::vector<std::string>* names) const;
  void queue_locked(const std::vector<std::int64_t>& items, const std::vector<std::string>& names,
                    const std::shared_ptr<Core>& self);
  bool pass();
};

// Runs from the constructor, before any worker can exist, so it takes no lock. Entries are checked
// one by one: a bad key or value is skipped and the rest of the file is still used.
void ArmoryIconResolver::Core::load() {
  std::optional<bj::object> document =
      load_cache_document(cache_path, ARMORY_ICON_CACHE_SCHEMA_VERSION, *env);
  if (!document) return;
  auto entries = [&](std::string_view name) -> const bj::object* {
    const bj::value* v = document->if_contains(name);
    return v && v->is_object() ? &v->get_object() : nullptr;
  };
  if (const bj::object* icons = entries("item_icons"))
    for (const auto& [key, v] : *icons)
      if (auto id = decimal_id(key); id && cache_id(v)) item_icons[*id] = *cache_id(v);
  if (const bj::object* icons = entries("talisman_icons"))
    for (const auto& [key, v] : *icons)
      if (!key.empty() && cache_id(v)) talisman_icons[std::string(key)] = *cache_id(v);
  if (const bj::object* ids = entries("talisman_item_ids"))
    for (const auto& [key, v] : *ids)
      if (!key.empty() && cache_id(v)) talisman_item_ids[std::string(key)] = *cache_id(v);
  if (const bj::object* misses = entries("talisman_misses"))
    for (const auto& [key, v] : *misses) {
      if (key.empty() || !v.is_string()) continue;
      if (auto when = time::parse_iso_utc_seconds(v.get_string()))
        talisman_misses[std::string(key)] = *when;
    }
}

// The mutex must be held. Item ids become decimal text because JSON keys are text, and miss times
// become UTC text; load() turns both back.
bj::object ArmoryIconResolver::Core::cache_document_locked() const {
  bj::object items, icons, ids, misses;
  for (const auto& [id, icon] : item_icons) items[std::to_string(id)] = icon;
  for (const auto& [name, icon] : talisman_icons) icons[name] = icon;
  for (const auto& [name, id] : talisman_item_ids) ids[name] = id;
  for (const auto& [name, when] : talisman_misses)
    misses[name] = time::utc_text(time::SystemTime(std::chrono::seconds(when)));
  return bj::object{{"schema_version", ARMORY_ICON_CACHE_SCHEMA_VERSION},
                    {"item_icons", std::move(items)},
                    {"talisman_icons", std::move(icons)},
                    {"talisman_item_ids", std::move(ids)},
                    {"talisman_misses", std::move(misses)}};
}

// The mutex must be held. The cache decides the result: an icon already in the gear is replaced by
// the cached one or removed. When items and names are not null they collect the usable ids and
// names met on the way, known or not, for queue_locked() to sort out.
bj::object ArmoryIconResolver::Core::apply_locked(const bj::object& gear,
                                                  std::vector<std::int64_t>* items,
                                                  std::vector<std::string>* names) const {
  bj::object copy(gear);
  bj::value* slots = copy.if_contains("slots");
  if (!slots || !slots->is_array()) return copy;
  auto set_or_remove = [](bj::object& target, std::string_view key, const auto& cache,
                          const auto& lookup) {
    if (auto it = cache.find(lookup); it != cache.end())
      target[key] = it->second;
    else
      target.erase(key);
  };
  for (bj::value& slot : slots->get_array()) {
    bj::value* item_value = slot.is_object() ? slot.get_object().if_contains("item") : nullptr;
    if (!item_value || !item_value->is_object()) continue;
    bj::object& item = item_value->get_object();
    std::optional<std::int64_t> item_id = item_id_of(item.if_contains("item_id"));
    if (!item_id) {
      item.erase("armory_icon");
      continue;
    }
    if (items) items->push_back(*item_id);
    set_or_remove(item, "armory_icon", item_icons, *item_id);

    // Looked up only after the icon was written, because adding or erasing a member of a
    // boost::json object can move the others and leave an earlier pointer dangling.
    bj::value* talisman_slots = item.if_contains("talisman_slots");
    if (!talisman_slots || !talisman_slots->is_array()) continue;
    for (bj::value& talisman_slot : talisman_slots->get_array()) {
      bj::value* talisman_value =
          talisman_slot.is_object() ? talisman_slot.get_object().if_contains("talisman") : nullptr;
      if (!talisman_value || !talisman_value->is_object()) continue;
      bj::object& talisman = talisman_value->get_object();
      // Removed first so that an id carried in by the input cannot survive; it is set again below
      // only from the cache. Erasing may also move members, so the name is looked up afterwards.
      talisman.erase("item_id");
      const bj::value* name = talisman.if_contains("name");
      if (!value::is_nonempty_text(name)) {
        talisman.erase("armory_icon");
        continue;
      }
      // A copy, since the writes to the talisman below can invalidate the pointer to its name.
      std::string key(name->get_string());
      if (names) names->push_back(key);
      set_or_remove(talisman, "armory_icon", talisman_icons, key);
      if (auto it = talisman_item_ids.find(key); it != talisman_item_ids.end())
        talisman["item_id"] = it->second;
    }
  }
  return copy;
}

// The mutex must be held. self is the shared pointer to this same Core; the worker's callbacks
// capture it and so keep the state alive after the resolver is gone.
void ArmoryIconResolver::Core::queue_locked(const std::vector<std::int64_t>& items,
                                            const std::vector<std::string>& names,
                                            const std::shared_ptr<Core>& self) {
  const time::SteadyTime now = clock->monotonic();
  // Two clocks are needed: the steady one for waits that last as long as the process, and UTC for
  // misses, whose times come back from the file after a restart.
  const std::int64_t utc_now = time::epoch_seconds(clock->now());
  auto cooling = [&](const auto& retry_at, const auto& key) {
    auto it = retry_at.find(key);
    return it != retry_at.end() && it->second > now;
  };
  for (std::int64_t id : items) {
    if (id < 1 || id > ARMORY_ICON_MAX || item_icons.count(id) || pending_items.count(id) ||
        inflight_items.count(id) || cooling(item_retry_at, id))
      continue;
    pending_items.insert(id);
  }
  for (const std::string& name : names) {
    // A talisman is settled only when both its icon and its item id are known. One with an icon
    // alone is asked for again once its miss has aged past the cooldown.
    if (name.empty() || (talisman_icons.count(name) && talisman_item_ids.count(name)) ||
        pending_talismans.count(name) || inflight_talismans.count(name) ||
        cooling(talisman_retry_at, name))
      continue;
    // With a cooldown of 300 seconds, a miss recorded 299 seconds ago still holds the name back
    // and one recorded 300 seconds ago does not.
    if (auto miss = talisman_misses.find(name);
        miss != talisman_misses.end() &&
        std::chrono::duration<double>(utc_now - miss->second) < cooldown)
      continue;
    pending_talismans.insert(name);
  }
  if (!pending_items.empty() || !pending_talismans.empty())
    worker.start(
        ARMORY_ICON_WORKER_NAME, mutex, [self] { return self->pass(); },
        // The lookups taken are given up and may be asked for again.
        [self] {
          self->inflight_items.clear();
          self->inflight_talismans.clear();
        });
}

// One pass of the worker: false once nothing was pending (the worker has then ended).
bool ArmoryIconResolver::Core::pass() {
  std::vector<std::int64_t> items;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex);
    // The check and finished() happen under one lock, so no request can slip in between and be
    // left without a worker. Once abandoned, whatever is still pending is dropped.
    if ((pending_items.empty() && pending_talismans.empty()) || abandoned) {
      worker.finished();
      return false;
    }
    while (!pending_items.empty() && items.size() < ARMORY_ICON_ITEM_BATCH_MAX) {
      items.push_back(*pending_items.begin());
      inflight_items.insert(items.back());
      pending_items.erase(pending_items.begin());
    }
    while (!pending_talismans.empty() && names.size() < ARMORY_ICON_TALISMAN_BATCH_MAX) {
      names.push_back(*pending_talismans.begin());
      inflight_talismans.insert(names.back());
      pending_talismans.erase(pending_talismans.begin());
    }
  }

  // Both fetches run without the lock, so callers can go on reading the cache and queueing during
  // a slow request.
  std::map<std::int64_t, std::int64_t> item_answer;
  if (!items.empty()) {
    try {
      item_answer = fetch_items(items, timeout_seconds);
    } catch (...) {
      // A failed lookup is an empty answer: every item of it cools down.
    }
  }
  // Empty after a failure, but an empty map after a search that found nothing. Only the second may
  // be recorded as a miss.
  std::optional<std::map<std::string, TalismanArmoryMetadata>> talisman_answer;
  if (!names.empty()) {
    try {
      talisman_answer = fetch_talismans(names, timeout_seconds);
    } catch (...) {
      // As for items; a failed search records no miss.
    }
  }
  // Taken after the fetches, so the time spent waiting for the armory does not use up the
  // cooldown.
  const time::SteadyTime retry_at =
      clock->monotonic() + std::chrono::duration_cast<time::SteadyTime::duration>(cooldown);
  const std::int64_t miss_time = time::epoch_seconds(clock->now());

  std::optional<bj::object> document;
  {
    std::lock_guard lock(mutex);
    bool learned = false;
    bool changed = false;
    for (std::int64_t id : items) {
      inflight_items.erase(id);
      if (item_icons.count(id)) continue;
      auto answer = item_answer.find(id);
      if (answer != item_answer.end() && answer->second >= 1 && answer->second <= ARMORY_ICON_MAX) {
        item_icons[id] = answer->second;
        item_retry_at.erase(id);
        learned = true;
      } else {
        // Reached both when the lookup failed and when the item has no usable icon; for items the
        // two are not told apart.
        item_retry_at[id] = retry_at;
      }
    }
    auto usable = [](const std::optional<std::int64_t>& id) {
      return id && *id >= 1 && *id <= ARMORY_ICON_MAX;
    };
    for (const std::string& name : names) {
      inflight_talismans.erase(name);
      if (talisman_answer) {
        if (auto answer = talisman_answer->find(name); answer != talisman_answer->end()) {
          // Icon and id are stored independently, and a value already held is kept.
          if (usable(answer->second.armory_icon) && !talisman_icons.count(name)) {
            talisman_icons[name] = *answer->second.armory_icon;
            learned = true;
          }
          if (usable(answer->second.item_id) && !talisman_item_ids.count(name)) {
            talisman_item_ids[name] = *answer->second.item_id;
            learned = true;
          }
        }
      }
      if (talisman_icons.count(name) && talisman_item_ids.count(name)) {
        changed |= talisman_misses.erase(name) > 0;
        talisman_retry_at.erase(name);
      } else if (talisman_answer) {
        // An incomplete result counts as a miss too, even if an icon was just learned. The
        // recorded time now does the waiting, so the steady wait is dropped.
        talisman_misses[name] = miss_time;
        talisman_retry_at.erase(name);
        changed = true;
      } else {
        talisman_retry_at[name] = retry_at;
      }
    }
    // Only new icons or ids raise the flag. A miss added or removed changes the file but nothing a
    // viewer could see.
    updates |= learned;
    if (learned || changed) document = cache_document_locked();
  }
  // The document was built under the lock as a consistent copy and is written after its release,
  // so slow file work does not hold up callers.
  if (document) write_cache_document(cache_path, *document, *env);
  return true;
}

ArmoryIconResolver::ArmoryIconResolver(std::string cache_path, ArmoryIconResolverOptions options)
    : core_(std::make_shared<Core>()) {
  Core& core = *core_;
  core.cache_path = std::move(cache_path);
  // Copied out of the options because the default fetchers capture it and run on the worker long
  // after the constructor has returned.
  const ArmoryConnection connection = options.connection;
  core.fetch_items = options.fetch_items
                         ? std::move(options.fetch_items)
                         : [connection](const std::vector<std::int64_t>& ids, double timeout) {
                             return fetch_armory_icon_ids(ids, timeout, connection);
                           };
  core.fetch_talismans = options.fetch_talismans
                             ? std::move(options.fetch_talismans)
                             : [connection](const std::vector<std::string>& names, double timeout) {
                                 return fetch_talisman_armory_metadata(names, timeout, connection);
                               };
  core.timeout_seconds = enrichment_timeout(options.timeout_seconds);
  // A negative cooldown becomes 0, which lets a failed or missed lookup be queued again at once.
  core.cooldown = std::chrono::duration<double>(std::max(options.retry_cooldown_seconds, 0.0));
  core.clock = options.clock ? options.clock : &time::system_clock();
  core.env = options.env ? options.env : &platform::Env::system();
  core.load();
}

// Does not wait for the worker: a pass under way still stores its results and writes the file, and
// the next one ends. The lock is released before core_ gives up its reference, so the mutex still
// exists when it is unlocked.
ArmoryIconResolver::~ArmoryIconResolver() {
  std::lock_guard lock(core_->mutex);
  core_->abandoned = true;
}

// The gear returned reflects the cache as it was before this call's lookups. The lock is let go
// before request(), which takes the same non-recursive mutex.
bj::object ArmoryIconResolver::enrich(const bj::object& equipped_gear) {
  std::vector<std::int64_t> items;
  std::vector<std::string> names;
  bj::object enriched;
  {
    std::lock_guard lock(core_->mutex);
    enriched = core_->apply_locked(equipped_gear, &items, &names);
  }
  request(items, names);
  return enriched;
}

// The null lists mean nothing is collected, so nothing can be queued.
bj::object ArmoryIconResolver::enrich_cached(const bj::object& equipped_gear) {
  std::lock_guard lock(core_->mutex);
  return core_->apply_locked(equipped_gear, nullptr, nullptr);
}

void ArmoryIconResolver::request(const std::vector<std::int64_t>& item_ids,
                                 const std::vector<std::string>& talisman_names) {
  std::lock_guard lock(core_->mutex);
  core_->queue_locked(item_ids, talisman_names, core_);
}

// Reads and clears under one lock, so an update stored by the worker just afterwards stays set for
// the next call.
bool ArmoryIconResolver::consume_updates() {
  std::lock_guard lock(core_->mutex);
  return std::exchange(core_->updates, false);
}

bool ArmoryIconResolver::wait_for_idle(double timeout_seconds) {
  std::unique_lock lock(core_->mutex);
  return core_->worker.wait_idle(lock, timeout_seconds);
}

}  // namespace velbrook::gamedata
