/*
 * Adjusts a publish source in memory on its way to the public state. The resistance correction
 * holds one baseline snapshot and compares the next one with it, while the category retention
 * works in two steps: prepare() builds a composite source, and promote_current() later stores what
 * the relay accepted, using the generation that prepare() handed out. One mutex covers the
 * retention's context, entries and generation, so a wipe from another thread cannot fall between a
 * check and the write that depends on it. Functions that change a source edit a copy and return
 * the input as it was when their correction does not apply.
 */
#include "companion/watcher/retention.h"

#include <algorithm>
#include <chrono>

#include "companion/bridge/character_identity.h"
#include "companion/common/files.h"
#include "companion/common/value.h"

namespace velbrook::watcher {

namespace {

using value::member;

// Zero is a valid reading; a negative number counts as unusable, the same as a value that is not
// an integer.
std::optional<std::int64_t> non_negative_integer(const bj::value* v) {
  if (!value::is_integer(v)) return std::nullopt;
  std::int64_t n = value::integer_of(*v);
  if (n < 0) return std::nullopt;
  return n;
}

// All three values or nothing: a single unusable resistance rejects the snapshot, and observe()
// then drops its baseline.
std::optional<CorporealResistanceInference::Values> resistance_values(const bj::value& snapshot) {
  if (!snapshot.is_object() || !value::is_true(member(snapshot, "export_enabled")))
    return std::nullopt;
  const bj::value* categories = member(snapshot, "categories");
  if (!categories || !categories->is_object() || !value::is_true(member(categories, "stats")))
    return std::nullopt;
  const bj::value* stats = member(snapshot, "stats");
  if (!stats || !stats->is_object()) return std::nullopt;
  CorporealResistanceInference::Values values{};
  for (std::size_t i = 0; i < RESISTANCE_KEYS.size(); ++i) {
    auto v = non_negative_integer(member(member(stats, RESISTANCE_KEYS[i]), "value"));
    if (!v) return std::nullopt;
    values[i] = *v;
  }
  return values;
}

// Gear is reduced to canonical text so that two snapshots can be compared with a plain string
// comparison. No result means the gear is unknown, which observe() tolerates but never treats as
// unchanged.
std::optional<std::string> gear_signature(const bj::value& snapshot) {
  if (!value::is_true(member(member(snapshot, "categories"), "equipped_gear"))) return std::nullopt;
  const bj::value* gear = member(snapshot, "equipped_gear");
  if (!gear || !gear->is_object()) return std::nullopt;
  return json::canonical(*gear);
}

std::optional<CorporealResistanceInference::ContextSignature> resistance_context_signature(
    const bj::value& snapshot) {
  const bj::value* stats = member(snapshot, "stats");
  if (!stats || !stats->is_object()) return std::nullopt;
  CorporealResistanceInference::ContextSignature signature{};
  for (std::size_t i = 0; i < RESISTANCE_KEYS.size(); ++i) {
    auto base = non_negative_integer(member(member(stats, RESISTANCE_KEYS[i]), "base"));
    if (!base) return std::nullopt;
    signature[i] = *base;
  }
  const bj::value* battle_level = member(stats, "battle_level");
  // Unlike the base values, a battle level of zero is rejected.
  if (!value::is_integer(battle_level) || value::integer_of(*battle_level) <= 0)
    return std::nullopt;
  // The bases fill slots 0 to 2 in RESISTANCE_KEYS order, so the level takes the fourth slot.
  signature[3] = value::integer_of(*battle_level);
  return signature;
}

}  // namespace

bool is_freshness_only_block_reason(std::string_view reason) {
  return std::find(FRESHNESS_ONLY_BLOCK_REASONS.begin(), FRESHNESS_ONLY_BLOCK_REASONS.end(),
                   reason) != FRESHNESS_ONLY_BLOCK_REASONS.end();
}

void CorporealResistanceInference::clear() {
  context_.reset();
  snapshot_identity_.reset();
  values_.reset();
  equipped_gear_signature_.reset();
  resistance_context_signature_.reset();
  inferred_bonus_ = 0;
}

// All six fields are replaced together, because the next deltas are valid only if values, gear and
// base signature come from the same snapshot.
void CorporealResistanceInference::store_baseline(const Context& context, const Identity& identity,
                                                  const Values& values,
                                                  const std::optional<std::string>& gear,
                                                  const std::optional<ContextSignature>& signature,
                                                  std::int64_t bonus) {
  context_ = context;
  snapshot_identity_ = identity;
  values_ = values;
  equipped_gear_signature_ = gear;
  resistance_context_signature_ = signature;
  inferred_bonus_ = bonus;
}

// Infers the bonus from the change between the baseline and this snapshot. With spiritual,
// corporeal and elemental going from 100, 80, 100 to 120, 80, 120, the deltas are 20, 0, 20, so
// the bonus becomes 20 and the result is 100. If corporeal then rises to 100 on its own, the bonus
// falls back to 0 and the result stays 100.
std::optional<std::int64_t> CorporealResistanceInference::observe(const bj::value* snapshot) {
  std::optional<Context> context;
  std::optional<Identity> identity;
  std::optional<Values> values;
  std::optional<ContextSignature> signature;
  std::optional<std::string> gear;
  if (snapshot && snapshot->is_object()) {
    std::string session_id = value::as_text(member(snapshot, "session_id"));
    std::string key = bridge::character_key(*snapshot).value_or("");
    if (!session_id.empty() && !key.empty()) context = Context{session_id, key};
    if (auto sequence = non_negative_integer(member(snapshot, "sequence"));
        sequence && !session_id.empty())
      identity = Identity{session_id, *sequence, value::as_text(member(snapshot, "content_hash"))};
    values = resistance_values(*snapshot);
    signature = resistance_context_signature(*snapshot);
    gear = gear_signature(*snapshot);
  }
  // Missing gear is not a reason to clear here; it merely resets the bonus further down. Without
  // one of the other four there is nothing to compare, so the next usable snapshot starts again
  // with bonus 0.
  if (!context || !identity || !values || !signature) {
    clear();
    return std::nullopt;
  }
  const std::int64_t corporeal = (*values)[1];
  // An empty stored context differs from a filled one, so the first snapshot also takes this
  // branch. A bonus from another session or character is never carried over.
  if (context_ != context || !snapshot_identity_ || !values_) {
    store_baseline(*context, *identity, *values, gear, signature, 0);
    return corporeal;
  }
  if (*snapshot_identity_ == *identity) {
    // The same snapshot read again; a changed body under the same identity starts over.
    if (*values_ != *values || equipped_gear_signature_ != gear ||
        resistance_context_signature_ != signature)
      store_baseline(*context, *identity, *values, gear, signature, 0);
    // Reads the member after a possible reset above, so a changed body returns the plain reported
    // value.
    return corporeal + inferred_bonus_;
  }
  // The session is the same here, since the contexts matched. An older sequence, or an equal one
  // with a different hash, is not a step forward, so its deltas would mean nothing.
  if (std::get<1>(*identity) <= std::get<1>(*snapshot_identity_)) {
    store_baseline(*context, *identity, *values, gear, signature, 0);
    return corporeal;
  }
  const std::int64_t spiritual_delta = (*values)[0] - (*values_)[0];
  const std::int64_t corporeal_delta = (*values)[1] - (*values_)[1];
  const std::int64_t elemental_delta = (*values)[2] - (*values_)[2];
  // Two empty optionals compare equal, so without has_value() unknown gear would pass as
  // unchanged.
  const bool gear_stable = gear.has_value() && gear == equipped_gear_signature_;
  const bool context_stable = signature == resistance_context_signature_;
  std::int64_t bonus = inferred_bonus_;
  if (!gear_stable || !context_stable) {
    bonus = 0;
  } else if (spiritual_delta == 0 && corporeal_delta == 0 && elemental_delta == 0) {
    // nothing moved: keep what was inferred
  } else if (spiritual_delta > 0 && spiritual_delta == elemental_delta && corporeal_delta == 0) {
    // Bonuses add up over successive rises: 20 followed by 10 gives 30.
    bonus += spiritual_delta;
  } else {
    // Any other movement, including a matching drop of spiritual and elemental, discards the whole
    // bonus instead of reducing it.
    bonus = 0;
  }
  // The baseline keeps the reported values, not the corrected one, so the next deltas compare like
  // with like.
  store_baseline(*context, *identity, *values, gear, signature, bonus);
  return corporeal + bonus;
}

bj::value publish_source_with_corporeal_resistance_workaround(
    const bj::value& publish_source, const bj::value* snapshot,
    CorporealResistanceInference& inference) {
  std::optional<std::int64_t> corrected = inference.observe(snapshot);
  if (!publish_source.is_object() || !corrected) return publish_source;
  const bj::value* row = member(member(publish_source, "stats"), "corporeal_resistance");
  const bj::value* current = member(row, "value");
  // A corrected value replaces an existing integer but never adds a missing one.
  if (!value::is_integer(current) || value::integer_of(*current) == *corrected)
    return publish_source;
  bj::value copy = publish_source;
  // The integer found above proves that this path exists, so these lookups do not insert members.
  copy.as_object()["stats"].as_object()["corporeal_resistance"].as_object()["value"] = *corrected;
  return copy;
}

RetentionContext category_retention_context(std::string_view channel_login,
                                            std::string_view paired_channel_id,
                                            const bj::value& publish_source,
                                            const bj::value* snapshot) {
  RetentionContext context;
  // Copied into strings because the retention keeps the context after the viewed text may be gone.
  context.channel_login = std::string(channel_login);
  context.paired_channel_id = std::string(paired_channel_id);
  std::optional<std::string> key = snapshot ? bridge::character_key(*snapshot) : std::nullopt;
  context.character_key = key ? *key : value::as_text(member(publish_source, "observed_key"));
  context.session_id = value::as_text(member(member(publish_source, "source"), "session_id"));
  context.public_character_id = value::as_text(member(publish_source, "public_character_id"));
  return context;
}

bj::object RetainedEvidence::to_json() const {
  bj::object out;
  out["source_observation_id"] = source_observation_id;
  out["last_good_utc"] = last_good_utc;
  out["missing_since_utc"] = missing_since_utc;
  return out;
}

bool CategoryRetentionCycle::is_current(std::string_view category) const {
  return std::find(current_categories.begin(), current_categories.end(), category) !=
         current_categories.end();
}

bj::object CategoryRetentionCycle::retained_json() const {
  bj::object out;
  for (const auto& [category, evidence] : retained_categories) out[category] = evidence.to_json();
  return out;
}

std::uint64_t CategoryRetention::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// Raises the generation even when nothing is stored, so a promotion prepared before the wipe is
// refused in that case too.
void CategoryRetention::wipe() {
  std::lock_guard lock(mutex_);
  context_.reset();
  entries_.clear();
  ++generation_;
}

// The caller must hold the lock. The generation moves only when an entry was really erased, so
// repeating this each cycle for a private category does not invalidate pending promotions.
void CategoryRetention::remove_entry(std::string_view category) {
  auto it = entries_.find(category);
  if (it == entries_.end()) return;
  entries_.erase(it);
  ++generation_;
}

// An entry that is not missing cannot expire. The limit is inclusive: with 300 seconds, a gap that
// began at 1000 expires at 1300. The steady clock keeps wall clock changes from altering the wait.
bool CategoryRetention::expired(const RetainedCategoryValue& entry, time::SteadyTime now) const {
  if (!entry.missing_since_monotonic) return false;
  std::chrono::duration<double> missing = now - *entry.missing_since_monotonic;
  return missing.count() >= retention_seconds_;
}

CategoryRetentionCycle CategoryRetention::prepare(const bj::value& publish_source,
                                                  const RetentionContext& context,
                                                  const CategoryGates& category_is_public,
                                                  time::SteadyTime now_monotonic,
                                                  time::SystemTime now_utc) {
  std::lock_guard lock(mutex_);
  // wipe() locks the mutex again, which works because it is recursive.
  if (context_ && *context_ != context) wipe();
  context_ = context;

  CategoryRetentionCycle cycle;
  cycle.publish_source = publish_source;
  const bj::value* consent_flags = member(publish_source, "categories");
  for (std::string_view category : bridge::PUBLISH_CATEGORIES) {
    auto gate = category_is_public.find(category);
    bool policy = gate != category_is_public.end() && gate->second;
    // Sharing needs both the flag in the source and the streamer's gate. Losing either deletes the
    // stored value at once, without waiting for the deadline.
    if (!value::is_true(member(consent_flags, category)) || !policy) {
      remove_entry(category);
      continue;
    }
    auto entry = entries_.find(category);
    const bj::value* payload = member(publish_source, category);
    if (payload && payload->is_object()) {
      // The category is back, so its gap ends. The stored payload stays the old one until
      // promote_current() replaces it.
      if (entry != entries_.end()) {
        entry->second.missing_since_monotonic.reset();
        entry->second.missing_since_utc.clear();
      }
      cycle.current_categories.emplace_back(category);
      continue;
    }
    if (entry == entries_.end()) continue;
    RetainedCategoryValue& retained = entry->second;
    // The time runs from the first cycle that notices the gap, not from the last good value, and
    // later cycles keep that start.
    if (!retained.missing_since_monotonic) {
      retained.missing_since_monotonic = now_monotonic;
      retained.missing_since_utc = time::utc_text(now_utc);
    }
    if (expired(retained, now_monotonic)) {
      // This invalidates the reference to the entry, so nothing may use it afterwards.
      remove_entry(category);
      continue;
    }
    if (cycle.publish_source.is_object())
      cycle.publish_source.as_object()[category] = retained.payload;
    cycle.retained_categories.emplace_back(
        std::string(category),
        RetainedEvidence{retained.source_observation_id, retained.last_good_utc,
                         retained.missing_since_utc});
  }
  // Read after the loop so that removals made in this pass are included; an earlier reading would
  // make this cycle's own promotion fail.
  cycle.generation = generation_;
  return cycle;
}

bool CategoryRetention::promote_current(std::uint64_t expected_generation,
                                        const bj::value& publish_source,
                                        const std::vector<std::string>& current_categories,
                                        const bj::value& accepted_public_state,
                                        std::string_view accepted_utc) {
  std::lock_guard lock(mutex_);
  if (generation_ != expected_generation) return false;
  std::string observation_id = value::as_text(member(publish_source, "source_observation_id"));
  if (observation_id.empty())
    observation_id = value::as_text(member(publish_source, "observation_id"));
  for (const std::string& category : current_categories) {
    const bj::value* payload = member(publish_source, category);
    // A category absent from the accepted state is skipped, and its earlier entry, if there is
    // one, stays.
    if (!payload || !payload->is_object() || !member(accepted_public_state, category)) continue;
    // Stores the source's payload, not the accepted public form, because prepare() puts it back
    // into a source. prepare() leaves bridged categories out of its current list, so they do not
    // renew their own deadline.
    entries_[category] = RetainedCategoryValue{*payload, observation_id, std::string(accepted_utc),
                                               std::nullopt, ""};
  }
  return true;
}

// Only reports; prepare() both starts the timers and removes what has expired.
bool CategoryRetention::deadline_due(time::SteadyTime now_monotonic) const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& item) { return expired(item.second, now_monotonic); });
}

std::vector<std::string> CategoryRetention::retained_category_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  // Walks the category list because the map would give alphabetical order.
  for (std::string_view category : bridge::PUBLISH_CATEGORIES)
    if (entries_.count(category)) names.emplace_back(category);
  return names;
}

std::optional<double> log_write_age_seconds(const std::string& log_path, time::SystemTime now) {
  platform::FileStatus status;
  try {
    status = files::status(log_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!status.exists) return std::nullopt;
  auto now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  double age = static_cast<double>(now_seconds) - static_cast<double>(status.mtime_ns) / 1e9;
  // Dropping the fraction of the current second can put a fresh write in the future: 1000.9
  // becomes 1000, and a write at 1000.4 gives -0.4, returned as 0.
  return std::max(0.0, age);
}

bj::value mark_stale_publish_source(const bj::value& publish_source, const std::string& log_path,
                                    double max_age_seconds, const time::Clock& clock) {
  if (!publish_source.is_object() || !value::is_true(member(publish_source, "approved")))
    return publish_source;
  std::optional<double> age = log_write_age_seconds(log_path, clock.now());
  // An age equal to the limit still counts as fresh. An unknown age falls through and is marked
  // stale.
  if (age && *age <= max_age_seconds) return publish_source;
  bj::value copy = publish_source;
  copy.as_object()["stale_log"] = true;
  return copy;
}

}  // namespace velbrook::watcher
