/*
 * Turns an addon snapshot into the document that is published, in two steps.
 * publish_source_for_latest_snapshot joins the stored record with the snapshot's category
 * payloads, or makes an unapproved source when the two describe different snapshots.
 * build_public_state_from_publish_source then checks for a block reason and builds each category
 * that both the options and the snapshot allow. The builders for stats, activity, currencies and
 * build check their input again and leave out what does not fit. The parts of one document share
 * an arena, passed down as sp; the set of career lines already warned about is shared by the whole
 * process under a mutex.
 */
#include "companion/watcher/public_state.h"

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "companion/bridge/reader.h"
#include "companion/bridge/snapshot_validation.h"
#include "companion/common/resources.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"
#include "companion/gamedata/stat_details.h"

namespace velbrook::watcher {

namespace {

using value::is_true;
using value::member;

// Gives null for a missing value as well as for one of another type, so callers can chain lookups
// and test once at the end.
const bj::object* object_of(const bj::value* v) {
  return v && v->is_object() ? &v->get_object() : nullptr;
}
const bj::array* array_of(const bj::value* v) {
  return v && v->is_array() ? &v->get_array() : nullptr;
}

std::optional<std::int64_t> integer_of(const bj::value* v) {
  if (!value::is_integer(v)) return std::nullopt;
  return value::integer_of(*v);
}

// Both bounds are inclusive, and a value that is not an integer is outside every range. Callers
// pass INT64_MAX as the upper bound when just the lower one matters.
bool integer_between(const bj::value* v, std::int64_t low, std::int64_t high) {
  auto n = integer_of(v);
  return n && *n >= low && *n <= high;
}

// Non-empty text, or nothing.
const bj::string* nonempty_text(const bj::value* v) {
  return value::is_nonempty_text(v) ? &v->get_string() : nullptr;
}

std::string cut(std::string_view text, std::size_t max_chars) {
  return unicode::truncate(text, max_chars);
}

// ---- storage ---------------------------------------------------------------------------------

// The arena a publish source or a public state lives in. Both are built in one go, read, and
// dropped whole, so nothing is freed piecemeal. Several threads may hold the same document, and a
// copy made with the copy constructor allocates from its source's arena, so allocation is
// serialised. Copies made with bj::value(v, bj::storage_ptr()) are independent of it. Two
// threads almost never allocate at the same moment, and each hold is a few instructions, so a
// spin lock costs far less here than a mutex call per allocation.
class DocumentArena final : public bj::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    // The inner loop only reads, so waiting threads do not keep writing to the flag while it is
    // held. The acquire here pairs with the release stores below, which makes the arena's
    // bookkeeping from the previous holder visible to this thread.
    while (busy_.exchange(true, std::memory_order_acquire))
      while (busy_.load(std::memory_order_relaxed)) std::this_thread::yield();
    void* p = nullptr;
    try {
      p = arena_.allocate(bytes, alignment);
    } catch (...) {
      // The arena may have to ask for a new block and fail. The flag must be cleared on that path
      // too, or every later allocation from this document would spin for ever.
      busy_.store(false, std::memory_order_release);
      throw;
    }
    busy_.store(false, std::memory_order_release);
    return p;
  }
  // Memory goes back when the arena itself is destroyed. Until then a value that is replaced or
  // erased in a document still takes its space, so documents should not be edited over a long
  // time.
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  // Two arenas are never interchangeable, so Boost.JSON copies elements when a value is moved
  // between documents with different arenas.
  bool do_is_equal(const bj::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::atomic<bool> busy_{false};
  // A full document takes a few tens of kilobytes; starting there saves the growth steps.
  bj::monotonic_resource arena_{32768};
};

// The storage pointer is reference counted and each container built with it holds a share, so a
// returned document keeps its arena alive after the function that made it has ended.
bj::storage_ptr document_arena() { return bj::make_shared_resource<DocumentArena>(); }

// ---- topology warning ------------------------------------------------------------------------

std::mutex g_topology_warning_mutex;
// Read and changed only under g_topology_warning_mutex.
std::set<std::int64_t> g_topology_warned_lines;

// Once per career line per process: the set is updated before writing, so two threads building
// at once cannot both write the line.
void warn_build_topology_missing(std::int64_t career_line) {
  {
    // The lock covers the set alone and is released before the write, so a slow standard error
    // does not hold up other threads here.
    std::lock_guard lock(g_topology_warning_mutex);
    if (!g_topology_warned_lines.insert(career_line).second) return;
  }
  bj::object warning;
  warning["career_line"] = career_line;
  warning["event"] = "build_topology_missing";
  warning["warning"] = "publishing build without career topology";
  // The line feed is part of the string, so the record and its end go out in one fwrite call.
  std::string line = json::sorted_line(warning) + "\n";
  // A warning that cannot be written is dropped; it never stops publishing.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

// ---- character -------------------------------------------------------------------------------

bj::object public_source(const bj::value& publish_source, const bj::storage_ptr& sp) {
  // Members are picked by name, so anything else in the stored source stays unpublished until it
  // is added here.
  const bj::value* source = member(publish_source, "source");
  bj::object out(sp);
  out["addon_version"] = value::as_text(member(source, "addon_version"));
  // This is the version of the running program, not a value taken from the stored source.
  out["companion_version"] = resources::application_version();
  out["snapshot_sequence"] = value::to_int(member(source, "snapshot_sequence"));
  out["session_id"] = value::as_text(member(source, "session_id"));
  out["snapshot_reason"] = value::as_text(member(source, "snapshot_reason"));
  out["content_hash"] = value::as_text(member(source, "content_hash"));
  return out;
}

bj::object public_character(const bj::value& publish_source,
                            gamedata::CharacterArmoryIdLookup* armory_ids,
                            const bj::storage_ptr& sp) {
  // The observed key serves twice: as the public id when no public_character_id is stored, and as
  // the key for the armory lookup below, which uses it even when a public id exists.
  const bj::value* observed_key = member(publish_source, "observed_key");
  bj::object out(sp);
  if (auto* id = nonempty_text(member(publish_source, "public_character_id")))
    out["public_character_id"] = *id;
  else if (auto* key = nonempty_text(observed_key))
    out["public_character_id"] = *key;
  else
    out["public_character_id"] = "";
  out["name"] = value::as_text(member(publish_source, "display_name"));
  out["server"] = value::as_text(member(publish_source, "server"));
  out["realm"] = value::as_text(member(publish_source, "realm"));
  const bj::value* career_id = member(publish_source, "career_id");
  out["career_id"] = value::to_int(career_id);
  out["career_name"] = gamedata::career_name_for_id(
      career_id, value::as_text(member(publish_source, "career_name")));
  out["level"] = value::to_int(member(publish_source, "level"));
  out["renown_rank"] = value::to_int(member(publish_source, "renown_rank"));
  if (armory_ids) {
    if (auto* key = nonempty_text(observed_key)) {
      std::optional<std::int64_t> armory_id;
      try {
        armory_id = armory_ids->cached_armory_id(std::string_view(*key));
      } catch (...) {
        // An unreadable cache just means no armory link this time.
        armory_id.reset();
      }
      // An id outside 1 to ARMORY_ICON_MAX is treated like a missing one: the member is left out
      // rather than published as zero.
      if (armory_id && *armory_id >= 1 && *armory_id <= gamedata::ARMORY_ICON_MAX)
        out["armory_id"] = *armory_id;
    }
  }
  return out;
}

// ---- stats -----------------------------------------------------------------------------------

bj::object public_stats(const bj::value& stats, const bj::storage_ptr& sp) {
  const bj::value* battle_level = member(stats, "battle_level");
  // Details and soft caps are worked out in separate try blocks, so a failure in one still leaves
  // the other to publish. Both use default storage; what is kept gets copied into the arena below.
  bj::object details;
  try {
    details = gamedata::derive_stat_details(stats, battle_level);
  } catch (...) {
    // Details are explanation only; the stats themselves are still worth publishing.
    details.clear();
  }
  bj::object softcaps;
  try {
    softcaps = gamedata::softcap_flags(stats, battle_level);
  } catch (...) {
    softcaps.clear();
  }
  bj::object out(sp);
  out.reserve(std::size(gamedata::PUBLIC_STAT_KEYS));
  // Walking the key list rather than the input fixes the order of the output and drops stats that
  // are not on the list.
  for (std::string_view key : gamedata::PUBLIC_STAT_KEYS) {
    const bj::object* row = object_of(member(stats, key));
    if (!row) continue;
    bj::object published(sp);
    published.reserve(5);
    if (const bj::value* v = row->if_contains("value")) published["value"] = *v;
    // For a value-only key a base that was sent is left out on purpose of this test, even though
    // the row holds one.
    if (!gamedata::is_value_only_stat_key(key))
      if (const bj::value* base = row->if_contains("base")) published["base"] = *base;
    if (auto description = gamedata::stat_description(key)) published["description"] = *description;
    if (const bj::array* lines = array_of(details.if_contains(key)); lines && !lines->empty()) {
      bj::array capped(sp);
      // Extra lines are cut from the end, so the first MAX_DETAILS_PER_STAT lines are the ones
      // shown.
      std::size_t n = std::min(lines->size(), gamedata::MAX_DETAILS_PER_STAT);
      capped.reserve(n);
      for (std::size_t i = 0; i < n; ++i) capped.push_back((*lines)[i]);
      published["details"] = std::move(capped);
    }
    // The member is written just when true, so its absence means that no soft cap was flagged.
    if (is_true(softcaps.if_contains(key))) published["softcap"] = true;
    out.emplace(key, std::move(published));
  }
  return out;
}

// ---- scenario composition --------------------------------------------------------------------

enum Role : int { TANK = 0, HEALER = 1, RANGED = 2, MELEE = 3 };
// Indexed by Role, so the order must match the enum values.
constexpr std::string_view ROLE_NAMES[] = {"tank", "healer", "ranged", "melee"};
// After a line's default role, its other rows come in this order.
constexpr Role SCENARIO_PUBLIC_ROLE_ORDER[4] = {TANK, HEALER, RANGED, MELEE};

// Lines 1 to 24.
constexpr Role SCENARIO_DEFAULT_ROLE_BY_CAREER_LINE[24] = {
    TANK,  MELEE,  HEALER, RANGED,  // 1-4 order
    TANK,  MELEE,  HEALER, RANGED,  // 5-8 destruction
    MELEE, TANK,   RANGED, HEALER,  // 9-12 order
    TANK,  MELEE,  HEALER, RANGED,  // 13-16 destruction
    TANK,  RANGED, MELEE,  HEALER,  // 17-20 order
    TANK,  MELEE,  HEALER, RANGED,  // 21-24 destruction
};

// The digits that name a role; 0 and 5 to 9 mean the line's default role.
constexpr Role SCENARIO_PLAYED_ROLE_BY_DIGIT[5] = {TANK, TANK, MELEE, RANGED,
                                                   HEALER};  // [0] unused

// SCENARIO_CAREER_LINE_BY_NAME_ID: three runs of eight raw ids.
int scenario_career_line(std::int64_t raw_id) {
  // The three runs map onto consecutive lines: 20 gives 1, 27 gives 8, 60 gives 9 and 107 gives
  // 24. The result 0 stands for an id outside the runs.
  if (raw_id >= 20 && raw_id <= 27) return static_cast<int>(raw_id - 20 + 1);
  if (raw_id >= 60 && raw_id <= 67) return static_cast<int>(raw_id - 60 + 9);
  if (raw_id >= 100 && raw_id <= 107) return static_cast<int>(raw_id - 100 + 17);
  return 0;
}

// Lines come in blocks of four that alternate between the factions, order first.
bool line_is_order(int line) { return ((line - 1) / 4) % 2 == 0; }

// Running totals for one career line while a faction's rows are read. The arrays are indexed by
// Role, and several input rows may add to the same slot.
struct LineBuckets {
  std::int64_t count[4] = {0, 0, 0, 0};
  // Players whose row had a digit other than 0, including digits 5 to 9, which still count under
  // the default role.
  std::int64_t altspec[4] = {0, 0, 0, 0};
  bool present[4] = {false, false, false, false};
  // The one role besides the default seen so far on this line, or -1 when there has been none.
  int off_default_role = -1;
};

std::optional<bj::array> public_faction_rows(const bj::value* raw_rows, bool order,
                                             const bj::storage_ptr& sp) {
  const bj::array* rows = array_of(raw_rows);
  if (!rows || rows->size() > SCENARIO_MAX_RAW_ROWS_PER_FACTION) return std::nullopt;
  LineBuckets lines[25];
  // A pair is stored at career_id * 10 + digit. With the ranges checked below the largest index is
  // 127 * 10 + 9 = 1279, just inside the 1280 bits.
  std::bitset<128 * 10> seen;  // (career_id, digit) pairs already given
  std::int64_t total = 0;
  for (const bj::value& row_value : *rows) {
    const bj::object* row = object_of(&row_value);
    // With exactly three members required, an extra one fails here, and a wrongly named one leaves
    // one of the three pointers null for the range check below.
    if (!row || row->size() != 3) return std::nullopt;
    const bj::value* count_v = nullptr;
    const bj::value* digit_v = nullptr;
    const bj::value* career_v = nullptr;
    for (const auto& item : *row) {
      std::string_view key = item.key();
      if (key == "count")
        count_v = &item.value();
      else if (key == "digit")
        digit_v = &item.value();
      else if (key == "career_id")
        career_v = &item.value();
    }
    // These ranges must hold before the pair is used as an index, because bitset::test throws on a
    // position outside the set.
    if (!integer_between(career_v, 1, 127) || !integer_between(digit_v, 0, 9) ||
        !integer_between(count_v, 1, SCENARIO_MAX_PLAYERS_PER_FACTION))
      return std::nullopt;
    std::int64_t career = value::integer_of(*career_v);
    std::int64_t digit = value::integer_of(*digit_v);
    std::int64_t count = value::integer_of(*count_v);
    std::size_t pair = static_cast<std::size_t>(career * 10 + digit);
    // The same career and digit given twice is rejected rather than added up: career 20 with digit
    // 3 is bit 203, and a second such row finds it set.
    if (seen.test(pair)) return std::nullopt;
    seen.set(pair);
    total += count;
    // Tested after every row, so the sum stays small and the limit covers players of unknown
    // careers as well.
    if (total > SCENARIO_MAX_PLAYERS_PER_FACTION) return std::nullopt;
    int line = scenario_career_line(career);
    if (line == 0) continue;  // an unknown career still fills a place in the faction
    if (line_is_order(line) != order) return std::nullopt;
    Role default_role = SCENARIO_DEFAULT_ROLE_BY_CAREER_LINE[line - 1];
    Role role = digit >= 1 && digit <= 4 ? SCENARIO_PLAYED_ROLE_BY_DIGIT[digit] : default_role;
    LineBuckets& buckets = lines[line];
    if (role != default_role) {
      // A line may show its default role and one other. A second different role rejects the
      // faction, so each line gives at most two public rows.
      if (buckets.off_default_role >= 0 && buckets.off_default_role != role) return std::nullopt;
      buckets.off_default_role = role;
    }
    buckets.present[role] = true;
    buckets.count[role] += count;
    if (buckets.count[role] > SCENARIO_MAX_PLAYERS_PER_FACTION) return std::nullopt;
    if (digit > 0) buckets.altspec[role] += count;
  }
  bj::array out(sp);
  out.reserve(rows->size());
  // Writes the row of one line and role, or nothing when no input row fell into that slot.
  auto emit = [&](int line, int role) {
    const LineBuckets& buckets = lines[line];
    if (!buckets.present[role]) return;
    bj::object row(sp);
    row.reserve(4);
    row.emplace("career_id", line);
    row.emplace("role", ROLE_NAMES[role]);
    row.emplace("count", buckets.count[role]);
    if (buckets.altspec[role] > 0) row.emplace("altspec_count", buckets.altspec[role]);
    out.push_back(std::move(row));
  };
  // Output order depends on line and role alone, not on the order of the input, so the same
  // composition gives the same rows each time.
  for (int line = 1; line <= 24; ++line) {
    Role default_role = SCENARIO_DEFAULT_ROLE_BY_CAREER_LINE[line - 1];
    emit(line, default_role);
    for (Role role : SCENARIO_PUBLIC_ROLE_ORDER)
      if (role != default_role) emit(line, role);
  }
  if (out.size() > SCENARIO_MAX_PUBLIC_ROWS_PER_FACTION) return std::nullopt;
  return out;
}

std::optional<bj::object> scenario_composition_in(const bj::value& composition,
                                                  const bj::storage_ptr& sp) {
  const bj::object* input = object_of(&composition);
  // Exactly these two members are accepted; a composition with a third member is refused whole.
  if (!input || input->size() != 2 || !input->contains("order") || !input->contains("destruction"))
    return std::nullopt;
  // One bad faction drops both, so a published composition has each side checked.
  auto order = public_faction_rows(input->if_contains("order"), true, sp);
  if (!order) return std::nullopt;
  auto destruction = public_faction_rows(input->if_contains("destruction"), false, sp);
  if (!destruction) return std::nullopt;
  bj::object out(sp);
  out["order"] = std::move(*order);
  out["destruction"] = std::move(*destruction);
  return out;
}

// ---- activity --------------------------------------------------------------------------------

const bj::string* catalog_text(const bj::object* collection, std::int64_t id,
                               std::string_view field) {
  if (!collection) return nullptr;
  // Catalog objects are keyed by the id in decimal text, so id 7 is looked up as "7".
  const bj::value* entry = collection->if_contains(std::to_string(id));
  return nonempty_text(member(entry, field));
}

// Text over a limit is shortened, so a long catalog entry does not cost the viewer the whole zone.
bj::object zone_entry(std::int64_t zone_id, std::string_view name, std::string_view lore,
                      const bj::storage_ptr& sp) {
  bj::object entry(sp);
  entry["zone_id"] = zone_id;
  entry["name"] = cut(name, ZONE_NAME_MAX_CHARS);
  entry["lore"] = cut(lore, ZONE_LORE_MAX_CHARS);
  return entry;
}

bj::object public_activity(const bj::object& activity,
                           const gamedata::ViewerContext& viewer_context,
                           const bj::storage_ptr& sp) {
  bj::object out(sp);
  // The four extra places are for paired_zone_id, paired_zone_name, zone_context and
  // scenario_context.
  out.reserve(activity.size() + 4);
  const bj::value* raw_composition = nullptr;
  for (const auto& item : activity) {
    // The raw composition is held back from the copy. It comes back just in its checked and merged
    // form, so when the check fails the member is absent and the rest of the activity is still
    // published.
    if (item.key() == "scenario_composition") {
      raw_composition = &item.value();
      continue;
    }
    out.emplace(item.key(), item.value());
  }
  if (raw_composition) {
    std::optional<bj::object> composition;
    try {
      composition = scenario_composition_in(*raw_composition, sp);
    } catch (...) {
      composition.reset();
    }
    if (composition) out["scenario_composition"] = std::move(*composition);
  }

  const bj::value* zone_id_v = activity.if_contains("zone_id");
  auto pairing = gamedata::paired_zone(value::to_int(zone_id_v));
  if (pairing) {
    out["paired_zone_id"] = pairing->paired_zone_id;
    out["paired_zone_name"] = pairing->paired_zone_name;
  }
  // The zone pairing above does not need the viewer catalog, so it is published even when there is
  // none.
  if (!viewer_context) return out;

  const bj::string* zone_name = nonempty_text(activity.if_contains("zone_name"));
  const bj::object* zones = object_of(viewer_context->if_contains("zones"));
  // The id, the name sent by the addon and the catalog must all be there; a zone without lore in
  // the catalog gets no zone_context at all.
  if (integer_between(zone_id_v, 1, INT64_MAX) && zone_name && zones) {
    std::int64_t zone_id = value::integer_of(*zone_id_v);
    if (const bj::string* lore = catalog_text(zones, zone_id, "lore")) {
      bj::array entries(sp);
      entries.push_back(zone_entry(zone_id, *zone_name, *lore, sp));
      // The partner zone only accompanies the current one, never stands in for it.
      if (pairing && pairing->paired_zone_id > 0 && !pairing->paired_zone_name.empty()) {
        if (const bj::string* partner_lore = catalog_text(zones, pairing->paired_zone_id, "lore"))
          entries.push_back(
              zone_entry(pairing->paired_zone_id, pairing->paired_zone_name, *partner_lore, sp));
      }
      bj::object context(sp);
      context["zones"] = std::move(entries);
      out["zone_context"] = std::move(context);
    }
  }

  const bj::value* scenario_id_v = activity.if_contains("scenario_id");
  const bj::object* scenarios = object_of(viewer_context->if_contains("scenarios"));
  // A scenario id alone is not enough: without in_scenario set to true no rules summary is added.
  if (is_true(activity.if_contains("in_scenario")) &&
      integer_between(scenario_id_v, 1, INT64_MAX) && scenarios) {
    if (const bj::string* description =
            catalog_text(scenarios, value::integer_of(*scenario_id_v), "description")) {
      bj::object context(sp);
      context["objective_rules_summary"] = cut(*description, SCENARIO_SUMMARY_MAX_CHARS);
      out["scenario_context"] = std::move(context);
    }
  }
  return out;
}

// ---- currencies ----------------------------------------------------------------------------

bj::object currencies_in(const bj::value& currencies, const std::vector<bj::object>& catalog,
                         const bj::storage_ptr& sp) {
  bj::object out(sp);
  // The member is made first, so the result has a values array even when no row qualifies. The
  // reference points into out, so nothing else may be added to out while it is in use.
  bj::array& values = out["values"].emplace_array();
  const bj::array* rows = array_of(member(currencies, "values"));
  if (!rows) return out;

  // Catalog keys keep the catalog's order and the last row given for them; the rest follow as
  // they came.
  std::vector<const bj::object*> catalog_rows(catalog.size(), nullptr);
  std::vector<const bj::object*> other_rows;
  for (const bj::value& row_value : *rows) {
    const bj::object* row = object_of(&row_value);
    const bj::value* key = member(row_value, "key");
    // A row without a text key is dropped here, before it can be matched with the catalog.
    if (!row || !key || !key->is_string()) continue;
    auto in_catalog = std::find_if(catalog.begin(), catalog.end(), [&](const bj::object& entry) {
      const bj::value* catalog_key = entry.if_contains("key");
      return catalog_key && catalog_key->is_string() &&
             catalog_key->get_string() == key->get_string();
    });
    if (in_catalog != catalog.end())
      catalog_rows[static_cast<std::size_t>(in_catalog - catalog.begin())] = row;
    else
      other_rows.push_back(row);
  }

  // Publishes one row if it has a key, an amount of 0 or more, a label and was seen this session.
  // With catalog A, B and usable rows B=1, X=5, A=2, B=4 the result is A=2, B=4, X=5. The last
  // catalog row counts even when it fails these checks, and the currency is then absent; repeated
  // keys outside the catalog are not merged.
  auto publish = [&](const bj::object& row, const bj::object* entry) {
    const bj::string* key = nonempty_text(row.if_contains("key"));
    const bj::value* amount = row.if_contains("amount");
    // For a currency in the catalog the label comes from there, and the one in the row is ignored,
    // even when the catalog has none.
    const bj::string* label =
        nonempty_text(entry ? entry->if_contains("label") : row.if_contains("label"));
    if (!key || !integer_between(amount, 0, INT64_MAX) || !label ||
        !is_true(row.if_contains("seen_this_session")))
      return;
    bj::object published(sp);
    published.reserve(7);
    published.emplace("key", *key);
    published.emplace("label", *label);
    published.emplace("amount", value::integer_of(*amount));
    if (entry) {
      if (const bj::string* description = nonempty_text(entry->if_contains("description")))
        published["description"] = *description;
      for (std::string_view icon : {"armory_icon", "icon_num"})
        if (const bj::value* id = entry->if_contains(icon);
            integer_between(id, 1, gamedata::ARMORY_ICON_MAX))
          published[icon] = value::integer_of(*id);
    }
    // Other units are left out without affecting the row.
    if (const bj::value* unit = row.if_contains("unit");
        unit && unit->is_string() && unit->get_string() == "brass")
      published["unit"] = "brass";
    values.push_back(std::move(published));
  };
  for (std::size_t i = 0; i < catalog.size(); ++i)
    if (catalog_rows[i]) publish(*catalog_rows[i], &catalog[i]);
  for (const bj::object* row : other_rows) publish(*row, nullptr);
  return out;
}

// ---- build -----------------------------------------------------------------------------------

bool all_integers_at_least(const bj::array& list, std::int64_t low) {
  return std::all_of(list.begin(), list.end(),
                     [&](const bj::value& v) { return integer_between(&v, low, INT64_MAX); });
}

// Expects a list already checked by all_integers_at_least, since each element is read as an
// integer without a test. For example 7, 3, 7 becomes 3, 7.
bj::array sorted_distinct(const bj::array& list, const bj::storage_ptr& sp) {
  std::vector<std::int64_t> ids;
  ids.reserve(list.size());
  for (const bj::value& v : list) ids.push_back(value::integer_of(v));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  bj::array out(sp);
  out.reserve(ids.size());
  for (std::int64_t id : ids) out.push_back(id);
  return out;
}

// Ids above 0, gathered unsorted; sorted and made distinct once at the end.
void collect_ids(const bj::array* list, std::vector<std::int64_t>& ids) {
  if (!list) return;
  for (const bj::value& v : *list)
    if (auto id = integer_of(&v); id && *id > 0) ids.push_back(*id);
}
void collect_ids(const bj::value* list, std::vector<std::int64_t>& ids) {
  collect_ids(array_of(list), ids);
}

// level and the four primary stat values under the names the ability service uses, or nothing
// when any of them is not usable.
std::optional<bj::object> ability_description_stats(const bj::value& publish_source) {
  const bj::value* level = member(publish_source, "level");
  const bj::value* stats = member(publish_source, "stats");
  if (!integer_between(level, 1, 255) || !object_of(stats)) return std::nullopt;
  bj::object out;
  out["level"] = value::integer_of(*level);
  for (const auto& key : ABILITY_DESCRIPTION_STAT_KEYS) {
    const bj::value* v = member(member(stats, key.stat_key), "value");
    // One missing or negative stat gives up the whole set, so the resolver gets either complete
    // numbers or none.
    if (!integer_between(v, 0, INT64_MAX)) return std::nullopt;
    out[key.description_name] = value::integer_of(*v);
  }
  return out;
}

// Checks a build and makes the normalised copy that is published. An empty result means that the
// build category is left out of the document; a bad renown, an unknown career line or failing
// metadata each cost just their own part.
std::optional<bj::object> public_build(const bj::object& build, const bj::value& publish_source,
                                       const PublicStateOptions& options,
                                       const bj::storage_ptr& sp) {
  const bj::array* paths = array_of(build.if_contains("paths"));
  const bj::array* purchased = array_of(build.if_contains("purchased_abilities"));
  const bj::array* tactics = array_of(build.if_contains("slotted_tactics"));
  const bj::array* morale = array_of(build.if_contains("morale_slots"));
  if (!paths || !purchased || !tactics || !morale) return std::nullopt;
  // Morale slots may hold 0, and the list is published with it, but collect_ids later skips zeros,
  // so no metadata is asked for them.
  if (!all_integers_at_least(*purchased, 1) || !all_integers_at_least(*tactics, 1) ||
      !all_integers_at_least(*morale, 0))
    return std::nullopt;

  // Rows without an integer index are ignored, and a later row with the same index replaces the
  // earlier one. What remains must be exactly 1, 2 and 3. The pointers refer to the input build,
  // which outlives them.
  std::map<std::int64_t, const bj::object*> by_index;
  for (const bj::value& row : *paths)
    if (auto index = integer_of(member(row, "index")); index && row.is_object())
      by_index[*index] = &row.get_object();
  if (by_index.size() != 3 || !by_index.count(1) || !by_index.count(2) || !by_index.count(3))
    return std::nullopt;

  const bj::value* career_line_v = build.if_contains("career_line");
  if (!integer_between(career_line_v, 1, INT64_MAX)) return std::nullopt;
  std::int64_t career_line = value::integer_of(*career_line_v);

  // The normalised copy is made inside a record because the contract checks take a whole one;
  // the members that are rebuilt or dropped are never copied.
  bj::value record(bj::object_kind, sp);
  // Refers to the object inside record, so later edits through copy are what the contract checks
  // see. Nothing else is added to record, which keeps the reference valid.
  bj::object& copy =
      record.as_object().emplace("build", bj::object_kind).first->value().as_object();
  // Two more places for topology and abilities, which are added at the end.
  copy.reserve(build.size() + 2);
  for (const auto& item : build) {
    std::string_view key = item.key();
    if (key == "paths") {
      bj::array& normal_paths = copy.emplace(key, bj::array_kind).first->value().as_array();
      normal_paths.reserve(3);
      // Paths come out in index order whatever order they were sent in.
      for (std::int64_t index = 1; index <= 3; ++index) normal_paths.push_back(*by_index[index]);
    } else if (key == "purchased_abilities" || key == "slotted_tactics") {
      copy.emplace(key, sorted_distinct(item.value().get_array(), sp));
    } else if (key != "topology" && key != "abilities") {
      // A topology or abilities member in the input is dropped; both are built below from the
      // catalog and the resolver.
      copy.emplace(key, item.value());
    }
  }
  // Indices 1 to 3 are known to be there, so this judges only the live mastery.
  if (!bridge::build_path_mastery_errors(record).empty()) return std::nullopt;
  if (copy.contains("renown")) {
    // A reader is made here just when the caller gave none and there is a renown to check. The
    // optional keeps it alive to the end of this block.
    std::optional<bridge::Reader> own;
    bridge::Reader& reader = options.reader ? *options.reader : own.emplace();
    if (bridge::build_renown_is_malformed(
            record, *reader.load_compiled_schema(bridge::snapshot_schema_path()))) {
      // A malformed renown is removed from the copy and the rest of the build goes on.
      copy.erase("renown");
      reader.warn_build_renown_invalid_once();
    }
  }

  // Gathers every id that the published build can refer to, first from the player's own lists and
  // then from the topology, so that the resolver is asked once for all of them.
  std::vector<std::int64_t> ability_ids;
  ability_ids.reserve(purchased->size() + tactics->size() + morale->size() + 64);
  collect_ids(purchased, ability_ids);
  collect_ids(tactics, ability_ids);
  collect_ids(morale, ability_ids);

  const gamedata::CareerTopology& catalog = options.career_topology_catalog
                                                ? *options.career_topology_catalog
                                                : gamedata::career_topology_by_line();
  if (auto it = catalog.find(career_line); it != catalog.end()) {
    // A copy in the document's arena, because the mastery is replaced below and the catalog is
    // shared.
    bj::object topology(it->second, sp);
    bj::object versions(sp);
    versions["rorbuilder"] = "catalog";
    versions["warbuilder"] = "catalog";
    topology["source_versions"] = std::move(versions);
    // Well-formed live mastery is on all three paths or on none.
    bool live_mastery = by_index[1]->contains("mastery");
    if (bj::array* topology_paths = topology.contains("paths") && topology["paths"].is_array()
                                        ? &topology["paths"].as_array()
                                        : nullptr) {
      for (bj::value& path : *topology_paths) {
        if (!path.is_object()) continue;
        // A catalog path whose index is not an integer from 1 to 3 keeps its own mastery.
        auto index = integer_of(member(path, "index"));
        if (live_mastery && index && by_index.count(*index))
          path.as_object()["mastery"] = by_index[*index]->at("mastery");
        // Read after the replacement above, so the ids belong to the mastery that is really
        // published.
        collect_ids(member(path, "mastery"), ability_ids);
        collect_ids(member(path, "core"), ability_ids);
      }
    }
    collect_ids(topology.if_contains("core_abilities"), ability_ids);
    collect_ids(topology.if_contains("core_tactics"), ability_ids);
    collect_ids(topology.if_contains("core_morales"), ability_ids);
    copy["topology"] = std::move(topology);
  } else {
    warn_build_topology_missing(career_line);
  }

  // The member is added in every case and is an empty object when there is no resolver or it
  // fails.
  bj::object abilities(sp);
  if (options.ability_metadata_resolver) {
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(ability_ids.begin(), ability_ids.end());
    ability_ids.erase(std::unique(ability_ids.begin(), ability_ids.end()), ability_ids.end());
    try {
      abilities = bj::object(options.ability_metadata_resolver->enrich(
                                 ability_ids, ability_description_stats(publish_source)),
                             sp);
    } catch (...) {
      // Metadata is decoration; the build is published without it.
      abilities.clear();
    }
  }
  copy["abilities"] = std::move(abilities);
  // copy is a reference into record, so without the move the whole build would be copied. The
  // moved object keeps its share of the arena after record is gone.
  return std::move(copy);
}

// ---- gear ------------------------------------------------------------------------------------

bj::object public_gear(const bj::object& gear, gamedata::ItemIconEnricher* icons,
                       const bj::storage_ptr& sp) {
  // When enrichment throws, control falls through to the plain copy below, so the gear is
  // published either way.
  if (icons) {
    try {
      return bj::object(icons->enrich(gear), sp);
    } catch (...) {
      // Without icons the items are still shown by name.
    }
  }
  return bj::object(gear, sp);
}

}  // namespace

// ---- options ---------------------------------------------------------------------------------

namespace {
// Maps a category name to its switch for both set_public and is_public. With a const Options the
// result points to const, so is_public cannot change a flag through it. A new category needs a
// line here, or set_public ignores it and is_public says false.
template <typename Options>
auto* category_flag(Options& o, std::string_view category) {
  using Flag = decltype(&o.stats_is_public);
  if (category == "progression") return &o.progression_is_public;
  if (category == "stats") return &o.stats_is_public;
  if (category == "activity") return &o.activity_is_public;
  if (category == "currencies") return &o.currencies_is_public;
  if (category == "equipped_gear") return &o.equipped_gear_is_public;
  if (category == "build") return &o.build_is_public;
  if (category == "live_events") return &o.live_events_is_public;
  // Typed as the same pointer as the other returns, since auto deduction needs them all to agree.
  return Flag{nullptr};
}
}  // namespace

void PublicStateOptions::set_public(std::string_view category, bool public_flag) {
  if (bool* flag = category_flag(*this, category)) *flag = public_flag;
}

bool PublicStateOptions::is_public(std::string_view category) const {
  const bool* flag = category_flag(*this, category);
  return flag && *flag;
}

// ---- public operations -----------------------------------------------------------------------

std::optional<bj::object> publish_source_for_latest_snapshot(const bj::value* stored_publish_source,
                                                             const bj::value* snapshot) {
  if (!snapshot || !snapshot->is_object()) return std::nullopt;
  bj::storage_ptr sp = document_arena();
  auto is_category = [](std::string_view key) {
    return std::find(TRANSPORTED_ADDON_CATEGORIES.begin(), TRANSPORTED_ADDON_CATEGORIES.end(),
                     key) != TRANSPORTED_ADDON_CATEGORIES.end();
  };
  // A category that the snapshot lacks is not added, not even as null.
  auto add_payloads = [&](bj::object& source) {
    for (std::string_view category : TRANSPORTED_ADDON_CATEGORIES)
      if (const bj::value* payload = member(*snapshot, category)) source[category] = *payload;
  };

  const bj::object* stored = object_of(stored_publish_source);
  const bj::value* stored_source = stored ? stored->if_contains("source") : nullptr;
  // Both the session and the sequence must match, since sequence 12 of another session is another
  // snapshot. Without this test an approval given for one snapshot would be applied to a different
  // one.
  if (object_of(stored_source) &&
      value::as_text(member(stored_source, "session_id")) ==
          value::as_text(member(*snapshot, "session_id")) &&
      value::to_int(member(stored_source, "snapshot_sequence")) ==
          value::to_int(member(*snapshot, "sequence"))) {
    bj::object pinned(sp);
    pinned.reserve(stored->size() + TRANSPORTED_ADDON_CATEGORIES.size());
    for (const auto& item : *stored)
      if (!is_category(item.key())) pinned.emplace(item.key(), item.value());
    add_payloads(pinned);
    return pinned;
  }

  // Not the snapshot the stored record describes: a source that can never be published.
  bj::object fallback(sp);
  fallback["approved"] = false;
  // The channel switch belongs to the channel, not to a snapshot, so it carries over (a channel
  // with no record yet publishes by default); the source then ends at the approval check.
  fallback["publishing_enabled"] =
      stored ? is_true(stored->if_contains("publishing_enabled")) : true;
  fallback["public_character_id"] = "";
  fallback["export_enabled"] = is_true(member(*snapshot, "export_enabled"));
  const bj::value* categories = member(*snapshot, "categories");
  if (object_of(categories))
    fallback["categories"] = *categories;
  else
    fallback["categories"].emplace_object();
  // Records just whether a character object was sent; its content does not go into this source.
  fallback["character_present"] = object_of(member(*snapshot, "character")) != nullptr;
  bj::object source(sp);
  source["snapshot_sequence"] = value::to_int(member(*snapshot, "sequence"));
  source["session_id"] = value::as_text(member(*snapshot, "session_id"));
  source["snapshot_reason"] = value::as_text(member(*snapshot, "snapshot_reason"));
  source["content_hash"] = value::as_text(member(*snapshot, "content_hash"));
  source["addon_version"] = value::as_text(member(*snapshot, "addon_version"));
  fallback["source"] = std::move(source);
  add_payloads(fallback);
  return fallback;
}

// The order of the tests decides which reason is given when several apply: a channel that is
// paused and not approved reports the pause. A missing flag counts as false, which blocks in each
// case but stale_log, where it lets the source pass.
std::string_view public_state_block_reason_from_publish_source(const bj::value* publish_source) {
  if (!object_of(publish_source)) return BLOCK_NO_SNAPSHOT;
  const bj::value& source = *publish_source;
  if (is_true(member(source, "stale_log"))) return BLOCK_STALE_SESSION_LOG;
  if (!is_true(member(source, "export_enabled"))) return BLOCK_ADDON_EXPORT_DISABLED;
  const bj::value* categories = member(source, "categories");
  if (!object_of(categories) || !is_true(member(categories, "character_identity")))
    return BLOCK_CHARACTER_PAYLOAD_HIDDEN;
  if (!is_true(member(source, "character_present"))) return BLOCK_MISSING_CHARACTER;
  if (!is_true(member(source, "publishing_enabled"))) return BLOCK_CHANNEL_PUBLISHING_PAUSED;
  if (!is_true(member(source, "approved"))) return BLOCK_COMPANION_NOT_APPROVED;
  return BLOCK_OK;
}

PublicStateResult build_public_state_from_publish_source(const bj::value* publish_source,
                                                         const PublicStateOptions& options) {
  // The check comes before any building, so a blocked source gives a reason and no part of a
  // document.
  std::string_view reason = public_state_block_reason_from_publish_source(publish_source);
  if (reason != BLOCK_OK) return {std::nullopt, std::string(reason)};
  const bj::value& source = *publish_source;

  using std::chrono::seconds;
  // Cut to whole seconds before the lifetime is added, so the two texts differ by exactly
  // ttl_seconds. With a lifetime of 90, a time of 12:00:00.7 gives 12:00:00 and 12:01:30.
  auto generated =
      std::chrono::floor<seconds>(options.generated_at.value_or(std::chrono::system_clock::now()));
  auto expires = generated + seconds(options.ttl_seconds);

  bj::storage_ptr sp = document_arena();
  bj::object document(sp);
  // Six fixed members are written ahead of the categories: version, two times, source, channel and
  // character.
  document.reserve(6 + TRANSPORTED_ADDON_CATEGORIES.size());
  document["schema_version"] = PUBLIC_STATE_SCHEMA_VERSION;
  document["generated_utc"] = time::utc_text(generated);
  document["expires_utc"] = time::utc_text(expires);
  document["source"] = public_source(source, sp);
  bj::object channel(sp);
  channel["twitch_channel_id"] = options.channel_id;
  channel["twitch_login"] = options.channel_login;
  document["channel"] = std::move(channel);
  document["character"] = public_character(source, options.character_armory_id_resolver, sp);

  const bj::value* categories = member(source, "categories");
  for (std::string_view category : TRANSPORTED_ADDON_CATEGORIES) {
    // Two switches must agree: the one in the options and the one the addon sent in the snapshot's
    // categories. A missing entry in either counts as not public.
    if (!options.is_public(category) || !is_true(member(categories, category))) continue;
    const bj::object* payload = object_of(member(source, category));
    if (!payload) continue;
    if (category == "stats") {
      document[category] = public_stats(*member(source, category), sp);
    } else if (category == "activity") {
      // An option that is set but holds an empty context turns the catalog texts off, while an
      // option that is not set loads the default catalog.
      gamedata::ViewerContext context = options.viewer_context
                                            ? *options.viewer_context
                                            : gamedata::load_viewer_context_catalog();
      document[category] = public_activity(*payload, context, sp);
    } else if (category == "currencies") {
      const std::vector<bj::object>& catalog =
          options.currency_catalog ? *options.currency_catalog : gamedata::currency_catalog();
      document[category] = currencies_in(*member(source, category), catalog, sp);
    } else if (category == "equipped_gear") {
      document[category] = public_gear(*payload, options.armory_icon_resolver, sp);
    } else if (category == "build") {
      // A refused build leaves no member behind, so its absence looks the same as a category that
      // is not shared.
      if (auto build = public_build(*payload, source, options, sp))
        document[category] = std::move(*build);
    } else {
      document[category] = *payload;  // progression and live events are published as sent
    }
  }
  return {std::move(document), std::string(BLOCK_OK)};
}

// Uses default storage instead of a document arena, so the result stands on its own. Unlike
// public_activity, it does not catch exceptions.
std::optional<bj::object> public_scenario_composition(const bj::value& composition) {
  return scenario_composition_in(composition, bj::storage_ptr());
}

// Also on default storage, with the catalog chosen by the caller.
bj::object public_currencies(const bj::value& currencies, const std::vector<bj::object>& catalog) {
  return currencies_in(currencies, catalog, bj::storage_ptr());
}

// After this each career line without a topology can be reported once more.
void reset_build_topology_warnings() {
  std::lock_guard lock(g_topology_warning_mutex);
  g_topology_warned_lines.clear();
}

}  // namespace velbrook::watcher
