// The channel's one upload credential on disk, protected for the current user, with a staged
// candidate beside it while a pairing replaces it, and a marker that fences it from the watcher
// while a disconnect is under way. The store holds no lock: its one writer (the operator service)
// serialises its calls, and readers see whole files only, because every write is an atomic
// replace. A write killed midway leaves its temporary sibling, which holds the token; the writer
// removes such leftovers (see remove_leftover_temporaries).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "companion/base/errors.h"
#include "companion/common/time.h"
#include "companion/platform/data_protection.h"
#include "companion/platform/env.h"
#include "companion/relay/pairing.h"

namespace velbrook::relay {

inline constexpr const char* CREDENTIAL_FILE_NAME = "twitch-upload-credential.json";
inline constexpr int CREDENTIAL_SCHEMA_VERSION = 3;

class CredentialStore {
 public:
  // The system's protection kinds (keyring first, then owner-only).
  explicit CredentialStore(std::string path);
  // Protection kinds strongest first; the first that is available writes, every one of them
  // reads. A file written with a stronger kind is never replaced using a weaker one.
  CredentialStore(std::string path,
                  std::vector<std::shared_ptr<platform::DataProtection>> protections,
                  const time::Clock* clock = nullptr, platform::Env* env = nullptr);

  const std::string& path() const { return path_; }
  const std::string& staged_path() const { return staged_path_; }
  const std::string& disabled_path() const { return disabled_path_; }

  // The protection kind in use: that of the strongest kind among the existing files, or else the
  // kind a new write would use.
  std::string protection();
  // The protection kind the active file was written with; empty when there is no active file or
  // its kind cannot be told.
  std::string stored_protection() const;

  // Canonicalises the channel fields (PairingError on a rule), checks the token, removes leftover
  // temporaries and writes the staged file. The active file and the marker stay as they are.
  UploadCredential stage(std::string_view relay_url, std::string_view channel_id,
                         std::string_view channel_login, std::string_view upload_token);
  std::optional<UploadCredential> load();
  std::optional<UploadCredential> load_staged();
  // Makes the staged file the active one, when it still holds `expected` and no marker fences it.
  UploadCredential promote_staged(const UploadCredential& expected);
  // Removes the staged file, then leftover temporaries.
  void discard_staged();
  // Removes the active file, the marker and the staged file, in that order, then leftover
  // temporaries.
  void remove();
  // Removes the temporaries that killed atomic writes of the three files left in their folder:
  // names of the atomic replace's own pattern only, and only those last changed more than a
  // minute ago by the store's clock, so a write under way in another process is never touched.
  // For the one writer, when it constructs its store; a reading store deletes nothing. False when
  // one of them could not be examined or removed.
  bool remove_leftover_temporaries();
  void disable();
  void enable();
  bool is_disabled() const;

 private:
  std::optional<UploadCredential> load_file(const std::string& path);
  // Index in protections_ of the kind an existing file was written with, if it can be told.
  std::optional<std::size_t> file_protection(const std::string& path) const;
  std::optional<std::size_t> strongest_existing() const;
  std::size_t writer_index();
  platform::DataProtection* find_protection(std::string_view name) const;
  // The folder of the three files ("." for a bare file name).
  std::string folder() const;

  std::string path_;
  std::string staged_path_;
  std::string disabled_path_;
  std::vector<std::shared_ptr<platform::DataProtection>> protections_;
  const time::Clock* clock_;
  platform::Env& env_;
};

// Strict standard base64 with padding: any character outside the alphabet fails.
std::optional<std::string> decode_base64_strict(std::string_view text);
std::string encode_base64(std::string_view bytes);

}  // namespace velbrook::relay
