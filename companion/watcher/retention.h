// Three in-memory corrections the watch cycle applies to a publish source before the public state
// is built: the corporeal resistance the game client under-reports, short gaps in the addon's
// category reports bridged from the last value the relay accepted, and the staleness rule that
// stops newly dated public state once the bridge log is no longer written.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "companion/bridge/publish_categories.h"
#include "companion/common/json.h"
#include "companion/common/time.h"

namespace velbrook::watcher {

namespace bj = boost::json;

inline constexpr std::array<std::string_view, 3> RESISTANCE_KEYS = {
    "spiritual_resistance", "corporeal_resistance", "elemental_resistance"};

inline constexpr double CATEGORY_RETENTION_SECONDS = 300;
inline constexpr double PUBLISH_MAX_LOG_AGE_SECONDS = 180;
inline constexpr std::array<std::string_view, 1> FRESHNESS_ONLY_BLOCK_REASONS = {
    "stale_session_log"};

// A block reason that stops publishing without clearing the relay.
bool is_freshness_only_block_reason(std::string_view reason);

// Notices a rise of spiritual and elemental resistance by the same amount, between consecutive
// snapshots of one character in one session with unchanged gear and base values, that the client
// did not report for corporeal resistance, and adds it to the corporeal value. Watcher thread only.
class CorporealResistanceInference {
 public:
  using Context = std::pair<std::string, std::string>;                  // session id, character key
  using Identity = std::tuple<std::string, std::int64_t, std::string>;  // session, sequence, hash
  using Values = std::array<std::int64_t, 3>;                           // in RESISTANCE_KEYS order
  using ContextSignature = std::array<std::int64_t, 4>;                 // three bases, battle level

  // The corrected corporeal value, or nothing when the snapshot gives no usable resistances.
  std::optional<std::int64_t> observe(const bj::value* snapshot);

  std::int64_t inferred_bonus() const { return inferred_bonus_; }

 private:
  void clear();
  void store_baseline(const Context& context, const Identity& identity, const Values& values,
                      const std::optional<std::string>& gear,
                      const std::optional<ContextSignature>& signature, std::int64_t bonus);

  std::optional<Context> context_;
  std::optional<Identity> snapshot_identity_;
  std::optional<Values> values_;
  std::optional<std::string> equipped_gear_signature_;
  std::optional<ContextSignature> resistance_context_signature_;
  std::int64_t inferred_bonus_ = 0;
};

// The publish source with the corrected corporeal value (a copy), or the source unchanged. The
// snapshot is observed even without a source, so the baseline follows every snapshot. A null
// source stands for none.
bj::value publish_source_with_corporeal_resistance_workaround(
    const bj::value& publish_source, const bj::value* snapshot,
    CorporealResistanceInference& inference);

// Whose retained values these are; any change of it forgets them.
struct RetentionContext {
  std::string channel_login;
  std::string paired_channel_id;
  std::string character_key;
  std::string session_id;
  std::string public_character_id;

  bool operator==(const RetentionContext&) const = default;
};

// The channel login, the paired channel id, the snapshot's character key (else the source's
// observed key), the source's session id and public character id, each as text.
RetentionContext category_retention_context(std::string_view channel_login,
                                            std::string_view paired_channel_id,
                                            const bj::value& publish_source,
                                            const bj::value* snapshot);

struct RetainedCategoryValue {
  bj::value payload;
  std::string source_observation_id;
  std::string last_good_utc;
  std::optional<time::SteadyTime> missing_since_monotonic;
  std::string missing_since_utc;
};

struct RetainedEvidence {
  std::string source_observation_id;
  std::string last_good_utc;
  std::string missing_since_utc;

  bj::object to_json() const;
};

// The result of one preparation, immutable.
struct CategoryRetentionCycle {
  std::uint64_t generation = 0;
  bj::value publish_source;                     // the composite source
  std::vector<std::string> current_categories;  // present in the snapshot itself, in category order
  std::vector<std::pair<std::string, RetainedEvidence>> retained_categories;  // in category order

  bool is_current(std::string_view category) const;
  // Category to evidence, in category order.
  bj::object retained_json() const;
};

// The streamer's per-category sharing decisions; a missing category is private.
using CategoryGates = std::map<std::string, bool, std::less<>>;

// Re-publishes, for up to retention_seconds, the last value the relay accepted of a category that
// is shared but missing from the newest snapshot. Every wipe and every removal of an entry raises
// the generation, so a promotion prepared before it fails instead of bringing a withdrawn value
// back. Safe to wipe from any thread.
class CategoryRetention {
 public:
  explicit CategoryRetention(double retention_seconds = CATEGORY_RETENTION_SECONDS)
      : retention_seconds_(retention_seconds) {}

  double retention_seconds() const { return retention_seconds_; }
  std::uint64_t generation() const;
  // Forgets the context and every entry.
  void wipe();

  CategoryRetentionCycle prepare(const bj::value& publish_source, const RetentionContext& context,
                                 const CategoryGates& category_is_public,
                                 time::SteadyTime now_monotonic, time::SystemTime now_utc);

  // Stores the current categories that the relay accepted as the values to retain. Returns false
  // and stores nothing when the generation moved since the cycle was prepared.
  bool promote_current(std::uint64_t expected_generation, const bj::value& publish_source,
                       const std::vector<std::string>& current_categories,
                       const bj::value& accepted_public_state, std::string_view accepted_utc);

  // Some retained value has been missing for the whole retention time.
  bool deadline_due(time::SteadyTime now_monotonic) const;

  // The categories with an entry (tests and the preview look at them).
  std::vector<std::string> retained_category_names() const;

 private:
  bool expired(const RetainedCategoryValue& entry, time::SteadyTime now) const;
  void remove_entry(std::string_view category);

  const double retention_seconds_;
  mutable std::recursive_mutex mutex_;
  std::optional<RetentionContext> context_;
  std::map<std::string, RetainedCategoryValue, std::less<>> entries_;
  std::uint64_t generation_ = 0;
};

// Seconds since the log was last written (now to the whole second minus its modification time,
// never below 0), or nothing when the file cannot be examined.
std::optional<double> log_write_age_seconds(const std::string& log_path, time::SystemTime now);

// For an approved source only: a copy with `stale_log` true when the log's age is unknown or above
// max_age_seconds; otherwise the source unchanged.
bj::value mark_stale_publish_source(const bj::value& publish_source, const std::string& log_path,
                                    double max_age_seconds = PUBLISH_MAX_LOG_AGE_SECONDS,
                                    const time::Clock& clock = time::system_clock());

}  // namespace velbrook::watcher
