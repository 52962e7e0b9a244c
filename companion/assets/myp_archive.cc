/*
 * Finds wanted entries in an archive by the hash of their path and hands back their bytes. A path
 * becomes a key through a parsed hash list or, when the list lacks it, through the hash computed
 * here; both routes normalise the path first, so case and slash style do not matter. The walk then
 * follows the chain of file tables, checks each wanted entry against the file size, reads it and
 * inflates it when flagged. read_entries returns the payloads in memory, and extract writes them
 * out only after the whole walk has succeeded.
 */
#include "companion/assets/myp_archive.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/common/unicode.h"

namespace velbrook::assets {

namespace {

constexpr std::uint64_t ARCHIVE_HEADER_END = 20;  // the first table's offset sits at bytes 12-19
// A table begins with its entry count in 4 bytes and the offset of the next table in 8; the
// entries follow directly.
constexpr std::uint64_t TABLE_HEADER_SIZE = 12;
// Entries are read in pieces of at most this many, so a table that claims a huge count costs no
// more memory than one piece.
constexpr std::uint64_t ENTRIES_PER_READ = 4096;

// Assembles the value byte by byte, so neither the host's byte order nor the alignment of p
// matters. Widening to 32 unsigned bits first keeps the shift by 24 out of an int's sign bit.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

std::uint64_t le64(const unsigned char* p) { return le32(p) | std::uint64_t{le32(p + 4)} << 32; }

const unsigned char* bytes_of(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Rotates left. k must stay within 1 to 31, since a shift by 32 is undefined; the calls below use
// 4 to 25.
std::uint32_t rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// The mixing round of the lookup3 hash, run for each 12-byte block before the last. Statements
// read what earlier ones changed, so altering the order or a constant changes the keys of paths
// longer than 12 bytes.
void mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  a -= c, a ^= rot(c, 4), c += b;
  b -= a, b ^= rot(a, 6), a += c;
  c -= b, c ^= rot(b, 8), b += a;
  a -= c, a ^= rot(c, 16), c += b;
  b -= a, b ^= rot(a, 19), a += c;
  c -= b, c ^= rot(b, 4), b += a;
}

void final_mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  c ^= b, c -= rot(b, 14);
  a ^= c, a -= rot(c, 11);
  b ^= a, b -= rot(a, 25);
  c ^= b, c -= rot(b, 16);
  a ^= c, a -= rot(c, 4);
  b ^= a, b -= rot(a, 14);
  c ^= b, c -= rot(b, 24);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

}  // namespace

// The limit of eight digits is what keeps the value within 32 bits. A 0x prefix, a sign or a blank
// makes the whole text fail.
std::optional<std::uint32_t> parse_hash_half(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (char ch : text) {
    int digit;
    if (ch >= '0' && ch <= '9')
      digit = ch - '0';
    else if (ch >= 'a' && ch <= 'f')
      digit = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F')
      digit = ch - 'A' + 10;
    else
      return std::nullopt;
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

namespace {

Error corrupt(const std::string& archive, const std::string& what) {
  return Error(ErrorCode::corrupt, "corrupt archive '" + archive + "': " + what);
}

std::string describe(const ArchiveKey& key, const std::string& display_path) {
  return format_key(key) + " " + display_path;
}

// Inflates one complete zlib stream, refusing output beyond MAX_ENTRY_BYTES. Bytes after the end
// of the stream are ignored. size_hint (the entry's recorded unpacked size) only sizes the first
// buffer: the stream alone decides the result, and a wrong hint costs a regrowth or a shrink.
std::string inflate_entry(const std::string& archive, const std::string& stored,
                          std::uint64_t size_hint, const std::string& what) {
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw std::bad_alloc();
  // Declared only after inflateInit has succeeded, so inflateEnd runs on every later exit, throws
  // included, and never on a stream that was not set up.
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&stream};

  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stored.data()));
  // The cast loses nothing, because walk refuses stored sizes above MAX_ENTRY_BYTES before it
  // calls this.
  stream.avail_in = static_cast<uInt>(stored.size());
  // Without a usable hint, start at four times the stored size (textures and tables shrink two to
  // four times) and double.
  const std::uint64_t first =
      size_hint > 0 ? size_hint : std::max<std::uint64_t>(1 << 12, stored.size() * 4);
  // With no hint, 1,000 stored bytes start with a buffer of 4,096 and 10,000 with 40,000. The cap
  // applies to a hint as well, so a huge recorded size cannot cause a huge allocation.
  std::string out(std::min(MAX_ENTRY_BYTES, first), '\0');
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() == MAX_ENTRY_BYTES) {
        // Full at the limit: the stream may still end here without another byte.
        unsigned char probe;
        // One spare byte of output lets zlib work through the rest of the stream. Only an end
        // reached with that byte untouched means the entry is exactly at the limit.
        stream.next_out = &probe;
        stream.avail_out = 1;
        int rc = inflate(&stream, Z_NO_FLUSH);
        if (rc == Z_STREAM_END && stream.avail_out == 1) break;
        throw corrupt(archive, "entry " + what + " inflates beyond " +
                                   std::to_string(MAX_ENTRY_BYTES) + " bytes");
      }
      out.resize(std::min<std::uint64_t>(MAX_ENTRY_BYTES, out.size() * 2));
    }
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(out.size() - produced);
    int rc = inflate(&stream, Z_NO_FLUSH);
    produced = out.size() - stream.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // Z_BUF_ERROR means no progress was possible. With room left in the output, the input must
    // have run out; with none left, the next turn grows the buffer and goes on.
    if (rc == Z_BUF_ERROR && stream.avail_out != 0)
      throw corrupt(archive, "entry " + what + ": truncated zlib stream");
    if (rc == Z_BUF_ERROR) continue;
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    throw corrupt(archive, "entry " + what + ": invalid zlib stream (" +
                               (stream.msg ? stream.msg : "unknown error") + ")");
  }
  out.resize(produced);
  // A hint far above the real size must not keep its buffer alive with the result.
  if (out.capacity() > 2 * produced + 4096) out.shrink_to_fit();
  return out;
}

// One walk of the table chain; found receives the payload of every wanted key.
void walk(const std::string& archive, const Targets& targets,
          std::map<ArchiveKey, std::string>& found, platform::Env& env,
          const FoundCallback& on_found) {
  auto file = files::OpenFile::open(archive, env);
  if (!file)
    throw FileError(ErrorCode::not_found, "cannot open archive '" + archive +
                                              "': " + std::generic_category().message(ENOENT));
  // With nothing wanted the archive only has to exist; its header is not read.
  if (targets.empty()) return;
  const std::uint64_t size = file->status().size;

  const std::string header = file->read_at(12, ARCHIVE_HEADER_END - 12);
  if (header.size() < ARCHIVE_HEADER_END - 12)
    throw corrupt(archive, "truncated archive header (" + std::to_string(size) + " bytes)");
  std::uint64_t table = le64(bytes_of(header));

  std::set<std::uint64_t> visited;
  // Tables of a sound archive never share bytes, so together they fit in the file; a chain that
  // reads more than that revisits bytes, and refusing it bounds the walk by the file's size.
  std::uint64_t table_bytes = 0;
  // An offset of 0 ends the chain. A table seen twice is an error, while one that starts too close
  // to the end of the file just ends the walk and leaves the remaining keys absent.
  while (table != 0 && found.size() < targets.size()) {
    if (!visited.insert(table).second)
      throw corrupt(archive, "the file table chain loops back to offset " + std::to_string(table));
    if (table > size || size - table < TABLE_HEADER_SIZE) break;
    const std::string head = file->read_at(table, TABLE_HEADER_SIZE);
    if (head.size() < TABLE_HEADER_SIZE) break;
    const std::uint64_t claimed = le32(bytes_of(head));
    const std::uint64_t next = le64(bytes_of(head) + 4);
    // A table whose entries run past the end of the file ends early.
    const std::uint64_t count = std::min(claimed, (size - table - TABLE_HEADER_SIZE) / ENTRY_SIZE);
    // Counts the clamped entries, not the claimed ones: a table of 100 entries adds 12 + 100 * 34
    // = 3,412 bytes.
    table_bytes += TABLE_HEADER_SIZE + count * ENTRY_SIZE;
    if (table_bytes > size)
      throw corrupt(archive, "file tables overlap (table at offset " + std::to_string(table) + ")");

    for (std::uint64_t first = 0; first < count && found.size() < targets.size();) {
      const std::uint64_t piece = std::min(ENTRIES_PER_READ, count - first);
      const std::string raw =
          file->read_at(table + TABLE_HEADER_SIZE + first * ENTRY_SIZE, piece * ENTRY_SIZE);
      const std::uint64_t got = raw.size() / ENTRY_SIZE;
      for (std::uint64_t i = 0; i < got; ++i) {
        const unsigned char* e = bytes_of(raw) + i * ENTRY_SIZE;
        // Within the 34 bytes: data offset at 0, header size at 8, stored size at 12, unpacked
        // size at 16, short hash at 20, path hash at 24 and compression flag at 32.
        const std::uint64_t data_offset = le64(e);
        const std::uint64_t header_size = le32(e + 8);
        const std::uint64_t stored_size = le32(e + 12);
        if (le32(e) == 0 || stored_size == 0) continue;  // an empty slot
        const ArchiveKey key{le32(e + 24), le32(e + 20)};
        auto wanted = targets.find(key);
        // The first entry read for a key wins and later duplicates are passed over. The checks
        // below apply to wanted entries alone, so damage in other entries does not fail the read.
        if (wanted == targets.end() || found.contains(key)) continue;

        const unsigned flag = e[32];
        if (flag > 1)
          throw Error(ErrorCode::corrupt, "unsupported compression flag " + std::to_string(flag) +
                                              " for " + wanted->second);
        const std::string what = describe(key, wanted->second);
        // Each test subtracts only what the one before has shown to fit, so nothing wraps. In a
        // file of 1,000 bytes, an entry at 900 with a 40-byte header may store at most 60 bytes.
        if (data_offset > size || header_size > size - data_offset ||
            stored_size > size - data_offset - header_size)
          throw corrupt(archive, "entry " + what + " lies beyond the end of the file");
        // Has to precede the read, because it bounds the memory that read takes.
        if (stored_size > MAX_ENTRY_BYTES)
          throw corrupt(archive, "entry " + what + " is larger than " +
                                     std::to_string(MAX_ENTRY_BYTES) + " bytes");
        std::string payload = file->read_at(data_offset + header_size, stored_size);
        if (payload.size() != stored_size)
          throw corrupt(archive, "entry " + what + " is truncated");
        found.emplace(key, flag == 1 ? inflate_entry(archive, payload, le32(e + 16), what)
                                     : std::move(payload));
        if (on_found) on_found(found.size(), targets.size());
        if (found.size() == targets.size()) return;
      }
      if (got < piece) break;  // the file shrank under the walk: this table ends here
      first += piece;
    }
    table = next;
  }
}

// The file name an extracted entry is written under: the display path's last component.
std::string output_name(const std::string& display_path) {
  // Display paths need not be normalised, so both separators count. Names that stand for a folder
  // are refused, as no file can be written under them.
  const std::size_t slash = display_path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? display_path : display_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    throw Error(ErrorCode::invalid_argument,
                "cannot extract '" + display_path + "': its path has no file name");
  return name;
}

}  // namespace

std::string format_key(const ArchiveKey& key) {
  char text[18];
  std::snprintf(text, sizeof text, "%08X#%08X", key.path_hash, key.short_hash);
  return text;
}

// Changes ASCII letters only; the bytes of other characters are not lower-cased, and
// warhammer_hash refuses a path that still holds them.
std::string normalise_archive_path(std::string_view archive_path) {
  std::string path(unicode::trim(archive_path));
  for (char& ch : path) {
    if (ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch - 'A' + 'a');
    else if (ch == '\\')
      ch = '/';
  }
  return path;
}

ArchiveKey warhammer_hash(std::string_view archive_path, std::uint32_t seed) {
  const std::string path = normalise_archive_path(archive_path);
  if (!is_ascii(path))
    throw Error(ErrorCode::invalid_argument, "cannot compute Warhammer hash for non-ASCII path '" +
                                                 unicode::decode_utf8(path) + "'");
  if (path.empty()) return {seed, 0};

  const auto* k = reinterpret_cast<const unsigned char*>(path.data());
  std::size_t length = path.size();
  std::uint32_t a, b, c;
  a = b = c = seed + static_cast<std::uint32_t>(length);
  // Strictly more than 12, so the tail below has at least one byte. A 12-byte path skips mix
  // entirely; one of 25 bytes takes two rounds and leaves 1.
  while (length > 12) {
    a += le32(k);
    b += le32(k + 4);
    c += le32(k + 8);
    mix(a, b, c);
    k += 12;
    length -= 12;
  }
  // The last 1 to 12 bytes, little-endian into a, b and c.
  std::uint32_t tail[3] = {0, 0, 0};
  // Byte 5, for example, goes into tail[1] shifted left by 8; positions past the end stay zero.
  for (std::size_t i = 0; i < length; ++i) tail[i / 4] |= std::uint32_t{k[i]} << (8 * (i % 4));
  a += tail[0];
  b += tail[1];
  c += tail[2];
  final_mix(a, b, c);
  return {b, c};
}

HashIndex parse_hash_index(std::string_view text) {
  HashIndex index;
  while (!text.empty()) {
    // Without a final line break find returns npos, which the clamp turns into the rest of the
    // text; the clamp on the removal then empties it and ends the loop.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = unicode::trim(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));

    const std::size_t first = line.find('#');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find('#', first + 1);
    if (second == std::string_view::npos) continue;
    const std::size_t third = line.find('#', second + 1);
    const auto path_hash = parse_hash_half(line.substr(0, first));
    const auto short_hash = parse_hash_half(line.substr(first + 1, second - first - 1));
    if (!path_hash || !short_hash) continue;
    // The third "#" is optional, and what follows it is dropped: "1F#2A#a/b.dds#99" maps a/b.dds
    // to the halves 0x1F and 0x2A.
    const std::string_view path =
        line.substr(second + 1, third == std::string_view::npos ? third : third - second - 1);
    index.insert_or_assign(normalise_archive_path(path), ArchiveKey{*path_hash, *short_hash});
  }
  return index;
}

HashIndex load_hash_index(const std::string& hashfile, platform::Env& env) {
  return parse_hash_index(unicode::decode_utf8_owned(files::read_bytes(hashfile, env)));
}

std::string_view key_origin_name(KeyOrigin origin) {
  return origin == KeyOrigin::hashfile ? "hashfile" : "computed";
}

// A listed key is taken without computing the hash, so a non-ASCII path works when the list has it
// and raises only when it does not.
ResolvedKey resolve_archive_key(std::string_view archive_path, const HashIndex& index) {
  auto it = index.find(normalise_archive_path(archive_path));
  if (it != index.end()) return {it->second, KeyOrigin::hashfile};
  return {warhammer_hash(archive_path), KeyOrigin::computed};
}

ResolvedKey lookup_hashes(std::string_view archive_path, const std::string& hashfile,
                          platform::Env& env) {
  // Reads the whole list on each call. For many paths, one load_hash_index followed by
  // resolve_archive_key for each path saves the repeated reads.
  HashIndex index;
  try {
    index = load_hash_index(hashfile, env);
  } catch (const FileError&) {
    // Without a readable hash list every path is hashed.
  }
  return resolve_archive_key(archive_path, index);
}

std::map<ArchiveKey, std::string> read_entries(const std::string& archive, const Targets& targets,
                                               platform::Env& env, const FoundCallback& on_found) {
  std::map<ArchiveKey, std::string> found;
  walk(archive, targets, found, env, on_found);
  return found;
}

std::map<ArchiveKey, ExtractedEntry> extract(const std::string& archive, const Targets& targets,
                                             const std::string& out_dir, platform::Env& env,
                                             const FoundCallback& on_found) {
  std::map<ArchiveKey, std::string> names;
  for (const auto& [key, display_path] : targets) names.emplace(key, output_name(display_path));
  // The payloads are all in memory before the folder is made or a file written, so a corrupt
  // archive leaves the disk as it was.
  std::map<ArchiveKey, std::string> found = read_entries(archive, targets, env, on_found);

  std::map<ArchiveKey, ExtractedEntry> written;
  try {
    env.create_folders(out_dir);
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
  for (auto& [key, bytes] : found) {
    const std::string path = (std::filesystem::path(out_dir) / names.at(key)).string();
    files::atomic_replace(path, bytes, 0644, env);
    written.emplace(key, ExtractedEntry{targets.at(key), path, bytes.size()});
  }
  return written;
}

std::string decode_string_table(const std::string& raw_path, platform::Env& env) {
  const std::string raw = files::read_bytes(raw_path, env);
  std::string_view body = raw;
  bool little_endian = true;
  if (body.starts_with("\xFF\xFE")) {
    body.remove_prefix(2);
  } else if (body.starts_with("\xFE\xFF")) {
    little_endian = false;
    body.remove_prefix(2);
  }
  const std::string copy = raw_path + ".utf8.txt";
  files::atomic_replace(copy, unicode::decode_utf16(body, little_endian), 0644, env);
  return copy;
}

}  // namespace velbrook::assets
