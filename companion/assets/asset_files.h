// What the icon and mastery extractions share: the error that ends a whole run, the optional
// hash list, the provenance manifests' one reader and text form, and the atomic write of every
// generated file.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "companion/assets/myp_archive.h"
#include "companion/base/errors.h"
#include "companion/common/json.h"
#include "companion/platform/env.h"

namespace velbrook::assets {

// A failure of a whole extraction run (a global input or output problem); the message is the
// run's error text.
VELBROOK_ERROR_KIND_WITH_CODE(ExtractionError, ErrorCode::unavailable, false);

// Told how many of a run's outputs are done, for a progress display; may be empty.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

// A hash list that may be absent: the index (empty unless it was read), whether the file exists,
// and why it could not be read when it exists.
struct OptionalHashIndex {
  HashIndex index;
  bool exists = false;
  std::optional<std::string> read_error;
};
OptionalHashIndex load_optional_hash_index(const std::string& hashfile, platform::Env& env);

// A manifest as found on disk: none when the file is missing; when it exists, either its object
// or why it is unusable (unreadable, not JSON, "top-level provenance value is not an object").
struct LoadedProvenance {
  bool exists = false;
  std::optional<boost::json::object> payload;
  std::optional<std::string> error;
};
LoadedProvenance load_provenance(const std::string& path,
                                 platform::Env& env = platform::Env::system());

// Keys sorted, two-space indentation, non-ASCII escaped, a final line feed.
std::string serialize_provenance(const boost::json::value& payload);

// Replaces path atomically with bytes, creating its folder first. Raises FileError.
void write_generated_file(const std::string& path, std::string_view bytes, platform::Env& env);

// Whether a manifest's schema member is the integer 1.
bool is_schema_one(const boost::json::value* schema);

// Whether text is 64 lowercase hexadecimal digits.
bool is_sha256_hex(std::string_view text);

// A manifest's map of path to SHA-256 digest: nothing unless value is an object whose every member
// is such a digest.
std::optional<std::map<std::string, std::string>> sha256_members(const boost::json::value* value);

}  // namespace velbrook::assets
