/*
 * Checks a decoded addon snapshot or public state and lists what breaks its contract. The two
 * whole-document functions at the end run the schema first and then append the results of separate
 * rules, so one failing rule does not hide the next and errors keep a fixed order. A rule about
 * gear, build paths, topology, renown or live events gives no error when that part is absent. The
 * public state gets stricter treatment: ordered paths, ordered topology and a positive lifetime.
 */
#include "companion/bridge/snapshot_validation.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "companion/common/resources.h"
#include "companion/common/time.h"
#include "companion/common/value.h"

namespace velbrook::bridge {

// The resource root is fixed for the life of the process, so the two paths are worked out once.
std::string snapshot_schema_path() {
  // Initialised on the first call, which the language makes thread-safe; callers get their own
  // copy of the string.
  static const std::string path =
      resources::resource_path("schemas/addon-snapshot.schema.json").string();
  return path;
}

std::string public_state_schema_path() {
  static const std::string path =
      resources::resource_path("schemas/public-state.schema.json").string();
  return path;
}

// ---------------------------------------------------------------------------------------------
// Contract checks: rules across members that the schema subset cannot state.

namespace {

// Null stands for both an absent member and one that is not an array. The pointer leads into the
// document and is good only while that is alive and unchanged.
const bj::array* array_member(const bj::value* v, std::string_view key) {
  const bj::value* found = value::member(v, key);
  return found && found->is_array() ? &found->get_array() : nullptr;
}

// nullopt rather than 0 for an absent or non-integer member, so callers can tell it from a real
// number.
std::optional<std::int64_t> integer_member(const bj::value& row, std::string_view key) {
  const bj::value* found = value::member(row, key);
  if (!value::is_integer(found)) return std::nullopt;
  return value::integer_of(*found);
}

constexpr std::array<std::string_view, 3> LIVE_EVENT_TIER_ORDER = {"basic", "advanced", "elite"};

// The name's position in the order, counted from 0, or -1 when it is absent, not text or unknown.
// With the tier order above, "elite" gives 2.
template <std::size_t N>
int rank_of(const bj::value* name, const std::array<std::string_view, N>& order) {
  if (!name || !name->is_string()) return -1;
  int rank = 0;
  for (std::string_view entry : order) {
    if (name->get_string() == entry) return rank;
    ++rank;
  }
  return -1;
}

// True when the rows' index values, in list order, are exactly 1, 2, 3.
bool indices_in_canonical_order(const bj::array& rows) {
  if (rows.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    auto index = integer_member(rows[i], "index");
    if (!index || *index != static_cast<std::int64_t>(i + 1)) return false;
  }
  return true;
}

}  // namespace

// Steps through the rows and the slot order together. Rows that are not objects are passed over
// without moving position, so they do not shift the rows after them.
ErrorList equipped_gear_slot_order_errors(const bj::value& record) {
  const bj::array* slots = array_member(value::member(record, "equipped_gear"), "slots");
  if (!slots) return {};
  std::size_t position = 0;
  bool ordered = true;
  for (const auto& row : *slots) {
    if (!row.is_object()) continue;
    const bj::value* slot = row.get_object().if_contains("slot");
    // The bounds test must stay first: it guards the subscript, and it also catches a row beyond
    // the last slot.
    if (position >= EQUIPPED_GEAR_SLOT_ORDER.size() || !slot || !slot->is_string() ||
        slot->get_string() != EQUIPPED_GEAR_SLOT_ORDER[position]) {
      ordered = false;
      break;
    }
    ++position;
  }
  // A list that ends early is in order but too short, so the full count must be reached as well.
  if (ordered && position == EQUIPPED_GEAR_SLOT_ORDER.size()) return {};
  return {"$.equipped_gear.slots: expected the exact canonical 17-slot order"};
}

// Compares a sorted copy first, so paths listed as 2, 3, 1 pass unless require_order is set, while
// 1, 1, 3 fails either way. Rows without an integer index are left out of that copy; the ordered
// check refuses them, since it wants exactly three rows.
ErrorList build_path_index_errors(const bj::value& record, bool require_order) {
  const bj::array* paths = array_member(value::member(record, "build"), "paths");
  if (!paths) return {};
  std::vector<std::int64_t> indices;
  for (const auto& row : *paths)
    if (auto index = integer_member(row, "index")) indices.push_back(*index);
  std::sort(indices.begin(), indices.end());
  if (indices != std::vector<std::int64_t>{1, 2, 3})
    return {"$.build.paths: expected one path for each index 1, 2, and 3"};
  if (require_order && !indices_in_canonical_order(*paths))
    return {"$.build.paths: expected canonical index order 1, 2, 3"};
  return {};
}

namespace {

// Live mastery: no path sends it, or all three send seven positive ids each, 21 distinct ids.
bool live_mastery_well_formed(const std::array<const bj::object*, 3>& rows) {
  std::size_t with_mastery = 0;
  for (const bj::object* row : rows)
    if (row->contains("mastery")) ++with_mastery;
  if (with_mastery == 0) return true;
  // Mastery on one or two paths is partial data and is refused.
  if (with_mastery != rows.size()) return false;
  std::array<std::int64_t, 21> ids{};
  std::size_t count = 0;
  for (const bj::object* row : rows) {
    const bj::value& mastery = row->at("mastery");
    // The size test also keeps count inside ids: three rows of seven fill the 21 places exactly.
    if (!mastery.is_array() || mastery.get_array().size() != 7) return false;
    for (const auto& id : mastery.get_array()) {
      if (!value::is_integer(&id) || value::integer_of(id) <= 0) return false;
      ids[count++] = value::integer_of(id);
    }
  }
  // Sorting brings equal ids together, so comparing neighbours finds a repeat even across
  // different paths.
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

}  // namespace

ErrorList build_path_mastery_errors(const bj::value& record) {
  const bj::array* paths = array_member(value::member(record, "build"), "paths");
  if (!paths) return {};
  // One row per index, a later row winning; the rule applies only when the indices are exactly
  // 1, 2 and 3.
  std::array<const bj::object*, 3> by_index{};
  for (const auto& row : *paths) {
    auto index = integer_member(row, "index");
    if (!index) continue;
    // Drops the rule for the whole record, and keeps the subscript below within 0 to 2.
    if (*index < 1 || *index > 3) return {};
    by_index[static_cast<std::size_t>(*index - 1)] = &row.get_object();
  }
  if (!by_index[0] || !by_index[1] || !by_index[2]) return {};
  if (live_mastery_well_formed(by_index)) return {};
  return {"$.build.paths: expected complete, globally distinct live mastery"};
}

namespace {

// Checks renown against the schema's buildRenown definition, then the order of its lines. A schema
// without that definition is reported as an error, so the check cannot pass by being skipped.
ErrorList renown_errors(const bj::value& record, const CompiledSchema& schema) {
  const bj::value* renown = value::member(value::member(record, "build"), "renown");
  if (!renown) return {};
  std::optional<ErrorList> found = definition_errors(*renown, schema, "buildRenown");
  if (!found) return {"$.build.renown: missing renown schema definition"};
  ErrorList errors = std::move(*found);
  const bj::array* lines = array_member(renown, "lines");
  if (!lines) return errors;
  // Starting below rank 0 means the first line never counts as a decrease.
  int previous = -1;
  bool decreased = false;
  for (const auto& line : *lines) {
    // Ends the order rule but keeps the definition errors already found.
    if (!line.is_object()) return errors;
    int rank = rank_of(line.get_object().if_contains("category"), RENOWN_CATEGORY_ORDER);
    if (rank < 0) return errors;  // an unknown category switches the order rule off
    // Equal ranks are fine, since several lines may share a category. In the order the message
    // below names, basic, abilities, advanced rank 0, 2, 1, and 1 < 2 marks the decrease.
    if (rank < previous) decreased = true;
    previous = rank;
  }
  if (decreased)
    errors.push_back(
        "$.build.renown.lines: expected category order basic, advanced, abilities, defensive");
  return errors;
}

}  // namespace

ErrorList build_renown_contract_errors(const bj::value& record, const CompiledSchema& schema) {
  const bj::value* build = value::member(record, "build");
  if (!build || !build->is_object() || !build->get_object().contains("renown")) return {};
  return renown_errors(record, schema);
}

// A schema that lacks the buildRenown definition makes any renown count as malformed, because that
// too is an error.
bool build_renown_is_malformed(const bj::value& record, const CompiledSchema& schema) {
  return !build_renown_contract_errors(record, schema).empty();
}

// A list that is present needs exactly three rows, so a shorter or longer one gets this same
// error.
ErrorList topology_path_index_errors(const bj::value& record) {
  const bj::array* paths =
      array_member(value::member(value::member(record, "build"), "topology"), "paths");
  if (!paths || indices_in_canonical_order(*paths)) return {};
  return {"$.build.topology.paths: expected canonical index order 1, 2, 3"};
}

namespace {

constexpr std::size_t MAX_TASK_ROWS = 40;

// Task rows counted depth first over subtasks; the count stops as soon as it passes the limit.
std::size_t count_task_rows(const bj::array& tasks) {
  std::size_t count = 0;
  // An explicit stack instead of recursion, so deeply nested subtasks do not use up the call
  // stack.
  std::vector<const bj::array*> pending{&tasks};
  while (!pending.empty() && count <= MAX_TASK_ROWS) {
    const bj::array* rows = pending.back();
    pending.pop_back();
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      // The row that passes the limit ends both loops, so 45 rows return 41: enough to compare
      // with the limit, but not a true total.
      if (++count > MAX_TASK_ROWS) break;
      if (const bj::array* subtasks = array_member(&row, "subtasks")) pending.push_back(subtasks);
    }
  }
  return count;
}

// A document that expires when it is made (or before) would be uploaded and then never shown, or
// believed when read back although stale: its lifetime must be positive.
ErrorList expiry_errors(const bj::value& public_state) {
  std::optional<std::int64_t> generated =
      time::parse_utc_seconds(value::as_text(value::member(public_state, "generated_utc")));
  std::optional<std::int64_t> expires =
      time::parse_utc_seconds(value::as_text(value::member(public_state, "expires_utc")));
  // Equal times fail too, as the lifetime would be zero. If either time does not parse, the rule
  // does not apply.
  if (generated && expires && *expires <= *generated)
    return {"$.expires_utc: expected a time after generated_utc"};
  return {};
}

}  // namespace

// Each event is judged on its own, and its list index goes into the message so that the error can
// be traced to it.
ErrorList live_events_contract_errors(const bj::value& record) {
  const bj::array* events = array_member(value::member(record, "live_events"), "active_events");
  if (!events) return {};
  ErrorList errors;
  for (std::size_t i = 0; i < events->size(); ++i) {
    const bj::value& event = (*events)[i];
    if (!event.is_object()) continue;
    std::string prefix = "$.live_events.active_events[" + std::to_string(i) + "]";
    const bj::value* overall = value::member(event, "overall");
    if (const bj::array* tiers =
            overall && overall->is_object() ? array_member(overall, "reward_tiers") : nullptr) {
      // Two independent rules, one on tier names and one on thresholds. Each is reported only if
      // every row has the value it needs, so an unknown tier name does not stop the threshold
      // check.
      bool all_known = true, ascending = true;
      bool all_thresholds = true, rising = true;
      int previous_rank = -1;
      std::optional<std::int64_t> previous_threshold;
      for (const auto& row : *tiers) {
        if (!row.is_object()) {
          // A row that is not an object leaves nothing to compare, so both rules are switched off
          // for this event.
          all_known = all_thresholds = false;
          break;
        }
        int rank = rank_of(row.get_object().if_contains("tier"), LIVE_EVENT_TIER_ORDER);
        if (rank < 0)
          all_known = false;
        else if (rank <= previous_rank)
          ascending = false;
        previous_rank = rank;
        auto threshold = integer_member(row, "threshold");
        if (!threshold)
          all_thresholds = false;
        else if (previous_threshold && *threshold <= *previous_threshold)
          rising = false;
        previous_threshold = threshold;
      }
      if (all_known && !ascending)
        errors.push_back(prefix +
                         ".overall.reward_tiers: expected unique basic, advanced, elite tiers in "
                         "ascending order");
      if (all_thresholds && !rising)
        errors.push_back(prefix + ".overall.reward_tiers: expected strictly ascending thresholds");
    }
    // The limit is per event and counts subtasks as well as top-level tasks.
    if (const bj::array* tasks = array_member(&event, "tasks");
        tasks && count_task_rows(*tasks) > MAX_TASK_ROWS)
      errors.push_back(prefix + ".tasks: expected no more than 40 total task rows");
  }
  return errors;
}

// ---------------------------------------------------------------------------------------------
// Whole documents.

namespace {

// Takes more by value and moves the strings out of it, so a rule's returned list is joined without
// copying text.
void append(ErrorList& into, ErrorList more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()),
              std::make_move_iterator(more.end()));
}

}  // namespace

ErrorList validate_addon_snapshot(const bj::value& record, const CompiledSchema& schema) {
  ErrorList errors = schema_errors(record, schema);
  append(errors, equipped_gear_slot_order_errors(record));
  // The addon may send its paths in any order, so only the set of indices is checked.
  append(errors, build_path_index_errors(record, false));
  append(errors, build_path_mastery_errors(record));
  append(errors, renown_errors(record, schema));
  append(errors, live_events_contract_errors(record));
  return errors;
}

ErrorList validate_public_state_contract(const bj::value& public_state,
                                         const CompiledSchema& schema) {
  ErrorList errors = schema_errors(public_state, schema);
  append(errors, equipped_gear_slot_order_errors(public_state));
  // A public state must list its paths in index order, unlike a snapshot.
  append(errors, build_path_index_errors(public_state, true));
  append(errors, build_path_mastery_errors(public_state));
  append(errors, renown_errors(public_state, schema));
  append(errors, topology_path_index_errors(public_state));
  append(errors, live_events_contract_errors(public_state));
  append(errors, expiry_errors(public_state));
  return errors;
}

}  // namespace velbrook::bridge
