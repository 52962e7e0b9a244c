/*
 * Reads the loosely typed JSON of snapshots, roster rows and the approvals projection, and works
 * out from it who a character is, whether two rows may be one character, and whether a key is
 * approved. Each function takes what it needs as arguments and returns a fresh value, so there is
 * no order of calls to keep. Two links matter when changing it: the metadata's to_json writes the
 * member names that the rename rule reads from its existing row, and an approval without an id of
 * its own falls back to the derived public id.
 */
#include "companion/bridge/character_identity.h"

#include "companion/common/hash.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"

namespace velbrook::bridge {

namespace {

// Text of an identity member; a missing or null member reads as "unknown" so that a half-filled
// character still shows something to the operator.
std::string text_or_unknown(const bj::value& character, std::string_view name) {
  // An empty string is not replaced: only a missing or null member leads to "unknown".
  const bj::value* v = value::member(character, name);
  if (!v || v->is_null()) return "unknown";
  return value::as_text(v);
}

}  // namespace

std::optional<std::string> character_key(const bj::value& snapshot) {
  if (!snapshot.is_object() || snapshot.get_object().empty()) return std::nullopt;
  // The key must already be text. It is not converted as character_identity_metadata does, so
  // get_string below only ever runs on a string.
  const bj::value* key = value::member(value::member(snapshot, "character"), "key");
  if (!value::is_nonempty_text(key)) return std::nullopt;
  return std::string(key->get_string());
}

std::string public_character_id_for(std::string_view channel_login, std::string_view observed_key,
                                    std::int64_t career_id) {
  // Login "somechannel", key "K1" and career 7 give "somechannel|K1|career:7". The 32 spare bytes
  // cover the 9 of the separators and the at most 20 of an int64. Any change to this layout
  // changes every id derived so far.
  std::string text;
  text.reserve(channel_login.size() + observed_key.size() + 32);
  text.append(channel_login).append("|").append(observed_key).append("|career:");
  text.append(std::to_string(career_id));
  return std::string(PUBLIC_CHARACTER_ID_PREFIX) + hash::sha256_hex(text).substr(0, 16);
}

bj::object IdentityMetadata::to_json() const {
  bj::object out;
  out["observed_key"] = observed_key;
  out["display_name"] = display_name;
  out["server"] = server;
  out["realm"] = realm;
  out["career_id"] = career_id;
  out["career_name"] = career_name;
  out["level"] = level;
  out["renown_rank"] = renown_rank;
  return out;
}

IdentityMetadata character_identity_metadata(const bj::value& character) {
  IdentityMetadata meta;
  // The key gets no "unknown" placeholder, so a missing key is not reported as that word.
  meta.observed_key = value::as_text(value::member(character, "key"));
  meta.display_name = text_or_unknown(character, "name");
  meta.server = text_or_unknown(character, "server");
  meta.realm = text_or_unknown(character, "realm");
  meta.career_id = value::to_int(value::member(character, "career_id"));
  meta.career_name =
      gamedata::career_name_for_id(meta.career_id, text_or_unknown(character, "career_name"));
  meta.level = value::to_int(value::member(character, "level"));
  meta.renown_rank = value::to_int(value::member(character, "renown_rank"));
  return meta;
}

bool possible_rename_candidate(const bj::value& existing, const bj::value& candidate) {
  if (!existing.is_object() || !candidate.is_object()) return false;
  auto text = [](const bj::value& row, std::string_view name) {
    return value::as_text(value::member(row, name));
  };
  auto number = [](const bj::value& row, std::string_view name) {
    return value::to_int(value::member(row, name));
  };
  // The rows name the key differently: observed_key in the registry, key in the roster. Equal keys
  // mean the same character, not a rename.
  if (text(existing, "observed_key") == text(candidate, "key")) return false;
  if (text(existing, "server") != text(candidate, "server")) return false;
  if (text(existing, "realm") != text(candidate, "realm")) return false;
  std::int64_t existing_career = number(existing, "career_id");
  std::int64_t candidate_career = number(candidate, "career_id");
  // An id of zero or less counts as not known, so two rows that both lack a career do not match on
  // it.
  if (existing_career <= 0 || candidate_career <= 0 || existing_career != candidate_career)
    return false;
  if (number(candidate, "level") < number(existing, "level")) return false;
  std::int64_t existing_renown = number(existing, "renown_rank");
  std::int64_t candidate_renown = number(candidate, "renown_rank");
  // Renown is compared only when both ranks are positive: 12 followed by 0 passes, 12 followed by
  // 11 does not.
  if (existing_renown > 0 && candidate_renown > 0 && candidate_renown < existing_renown)
    return false;
  return true;
}

bj::object ApprovalResult::to_json() const {
  bj::object out;
  out["approved"] = approved;
  out["public_character_id"] = public_character_id;
  out["source"] = source;
  return out;
}

ApprovalResult approval_from_config(const bj::value& approvals, std::string_view channel_login,
                                    std::string_view key, std::int64_t career_id) {
  // Static because the lambda returns a reference to it, which has to outlive the lambda's call.
  static const bj::value EMPTY_OBJECT = bj::object();
  auto member_or_empty = [](const bj::value& v, std::string_view name) -> const bj::value& {
    const bj::value* found = value::member(v, name);
    return found ? *found : EMPTY_OBJECT;
  };
  const bj::value& channels = member_or_empty(approvals, "channels");
  // Only a channels member of the wrong type gives the "invalid" source; a missing one reads as
  // empty and ends as a plain refusal.
  if (!channels.is_object()) return {false, "", std::string(APPROVAL_SOURCE_FILE_INVALID)};
  const ApprovalResult refused{false, "", std::string(APPROVAL_SOURCE_FILE)};
  const bj::value& channel = member_or_empty(channels, channel_login);
  if (!channel.is_object()) return refused;
  const bj::value& characters = member_or_empty(channel, "characters");
  if (!characters.is_object()) return refused;
  const bj::value* entry = value::member(characters, key);
  // A bare true is the short form of an approval and leaves no room for an id, so the id is
  // derived.
  if (value::is_true(entry))
    return {true, public_character_id_for(channel_login, key, career_id),
            std::string(APPROVAL_SOURCE_FILE)};
  if (!entry || !entry->is_object()) return refused;
  std::string id = value::as_text(value::member(*entry, "public_character_id"));
  if (id.empty()) id = public_character_id_for(channel_login, key, career_id);
  // An entry that is not approved still returns its id, so callers must test approved and not
  // whether the id is empty.
  return {value::is_true(value::member(*entry, "approved")), id, std::string(APPROVAL_SOURCE_FILE)};
}

}  // namespace velbrook::bridge
