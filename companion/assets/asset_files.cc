/*
 * Loads the hash list and provenance manifests, writes generated files and checks manifest values.
 * Both loaders turn standard exceptions into error text inside their result, so callers inspect
 * fields instead of catching; the writer lets exceptions through. The validators take a pointer
 * that may be null, or plain text, and answer without raising on malformed values.
 */
#include "companion/assets/asset_files.h"

#include "companion/common/files.h"

namespace velbrook::assets {

OptionalHashIndex load_optional_hash_index(const std::string& hashfile, platform::Env& env) {
  OptionalHashIndex out;
  try {
    out.exists = files::status(hashfile, env).exists;
    if (out.exists) out.index = load_hash_index(hashfile, env);
  } catch (const std::exception& error) {
    // The status call may itself have thrown before exists was set. Setting it here keeps a failed
    // look-up distinct from an absent list, and read_error goes with an empty index.
    out.exists = true;
    out.read_error = error.what();
    out.index.clear();
  }
  return out;
}

LoadedProvenance load_provenance(const std::string& path, platform::Env& env) {
  LoadedProvenance out;
  std::optional<std::string> bytes;
  try {
    bytes = files::read_bytes_if_exists(path, env);
  } catch (const std::exception& error) {
    // A failed read counts as an existing manifest, so it is not mistaken for a missing one.
    out.exists = true;
    out.error = error.what();
    return out;
  }
  if (!bytes) return out;
  out.exists = true;
  // From here on exactly one of payload and error is set: a document such as [1] parses but still
  // ends as an error.
  std::optional<boost::json::value> parsed = json::parse(*bytes);
  if (!parsed)
    out.error = "the file is not valid JSON";
  else if (!parsed->is_object())
    out.error = "top-level provenance value is not an object";
  else
    out.payload = std::move(parsed->get_object());
  return out;
}

std::string serialize_provenance(const boost::json::value& payload) {
  return json::indented_document(payload);
}

void write_generated_file(const std::string& path, std::string_view bytes, platform::Env& env) {
  // The mode is octal: the owner may read and write, others may only read.
  files::atomic_replace_making_folder(path, bytes, 0644, env);
}

bool is_schema_one(const boost::json::value* schema) {
  // Boost.JSON can hold an integer as signed or unsigned, so both are accepted. The number 1.0 is
  // held as a double and fails, as does a null pointer.
  return schema && ((schema->is_int64() && schema->get_int64() == 1) ||
                    (schema->is_uint64() && schema->get_uint64() == 1));
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::map<std::string, std::string>> sha256_members(const boost::json::value* value) {
  if (!value || !value->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& member : value->get_object()) {
    // One bad member discards the whole map, so callers do not get a partial set of digests. An
    // empty object passes and gives an empty map, which differs from nullopt.
    if (!member.value().is_string() || !is_sha256_hex(member.value().get_string()))
      return std::nullopt;
    out[std::string(member.key())] = std::string(member.value().get_string());
  }
  return out;
}

}  // namespace velbrook::assets
