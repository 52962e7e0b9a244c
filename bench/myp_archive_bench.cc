// The MYP archive reader on a synthetic 256 MiB archive of 5,000 zlib-compressed entries in five
// chained tables, 120 of them wanted (spread over every table, the last in the last table, so the
// walk cannot end early): the bytes the walk reads against the tables plus the wanted payloads,
// and its time against zlib's own inflate of the same payloads into buffers of the known size
// (once from memory, once with each payload read from the file first). Best of several rounds.
// Prints one JSON object.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "companion/assets/myp_archive.h"
#include "companion/common/files.h"
#include "companion/common/json.h"
#include "tests/support/counting_env.h"
#include "tests/support/myp_builder.h"

namespace {

using namespace velbrook;

constexpr std::uint64_t ARCHIVE_BYTES = 256ull << 20;
constexpr int ENTRIES = 5000;
constexpr int WANTED = 120;
constexpr int ENTRIES_PER_TABLE = 1000;
constexpr std::size_t RAW_BYTES = 104 << 10;  // compresses to a little under the slot size
constexpr int DISTINCT_UNWANTED = 32;         // unwanted payloads are never read: a few suffice
constexpr int ROUNDS = 7;

std::string entry_path(int i) { return "interface/bench/texture" + std::to_string(i) + ".dds"; }
// Every 41st entry, 120 in all, the last of them (entry 4919) in the last table.
bool is_wanted(int i) { return i % 41 == 40 && i / 41 < WANTED; }

// Texture-like bytes: runs and a small alphabet, about 2:1 under zlib.
std::string raw_payload(std::uint64_t seed) {
  std::string out(RAW_BYTES, '\0');
  std::uint64_t x = seed * 6364136223846793005ull + 1442695040888963407ull;
  for (std::size_t i = 0; i < out.size();) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const char symbol = static_cast<char>(0x40 + ((x >> 33) & 15));
    const std::size_t run = 1 + ((x >> 45) & 1);
    for (std::size_t r = 0; r < run && i < out.size(); ++r) out[i++] = symbol;
  }
  return out;
}

// The archive, built once per path and reused while it has the expected size.
void ensure_archive(const std::string& path) {
  const std::uint64_t slot = (ARCHIVE_BYTES - 20 - 5 * 12 - ENTRIES * assets::ENTRY_SIZE) / ENTRIES;
  if (files::status(path).size >= ARCHIVE_BYTES) return;
  std::vector<std::string> unwanted;
  for (int i = 0; i < DISTINCT_UNWANTED; ++i)
    unwanted.push_back(testing::zlib_compress(raw_payload(1000000 + i)));
  testing::MypBuilder builder;
  for (int i = 0; i < ENTRIES; ++i) {
    if (i > 0 && i % ENTRIES_PER_TABLE == 0) builder.next_table();
    std::string stored =
        is_wanted(i) ? testing::zlib_compress(raw_payload(i)) : unwanted[i % DISTINCT_UNWANTED];
    if (stored.size() > slot) throw std::runtime_error("payload larger than its slot");
    const auto header = static_cast<std::uint32_t>(slot - stored.size());
    builder.add({.path = entry_path(i),
                 .bytes = std::move(stored),
                 .flag_override = 1,
                 .header_size = header,
                 .unpacked_size = RAW_BYTES});
  }
  testing::MypImage image = builder.build();
  image.bytes.resize(std::max<std::uint64_t>(image.bytes.size(), ARCHIVE_BYTES), '\0');
  files::atomic_replace(path, image.bytes);
}

template <typename Work>
double best_ms(Work work) {
  double best = std::numeric_limits<double>::infinity();
  for (int round = 0; round < ROUNDS; ++round) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  const char* given = std::getenv("VELBROOK_BENCH_MYP");
  const std::string path = given && *given ? given : "/tmp/velbrook-bench-256mib.myp";
  ensure_archive(path);

  assets::Targets targets;
  for (int i = 0; i < ENTRIES; ++i)
    if (is_wanted(i)) targets.emplace(assets::warhammer_hash(entry_path(i)), entry_path(i));

  // What the walk reads, and what it would have to read at the least.
  testing::CountingEnv counting(platform::Env::system());
  const auto found = assets::read_entries(path, targets, counting);
  if (found.size() != targets.size()) throw std::runtime_error("wanted entries missing");
  const std::uint64_t archive_bytes = files::status(path).size;

  // The wanted payloads' places, from the tables, for the side-by-side inflate.
  struct Payload {
    std::uint64_t offset;
    std::uint32_t stored;
  };
  std::vector<Payload> payloads;
  std::uint64_t table_bytes = 8;  // the first table's offset
  {
    auto file = *files::OpenFile::open(path);
    auto le32 = [](const std::string& s, std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
      return v;
    };
    std::string head = file.read_at(12, 8);
    std::uint64_t table = le32(head, 0) | std::uint64_t{le32(head, 4)} << 32;
    while (table != 0) {
      std::string t = file.read_at(table, 12);
      const std::uint32_t count = le32(t, 0);
      std::string records = file.read_at(table + 12, count * assets::ENTRY_SIZE);
      table_bytes += 12 + records.size();
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = i * assets::ENTRY_SIZE;
        if (targets.contains({le32(records, at + 24), le32(records, at + 20)}))
          payloads.push_back(
              {le32(records, at) + std::uint64_t{le32(records, at + 8)}, le32(records, at + 12)});
      }
      table = le32(t, 4) | std::uint64_t{le32(t, 8)} << 32;
    }
  }
  std::uint64_t payload_bytes = 0;
  std::vector<std::string> stored;
  for (const Payload& p : payloads) {
    payload_bytes += p.stored;
    stored.push_back(files::read_range(path, p.offset, p.stored));
  }

  std::uint64_t sink = 0;
  // Every wanted payload inflates to RAW_BYTES: zlib is given a buffer of exactly that size.
  auto inflate_known = [&](const std::string& bytes) {
    std::string out(RAW_BYTES, '\0');
    uLongf size = RAW_BYTES;
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                   reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()) != Z_OK)
      throw std::runtime_error("uncompress failed");
    sink += size;
  };
  const double reader_ms = best_ms([&] { sink += assets::read_entries(path, targets).size(); });
  const double zlib_ms = best_ms([&] {
    for (const std::string& bytes : stored) inflate_known(bytes);
  });
  const double zlib_with_reads_ms = best_ms([&] {
    auto file = *files::OpenFile::open(path);
    for (const Payload& p : payloads) inflate_known(file.read_at(p.offset, p.stored));
  });

  boost::json::object out;
  out["archive_bytes"] = archive_bytes;
  out["entries"] = ENTRIES;
  out["wanted"] = targets.size();
  out["bytes_read"] = counting.bytes_read.load();
  out["tables_and_wanted_payload_bytes"] = table_bytes + payload_bytes;
  out["wanted_payload_bytes"] = payload_bytes;
  out["reader_ms"] = reader_ms;
  out["zlib_inflate_ms"] = zlib_ms;
  out["zlib_read_and_inflate_ms"] = zlib_with_reads_ms;
  out["reader_over_zlib_inflate"] = reader_ms / zlib_ms;
  out["reader_over_zlib_read_and_inflate"] = reader_ms / zlib_with_reads_ms;
  out["checksum"] = sink % 1000;
  std::cout << json::sorted_line(out) << std::endl;
  return 0;
}
