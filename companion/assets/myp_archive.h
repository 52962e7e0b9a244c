// Reads the game client's MYP archives. An archive keeps no file names: an entry is found by a
// pair of 32-bit hashes of its path (warhammer_hash), or through a hash list that maps paths to
// keys. One walk of the archive's chained file tables returns the bytes of every wanted entry,
// inflating zlib-compressed ones, and ends as soon as all are found; unwanted payloads are never
// read. The archive is outside input: every offset, size and count is checked against the file's
// size before use, so a corrupt or truncated archive is a clear failure (velbrook::Error with code
// corrupt), never a crash, a hang or an unbounded allocation. Nothing here writes to an archive.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "companion/platform/env.h"

namespace velbrook::assets {

// The seed of the path hash (0xDEADBEEF).
inline constexpr std::uint32_t WARHAMMER_HASH_SEED = 3735928559u;
// The hash list's default file name, in the current folder.
inline constexpr std::string_view DEFAULT_HASHFILE = "hashes_filename.txt";
// Bytes of one file-table entry.
inline constexpr std::uint64_t ENTRY_SIZE = 34;
// No entry is read or inflated beyond this many bytes.
inline constexpr std::uint64_t MAX_ENTRY_BYTES = 64ull * 1024 * 1024;

struct ArchiveKey {
  std::uint32_t path_hash = 0;
  std::uint32_t short_hash = 0;
  auto operator<=>(const ArchiveKey&) const = default;
};

// "1F99184A#40D466E1": both halves in eight upper-case hexadecimal digits.
std::string format_key(const ArchiveKey& key);

// A hash written in hexadecimal: one to eight digits, nothing else.
std::optional<std::uint32_t> parse_hash_half(std::string_view text);

// Blanks at both ends trimmed, lower-cased, every backslash turned into a slash.
std::string normalise_archive_path(std::string_view archive_path);

// The key of the normalised path. A path that is not ASCII after normalisation raises
// invalid_argument "cannot compute Warhammer hash for non-ASCII path '{path}'".
ArchiveKey warhammer_hash(std::string_view archive_path, std::uint32_t seed = WARHAMMER_HASH_SEED);

// Normalised archive path to key.
using HashIndex = std::map<std::string, ArchiveKey, std::less<>>;

// Parses hash list text: lines "PATHHASH#SHORTHASH#archive/path[#...]" in hexadecimal; lines that
// do not parse are skipped, a later line for a path replaces an earlier one.
HashIndex parse_hash_index(std::string_view text);
// Reads a hash list file (UTF-8, undecodable bytes replaced). A missing or unreadable file raises
// FileError for the caller to handle.
HashIndex load_hash_index(const std::string& hashfile,
                          platform::Env& env = platform::Env::system());

enum class KeyOrigin { hashfile, computed };
// "hashfile" or "computed".
std::string_view key_origin_name(KeyOrigin origin);

struct ResolvedKey {
  ArchiveKey key;
  KeyOrigin origin = KeyOrigin::computed;
};

// The index's key when the normalised path is in it, else the computed hash.
ResolvedKey resolve_archive_key(std::string_view archive_path, const HashIndex& index);
// The same with the hash list read from hashfile; an unreadable file counts as an empty index.
ResolvedKey lookup_hashes(std::string_view archive_path, const std::string& hashfile,
                          platform::Env& env = platform::Env::system());

// Wanted keys, each with the path it is shown under.
using Targets = std::map<ArchiveKey, std::string>;
// Told after each wanted entry is read, with the number found so far and the number wanted (for
// progress displays).
using FoundCallback = std::function<void(std::size_t found, std::size_t wanted)>;

// The bytes of every wanted key the archive holds (inflated when compressed); keys it lacks are
// simply absent. A missing archive raises FileError (code not_found); a truncated archive header,
// a table chain that loops or overlaps itself, a wanted entry that lies outside the file or is
// larger than MAX_ENTRY_BYTES, a corrupt zlib stream and a compression flag other than 0 and 1
// ("unsupported compression flag {flag} for {display path}") fail the whole read.
std::map<ArchiveKey, std::string> read_entries(const std::string& archive, const Targets& targets,
                                               platform::Env& env = platform::Env::system(),
                                               const FoundCallback& on_found = {});

struct ExtractedEntry {
  std::string display_path;
  std::string written_path;
  std::uint64_t size = 0;
};

// The same walk; each found entry is written (atomically) into out_dir, created when needed, under
// the last component of its display path. A display path without a usable last component raises
// invalid_argument before the archive is read.
std::map<ArchiveKey, ExtractedEntry> extract(const std::string& archive, const Targets& targets,
                                             const std::string& out_dir,
                                             platform::Env& env = platform::Env::system(),
                                             const FoundCallback& on_found = {});

// Reads an extracted string table as UTF-16 (little-endian unless a byte-order mark says
// otherwise) and writes a UTF-8 copy beside it named raw_path + ".utf8.txt"; returns that path.
std::string decode_string_table(const std::string& raw_path,
                                platform::Env& env = platform::Env::system());

}  // namespace velbrook::assets
