// How every part of the program names a character: the addon's observed key, the public id shown
// to viewers, the identity metadata kept per character, the rename rule used to propose merges,
// and the reading of one approval from the approvals registry projection. All pure; none of them
// throws on malformed content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "companion/common/json.h"

namespace velbrook::bridge {

namespace bj = boost::json;

inline constexpr std::string_view PUBLIC_CHARACTER_ID_PREFIX = "velbrook-char:";

// The snapshot's character.key when the snapshot is an object whose character is an object with
// a non-empty text key.
std::optional<std::string> character_key(const bj::value& snapshot);

// "velbrook-char:" and the first 16 hex digits of SHA-256("<login>|<key>|career:<id>"): stable
// for one character on one channel, and different once the career changes.
std::string public_character_id_for(std::string_view channel_login, std::string_view observed_key,
                                    std::int64_t career_id = 0);

struct IdentityMetadata {
  std::string observed_key;
  std::string display_name;
  std::string server;
  std::string realm;
  std::int64_t career_id = 0;
  std::string career_name;
  std::int64_t level = 0;
  std::int64_t renown_rank = 0;

  bj::object to_json() const;
  bool operator==(const IdentityMetadata&) const = default;
};

// The identity metadata of a snapshot's character object (anything else reads as an empty one).
IdentityMetadata character_identity_metadata(const bj::value& character);

// Whether candidate (a roster row: key, server, realm, career_id, level, renown_rank) may be the
// existing registry row (observed_key and the same fields) under a new name.
bool possible_rename_candidate(const bj::value& existing, const bj::value& candidate);

inline constexpr std::string_view APPROVAL_SOURCE_FILE = "approval_file";
inline constexpr std::string_view APPROVAL_SOURCE_FILE_INVALID = "approval_file_invalid";

struct ApprovalResult {
  bool approved = false;
  std::string public_character_id;
  std::string source;

  bj::object to_json() const;
  bool operator==(const ApprovalResult&) const = default;
};

// The approval of one observed key in the approvals registry projection.
ApprovalResult approval_from_config(const bj::value& approvals, std::string_view channel_login,
                                    std::string_view key, std::int64_t career_id = 0);

}  // namespace velbrook::bridge
