// Secrets at rest on Linux: AES-256-GCM under a random key that lives in the Secret Service, so
// the sealed file alone opens nowhere else; and the plain owner-only form for machines whose
// session has no Secret Service.
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "companion/platform/data_protection.h"

namespace velbrook::platform {

namespace {

// The size AES-256 takes. base64_decode_key refuses a keyring entry of any other length, so the
// pointer handed to OpenSSL has 32 readable bytes behind it.
constexpr std::size_t KEY_BYTES = 32;
// These lengths, together with MAGIC, fix the layout of a sealed blob: 4 bytes of MAGIC, 12 of
// nonce, the ciphertext, 16 of tag. Ten bytes of plaintext become 4 + 12 + 10 + 16 = 42. Changing
// one of them makes stored blobs unreadable, which calls for a new MAGIC.
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
// Leads every sealed blob, so a later layout can be told apart from this one.
constexpr std::string_view MAGIC = "VSK1";

// The schema name takes part in the keyring search, as does the "purpose" attribute. Renaming
// either one leaves stored keys unfound, and the next protect() would create a new key that cannot
// open older blobs. The static keeps the returned pointer valid for later calls.
const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.quorvane.velbrook.companion.DataKey";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "purpose";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    // libsecret reads the attribute list up to a null name.
    s.attributes[1].name = nullptr;
    return s;
  }();
  return &schema;
}

// Frees the error of one GLib call on every way out. GLib expects the pointer to be null when a
// call starts, so each call gets a holder of its own.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

// Whether a session bus can be reached at all. Without one, libsecret would try to start a bus
// of its own; asking nothing is the honest answer there.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
}

// Base64 turns each started group of 3 bytes into 4 characters, so a 32-byte key gives 4 * 11 =
// 44. EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
std::string base64_encode(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Returns nothing unless the text is exactly one encoded key. A 32-byte key is 44 characters
// ending in one '='; EVP_DecodeBlock reports 33 bytes for it, and taking off the padding leaves
// 32. With no '=' the result would be 33 bytes and with two 31, and both are refused.
std::optional<std::string> base64_decode_key(std::string_view text) {
  if (text.size() != 4 * ((KEY_BYTES + 2) / 3)) return std::nullopt;
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t padding =
      (text.size() >= 1 && text.back() == '=') + (text.size() >= 2 && text[text.size() - 2] == '=');
  out.resize(static_cast<std::size_t>(n) - padding);
  if (out.size() != KEY_BYTES) return std::nullopt;
  return out;
}

// The Secret Service answers, and it has a key for us already or a default collection to keep a
// new one in. A service without any collection (a keyring that was never set up) cannot store a
// key, and would only ask for a password no one can type.
bool keyring_can_hold_key(const std::string& label) {
  ErrorHolder lookup;
  gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &lookup.error, "purpose",
                                              label.c_str(), nullptr);
  // An error means the service did not answer properly. A null secret without an error merely
  // means that no key is stored yet, and the search for a collection below decides.
  if (lookup.error) return false;
  if (secret) {
    secret_password_free(secret);
    return true;
  }
  ErrorHolder connect;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &connect.error);
  if (!service) return false;
  ErrorHolder alias;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &alias.error);
  // A missing default collection can come back as null with no error set, so the pointer decides
  // and not the error.
  bool usable = collection != nullptr;
  if (collection) g_object_unref(collection);
  g_object_unref(service);
  return usable;
}

// Seals with a key kept in the keyring under label_. protect() creates that key on first use,
// while unprotect() just looks it up: a fresh key could not open old bytes. Both ask available()
// first, and the key is fetched again for each call, so no copy stays in the object.
class SecretServiceProtection final : public DataProtection {
 public:
  explicit SecretServiceProtection(std::string key_label) : label_(std::move(key_label)) {}

  const std::string& name() const override { return name_; }

  // The keyring is asked once and the answer kept for the object's life, so a Secret Service that
  // starts or stops later goes unnoticed here. A later failure then shows up as an exception from
  // the key lookup or store.
  bool available() override {
    std::lock_guard lock(mutex_);
    if (!answered_) {
      answered_ = true;
      available_ = session_bus_configured() && keyring_can_hold_key(label_);
    }
    return available_;
  }

  std::string protect(std::string_view plaintext) override {
    if (!available()) throw DataProtectionError("the Secret Service is not available");
    std::string key = find_or_create_key();
    std::string out(MAGIC);
    // Drawn anew for each call, because GCM loses its protection when a nonce repeats under one
    // key. It is no secret and travels in the blob for unprotect() to read.
    unsigned char nonce[NONCE_BYTES];
    if (RAND_bytes(nonce, sizeof nonce) != 1)
      throw DataProtectionError("no random bytes for the nonce");
    out.append(reinterpret_cast<const char*>(nonce), sizeof nonce);

    Cipher ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    std::string sealed(plaintext.size() + TAG_BYTES, '\0');
    auto* sealed_bytes = reinterpret_cast<unsigned char*>(sealed.data());
    // The order matters: choose the cipher, set the nonce length, then give key and nonce. The
    // update with a null output adds name_ as authenticated data that is not stored in the blob,
    // so unprotect() must supply the same name or the tag will not match.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(name_.data()),
                          static_cast<int>(name_.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), sealed_bytes, &length,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1)
      throw DataProtectionError("encryption failed");
    int total = length;
    if (EVP_EncryptFinal_ex(ctx.get(), sealed_bytes + total, &length) != 1)
      throw DataProtectionError("encryption failed");
    total += length;
    // The tag exists only after the final step. It goes directly behind the ciphertext, where
    // unprotect() cuts it off again.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, sealed_bytes + total) != 1)
      throw DataProtectionError("encryption failed");
    sealed.resize(static_cast<std::size_t>(total) + TAG_BYTES);
    out += sealed;
    return out;
  }

  std::string unprotect(std::string_view sealed) override {
    // The smallest valid blob, from an empty plaintext, is 4 + 12 + 16 = 32 bytes. Checking this
    // first keeps the subtractions below from wrapping around, and rejects foreign bytes without
    // asking the keyring.
    if (sealed.size() < MAGIC.size() + NONCE_BYTES + TAG_BYTES ||
        sealed.substr(0, MAGIC.size()) != MAGIC)
      throw DataProtectionError(ErrorCode::corrupt, "the sealed bytes have an unknown layout");
    if (!available()) throw DataProtectionError("the Secret Service is not available");
    std::optional<std::string> key = lookup_key();
    if (!key)
      throw DataProtectionError(ErrorCode::not_found, "the keyring holds no key for these bytes");
    auto nonce = reinterpret_cast<const unsigned char*>(sealed.data() + MAGIC.size());
    std::string_view body = sealed.substr(MAGIC.size() + NONCE_BYTES);
    // For a 42-byte blob, body has 26 bytes: 10 of ciphertext, then 16 of tag.
    std::string_view ciphertext = body.substr(0, body.size() - TAG_BYTES);
    std::string tag(body.substr(body.size() - TAG_BYTES));

    Cipher ctx(EVP_CIPHER_CTX_new());
    // The spare byte keeps the buffer from being empty when the ciphertext is; the resize at the
    // end drops it.
    std::string plain(ciphertext.size() + 1, '\0');
    auto* plain_bytes = reinterpret_cast<unsigned char*>(plain.data());
    int length = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_BYTES, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                           reinterpret_cast<const unsigned char*>(key->data()), nonce) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                          reinterpret_cast<const unsigned char*>(name_.data()),
                          static_cast<int>(name_.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain_bytes, &length,
                          reinterpret_cast<const unsigned char*>(ciphertext.data()),
                          static_cast<int>(ciphertext.size())) != 1)
      throw DataProtectionError("decryption failed");
    int total = length;
    // Until this final step succeeds, the decrypted bytes in plain are unverified and must not
    // leave the method. A wrong key, altered bytes and a different name_ all fail here alike,
    // hence one error for them.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain_bytes + total, &length) != 1)
      throw DataProtectionError(ErrorCode::corrupt,
                                "the sealed bytes do not open with this user's key");
    total += length;
    plain.resize(static_cast<std::size_t>(total));
    return plain;
  }

 private:
  // Tells three outcomes apart: an exception when the keyring cannot be read or holds something
  // that is not a key, nothing when no key is stored, otherwise the 32 raw bytes.
  // find_or_create_key() relies on this, since storing a new key after a failed read could replace
  // a good one.
  std::optional<std::string> lookup_key() {
    ErrorHolder holder;
    gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &holder.error, "purpose",
                                                label_.c_str(), nullptr);
    if (holder.error) throw DataProtectionError("the keyring could not be read");
    if (!secret) return std::nullopt;
    std::optional<std::string> key = base64_decode_key(secret);
    // Freed before the check below, so the throwing path does not leak it.
    secret_password_free(secret);
    if (!key) throw DataProtectionError(ErrorCode::corrupt, "the keyring holds a damaged key");
    return key;
  }

  // Lookup and store happen under one lock. Otherwise two threads using this object could both
  // find nothing and both store a key, the second replacing the one the first had already sealed
  // with.
  std::string find_or_create_key() {
    std::lock_guard lock(mutex_);
    if (auto key = lookup_key()) return *key;
    unsigned char fresh[KEY_BYTES];
    if (RAND_bytes(fresh, sizeof fresh) != 1)
      throw DataProtectionError("no random bytes for the key");
    std::string encoded = base64_encode(fresh, sizeof fresh);
    ErrorHolder holder;
    std::string label = "Velbrook Companion data key (" + label_ + ")";
    gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                 label.c_str(), encoded.c_str(), nullptr,
                                                 &holder.error, "purpose", label_.c_str(), nullptr);
    // Wiped before the result is checked, so the failing path clears the array too.
    OPENSSL_cleanse(fresh, sizeof fresh);
    if (!stored || holder.error) throw DataProtectionError("the keyring did not store the key");
    // Read it back: what protects the file is what the keyring will hand out later.
    auto key = lookup_key();
    if (!key) throw DataProtectionError("the keyring did not keep the key");
    return *key;
  }

  const std::string name_ = SECRET_SERVICE_PROTECTION;
  std::string label_;
  // Guards the remembered answer in available() and the creation of the key.
  std::recursive_mutex mutex_;
  bool answered_ = false;
  bool available_ = false;
};

// Passes bytes through unchanged, with no header or tag. unprotect() therefore reports no damage,
// and a blob sealed by SecretServiceProtection would come back still sealed.
class OwnerOnlyProtection final : public DataProtection {
 public:
  const std::string& name() const override { return name_; }
  bool available() override { return true; }
  std::string protect(std::string_view plaintext) override { return std::string(plaintext); }
  std::string unprotect(std::string_view sealed) override { return std::string(sealed); }

 private:
  const std::string name_ = OWNER_ONLY_PROTECTION;
};

}  // namespace

std::unique_ptr<DataProtection> secret_service_protection(std::string key_label) {
  return std::make_unique<SecretServiceProtection>(std::move(key_label));
}

std::unique_ptr<DataProtection> owner_only_protection() {
  return std::make_unique<OwnerOnlyProtection>();
}

// The sealing form stands before the plain one. The plain one always reports itself available, so
// a caller taking the first available entry reaches it only when the Secret Service is not usable.
std::vector<std::shared_ptr<DataProtection>> system_protections(const std::string& key_label) {
  return {secret_service_protection(key_label), owner_only_protection()};
}

}  // namespace velbrook::platform
