/*
 * Computes SHA-256 through OpenSSL, in one call or as a stream, and a 64-bit XXH3 hash through
 * xxHash. A stream is constructed, updated as often as needed and finished once with finish_hex.
 * When OpenSSL reports a failure, an Error is raised, so a zeroed digest is never returned as a
 * result.
 */
#include "companion/common/hash.h"

#include <openssl/evp.h>
#include <xxhash.h>
#if defined(__x86_64__) || defined(_M_X64)
#include <xxh_x86dispatch.h>
#endif

#include "companion/base/errors.h"

namespace velbrook::hash {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    throw Error(ErrorCode::unavailable, "SHA-256 is not available");
  return digest;
}

std::string to_hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High half first: 0x0a becomes "0a". The unsigned byte keeps both indexes between 0 and 15.
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
  return out;
}

struct Sha256Stream::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_MD_CTX_free accepts null, so this also works after a failed allocation.
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>()) {
  // A throw here still frees the context, because the member context_ is already built.
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
    throw Error(ErrorCode::unavailable, "SHA-256 is not available");
}

// Defined where Context is complete, which unique_ptr needs in order to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1)
    throw Error(ErrorCode::unavailable, "SHA-256 is not available");
}

std::string Sha256Stream::finish_hex() {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest.data(), &length) != 1)
    throw Error(ErrorCode::unavailable, "SHA-256 is not available");
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The dispatching entry picks the widest vector unit the processor has at run time.
std::uint64_t fast_hash64(std::string_view bytes) {
#if defined(__x86_64__) || defined(_M_X64)
  return XXH3_64bits_dispatch(bytes.data(), bytes.size());
#else
  return XXH3_64bits(bytes.data(), bytes.size());
#endif
}

std::string sha256_hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace velbrook::hash
