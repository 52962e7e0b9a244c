// Views over the approval registry document (the store's registry projection, or an approvals
// file of the same shape) and the operator roster built from three sources: the characters the
// lobby shows now, the channel's approval records and the stored roster rows.
//
// All pure: they touch no file or database, and read any document defensively. A level that is
// not an object reads as empty; entries under an empty key are skipped; a character record may be
// the bare boolean true, the short form of an approved record.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "companion/common/json.h"
#include "companion/state/state_store/registry.h"

namespace velbrook::state {

namespace bj = boost::json;
using state_store::CharacterRow;

// The approval of one key: approved, public_character_id (derived from login, key and career
// when the record has none) and source.
bj::object approval_for(const bj::value& registry, std::string_view channel_login,
                        std::string_view key, std::int64_t career_id = 0);

// The channel's deletion records by key (records that are not objects are skipped).
bj::object deleted_observations(const bj::value& registry, std::string_view channel_login);

// Whether a roster entry (session_id, latest_sequence) is hidden by a deletion record (nullptr:
// none). Another non-empty session than the deletion's brings the key back, and so does a higher
// positive sequence in the same session; without comparable evidence the deletion holds.
bool character_observation_deleted(const bj::value& character, const bj::value* record);

// The channel's character records by key, the boolean short form expanded to
// {approved: true, observed_key}. approved_only true or false keeps only the records whose
// approved is (or is not) exactly true.
bj::object registry_character_records(const bj::value& registry, std::string_view channel_login,
                                      std::optional<bool> approved_only = std::nullopt);

// A roster row for a registry record that neither the lobby nor the store can show.
CharacterRow row_from_approval_record(std::string_view key, const bj::value& record);

// The operator roster: lobby characters (their view of a key wins), then registry records, then
// stored rows, one row per key, keys the streamer deleted hidden unless newer evidence shows them;
// sorted by name, server (both without regard to case), then key. characters is the lobby's
// character map; persisted_characters the store's rows of the channel.
std::vector<CharacterRow> character_list_rows(
    const bj::value& characters, const bj::value& registry, std::string_view channel_login,
    const std::vector<CharacterRow>* persisted_characters = nullptr);

}  // namespace velbrook::state
