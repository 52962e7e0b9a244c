/*
 * Answers ability metadata from an in-memory cache and has a background worker look up what is
 * missing or stale. enrich replies at once with what is held and queues the rest; the worker's
 * pass moves a batch from pending to inflight, fetches it without the lock, then stores
 * identities, descriptions and cooldowns and writes the cache file. Fetched rows and stored
 * entries go through the same rules in metadata_of_row. Callers and worker share the state in Core
 * under one mutex, which the methods ending in _locked expect to be held already. consume_updates
 * tells a caller that a later answer may differ from an earlier one.
 */
#include "companion/gamedata/ability_metadata_resolver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include "companion/base/errors.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"

namespace velbrook::gamedata {

namespace {

using value::member;

constexpr std::string_view LOOKUP = "ability metadata lookup";
constexpr std::size_t NAME_MAX_CHARS = 64;
constexpr std::size_t ICON_URL_MAX_CHARS = 200;
constexpr std::size_t ABILITY_TYPE_MAX_CHARS = 32;
constexpr std::size_t DESCRIPTION_MAX_CHARS = 1024;
constexpr double RANGE_FT_MAX = 178956971;  // ABILITY_ID_MAX inches in feet, rounded

// The five stats in the order of the fingerprint, with the variable each is sent as.
constexpr std::pair<std::string_view, std::string_view> DESCRIPTION_STATS[] = {
    {"level", "stat_level"},
    {"strength", "stat_strength"},
    {"ballisticSkill", "stat_ballistic"},
    {"intelligence", "stat_intelligence"},
    {"willpower", "stat_willpower"}};

// Apart from id, which row_id compares with the id asked for, each field here is required by
// metadata_of_row: a field dropped from this list would make every row fail.
constexpr std::string_view ABILITY_FIELDS =
    "id name iconUrl abilityType specialization minLevel actionPointCost moraleLevel moraleCost "
    "castTime cooldown range";
// The $stat_ names must match the second column of DESCRIPTION_STATS, since fetch_ability_metadata
// declares and fills the variables from that table. The field is asked for only when there are
// stats.
constexpr std::string_view DESCRIPTION_FIELD =
    "description(stats: {level: $stat_level, strength: $stat_strength, ballisticSkill: "
    "$stat_ballistic, intelligence: $stat_intelligence, willpower: $stat_willpower})";

using RequestKey = std::pair<std::int64_t, std::string>;  // ability id, stats fingerprint

bool valid_id(std::int64_t id) { return id >= 1 && id <= ABILITY_ID_MAX; }

// The stats when they are exactly the five members, each a non-negative integer.
std::optional<bj::object> usable_stats(const std::optional<bj::object>& stats) {
  // The size test together with the lookup of each name means that a surplus member fails as
  // surely as a missing one. Callers treat unusable stats like no stats at all, so the request
  // then covers the identity only.
  if (!stats || stats->size() != std::size(DESCRIPTION_STATS)) return std::nullopt;
  for (const auto& [name, variable] : DESCRIPTION_STATS) {
    const bj::value* v = stats->if_contains(name);
    if (!value::is_integer(v) || value::integer_of(*v) < 0) return std::nullopt;
  }
  return stats;
}

// "" without stats, else the five values joined by ':' (40:120:30:15:200).
std::string fingerprint(const std::optional<bj::object>& stats) {
  // The empty fingerprint marks an identity-only request. It sorts before every other string, so
  // lower_bound({id, ""}) on a map or set of RequestKey finds the first entry of that id. With
  // stats, at() throws on a missing member, so only the result of usable_stats may be passed in.
  if (!stats) return {};
  std::string out;
  for (const auto& [name, variable] : DESCRIPTION_STATS) {
    if (!out.empty()) out += ':';
    out += std::to_string(value::integer_of(stats->at(name)));
  }
  return out;
}

// For id 7 and the fingerprint 40:120:30:15:200 the key is 7|40:120:30:15:200. The bar ends the
// id, so the prefix "7|" cannot match a key of ability 70.
std::string description_key(std::int64_t id, std::string_view fp) {
  return std::to_string(id) + "|" + std::string(fp);
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An id, '|' and five decimal numbers joined by ':'.
bool is_description_key(std::string_view key) {
  std::size_t bar = key.find('|');
  // A leading zero is refused because keys are built with std::to_string: a stored "07|..." would
  // never be found under id 7.
  if (bar == std::string_view::npos || bar == 0 || key.front() == '0' ||
      !all_digits(key.substr(0, bar)))
    return false;
  std::string_view rest = key.substr(bar + 1);
  for (int n = 0; n < 5; ++n) {
    // The first four numbers must end at a colon; the fifth takes all that is left, so a sixth
    // number fails all_digits through its colon.
    std::size_t colon = n < 4 ? rest.find(':') : rest.size();
    if (colon == std::string_view::npos || !all_digits(rest.substr(0, colon))) return false;
    rest = n < 4 ? rest.substr(colon + 1) : std::string_view();
  }
  return true;
}

// The id a description key belongs to.
std::int64_t key_id(std::string_view key) {
  // Expects a key made by description_key or accepted by is_description_key; the digits are not
  // checked again here.
  return std::strtoll(std::string(key.substr(0, key.find('|'))).c_str(), nullptr, 10);
}

// Text trimmed, non-empty, cut to max_chars; nothing otherwise.
std::optional<std::string> bounded_text(const bj::value* v, std::size_t max_chars) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string_view text = unicode::trim(v->get_string());
  if (text.empty()) return std::nullopt;
  // Text that is too long is shortened, not refused, so a long name does not cost the ability its
  // whole entry.
  return unicode::truncate(text, max_chars);
}

std::optional<std::int64_t> integer_in(const bj::value* v, std::int64_t low, std::int64_t high) {
  if (!value::is_integer(v)) return std::nullopt;
  std::int64_t n = value::integer_of(*v);
  if (n < low || n > high) return std::nullopt;
  return n;
}

std::optional<double> number_in(const bj::value* v, double low, double high) {
  if (!value::is_number(v)) return std::nullopt;
  double n = value::number_of(*v);
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(n >= low && n <= high)) return std::nullopt;
  return n;
}

// Milliseconds as seconds rounded to 3 decimals (correctly, ties to even), an integer when whole.
bj::value seconds_of(double milliseconds) {
  // Printing and reading back gives the double nearest to the three-decimal value. For example,
  // 1500 ms becomes "1.500" and then 1.5, while 2000 ms becomes the integer 2. The callers' upper
  // bound keeps the text well within the buffer.
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", milliseconds / 1000);
  double seconds = std::strtod(text, nullptr);
  if (seconds == std::floor(seconds)) return static_cast<std::int64_t>(seconds);
  return seconds;
}

// Writes one JSON line to standard error. It is noexcept and swallows failures, so a problem with
// the diagnostic cannot turn a lookup into a failed one.
void write_icon_rejected(std::int64_t ability_id, const std::optional<std::string>& host,
                         const time::Clock& clock) noexcept {
  try {
    bj::object record{{"ability_id", ability_id},
                      {"event", ABILITY_ICON_URL_REJECTED_EVENT},
                      {"host", host ? bj::value(*host) : bj::value(nullptr)},
                      {"logged_utc", time::utc_text(clock.now())}};
    std::string line = json::sorted_line(record) + "\n";
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
    (void)std::fflush(stderr);
  } catch (...) {
    // The diagnostic is best effort.
  }
}

// The public metadata of an answer row (the service's field names), or nothing when a rule
// fails. With rejected_icon_id, an icon address outside the allowed hosts is reported for it.
std::optional<bj::object> metadata_of_row(const bj::object& row,
                                          const std::vector<std::string>& icon_hosts,
                                          std::optional<std::int64_t> rejected_icon_id,
                                          const time::Clock& clock) {
  auto name = bounded_text(row.if_contains("name"), NAME_MAX_CHARS);
  auto icon_url = bounded_text(row.if_contains("iconUrl"), ICON_URL_MAX_CHARS);
  auto ability_type = bounded_text(row.if_contains("abilityType"), ABILITY_TYPE_MAX_CHARS);
  auto specialization = integer_in(row.if_contains("specialization"), 0, 3);
  auto min_level = integer_in(row.if_contains("minLevel"), 0, 255);
  auto ap_cost = integer_in(row.if_contains("actionPointCost"), 0, ABILITY_ID_MAX);
  auto morale_level = integer_in(row.if_contains("moraleLevel"), 0, 4);
  auto cooldown = number_in(row.if_contains("cooldown"), 0, ABILITY_ID_MAX);
  auto range = number_in(row.if_contains("range"), 0, ABILITY_ID_MAX);
  auto cast = number_in(row.if_contains("castTime"), 0, ABILITY_ID_MAX);
  // Checked before the other fields are required, so a refused icon address is reported even when
  // the row would also fail for another reason.
  if (icon_url) {
    IconAddressCheck check = check_icon_address(*icon_url, icon_hosts);
    if (!check.allowed) {
      if (rejected_icon_id) write_icon_rejected(*rejected_icon_id, check.host, clock);
      return std::nullopt;
    }
  }
  // An identity is complete or absent: one missing or out-of-range field drops the whole row, so
  // readers of the metadata need not test single fields.
  if (!name || !icon_url || !ability_type || !specialization || !min_level || !ap_cost ||
      !morale_level || !cooldown || !range || !cast)
    return std::nullopt;
  // Units change here: cooldown and cast time from milliseconds to seconds, range from inches to
  // feet. A range of 1200 becomes 100 ft; 1210 is 100.83 and becomes 101.
  bj::object metadata{{"name", *name},
                      {"icon_url", *icon_url},
                      {"ability_type", *ability_type},
                      {"specialization", *specialization},
                      {"min_level", *min_level},
                      {"ap_cost", *ap_cost},
                      {"morale_level", *morale_level},
                      {"cooldown_seconds", seconds_of(*cooldown)},
                      {"range_ft", static_cast<std::int64_t>(std::nearbyint(*range / 12))},
                      {"cast_seconds", seconds_of(*cast)}};
  // The description is optional and its absence does not fail the row. Whether that deserves a
  // retry is decided in pass.
  if (auto description = bounded_text(row.if_contains("description"), DESCRIPTION_MAX_CHARS))
    metadata["description"] = *description;
  return metadata;
}

// The identity fields of stored or answered metadata, checked by turning them back into a
// service row and through the answer rules; any description is dropped.
std::optional<bj::object> checked_identity(const bj::value& metadata,
                                           const std::vector<std::string>& icon_hosts,
                                           const time::Clock& clock) {
  // Used for entries read from the cache file, for fetcher answers and again for each answer
  // given, so a change of the allowed icon hosts also applies to metadata stored earlier.
  if (!metadata.is_object()) return std::nullopt;
  const bj::object& m = metadata.get_object();
  auto range_ft = number_in(m.if_contains("range_ft"), 0, RANGE_FT_MAX);
  const bj::value* cooldown = m.if_contains("cooldown_seconds");
  const bj::value* cast = m.if_contains("cast_seconds");
  // Presence is tested first because at() below throws on a missing member; types and ranges are
  // left to metadata_of_row.
  for (std::string_view field : {"name", "icon_url", "ability_type", "specialization", "min_level",
                                 "ap_cost", "morale_level"})
    if (!m.contains(field)) return std::nullopt;
  if (!range_ft || !value::is_number(cooldown) || !value::is_number(cast)) return std::nullopt;
  // The units are turned back so that the round trip is stable: 1.5 s becomes 1500 and then 1.5
  // again, 100 ft becomes 1200 and then 100. The range is capped because feet rounded up can come
  // out slightly above ABILITY_ID_MAX in inches, and metadata_of_row would then refuse a value it
  // had produced itself.
  bj::object row{{"name", m.at("name")},
                 {"iconUrl", m.at("icon_url")},
                 {"abilityType", m.at("ability_type")},
                 {"specialization", m.at("specialization")},
                 {"minLevel", m.at("min_level")},
                 {"actionPointCost", m.at("ap_cost")},
                 {"moraleLevel", m.at("morale_level")},
                 {"cooldown", value::number_of(*cooldown) * 1000},
                 {"castTime", value::number_of(*cast) * 1000},
                 {"range", std::min(*range_ft * 12, static_cast<double>(ABILITY_ID_MAX))}};
  // No id is passed for reporting, so checking the same stored entry again and again does not
  // repeat the icon diagnostic.
  return metadata_of_row(row, icon_hosts, std::nullopt, clock);
}

// The id of an answer row as an integer: a JSON integer, a whole number or a decimal string.
std::optional<std::int64_t> row_id(const bj::value* v) {
  if (value::is_integer(v)) return value::integer_of(*v);
  // Below 9e15 a double still holds every whole number exactly, so the cast cannot change the id.
  if (v && v->is_double() && v->get_double() == std::floor(v->get_double()) &&
      std::abs(v->get_double()) < 9e15)
    return static_cast<std::int64_t>(v->get_double());
  // Eighteen digits always fit in a signed 64-bit integer, so strtoll cannot overflow.
  if (v && v->is_string() && all_digits(v->get_string()) && v->get_string().size() <= 18)
    return std::strtoll(std::string(v->get_string()).c_str(), nullptr, 10);
  return std::nullopt;
}

// Applied only to the copy being answered. The cache keeps the level the service sent, so a
// changed override table takes effect without a new lookup.
void apply_min_level_override(std::int64_t id, bj::object& metadata) {
  for (const auto& [ability, level] : ABILITY_MIN_LEVEL_OVERRIDES)
    if (ability == id) metadata["min_level"] = level;
}

// The metadata is kept without a description, because the text depends on the stats and lives in
// DescriptionRow.
struct IdentityRow {
  std::int64_t fetched = 0;  // UTC seconds
  std::string content_revision;
  bj::object metadata;
};

// One text for one ability and one set of stats; its key in descriptions holds both.
struct DescriptionRow {
  std::int64_t fetched = 0;
  std::string content_revision;
  std::string text;
};

}  // namespace

std::string ability_metadata_cache_path(const std::string& state_db) {
  return enrichment_cache_path(state_db, ABILITY_METADATA_CACHE_FILENAME);
}

// Makes one blocking query. Abilities without a usable row are left out of the result, so callers
// must look for each id; a failed request or an answer without a data object throws.
std::map<std::int64_t, bj::object> fetch_ability_metadata(
    const std::vector<std::int64_t>& ability_ids,
    const std::optional<bj::object>& description_stats, double timeout_seconds,
    const ArmoryConnection& connection) {
  // The set removes duplicates and sorts. With more ids than one batch holds, the highest are
  // dropped without an error; pass stays within the limit when it builds its batch.
  std::set<std::int64_t> distinct;
  for (std::int64_t id : ability_ids)
    if (valid_id(id)) distinct.insert(id);
  std::vector<std::int64_t> ids(distinct.begin(), distinct.end());
  if (ids.size() > ABILITY_METADATA_BATCH_SIZE) ids.resize(ABILITY_METADATA_BATCH_SIZE);
  if (ids.empty()) return {};
  const std::optional<bj::object> stats = usable_stats(description_stats);

  std::vector<std::string> definitions;
  std::string fields;
  bj::object variables;
  // Each id gets its own variable and alias, numbered by position. For ids 7 and 12 the query
  // declares $id_0 and $id_1 and asks for ability_0 and ability_1, with "7" and "12" sent as
  // variables and not written into the query text.
  for (std::size_t n = 0; n < ids.size(); ++n) {
    const std::string variable = "id_" + std::to_string(n);
    definitions.push_back("$" + variable + ": ID!");
    variables[variable] = std::to_string(ids[n]);
    if (n) fields += " ";
    fields += "ability_" + std::to_string(n) + ": ability(id: $" + variable + ") { " +
              std::string(ABILITY_FIELDS) + (stats ? " " + std::string(DESCRIPTION_FIELD) : "") +
              " }";
  }
  if (stats) {
    for (const auto& [name, variable] : DESCRIPTION_STATS) {
      definitions.push_back("$" + std::string(variable) +
                            (name == "level" ? ": UnsignedByte!" : ": Int!"));
      variables[variable] = value::integer_of(stats->at(name));
    }
  }
  std::string query = "query(";
  for (std::size_t n = 0; n < definitions.size(); ++n) query += (n ? ", " : "") + definitions[n];
  query += ") { " + fields + " }";

  bj::value answer = post_armory_query(query, variables, timeout_seconds,
                                       ABILITY_METADATA_RESPONSE_MAX_BYTES, LOOKUP, connection);
  const bj::value* data = member(answer, "data");
  if (!data || !data->is_object())
    throw BridgeError(ErrorCode::unavailable, std::string(LOOKUP) + " returned no data object",
                      true);
  std::map<std::int64_t, bj::object> found;
  const time::Clock& clock = time::system_clock();
  for (std::size_t n = 0; n < ids.size(); ++n) {
    const bj::value* row = data->get_object().if_contains("ability_" + std::to_string(n));
    // The row must carry the id that was asked for, so a mixed-up answer cannot store one
    // ability's data under another. An id that cannot be read gives an empty optional, which also
    // compares unequal.
    if (!row || !row->is_object() || row_id(row->get_object().if_contains("id")) != ids[n])
      continue;
    if (auto metadata = metadata_of_row(row->get_object(), connection.icon_hosts(), ids[n], clock))
      found[ids[n]] = std::move(*metadata);
  }
  return found;
}

// Held by shared_ptr, both by the resolver and by the worker's callbacks, so the worker can finish
// a pass after the resolver has been destroyed.
struct AbilityMetadataResolver::Core {
  std::string cache_path;
  AbilityMetadataFetcher fetch;
  std::vector<std::string> icon_hosts;
  double timeout_seconds = 0;
  std::chrono::duration<double> cooldown{0};
  std::int64_t identity_ttl = 0;
  std::int64_t description_ttl = 0;
  const time::Clock* clock = nullptr;
  platform::Env* env = nullptr;

  std::mutex mutex;  // guards everything below
  std::map<std::int64_t, IdentityRow> identities;
  std::map<std::string, DescriptionRow> descriptions;
  // Ability id to the description key whose text stands in when there is none for the requested
  // stats.
  std::map<std::int64_t, std::string> held;
  // Requests waiting for the worker, each with the stats to send. Being ordered by id, all
  // requests of one ability lie next to each other.
  std::map<RequestKey, std::optional<bj::object>> pending;
  // Requests taken by the current pass. They stay here while the lock is released, so that
  // queue_locked does not queue them a second time.
  std::set<RequestKey> inflight;
  // Earliest time for the next attempt after a failure, on the monotonic clock so that changes of
  // the wall clock do not matter.
  std::map<RequestKey, time::SteadyTime> retry_at;
  // The stats fingerprint last asked for, by ability. It decides whether a late answer may replace
  // the held text or start a cooldown.
  std::map<std::int64_t, std::string> desired;
  // Set when a stored answer changed something, not when it merely renewed the fetch time.
  bool updates = false;
  bool abandoned = false;  // the resolver is gone: the worker ends after its current pass
  ResolverWorker worker;

  std::int64_t utc_now() const { return time::epoch_seconds(clock->now()); }
  bool fresh(std::int64_t fetched, const std::string& revision, std::int64_t ttl) const {
    // An entry is stale when its content revision differs, whatever its age. With a TTL of 0 it
    // stays fresh only within the second it was fetched.
    return revision == ABILITY_METADATA_CONTENT_REVISION && utc_now() - fetched <= ttl;
  }

  void load();
  void repair_held_locked(std::int64_t id);
  void desire_locked(std::int64_t id, const std::string& fp);
  bj::object answer_locked(const std::vector<std::int64_t>& ids,
                           const std::optional<bj::object>& stats, bool queue,
                           std::vector<std::int64_t>* refresh);
  void queue_locked(const std::vector<std::int64_t>& ids, const std::optional<bj::object>& stats,
                    const std::shared_ptr<Core>& self);
  bj::object persist_locked();
  bool pass();
};

// Runs in the constructor, before any worker exists, and so takes no lock. Entries that fail a
// check are skipped one by one and the rest is kept.
void AbilityMetadataResolver::Core::load() {
  std::optional<bj::object> document =
      load_cache_document(cache_path, ABILITY_METADATA_CACHE_SCHEMA_VERSION, *env);
  if (!document) return;
  auto entries = [&](std::string_view name) -> const bj::object* {
    const bj::value* v = document->if_contains(name);
    return v && v->is_object() ? &v->get_object() : nullptr;
  };
  auto time_of = [](const bj::value* v) -> std::optional<std::int64_t> {
    if (!v || !v->is_string()) return std::nullopt;
    return time::parse_iso_utc_seconds(v->get_string());
  };
  if (const bj::object* abilities = entries("abilities")) {
    for (const auto& [key, entry] : *abilities) {
      auto id = decimal_id(key);
      auto fetched = time_of(member(entry, "fetched_utc"));
      const bj::value* metadata = member(entry, "metadata");
      auto identity = metadata ? checked_identity(*metadata, icon_hosts, *clock) : std::nullopt;
      if (!id || !fetched || !identity) continue;
      // The stored revision and time are kept as they are: an outdated entry is still loaded and
      // can be answered while its refresh is queued.
      identities[*id] = {*fetched, value::as_text(member(entry, "content_revision")),
                         std::move(*identity)};
    }
  }
  if (const bj::object* rows = entries("descriptions")) {
    for (const auto& [key, entry] : *rows) {
      auto fetched = time_of(member(entry, "fetched_utc"));
      auto text = bounded_text(member(entry, "description"), DESCRIPTION_MAX_CHARS);
      if (!is_description_key(key) || !fetched || !text) continue;
      descriptions[std::string(key)] = {*fetched, value::as_text(member(entry, "content_revision")),
                                        std::move(*text)};
    }
  }
  // Must come after the descriptions, because a pointer is accepted only when its target was
  // loaded and belongs to the same ability.
  if (const bj::object* pointers = entries("held_descriptions")) {
    for (const auto& [key, v] : *pointers) {
      auto id = decimal_id(key);
      if (!id || !v.is_string()) continue;
      std::string target(v.get_string());
      if (descriptions.count(target) && target.starts_with(std::string(key) + "|"))
        held[*id] = std::move(target);
    }
  }
}

// Afterwards the id either has a held key that exists in descriptions or has none, which is why
// answer_locked can use at(). A valid pointer is left alone even when a newer text exists.
void AbilityMetadataResolver::Core::repair_held_locked(std::int64_t id) {
  const std::string prefix = std::to_string(id) + "|";
  if (auto it = held.find(id);
      it != held.end() && it->second.starts_with(prefix) && descriptions.count(it->second))
    return;
  held.erase(id);
  const std::string* best = nullptr;
  std::int64_t best_time = 0;
  // Finds the newest text of the ability by walking its contiguous run of keys. On equal times the
  // greater key wins, so the choice is the same on every run.
  for (auto it = descriptions.lower_bound(prefix);
       it != descriptions.end() && it->first.starts_with(prefix); ++it) {
    if (it->second.text.empty()) continue;
    if (!best || it->second.fetched > best_time ||
        (it->second.fetched == best_time && it->first > *best)) {
      best = &it->first;
      best_time = it->second.fetched;
    }
  }
  if (best) held[id] = *best;
}

// Records the wanted stats and drops waiting requests of this ability for other stats, the
// identity-only one included, since a request with stats brings the identity too. If a character
// goes from level 39 to 40 before the worker starts, only level 40 is looked up. Requests in
// flight are not touched.
void AbilityMetadataResolver::Core::desire_locked(std::int64_t id, const std::string& fp) {
  desired[id] = fp;
  for (auto it = pending.lower_bound({id, std::string()});
       it != pending.end() && it->first.first == id;)
    it = it->first.second != fp ? pending.erase(it) : std::next(it);
}

bj::object AbilityMetadataResolver::Core::answer_locked(const std::vector<std::int64_t>& ids,
                                                        const std::optional<bj::object>& stats,
                                                        bool queue,
                                                        std::vector<std::int64_t>* refresh) {
  const std::string fp = fingerprint(stats);
  bj::object answer;
  for (std::int64_t id : ids) {
    // Done even for abilities that turn out to be fresh; otherwise a late answer for earlier stats
    // could still count as the desired one.
    if (queue && stats) desire_locked(id, fp);
    std::optional<bj::object> identity;
    bool identity_fresh = false;
    if (auto it = identities.find(id); it != identities.end()) {
      // Works on a checked copy, so the description and override added below do not reach the
      // cache.
      identity = checked_identity(it->second.metadata, icon_hosts, *clock);
      identity_fresh =
          identity && fresh(it->second.fetched, it->second.content_revision, identity_ttl);
    }
    std::optional<std::string> text;
    // Without stats there is no particular text to wait for, so the description alone never makes
    // such a request stale.
    bool description_fresh = true;
    if (stats) {
      auto row = descriptions.find(description_key(id, fp));
      // A stale text is still shown; staleness only asks for a refresh.
      if (row != descriptions.end()) text = row->second.text;
      description_fresh = row != descriptions.end() &&
                          fresh(row->second.fetched, row->second.content_revision, description_ttl);
    }
    repair_held_locked(id);
    auto held_row = held.find(id);
    // Falls back to a text for other stats, so the description does not vanish while the one for
    // the new stats is being looked up.
    if (!text && held_row != held.end()) text = descriptions.at(held_row->second).text;
    // An ability without an identity is left out of the answer even when a description is known,
    // but it can still be put on the refresh list.
    if (identity) {
      if (text) (*identity)["description"] = *text;
      apply_min_level_override(id, *identity);
      answer[std::to_string(id)] = std::move(*identity);
    }
    bool needs_refresh = !identity_fresh || !description_fresh;
    // A call without stats leaves an ability with a held description alone, even when its identity
    // is stale or missing.
    if (!stats && held_row != held.end()) needs_refresh = false;
    if (needs_refresh && refresh) refresh->push_back(id);
  }
  return answer;
}

void AbilityMetadataResolver::Core::queue_locked(const std::vector<std::int64_t>& ids,
                                                 const std::optional<bj::object>& stats,
                                                 const std::shared_ptr<Core>& self) {
  const std::string fp = fingerprint(stats);
  const time::SteadyTime now = clock->monotonic();
  // A retry time equal to now is already over, so a cooldown of zero holds nothing back.
  auto cooling = [&](const RequestKey& key) {
    auto it = retry_at.find(key);
    return it != retry_at.end() && it->second > now;
  };
  for (std::int64_t id : ids) {
    if (!valid_id(id)) continue;
    if (stats) {
      desire_locked(id, fp);
    } else {
      // Any lookup of an ability brings its identity, so an identity-only request is skipped when
      // one for any stats is waiting, in flight or cooling down. The first two loops need only the
      // first entry of the id; the third looks for one whose time is still to come.
      bool busy = false;
      for (auto it = pending.lower_bound({id, std::string()});
           !busy && it != pending.end() && it->first.first == id; ++it)
        busy = true;
      for (auto it = inflight.lower_bound({id, std::string()});
           !busy && it != inflight.end() && it->first == id; ++it)
        busy = true;
      for (auto it = retry_at.lower_bound({id, std::string()});
           !busy && it != retry_at.end() && it->first.first == id; ++it)
        busy = it->second > now;
      if (busy) continue;
    }
    const RequestKey key{id, fp};
    // A request with stats is held back only by the same ability and stats, so new stats are
    // looked up at once even while others cool down.
    if (pending.count(key) || inflight.count(key) || cooling(key)) continue;
    pending[key] = stats;
  }
  // Tested on the whole queue, not only on what this call added. The callbacks hold self and so
  // keep Core alive for as long as the worker has them.
  if (!pending.empty())
    worker.start(
        ABILITY_METADATA_WORKER_NAME, mutex, [self] { return self->pass(); },
        // The batch taken is given up and may be asked for again.
        [self] { self->inflight.clear(); });
}

// Prunes old descriptions and builds the cache document from memory only; pass writes it once the
// lock is released.
bj::object AbilityMetadataResolver::Core::persist_locked() {
  std::set<std::int64_t> with_rows;
  for (const auto& [key, row] : descriptions) with_rows.insert(key_id(key));
  // Repairing comes before pruning: each ability with texts then has one held, and that one
  // survives whatever its age. Otherwise an ability not looked up for a long time could lose its
  // last description.
  for (std::int64_t id : with_rows) repair_held_locked(id);
  std::set<std::string> held_keys;
  for (const auto& [id, key] : held) held_keys.insert(key);
  const std::int64_t now = utc_now();
  for (auto it = descriptions.begin(); it != descriptions.end();)
    it = !held_keys.count(it->first) &&
                 now - it->second.fetched > ABILITY_DESCRIPTION_UNREFERENCED_RETENTION_SECONDS
             ? descriptions.erase(it)
             : std::next(it);

  auto stamp = [](std::int64_t seconds) {
    return time::utc_text(time::SystemTime(std::chrono::seconds(seconds)));
  };
  bj::object abilities, rows, pointers;
  for (const auto& [id, row] : identities)
    abilities[std::to_string(id)] = bj::object{{"content_revision", row.content_revision},
                                               {"fetched_utc", stamp(row.fetched)},
                                               {"metadata", row.metadata}};
  for (const auto& [key, row] : descriptions)
    rows[key] = bj::object{{"content_revision", row.content_revision},
                           {"description", row.text},
                           {"fetched_utc", stamp(row.fetched)}};
  for (const auto& [id, key] : held)
    if (descriptions.count(key)) pointers[std::to_string(id)] = key;
  return bj::object{{"schema_version", ABILITY_METADATA_CACHE_SCHEMA_VERSION},
                    {"content_revision", ABILITY_METADATA_CONTENT_REVISION},
                    {"identity_ttl_seconds", identity_ttl},
                    {"description_ttl_seconds", description_ttl},
                    {"abilities", std::move(abilities)},
                    {"descriptions", std::move(rows)},
                    {"held_descriptions", std::move(pointers)}};
}

// One batch: false once nothing was pending (the worker has then ended).
bool AbilityMetadataResolver::Core::pass() {
  std::vector<RequestKey> batch;
  std::optional<bj::object> stats;
  {
    std::lock_guard lock(mutex);
    // The test and finished() share one hold of the lock, so a request cannot slip in between the
    // last look at the queue and the end of the worker.
    if (pending.empty() || abandoned) {
      worker.finished();
      return false;
    }
    // One query carries one set of stats, so the first waiting request sets the fingerprint and
    // others wait for a later pass. With (5, A), (7, B) and (9, A) pending, this pass takes 5 and
    // 9 and the next takes 7.
    const std::string fp = pending.begin()->first.second;
    stats = pending.begin()->second;
    for (auto it = pending.begin();
         it != pending.end() && batch.size() < ABILITY_METADATA_BATCH_SIZE;) {
      if (it->first.second != fp) {
        ++it;
        continue;
      }
      batch.push_back(it->first);
      inflight.insert(it->first);
      it = pending.erase(it);
    }
  }

  std::vector<std::int64_t> ids;
  for (const RequestKey& key : batch) ids.push_back(key.first);
  std::map<std::int64_t, bj::object> answer;
  try {
    // Called without the lock, so enrich and the other methods can answer during a slow lookup.
    answer = fetch(ids, stats, timeout_seconds);
  } catch (...) {
    // A failed lookup is an empty answer: every request of the batch cools down.
  }
  // Both times are taken after the lookup, so its duration shortens neither the TTL nor the
  // cooldown.
  const std::int64_t fetched = utc_now();
  const time::SteadyTime retry =
      clock->monotonic() + std::chrono::duration_cast<time::SteadyTime::duration>(cooldown);

  std::optional<bj::object> document;
  {
    std::lock_guard lock(mutex);
    bool stored = false;
    bool visible = false;
    // Walks the batch and not the answer, so each request leaves inflight and any id that was not
    // asked for is ignored.
    for (const RequestKey& key : batch) {
      const auto& [id, fp] = key;
      inflight.erase(key);
      const bool desired_fp = desired.count(id) && desired.at(id) == fp;
      auto row = answer.find(id);
      // Checked again because a fetcher supplied through the options need not apply the rules of
      // metadata_of_row.
      std::optional<bj::object> identity =
          row != answer.end() ? checked_identity(row->second, icon_hosts, *clock) : std::nullopt;
      if (!identity) {
        // With stats, a failure cools down only if they are still the desired ones; without stats
        // it always does. Earlier stored data stays in place.
        if (!stats || desired_fp) retry_at[key] = retry;
        continue;
      }
      auto previous = identities.find(id);
      // Compared before the overwrite below, so fetching identical metadata again renews its time
      // without reporting an update.
      visible |= previous == identities.end() || previous->second.metadata != *identity;
      identities[id] = {fetched, std::string(ABILITY_METADATA_CONTENT_REVISION), *identity};
      stored = true;
      // Read from the fetched row, because checked_identity has dropped the description from
      // identity.
      std::optional<std::string> text =
          bounded_text(row->second.if_contains("description"), DESCRIPTION_MAX_CHARS);
      if (stats && text) {
        const std::string dkey = description_key(id, fp);
        auto old = descriptions.find(dkey);
        visible |= old == descriptions.end() || old->second.text != *text;
        descriptions[dkey] = {fetched, std::string(ABILITY_METADATA_CONTENT_REVISION), *text};
        // A late answer for stats no longer wanted is stored but does not displace the held text,
        // unless the ability has none yet.
        if (desired_fp || !held.count(id)) held[id] = dkey;
        retry_at.erase(key);
      } else if (stats) {
        // The identity arrived but no text did. It is kept, and the cooldown stops an ability
        // without a description from being asked for on every enrich call.
        if (desired_fp) retry_at[key] = retry;
      } else {
        retry_at.erase(key);
      }
    }
    updates |= visible;
    if (stored) document = persist_locked();
  }
  // The document is a finished copy, so the file is written without making callers wait for the
  // disk.
  if (document) write_cache_document(cache_path, *document, *env);
  return true;
}

AbilityMetadataResolver::AbilityMetadataResolver(std::string cache_path,
                                                 AbilityMetadataResolverOptions options)
    : core_(std::make_shared<Core>()) {
  // A clock or environment given in the options is kept as a plain pointer and must outlive the
  // worker's last pass, which can end after the resolver is gone.
  Core& core = *core_;
  core.cache_path = std::move(cache_path);
  const ArmoryConnection connection = options.connection;
  core.fetch = options.fetch
                   ? std::move(options.fetch)
                   : [connection](const std::vector<std::int64_t>& ids,
                                  const std::optional<bj::object>& stats, double timeout) {
                       return fetch_ability_metadata(ids, stats, timeout, connection);
                     };
  core.icon_hosts = connection.icon_hosts();
  core.timeout_seconds = enrichment_timeout(options.timeout_seconds);
  // Negative durations are raised to zero: no cooldown here, and freshness within the same second
  // for the two TTLs.
  core.cooldown = std::chrono::duration<double>(std::max(options.retry_cooldown_seconds, 0.0));
  core.identity_ttl = std::max<std::int64_t>(options.identity_ttl_seconds, 0);
  core.description_ttl = std::max<std::int64_t>(options.description_ttl_seconds, 0);
  core.clock = options.clock ? options.clock : &time::system_clock();
  core.env = options.env ? options.env : &platform::Env::system();
  core.load();
}

// Does not wait for the worker. A lookup under way still stores and writes its result; the next
// pass sees the flag and ends, leaving any waiting requests undone. The lock is released before
// the member core_ gives up its share.
AbilityMetadataResolver::~AbilityMetadataResolver() {
  std::lock_guard lock(core_->mutex);
  core_->abandoned = true;
}

namespace {
// The distinct valid ids, ascending.
std::vector<std::int64_t> distinct_ids(const std::vector<std::int64_t>& ability_ids) {
  std::set<std::int64_t> ids;
  for (std::int64_t id : ability_ids)
    if (valid_id(id)) ids.insert(id);
  return {ids.begin(), ids.end()};
}
}  // namespace

// Answering and queueing happen under one hold of the lock, so the worker cannot change the cache
// between them. The call does not wait for the lookup; its result shows in a later answer.
bj::object AbilityMetadataResolver::enrich(const std::vector<std::int64_t>& ability_ids,
                                           const std::optional<bj::object>& description_stats) {
  const std::optional<bj::object> stats = usable_stats(description_stats);
  std::lock_guard lock(core_->mutex);
  std::vector<std::int64_t> refresh;
  bj::object answer = core_->answer_locked(distinct_ids(ability_ids), stats, true, &refresh);
  core_->queue_locked(refresh, stats, core_);
  return answer;
}

// Queues nothing and leaves the desired stats alone, so it can be called for other stats without
// dropping waiting requests. It may still repair a held pointer.
bj::object AbilityMetadataResolver::enrich_cached(
    const std::vector<std::int64_t>& ability_ids,
    const std::optional<bj::object>& description_stats) {
  std::lock_guard lock(core_->mutex);
  return core_->answer_locked(distinct_ids(ability_ids), usable_stats(description_stats), false,
                              nullptr);
}

// Does not look at freshness: even abilities with fresh entries are queued, unless they are
// waiting, in flight or cooling down. Invalid and repeated ids are sorted out in queue_locked.
void AbilityMetadataResolver::request(const std::vector<std::int64_t>& ability_ids,
                                      const std::optional<bj::object>& description_stats) {
  std::lock_guard lock(core_->mutex);
  core_->queue_locked(ability_ids, usable_stats(description_stats), core_);
}

// Reading clears the flag, so each change is reported to one caller only.
bool AbilityMetadataResolver::consume_updates() {
  std::lock_guard lock(core_->mutex);
  return std::exchange(core_->updates, false);
}

// The pass needs this same mutex to finish, so the lock is handed over as a unique_lock, which can
// be released while waiting.
bool AbilityMetadataResolver::wait_for_idle(double timeout_seconds) {
  std::unique_lock lock(core_->mutex);
  return core_->worker.wait_idle(lock, timeout_seconds);
}

}  // namespace velbrook::gamedata
