#include "companion/state/registry_views.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"
#include "companion/bridge/character_identity.h"

namespace velbrook::state {

namespace {

using value::as_text;
using value::is_true;
using value::member;

const bj::object EMPTY_OBJECT;

// The channel's entry; every level that is not an object reads as empty.
const bj::object& channel_entry(const bj::value& registry, std::string_view channel_login) {
  const bj::value* channels = member(registry, "channels");
  if (!channels || !channels->is_object()) return EMPTY_OBJECT;
  auto it = channels->get_object().find(channel_login);
  return it != channels->get_object().end() && it->value().is_object() ? it->value().get_object()
                                                                       : EMPTY_OBJECT;
}

const bj::value* field(const bj::object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

// A stored value that counts as a sequence only when it is a real integer above 0.
std::optional<std::int64_t> positive_sequence(const bj::value* v) {
  if (!value::is_integer(v)) return std::nullopt;
  std::int64_t sequence = value::integer_of(*v);
  if (sequence <= 0) return std::nullopt;
  return sequence;
}

bj::object with_flags(const bj::object& entry, bool live, bool stale) {
  bj::object row = entry;
  row["live"] = live;
  row["stale"] = stale;
  return row;
}

struct SortKey {
  std::string name;
  std::string server;
  std::string key;
  bool operator<(const SortKey& other) const {
    return std::tie(name, server, key) < std::tie(other.name, other.server, other.key);
  }
};

SortKey sort_key_of(const bj::object& row) {
  return {unicode::casefold(as_text(field(row, "name"))),
          unicode::casefold(as_text(field(row, "server"))), as_text(field(row, "key"))};
}

}  // namespace

bj::object approval_for(const bj::value& registry, std::string_view channel_login,
                        std::string_view key, std::int64_t career_id) {
  return bridge::approval_from_config(registry, channel_login, key, career_id).to_json();
}

bj::object deleted_observations(const bj::value& registry, std::string_view channel_login) {
  bj::object out;
  const bj::object& channel = channel_entry(registry, channel_login);
  const bj::value* records = field(channel, "deleted_observations");
  if (!records || !records->is_object()) return out;
  for (const auto& [key, record] : records->get_object()) {
    if (key.empty() || !record.is_object()) continue;
    out[key] = record;
  }
  return out;
}

bool character_observation_deleted(const bj::value& character, const bj::value* record) {
  if (!record) return false;
  std::string entry_session = as_text(member(character, "session_id"));
  std::string deleted_session = as_text(member(record, "session_id"));
  if (!entry_session.empty() && !deleted_session.empty() && entry_session != deleted_session)
    return false;
  auto entry_sequence = positive_sequence(member(character, "latest_sequence"));
  auto deleted_sequence = positive_sequence(member(record, "latest_sequence"));
  if (entry_sequence && deleted_sequence) return *entry_sequence <= *deleted_sequence;
  return true;
}

bj::object registry_character_records(const bj::value& registry, std::string_view channel_login,
                                      std::optional<bool> approved_only) {
  bj::object out;
  const bj::object& channel = channel_entry(registry, channel_login);
  auto characters = channel.find("characters");
  if (characters == channel.end() || !characters->value().is_object()) return out;
  for (const auto& [key, record] : characters->value().get_object()) {
    if (key.empty()) continue;
    bj::object expanded;
    if (is_true(&record)) {
      expanded = {{"approved", true}, {"observed_key", key}};
    } else if (record.is_object()) {
      expanded = record.get_object();
    } else {
      continue;
    }
    if (approved_only && is_true(field(expanded, "approved")) != *approved_only) continue;
    out[key] = std::move(expanded);
  }
  return out;
}

bj::object row_from_approval_record(std::string_view key, const bj::value& record) {
  const bj::object& fields = record.is_object() ? record.get_object() : EMPTY_OBJECT;
  // "Present" means the member exists, whatever its value: a record that says null says so.
  auto present_or = [&](std::initializer_list<std::string_view> names,
                        bj::value fallback) -> bj::value {
    for (std::string_view name : names) {
      if (const bj::value* v = field(fields, name)) return *v;
    }
    return fallback;
  };
  const std::int64_t career_id = value::to_int(field(fields, "career_id"));
  const bj::value* raw_career = field(fields, "career_name");
  bj::object row;
  row["key"] = key;
  row["name"] = present_or({"display_name", "name"}, "unknown");
  row["server"] = present_or({"server"}, "unknown");
  row["realm"] = present_or({"realm"}, "unknown");
  row["career_id"] = career_id;
  row["career_name"] =
      gamedata::career_name_for_id(career_id, raw_career ? as_text(raw_career) : "unknown");
  row["level"] = present_or({"level"}, 0);
  row["renown_rank"] = present_or({"renown_rank"}, 0);
  row["seen"] = "";
  row["last_seen"] = present_or({"last_seen", "updated_utc"}, "");
  row["latest_sequence"] = "";
  row["session_id"] = "";
  row["live"] = false;
  return row;
}

bj::array character_list_rows(const bj::value& characters, const bj::value& registry,
                              std::string_view channel_login,
                              const bj::value* persisted_characters) {
  const bj::object records = registry_character_records(registry, channel_login);
  const bj::object deletions = deleted_observations(registry, channel_login);
  auto deletion_of = [&](std::string_view key) { return field(deletions, key); };

  std::vector<bj::object> rows;
  std::set<std::string, std::less<>> included;

  if (characters.is_object()) {
    for (const auto& [key, entry] : characters.get_object()) {
      if (key.empty() || !entry.is_object() || included.count(key)) continue;
      if (character_observation_deleted(entry, deletion_of(key))) continue;
      const bj::object& fields = entry.get_object();
      rows.push_back(
          with_flags(fields, is_true(field(fields, "live")), is_true(field(fields, "stale"))));
      included.emplace(key);
    }
  }
  for (const auto& [key, record] : records) {
    if (included.count(key)) continue;
    bj::object row = row_from_approval_record(key, record);
    row["unapproved_stored"] = !is_true(member(record, "approved"));
    rows.push_back(std::move(row));
    included.emplace(key);
  }
  if (persisted_characters && persisted_characters->is_array()) {
    for (const bj::value& stored : persisted_characters->get_array()) {
      if (!stored.is_object()) continue;
      std::string key = as_text(member(stored, "key"));
      if (key.empty() || included.count(key)) continue;
      if (character_observation_deleted(stored, deletion_of(key))) continue;
      rows.push_back(with_flags(stored.get_object(), false, false));
      included.emplace(std::move(key));
    }
  }

  std::vector<std::pair<SortKey, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(sort_key_of(rows[i]), i);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  bj::array out;
  out.reserve(rows.size());
  for (const auto& [sort_key, index] : order) out.push_back(std::move(rows[index]));
  return out;
}

}  // namespace velbrook::state
