// SHA-256, the one digest of the program (payload hashes, catalog hashes, redaction in logs).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velbrook::hash {

std::array<unsigned char, 32> sha256(std::string_view bytes);
// Lowercase hexadecimal, 64 characters.
std::string sha256_hex(std::string_view bytes);
std::string to_hex(std::string_view bytes);

// SHA-256 over bytes that arrive in pieces, so a large file is digested without holding it.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // Lowercase hexadecimal of everything given so far; the stream is finished afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// A fast 64-bit hash for in-memory tables (never for anything that must resist tampering).
std::uint64_t fast_hash64(std::string_view bytes);

}  // namespace velbrook::hash
