// Builds small MYP archives in memory for tests and benchmarks: entries stored or zlib-compressed,
// spread over chained file tables, with the byte positions of every table and entry record kept so
// a test can damage exactly the field it means to. Link velbrook_assets (it brings zlib).
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "companion/assets/myp_archive.h"

namespace velbrook::testing {

struct MypEntry {
  std::string path{};  // hashed unless key is given
  std::string bytes{};
  bool compressed = false;
  std::optional<assets::ArchiveKey> key{};
  std::uint8_t flag_override = 0xFF;  // written instead of the real flag unless 0xFF
  std::uint32_t header_size = 0;      // filler bytes before the payload
  bool empty_slot = false;            // written with a stored size of 0
  std::uint32_t unpacked_size = 0;    // the recorded unpacked size when set, else that of bytes
};

struct MypImage {
  std::string bytes{};
  std::vector<std::uint64_t> tables;   // offset of each file table, in chain order
  std::vector<std::uint64_t> records;  // offset of each entry's 34-byte record, in add order
};

inline void put_le32(std::string& out, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
}
inline void put_le64(std::string& out, std::uint64_t at, std::uint64_t value) {
  put_le32(out, at, static_cast<std::uint32_t>(value));
  put_le32(out, at + 4, static_cast<std::uint32_t>(value >> 32));
}

inline std::string zlib_compress(const std::string& bytes, int level = Z_DEFAULT_COMPRESSION) {
  uLongf size = compressBound(bytes.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), level) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

class MypBuilder {
 public:
  // Adds to the current table.
  MypBuilder& add(MypEntry entry) {
    if (tables_.empty()) tables_.emplace_back();
    tables_.back().push_back(std::move(entry));
    return *this;
  }
  MypBuilder& add(std::string path, std::string bytes, bool compressed = false) {
    return add(
        MypEntry{.path = std::move(path), .bytes = std::move(bytes), .compressed = compressed});
  }
  // Later entries go to a new table chained after the current one.
  MypBuilder& next_table() {
    tables_.emplace_back();
    return *this;
  }

  // Layout: 20-byte header, every payload, then the tables in chain order.
  MypImage build() const {
    MypImage image;
    image.bytes.assign(20, '\0');
    image.bytes.replace(0, 4, "MYP\0", 4);
    struct Placed {
      std::uint64_t offset;
      std::uint32_t stored;
    };
    std::vector<std::vector<Placed>> placed;
    for (const auto& table : tables_) {
      placed.emplace_back();
      for (const auto& entry : table) {
        std::string payload = entry.compressed ? zlib_compress(entry.bytes) : entry.bytes;
        std::uint64_t offset = image.bytes.size();
        image.bytes.append(entry.header_size, 'h');
        image.bytes += payload;
        placed.back().push_back({offset, static_cast<std::uint32_t>(payload.size())});
      }
    }
    std::vector<std::uint64_t> table_offsets;
    std::uint64_t at = image.bytes.size();
    for (const auto& table : tables_) {
      table_offsets.push_back(at);
      at += 12 + assets::ENTRY_SIZE * table.size();
    }
    put_le64(image.bytes, 12, table_offsets.empty() ? 0 : table_offsets[0]);
    for (std::size_t t = 0; t < tables_.size(); ++t) {
      std::string head(12, '\0');
      put_le32(head, 0, static_cast<std::uint32_t>(tables_[t].size()));
      put_le64(head, 4, t + 1 < tables_.size() ? table_offsets[t + 1] : 0);
      image.bytes += head;
      for (std::size_t i = 0; i < tables_[t].size(); ++i) {
        const MypEntry& entry = tables_[t][i];
        const assets::ArchiveKey key = entry.key ? *entry.key : assets::warhammer_hash(entry.path);
        std::string record(assets::ENTRY_SIZE, '\0');
        put_le64(record, 0, placed[t][i].offset);
        put_le32(record, 8, entry.header_size);
        put_le32(record, 12, entry.empty_slot ? 0 : placed[t][i].stored);
        put_le32(record, 16,
                 entry.unpacked_size ? entry.unpacked_size
                                     : static_cast<std::uint32_t>(entry.bytes.size()));
        put_le32(record, 20, key.short_hash);
        put_le32(record, 24, key.path_hash);
        record[32] = static_cast<char>(entry.flag_override != 0xFF ? entry.flag_override
                                       : entry.compressed          ? 1
                                                                   : 0);
        image.records.push_back(image.bytes.size());
        image.bytes += record;
      }
    }
    image.tables = std::move(table_offsets);
    return image;
  }

 private:
  std::vector<std::vector<MypEntry>> tables_;
};

}  // namespace velbrook::testing
