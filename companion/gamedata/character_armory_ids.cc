#include "companion/gamedata/character_armory_ids.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "companion/base/errors.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"

namespace velbrook::gamedata {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string catalog_career_name(std::int64_t career_id) {
  try {
    const NameMap& names = career_names_by_id();
    auto found = names.find(career_id);
    return found == names.end() ? std::string() : found->second;
  } catch (const std::exception&) {
    return {};  // no catalog: only the snapshot's name can match
  }
}

bool passes_found_rules(const FoundCharacter& found) {
  return found.armory_id >= 1 && found.armory_id <= CHARACTER_ARMORY_ID_MAX &&
         !found.name_as_queried.empty() && !found.career_enum.empty() && found.level >= 0 &&
         found.renown_rank >= 0;
}

std::optional<std::int64_t> stamp_seconds(const bj::value* stamp) {
  if (!stamp || !stamp->is_string()) return std::nullopt;
  return time::parse_iso_utc_seconds(stamp->get_string());
}

std::optional<std::int64_t> non_negative_integer(const bj::value* v) {
  if (!value::is_integer(v) || value::integer_of(*v) < 0) return std::nullopt;
  return value::integer_of(*v);
}

}  // namespace

std::string name_as_queried(std::string_view name) {
  while (name.size() >= 2 && name[name.size() - 2] == '^' && is_ascii_alnum(name.back()))
    name.remove_suffix(2);
  return std::string(unicode::trim(name));
}

std::string normalised_career_name(std::string_view career) {
  std::string kept;
  for (char c : career)
    if (c != '_' && !is_blank(c)) kept.push_back(c);
  return unicode::casefold(kept);
}

std::string character_armory_id_cache_path(const std::string& state_db) {
  return enrichment_cache_path(state_db, CHARACTER_ARMORY_ID_CACHE_FILENAME);
}

std::optional<FoundCharacter> fetch_character_armory_id(std::string_view character_name,
                                                        std::int64_t career_id,
                                                        std::string_view observed_career_name,
                                                        double timeout_seconds,
                                                        const ArmoryConnection& connection) {
  const std::string name = name_as_queried(character_name);
  if (name.empty() || career_id <= 0) return std::nullopt;
  bj::value answer = post_armory_query(CHARACTER_ARMORY_ID_QUERY, bj::object{{"name", name}},
                                       timeout_seconds, CHARACTER_ARMORY_ID_RESPONSE_MAX_BYTES,
                                       "character armory id lookup", connection);
  auto invalid = [](const char* what) {
    return BridgeError(ErrorCode::unavailable,
                       std::string("character armory id lookup returned ") + what, true);
  };
  if (!answer.is_object() || has_graphql_errors(answer.get_object()))
    throw invalid("GraphQL errors");
  const bj::value* characters = value::member(value::member(answer, "data"), "characters");
  if (!characters || !characters->is_object()) throw invalid("no characters object");
  const bj::value* total = characters->get_object().if_contains("totalCount");
  if (!value::is_integer(total)) throw invalid("an invalid totalCount");
  if (value::integer_of(*total) != 1) return std::nullopt;
  const bj::value* nodes = characters->get_object().if_contains("nodes");
  if (!nodes || !nodes->is_array() || nodes->get_array().size() != 1 ||
      !nodes->get_array()[0].is_object())
    throw invalid("invalid nodes");
  const bj::object& node = nodes->get_array()[0].get_object();

  const bj::value* node_name = node.if_contains("name");
  if (!node_name || !node_name->is_string() ||
      unicode::casefold(node_name->get_string()) != unicode::casefold(name))
    return std::nullopt;
  const bj::value* career = node.if_contains("career");
  if (!career || !career->is_string()) return std::nullopt;
  const std::string served = normalised_career_name(career->get_string());
  const std::string catalog = normalised_career_name(catalog_career_name(career_id));
  const std::string observed = normalised_career_name(observed_career_name);
  if (served.empty() ||
      ((catalog.empty() || served != catalog) && (observed.empty() || served != observed)))
    return std::nullopt;
  std::optional<std::int64_t> id = armory_id_value(node.if_contains("id"));
  if (!id) return std::nullopt;

  FoundCharacter found;
  found.armory_id = *id;
  found.name_as_queried = name;
  found.career_enum = std::string(career->get_string());
  found.level = std::max<std::int64_t>(0, value::to_int(node.if_contains("level")));
  found.renown_rank = std::max<std::int64_t>(0, value::to_int(node.if_contains("renownRank")));
  return found;
}

// Everything of one resolver. The worker thread holds it too, so a resolver dropped while its
// worker still runs leaves the worker a live state to finish with.
struct CharacterArmoryIdResolver::Core {
  struct Entry {
    std::optional<FoundCharacter> found;  // nothing: a miss
    std::string stamped_utc;              // fetched_utc or checked_utc
  };
  struct Row {
    std::string name;
    std::int64_t career_id = 0;
    std::string career_name;
  };

  std::string cache_path;
  CharacterArmoryIdFetcher fetch;
  double timeout_seconds = 0;
  std::chrono::duration<double> cooldown{0};
  std::int64_t miss_ttl_seconds = 0;
  std::int64_t resolved_ttl_seconds = 0;
  const time::Clock* clock = nullptr;
  platform::Env* env = nullptr;

  std::mutex mutex;  // guards everything below
  std::map<std::string, Entry> entries;
  std::map<std::string, Row> pending;
  std::set<std::string> in_flight;
  std::map<std::string, time::SteadyTime> retry_at;
  bool updates = false;
  bool abandoned = false;  // the resolver is gone: the worker ends after its current lookup
  ResolverWorker worker;

  void load();
  bj::object cache_document_locked() const;
  bool pass();
};

void CharacterArmoryIdResolver::Core::load() {
  std::optional<bj::object> document =
      load_cache_document(cache_path, CHARACTER_ARMORY_ID_CACHE_SCHEMA_VERSION, *env);
  if (!document) return;
  const bj::value* characters = document->if_contains("characters");
  if (!characters || !characters->is_object()) return;
  for (const auto& [key, entry] : characters->get_object()) {
    if (key.empty() || !entry.is_object()) continue;
    const bj::object& e = entry.get_object();
    const bj::value* id = e.if_contains("armory_id");
    const bj::value* name = e.if_contains("name_as_queried");
    const bj::value* career = e.if_contains("career_enum");
    auto level = non_negative_integer(e.if_contains("level"));
    auto renown = non_negative_integer(e.if_contains("renown_rank"));
    const bj::value* fetched = e.if_contains("fetched_utc");
    if (value::is_integer(id) && value::is_nonempty_text(name) && value::is_nonempty_text(career) &&
        level && renown && stamp_seconds(fetched)) {
      FoundCharacter found{value::integer_of(*id), std::string(name->get_string()),
                           std::string(career->get_string()), *level, *renown};
      if (passes_found_rules(found)) {
        entries[std::string(key)] = Entry{found, std::string(fetched->get_string())};
        continue;
      }
    }
    const bj::value* checked = e.if_contains("checked_utc");
    if (stamp_seconds(checked))
      entries[std::string(key)] = Entry{std::nullopt, std::string(checked->get_string())};
  }
}

bj::object CharacterArmoryIdResolver::Core::cache_document_locked() const {
  bj::object characters;
  for (const auto& [key, entry] : entries) {
    bj::object e;
    if (entry.found) {
      e["armory_id"] = entry.found->armory_id;
      e["name_as_queried"] = entry.found->name_as_queried;
      e["career_enum"] = entry.found->career_enum;
      e["level"] = entry.found->level;
      e["renown_rank"] = entry.found->renown_rank;
      e["fetched_utc"] = entry.stamped_utc;
    } else {
      e["checked_utc"] = entry.stamped_utc;
    }
    characters[key] = std::move(e);
  }
  return bj::object{{"schema_version", CHARACTER_ARMORY_ID_CACHE_SCHEMA_VERSION},
                    {"characters", std::move(characters)}};
}

// One lookup of the worker: false once nothing was pending (the worker has then ended).
bool CharacterArmoryIdResolver::Core::pass() {
  std::string key;
  Row row;
  {
    std::lock_guard lock(mutex);
    if (pending.empty() || abandoned) {
      worker.finished();
      return false;
    }
    auto first = pending.begin();
    key = first->first;
    row = std::move(first->second);
    pending.erase(first);
    in_flight.insert(key);
  }

  bool succeeded = false;
  std::optional<FoundCharacter> found;
  try {
    found = fetch(row.name, row.career_id, row.career_name, timeout_seconds);
    succeeded = true;
  } catch (...) {
    // A failed lookup waits out the cooldown; nothing of it is kept.
  }
  const std::string stamp = time::utc_text(clock->now());
  const time::SteadyTime retry =
      clock->monotonic() + std::chrono::duration_cast<time::SteadyTime::duration>(cooldown);

  std::optional<bj::object> document;
  {
    std::lock_guard lock(mutex);
    in_flight.erase(key);
    if (!succeeded) {
      retry_at[key] = retry;
      return true;
    }
    std::optional<std::int64_t> old_id;
    if (auto before = entries.find(key); before != entries.end() && before->second.found)
      old_id = before->second.found->armory_id;
    if (found && !passes_found_rules(*found)) found.reset();
    entries[key] = Entry{found, stamp};
    retry_at.erase(key);
    std::optional<std::int64_t> new_id;
    if (found) new_id = found->armory_id;
    if (new_id != old_id) updates = true;
    document = cache_document_locked();
  }
  write_cache_document(cache_path, *document, *env);
  return true;
}

CharacterArmoryIdResolver::CharacterArmoryIdResolver(std::string cache_path,
                                                     CharacterArmoryIdResolverOptions options)
    : core_(std::make_shared<Core>()) {
  Core& core = *core_;
  core.cache_path = std::move(cache_path);
  const ArmoryConnection connection = options.connection;
  core.fetch = options.fetch ? std::move(options.fetch)
                             : [connection](const std::string& name, std::int64_t career_id,
                                            const std::string& career_name, double timeout) {
                                 return fetch_character_armory_id(name, career_id, career_name,
                                                                  timeout, connection);
                               };
  core.timeout_seconds = enrichment_timeout(options.timeout_seconds);
  core.cooldown = std::chrono::duration<double>(std::max(options.retry_cooldown_seconds, 0.0));
  core.miss_ttl_seconds = std::max<std::int64_t>(options.miss_ttl_seconds, 0);
  core.resolved_ttl_seconds = std::max<std::int64_t>(options.resolved_ttl_seconds, 0);
  core.clock = options.clock ? options.clock : &time::system_clock();
  core.env = options.env ? options.env : &platform::Env::system();
  core.load();
}

CharacterArmoryIdResolver::~CharacterArmoryIdResolver() {
  std::lock_guard lock(core_->mutex);
  core_->abandoned = true;
}

std::optional<std::int64_t> CharacterArmoryIdResolver::cached_armory_id(
    std::string_view observed_key) {
  std::lock_guard lock(core_->mutex);
  auto found = core_->entries.find(std::string(observed_key));
  if (found == core_->entries.end() || !found->second.found) return std::nullopt;
  return found->second.found->armory_id;
}

void CharacterArmoryIdResolver::request(std::string_view observed_key, const bj::value& character) {
  if (observed_key.empty() || !character.is_object()) return;
  const bj::object& c = character.get_object();
  const bj::value* display_name = c.if_contains("display_name");
  Core::Row row;
  row.name = name_as_queried(value::as_text(display_name ? display_name : c.if_contains("name")));
  row.career_id = value::to_int(c.if_contains("career_id"));
  row.career_name = value::as_text(c.if_contains("career_name"));
  if (row.name.empty() || row.career_id <= 0 || row.career_name.empty()) return;

  Core& core = *core_;
  const std::string key(observed_key);
  const std::int64_t now = time::epoch_seconds(core.clock->now());
  std::lock_guard lock(core.mutex);
  if (auto cached = core.entries.find(key); cached != core.entries.end()) {
    std::optional<std::int64_t> stamp = time::parse_iso_utc_seconds(cached->second.stamped_utc);
    std::int64_t ttl = cached->second.found ? core.resolved_ttl_seconds : core.miss_ttl_seconds;
    if (stamp && now - *stamp < ttl) return;
  }
  if (core.pending.contains(key) || core.in_flight.contains(key)) return;
  if (auto retry = core.retry_at.find(key);
      retry != core.retry_at.end() && retry->second > core.clock->monotonic())
    return;
  core.pending[key] = std::move(row);
  core.worker.start(
      CHARACTER_ARMORY_ID_WORKER_NAME, core.mutex, [self = core_] { return self->pass(); },
      // The lookup taken is given up and may be asked for again.
      [self = core_] { self->in_flight.clear(); });
}

bool CharacterArmoryIdResolver::consume_updates() {
  std::lock_guard lock(core_->mutex);
  return std::exchange(core_->updates, false);
}

bool CharacterArmoryIdResolver::wait_for_idle(double timeout_seconds) {
  std::unique_lock lock(core_->mutex);
  return core_->worker.wait_idle(lock, timeout_seconds);
}

void request_character_armory_id_nonfatal(CharacterArmoryIdService* resolver,
                                          std::string_view observed_key,
                                          const bj::value& character) {
  if (!resolver || !character.is_object()) return;
  try {
    resolver->request(observed_key, character);
  } catch (...) {
    // Enrichment never stops its caller.
  }
}

}  // namespace velbrook::gamedata
