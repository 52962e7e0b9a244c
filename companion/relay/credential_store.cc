/*
 * Keeps an upload credential as a small JSON envelope whose payload is the record, sealed by one
 * of several protection kinds and written in base64. A new credential goes to the staged file
 * first, and only promote_staged moves it over the active one, after checking that it is still the
 * expected record and that no marker file exists. Both files are read back through load_file,
 * which checks the envelope, unseals the payload and validates the fields again. Protection kinds
 * are compared by their index in protections_, where a lower index is stronger. Underlying
 * failures are turned into CredentialStoreError with fixed texts.
 */
#include "companion/relay/credential_store.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "companion/common/files.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"

namespace velbrook::relay {

namespace {

constexpr const char* STAGE_INVALID = "The Twitch connection was invalid and was not staged.";
constexpr const char* STAGE_FAILED = "The new Twitch credential could not be staged securely.";
// The four load texts follow the stages of load_file: bytes that cannot be read or parsed, an
// envelope of the wrong shape or kind, a payload that does not decode to JSON text, and a record
// whose fields break the rules.
constexpr const char* LOAD_UNREADABLE = "The saved Twitch credential could not be read.";
constexpr const char* LOAD_UNSUPPORTED = "The saved Twitch credential has an unsupported format.";
constexpr const char* LOAD_LOCKED = "The saved Twitch credential could not be unlocked.";
constexpr const char* LOAD_INVALID = "The saved Twitch credential is invalid.";
constexpr const char* PROMOTE_DISABLED =
    "The Twitch credential is disabled and cannot be replaced.";
constexpr const char* PROMOTE_MISMATCH =
    "The staged Twitch credential no longer matches this pairing.";
constexpr const char* PROMOTE_FAILED =
    "The new Twitch credential was confirmed but could not be activated locally.";
constexpr const char* DISCARD_FAILED = "The staged Twitch credential could not be removed.";
constexpr const char* DELETE_FAILED = "The local Twitch credential could not be removed.";
constexpr const char* DISABLE_FAILED = "The Twitch credential could not be disabled safely.";
constexpr const char* ENABLE_FAILED = "The Twitch credential could not be enabled safely.";

constexpr const char* DPAPI_PROTECTION = "windows-dpapi-current-user";
constexpr const char* DISABLED_MARKER = "disabled\n";
constexpr unsigned OWNER_ONLY_MODE = 0600;
// Names the keyring's data key of this store.
constexpr const char* KEY_LABEL = "twitch-upload-credential";
// A temporary younger than this may belong to a write still under way in another process.
constexpr std::chrono::minutes LEFTOVER_TEMPORARY_AGE{1};

// Who failed, in the words of the platform that protects the file.
std::string protector_name(std::string_view protection) {
  return protection == DPAPI_PROTECTION ? "Windows" : "The system keyring";
}

// Both protection failures carry the code unavailable rather than corrupt, so a caller can tell a
// protector that refused from a file whose content is bad.
CredentialStoreError protect_failure(std::string_view protection) {
  return CredentialStoreError(
      ErrorCode::unavailable,
      protector_name(protection) + " could not protect the Twitch connection.");
}

CredentialStoreError unprotect_failure(std::string_view protection) {
  return CredentialStoreError(
      ErrorCode::unavailable,
      protector_name(protection) + " could not unlock the Twitch connection for this user.");
}

// Returns null when the field is missing or not a string, and leaves holder untouched then.
// Otherwise holder receives a copy, so callers can chain these calls with || and use the holders
// once the whole chain has passed.
const std::string* string_at(const bj::object& object, std::string_view name, std::string& holder) {
  const bj::value* v = object.if_contains(name);
  if (!v || !v->is_string()) return nullptr;
  holder.assign(v->get_string().data(), v->get_string().size());
  return &holder;
}

// Removes a file; a missing one is no error.
bool remove_file(platform::Env& env, const std::string& path) {
  try {
    env.remove_file(path);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Whatever the replace throws becomes an io error with the given text, so the original message,
// which may name paths, does not travel further.
void write_atomically(platform::Env& env, const std::string& path, std::string_view bytes,
                      const char* failure) {
  try {
    files::atomic_replace_making_folder(path, bytes, OWNER_ONLY_MODE, env);
  } catch (const std::exception&) {
    throw CredentialStoreError(ErrorCode::io, failure);
  }
}

}  // namespace

// Each group of four characters becomes 24 bits and then up to three bytes. "TWE=" gives the
// values 19, 22, 4 and a padded 0, hence 0x4D6100; one padding sign drops the last byte and leaves
// "Ma". Empty text decodes to an empty string, not to a failure.
std::optional<std::string> decode_base64_strict(std::string_view text) {
  auto sextet = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only in the last two places of the final group; anywhere else '=' reaches
      // sextet, which rejects it, or the check for data after padding.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      v[k] = sextet(c);
      if (v[k] < 0) return std::nullopt;
    }
    unsigned triple = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                      (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (padding < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (padding < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

// A short last group is filled with zero bits and marked with '='. The single byte "M" (0x4D)
// becomes 0x4D0000, whose first two sextets are 19 and 16, giving "TQ==".
std::string encode_base64(std::string_view bytes) {
  static const char* ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The casts to unsigned char matter where char is signed: a byte such as 0xFF would otherwise
    // widen to a negative number and set bits outside its own eight.
    unsigned triple = static_cast<unsigned char>(bytes[i]) << 16;
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    if (n > 1) triple |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) triple |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(ALPHABET[(triple >> 18) & 63]);
    out.push_back(ALPHABET[(triple >> 12) & 63]);
    out.push_back(n > 1 ? ALPHABET[(triple >> 6) & 63] : '=');
    out.push_back(n > 2 ? ALPHABET[triple & 63] : '=');
  }
  return out;
}

CredentialStore::CredentialStore(std::string path)
    : CredentialStore(std::move(path), platform::system_protections(KEY_LABEL)) {}

// The sibling names are built from the member path_, which is declared first and so already holds
// the moved value. A given clock or env is borrowed and must outlive the store; null selects the
// system's own.
CredentialStore::CredentialStore(std::string path,
                                 std::vector<std::shared_ptr<platform::DataProtection>> protections,
                                 const time::Clock* clock, platform::Env* env)
    : path_(std::move(path)),
      staged_path_(path_ + ".staged"),
      disabled_path_(path_ + ".disabled"),
      protections_(std::move(protections)),
      clock_(clock ? clock : &time::system_clock()),
      env_(env ? *env : platform::Env::system()) {}

// The pointer stays owned by protections_. Null means that no configured kind bears this name.
platform::DataProtection* CredentialStore::find_protection(std::string_view name) const {
  for (const auto& protection : protections_)
    if (protection->name() == name) return protection.get();
  return nullptr;
}

// Reads only the clear outer part of the envelope and unseals nothing, so the kind can be told
// even while its protector is unavailable. A missing, unreadable or unparsable file and an unknown
// kind all give nullopt.
std::optional<std::size_t> CredentialStore::file_protection(const std::string& path) const {
  std::optional<std::string> bytes;
  try {
    bytes = files::read_bytes_if_exists(path, env_);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  auto envelope = json::parse(*bytes);
  const bj::value* protection = value::member(envelope ? &*envelope : nullptr, "protection");
  if (!protection || !protection->is_string()) return std::nullopt;
  for (std::size_t i = 0; i < protections_.size(); ++i)
    if (protections_[i]->name() == protection->get_string()) return i;
  return std::nullopt;
}

std::optional<std::size_t> CredentialStore::strongest_existing() const {
  auto active = file_protection(path_);
  auto staged = file_protection(staged_path_);
  // The smaller index is the stronger kind: an active file at 0 and a staged one at 1 give 0.
  if (active && staged) return std::min(*active, *staged);
  return active ? active : staged;
}

// Asks for availability anew on each call, as a protector may come or go. A result of
// protections_.size() means none can write, and callers must test for it before indexing.
std::size_t CredentialStore::writer_index() {
  for (std::size_t i = 0; i < protections_.size(); ++i)
    if (protections_[i]->available()) return i;
  return protections_.size();
}

std::string CredentialStore::protection() {
  std::size_t writer = writer_index();
  auto existing = strongest_existing();
  // Reports the stronger of the files' kind and the writer's. With a file at index 0 and only
  // index 1 available, the name is that of index 0, although stage would refuse to write then.
  // With a file at 1 and a writer at 0, it is the writer's.
  if (existing && *existing < writer) return protections_[*existing]->name();
  if (writer < protections_.size()) return protections_[writer]->name();
  return protections_.empty() ? std::string() : protections_.front()->name();
}

std::string CredentialStore::stored_protection() const {
  auto active = file_protection(path_);
  return active ? protections_[*active]->name() : std::string();
}

// All checks and the sealing come before the first change on disk, so a rejected field, a bad
// token or a failing protector leaves an earlier staged file in place.
UploadCredential CredentialStore::stage(std::string_view relay_url, std::string_view channel_id,
                                        std::string_view channel_login,
                                        std::string_view upload_token) {
  UploadCredential credential;
  credential.relay_url = canonical_relay_url(relay_url);
  credential.channel_id = canonical_channel_id(channel_id);
  credential.channel_login = canonical_channel_login(channel_login);
  credential.paired_utc = time::utc_text(clock_->now());
  if (!is_upload_token(upload_token))
    throw CredentialStoreError(ErrorCode::invalid_argument, STAGE_INVALID);
  credential.upload_token = std::string(upload_token);

  // A keyring-protected credential is never quietly replaced by an owner-only one: when the
  // keyring that wrote the existing files is gone, staging fails instead.
  std::size_t writer = writer_index();
  auto existing = strongest_existing();
  // A file at index 0 with a writer at 1 is refused, while a file at 1 with a writer at 0 passes,
  // so the kind may grow stronger but not weaker. When nothing is available, writer equals the
  // list's size and any recognised file ends here too.
  if (existing && *existing < writer) throw protect_failure(protections_[*existing]->name());
  if (writer >= protections_.size())
    throw protect_failure(protections_.empty() ? DPAPI_PROTECTION : protections_.front()->name());
  platform::DataProtection& protector = *protections_[writer];

  // These six keys are exactly the set load_file accepts. A key added or dropped on one side alone
  // makes newly staged files fail to load.
  bj::object plaintext;
  plaintext["channel_id"] = credential.channel_id;
  plaintext["channel_login"] = credential.channel_login;
  plaintext["paired_utc"] = credential.paired_utc;
  plaintext["relay_url"] = credential.relay_url;
  plaintext["schema_version"] = CREDENTIAL_SCHEMA_VERSION;
  plaintext["upload_token"] = credential.upload_token;
  std::string sealed;
  try {
    sealed = protector.protect(json::canonical(plaintext));
  } catch (const platform::DataProtectionError&) {
    throw protect_failure(protector.name());
  }
  // The kind's name stays outside the sealed payload because load_file needs it to choose the
  // protector before it can unseal anything.
  bj::object envelope;
  envelope["payload"] = encode_base64(sealed);
  envelope["protection"] = protector.name();
  envelope["schema_version"] = CREDENTIAL_SCHEMA_VERSION;
  // A temporary that a killed earlier write left behind holds a token too.
  remove_leftover_temporaries();
  write_atomically(env_, staged_path_, json::canonical(envelope) + "\n", STAGE_FAILED);
  return credential;
}

std::optional<UploadCredential> CredentialStore::load() { return load_file(path_); }
std::optional<UploadCredential> CredentialStore::load_staged() { return load_file(staged_path_); }

// Only a missing file gives nullopt; every other obstacle throws. The code tells them apart: io
// for a failed read, unavailable when the protector refuses, corrupt for content that breaks a
// rule.
std::optional<UploadCredential> CredentialStore::load_file(const std::string& path) {
  std::optional<std::string> bytes;
  try {
    bytes = files::read_bytes_if_exists(path, env_);
  } catch (const std::exception&) {
    throw CredentialStoreError(ErrorCode::io, LOAD_UNREADABLE);
  }
  if (!bytes) return std::nullopt;
  if (!unicode::is_valid_utf8(*bytes))
    throw CredentialStoreError(ErrorCode::corrupt, LOAD_UNREADABLE);
  auto envelope = json::parse(*bytes);
  if (!envelope) throw CredentialStoreError(ErrorCode::corrupt, LOAD_UNREADABLE);

  std::string protection_name, payload;
  if (!envelope->is_object()) throw CredentialStoreError(ErrorCode::corrupt, LOAD_UNSUPPORTED);
  const bj::object& outer = envelope->get_object();
  if (!has_exactly(outer, {"payload", "protection", "schema_version"}) ||
      !is_version(outer.if_contains("schema_version"), CREDENTIAL_SCHEMA_VERSION) ||
      !string_at(outer, "protection", protection_name) || !string_at(outer, "payload", payload))
    throw CredentialStoreError(ErrorCode::corrupt, LOAD_UNSUPPORTED);
  // The lookup goes by name over all configured kinds, not just the one that would write now, so
  // files of a weaker or older choice stay readable.
  platform::DataProtection* protector = find_protection(protection_name);
  if (!protector) throw CredentialStoreError(ErrorCode::corrupt, LOAD_UNSUPPORTED);

  auto sealed = decode_base64_strict(payload);
  if (!sealed) throw CredentialStoreError(ErrorCode::corrupt, LOAD_LOCKED);
  std::string plain;
  try {
    plain = protector->unprotect(*sealed);
  } catch (const platform::DataProtectionError&) {
    throw unprotect_failure(protection_name);
  }
  if (!unicode::is_valid_utf8(plain)) throw CredentialStoreError(ErrorCode::corrupt, LOAD_LOCKED);
  auto record = json::parse(plain);
  if (!record) throw CredentialStoreError(ErrorCode::corrupt, LOAD_LOCKED);

  if (!record->is_object()) throw CredentialStoreError(ErrorCode::corrupt, LOAD_INVALID);
  const bj::object& fields = record->get_object();
  if (!has_exactly(fields, {"channel_id", "channel_login", "paired_utc", "relay_url",
                            "schema_version", "upload_token"}) ||
      !is_version(fields.if_contains("schema_version"), CREDENTIAL_SCHEMA_VERSION))
    throw CredentialStoreError(ErrorCode::corrupt, LOAD_INVALID);
  std::string relay_url, channel_id, channel_login, upload_token, paired_utc;
  if (!string_at(fields, "relay_url", relay_url) || !string_at(fields, "channel_id", channel_id) ||
      !string_at(fields, "channel_login", channel_login) ||
      !string_at(fields, "upload_token", upload_token) ||
      !string_at(fields, "paired_utc", paired_utc))
    throw CredentialStoreError(ErrorCode::corrupt, LOAD_INVALID);
  UploadCredential credential;
  // The stored fields pass through the same canonical forms as in stage, so a loaded record
  // compares equal to the one stage returned. A rule broken here means a bad file, hence corrupt
  // instead of the PairingError that stage lets through.
  try {
    credential.relay_url = canonical_relay_url(relay_url);
    credential.channel_id = canonical_channel_id(channel_id);
    credential.channel_login = canonical_channel_login(channel_login);
  } catch (const PairingError&) {
    throw CredentialStoreError(ErrorCode::corrupt, LOAD_INVALID);
  }
  if (!is_upload_token(upload_token)) throw CredentialStoreError(ErrorCode::corrupt, LOAD_INVALID);
  credential.upload_token = std::move(upload_token);
  credential.paired_utc = std::move(paired_utc);
  return credential;
}

// The marker is tested first, so a fenced store is refused without unsealing anything. Errors from
// load_staged pass through unchanged.
UploadCredential CredentialStore::promote_staged(const UploadCredential& expected) {
  if (is_disabled()) throw CredentialStoreError(ErrorCode::unavailable, PROMOTE_DISABLED);
  std::optional<UploadCredential> staged = load_staged();
  // The comparison covers every field, including the token and pairing time, so a candidate staged
  // anew in the meantime is refused. A repeated call after success also ends here, because the
  // staged file has been moved away.
  if (!staged || *staged != expected)
    throw CredentialStoreError(ErrorCode::invalid_argument, PROMOTE_MISMATCH);
  try {
    env_.replace_file(staged_path_, path_);
  } catch (const std::exception&) {
    throw CredentialStoreError(ErrorCode::io, PROMOTE_FAILED);
  }
  try {
    env_.set_permissions(path_, OWNER_ONLY_MODE);
  } catch (const std::system_error&) {
    // The staged file was created owner-only, and a rename keeps its mode.
  }
  // The rename changed the folder's entries rather than the file's content, so it is the folder
  // that is synced.
  env_.sync_folder(folder());
  return *staged;
}

void CredentialStore::discard_staged() {
  if (!remove_file(env_, staged_path_) || !remove_leftover_temporaries())
    throw CredentialStoreError(ErrorCode::io, DISCARD_FAILED);
}

// The chain stops at the first failure, which makes the order matter: the marker goes only once
// the active file is gone, so a credential that could not be deleted stays fenced. Missing files
// count as removed, so a failed call can simply be repeated.
void CredentialStore::remove() {
  if (!remove_file(env_, path_) || !remove_file(env_, disabled_path_) ||
      !remove_file(env_, staged_path_) || !remove_leftover_temporaries())
    throw CredentialStoreError(ErrorCode::io, DELETE_FAILED);
}

std::string CredentialStore::folder() const {
  std::string folder = std::filesystem::path(path_).parent_path().string();
  return folder.empty() ? "." : folder;
}

bool CredentialStore::remove_leftover_temporaries() {
  std::vector<std::string> names;
  try {
    // Without a folder there is nothing to sweep, and that counts as success.
    if (!env_.file_status(folder()).is_folder) return true;
    names = env_.list_folder(folder());
  } catch (const std::system_error&) {
    return false;
  }
  const std::string targets[] = {std::filesystem::path(path_).filename().string(),
                                 std::filesystem::path(staged_path_).filename().string(),
                                 std::filesystem::path(disabled_path_).filename().string()};
  // Brings the limit to nanoseconds since the epoch, the unit of mtime_ns. At 12:05:00 the cutoff
  // is 12:04:00: a file changed at 12:03:59 goes, one changed at exactly 12:04:00 stays.
  const auto cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
      (clock_->now() - LEFTOVER_TEMPORARY_AGE).time_since_epoch());
  bool removed_all = true;
  for (const std::string& name : names) {
    bool ours = std::any_of(std::begin(targets), std::end(targets), [&](const std::string& target) {
      return files::is_temporary_name(name, target);
    });
    if (!ours) continue;
    const std::string path = (std::filesystem::path(folder()) / name).string();
    // Each file is tried on its own, so one failure is remembered but the rest are still swept. A
    // temporary that is too young is skipped without making the result false.
    try {
      platform::FileStatus status = env_.file_status(path);
      if (status.is_regular && status.mtime_ns < cutoff.count()) env_.remove_file(path);
    } catch (const std::system_error&) {
      removed_all = false;
    }
  }
  return removed_all;
}

// Only the marker's existence is tested by is_disabled, not its text. Disabling twice just
// replaces the marker, and the credential files are not touched.
void CredentialStore::disable() {
  write_atomically(env_, disabled_path_, DISABLED_MARKER, DISABLE_FAILED);
}

// Succeeds when no marker exists, so enabling an enabled store does nothing.
void CredentialStore::enable() {
  if (!remove_file(env_, disabled_path_)) throw CredentialStoreError(ErrorCode::io, ENABLE_FAILED);
}

bool CredentialStore::is_disabled() const {
  try {
    return files::status(disabled_path_, env_).exists;
  } catch (const std::exception&) {
    // The marker cannot be examined: fence rather than publish with a credential that may be
    // in the middle of a disconnect.
    return true;
  }
}

}  // namespace velbrook::relay
