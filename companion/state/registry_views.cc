/*
 * Reads one channel of the registry and merges it with lobby and persisted characters into one
 * sorted roster. character_list_rows does the merge: it takes copies of the channel's character
 * and deletion records, walks the three sources in order of precedence, and keeps a set of used
 * keys so that the first source to supply a key wins. Deletion records are tested against lobby
 * entries and persisted rows, not against registry records. The helpers keep no state between
 * calls, so the result depends on the arguments alone.
 */
#include "companion/state/registry_views.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "companion/bridge/character_identity.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"

namespace velbrook::state {

namespace {

using value::as_text;
using value::is_true;
using value::member;

// Lives at namespace scope because channel_entry returns a reference to it; a local empty object
// would dangle.
const bj::object EMPTY_OBJECT;

// The channel's entry; every level that is not an object reads as empty.
const bj::object& channel_entry(const bj::value& registry, std::string_view channel_login) {
  const bj::value* channels = member(registry, "channels");
  if (!channels || !channels->is_object()) return EMPTY_OBJECT;
  auto it = channels->get_object().find(channel_login);
  // On success the reference points into the registry itself, so it holds only while the caller's
  // document lives unchanged.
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
  // Zero and negative numbers count as no evidence, not as a very old position, so they can't
  // decide a comparison.
  if (sequence <= 0) return std::nullopt;
  return sequence;
}

// A lobby entry as a roster row: its members as the lobby gives them, live and stale true only
// when the entry says exactly true.
CharacterRow row_from_lobby_entry(const bj::object& entry) {
  // A missing member becomes JSON null, so in the row it can't be told apart from one the entry
  // gives as null.
  auto given = [&](std::string_view name) {
    const bj::value* v = field(entry, name);
    return v ? *v : bj::value(nullptr);
  };
  CharacterRow row;
  row.key = as_text(field(entry, "key"));
  row.name = given("name");
  row.server = given("server");
  row.realm = given("realm");
  row.career_id = value::to_int(field(entry, "career_id"));
  row.career_name = as_text(field(entry, "career_name"));
  row.level = given("level");
  row.renown_rank = given("renown_rank");
  row.seen = given("seen");
  row.last_seen = given("last_seen");
  row.latest_sequence = given("latest_sequence");
  row.session_id = as_text(field(entry, "session_id"));
  row.live = is_true(field(entry, "live"));
  row.stale = is_true(field(entry, "stale"));
  return row;
}

// Deletion records judge a row by the same two members a lobby entry carries.
bj::object deletion_evidence(const CharacterRow& row) {
  return {{"session_id", row.session_id}, {"latest_sequence", row.latest_sequence}};
}

// The key is compared as it stands and comes last, which gives a fixed order to rows whose folded
// texts match. For example, "Anna" and "anna" fold alike, so the server decides, then the key.
struct SortKey {
  std::string name;
  std::string server;
  std::string key;
  bool operator<(const SortKey& other) const {
    return std::tie(name, server, key) < std::tie(other.name, other.server, other.key);
  }
};

SortKey sort_key_of(const CharacterRow& row) {
  return {unicode::casefold(as_text(&row.name)), unicode::casefold(as_text(&row.server)), row.key};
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
    // A record dropped here hides nothing: its key then looks as if it had never been deleted.
    if (key.empty() || !record.is_object()) continue;
    out[key] = record;
  }
  return out;
}

bool character_observation_deleted(const bj::value& character, const bj::value* record) {
  if (!record) return false;
  std::string entry_session = as_text(member(character, "session_id"));
  std::string deleted_session = as_text(member(record, "session_id"));
  // A differing session settles the matter before any sequence is read: an entry at 3 in a new
  // session shows despite a deletion at 40. When either side lacks a session, the sequences decide
  // instead.
  if (!entry_session.empty() && !deleted_session.empty() && entry_session != deleted_session)
    return false;
  auto entry_sequence = positive_sequence(member(character, "latest_sequence"));
  auto deleted_sequence = positive_sequence(member(record, "latest_sequence"));
  // Equal counts as deleted, since the deletion covers everything up to its own sequence: with a
  // deletion at 40, an entry at 40 stays hidden and one at 41 shows.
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
    // The short form is expanded before the filter below, so both forms are judged by the same
    // approved member.
    if (is_true(&record)) {
      expanded = {{"approved", true}, {"observed_key", key}};
    } else if (record.is_object()) {
      expanded = record.get_object();
    } else {
      continue;
    }
    // The first test asks whether a filter was given, not whether it is true. Passing false
    // therefore still filters, and keeps records whose approved member is missing or is anything
    // but true.
    if (approved_only && is_true(field(expanded, "approved")) != *approved_only) continue;
    out[key] = std::move(expanded);
  }
  return out;
}

CharacterRow row_from_approval_record(std::string_view key, const bj::value& record) {
  const bj::object& fields = record.is_object() ? record.get_object() : EMPTY_OBJECT;
  // "Present" means the member exists, whatever its value: a record that says null says so.
  auto present_or = [&](std::initializer_list<std::string_view> names,
                        bj::value fallback) -> bj::value {
    // The order of names is their precedence, and a present null ends the search: a null
    // display_name beside a filled name gives null, not the name.
    for (std::string_view name : names) {
      if (const bj::value* v = field(fields, name)) return *v;
    }
    return fallback;
  };
  // The pointer is null only when the member is missing, and then "unknown" goes to the lookup
  // below; a stored null goes there as its text.
  const bj::value* raw_career = field(fields, "career_name");
  CharacterRow row;
  row.key = std::string(key);
  row.name = present_or({"display_name", "name"}, "unknown");
  row.server = present_or({"server"}, "unknown");
  row.realm = present_or({"realm"}, "unknown");
  row.career_id = value::to_int(field(fields, "career_id"));
  row.career_name =
      gamedata::career_name_for_id(row.career_id, raw_career ? as_text(raw_career) : "unknown");
  row.level = present_or({"level"}, 0);
  row.renown_rank = present_or({"renown_rank"}, 0);
  row.seen = "";
  row.last_seen = present_or({"last_seen", "updated_utc"}, "");
  row.latest_sequence = "";
  row.live = false;
  return row;
}

std::vector<CharacterRow> character_list_rows(
    const bj::value& characters, const bj::value& registry, std::string_view channel_login,
    const std::vector<CharacterRow>* persisted_characters) {
  const bj::object records = registry_character_records(registry, channel_login);
  const bj::object deletions = deleted_observations(registry, channel_login);
  // The pointer reaches into the local deletions copy, so that copy must outlive the loops. A key
  // without a record gives nullptr, which the deletion test reads as not deleted.
  auto deletion_of = [&](std::string_view key) { return field(deletions, key); };

  std::vector<CharacterRow> rows;
  std::set<std::string, std::less<>> included;

  if (characters.is_object()) {
    for (const auto& [key, entry] : characters.get_object()) {
      if (key.empty() || !entry.is_object() || included.count(key)) continue;
      if (character_observation_deleted(entry, deletion_of(key))) continue;
      rows.push_back(row_from_lobby_entry(entry.get_object()));
      // Marked only once a row is added, so a key whose lobby entry was hidden stays open to the
      // later sources.
      included.emplace(key);
    }
  }
  for (const auto& [key, record] : records) {
    if (included.count(key)) continue;
    CharacterRow row = row_from_approval_record(key, record);
    // Unapproved records are listed too, and this flag sets them apart.
    row.unapproved_stored = !is_true(member(record, "approved"));
    rows.push_back(std::move(row));
    included.emplace(key);
  }
  if (persisted_characters) {
    for (const CharacterRow& stored : *persisted_characters) {
      if (stored.key.empty() || included.count(stored.key)) continue;
      if (character_observation_deleted(deletion_evidence(stored), deletion_of(stored.key)))
        continue;
      CharacterRow row = stored;
      // A stored row may carry flags from an earlier time; as the lobby supplied no row for this
      // key, both are cleared on the copy.
      row.live = false;
      row.stale = false;
      rows.push_back(std::move(row));
      included.emplace(stored.key);
    }
  }

  // Folded sort keys are built once for each row instead of in every comparison, and the index
  // leads back to the row.
  std::vector<std::pair<SortKey, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(sort_key_of(rows[i]), i);
  // Comparing only the sort key leaves full ties to the stable sort, which keeps them in source
  // order: lobby, registry, persisted.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CharacterRow> out;
  out.reserve(rows.size());
  // Each index occurs once in the order, so no row is moved from twice.
  for (const auto& [sort_key, index] : order) out.push_back(std::move(rows[index]));
  return out;
}

}  // namespace velbrook::state
