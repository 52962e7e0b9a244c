// Protection of secrets at rest for the current user. A DataProtection seals bytes so that only
// this user on this machine can open them again; each kind has a name that is written beside the
// sealed bytes, so a reader knows which kind opens them. Windows adds its DPAPI kind beside these.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "companion/base/errors.h"

namespace velbrook::platform {

// Protecting or opening failed, or the facility is not there (unavailable, unless the sealed
// bytes or the key are damaged). The message is fit for the user.
VELBROOK_ERROR_KIND_WITH_CODE(DataProtectionError, ErrorCode::unavailable, false);

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // The name written beside sealed bytes ("linux-secret-service-aes-gcm", "owner-only-file").
  virtual const std::string& name() const = 0;
  // Whether protect() can work now. May ask the system once and remember the answer.
  virtual bool available() = 0;
  // Both raise DataProtectionError.
  virtual std::string protect(std::string_view plaintext) = 0;
  virtual std::string unprotect(std::string_view sealed) = 0;
};

inline constexpr const char* SECRET_SERVICE_PROTECTION = "linux-secret-service-aes-gcm";
inline constexpr const char* OWNER_ONLY_PROTECTION = "owner-only-file";

// AES-256-GCM under a random key kept in the Secret Service (the desktop keyring). The key is
// created on the first protect() and found again by its attributes; `key_label` tells the key
// apart in the keyring (one key per purpose).
std::unique_ptr<DataProtection> secret_service_protection(std::string key_label);

// No sealing at all: the bytes are stored as they are, and the file's owner-only mode is the
// only protection. Always available.
std::unique_ptr<DataProtection> owner_only_protection();

// This system's kinds, strongest first: where the strongest is unavailable a writer may use the
// next, but must never replace a file written with a stronger kind by a weaker one.
std::vector<std::shared_ptr<DataProtection>> system_protections(const std::string& key_label);

}  // namespace velbrook::platform
