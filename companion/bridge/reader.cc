// The reader's caches and its reads of files: the only place in the bridge that touches the disk.
#include "companion/bridge/reader.h"

#include <atomic>
#include <cstdio>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "companion/base/errors.h"
#include "companion/bridge/snapshot_validation.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/time.h"

namespace velbrook::bridge {

namespace {

// A full read takes the file this many bytes at a time, so its memory does not grow with the file.
constexpr std::uint64_t READ_PIECE_BYTES = std::uint64_t{1} << 20;

// Least-recently-used cache of decoded lines keyed by the exact raw text. Lines are hashed once
// per lookup: a miss reuses the hash for its insertion, and an entry keeps its hash for its
// eviction.
class DecodeCache {
 public:
  struct Key {
    std::string_view text;
    std::size_t hash;
    bool operator==(const Key& other) const {
      // An entry's own key is found again by its address, without comparing the whole line.
      return hash == other.hash && text.size() == other.text.size() &&
             (text.data() == other.text.data() || text == other.text);
    }
  };
  static Key key_of(std::string_view line) { return {line, hash::fast_hash64(line)}; }

  DecodeCache() { index_.reserve(DECODE_CACHE_LINES + 1); }

  std::shared_ptr<const ParsedBridgeLine> find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->parsed;
  }

  void insert(const Key& key, std::shared_ptr<const ParsedBridgeLine> parsed) {
    std::lock_guard lock(mutex_);
    order_.push_front(Entry{std::string(key.text), key.hash, std::move(parsed)});
    if (!index_.emplace(Key{order_.front().text, key.hash}, order_.begin()).second) {
      order_.pop_front();  // another thread decoded the same line meanwhile
      return;
    }
    bytes_ += key.text.size();
    while (order_.size() > DECODE_CACHE_LINES || bytes_ > DECODE_CACHE_BYTES) {
      bytes_ -= order_.back().text.size();
      index_.erase(Key{order_.back().text, order_.back().hash});
      order_.pop_back();
    }
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

 private:
  struct Entry {
    std::string text;
    std::size_t hash;
    std::shared_ptr<const ParsedBridgeLine> parsed;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.hash; }
  };
  mutable std::mutex mutex_;
  std::list<Entry> order_;
  std::size_t bytes_ = 0;  // raw text held by order_
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

struct SchemaKey {
  std::string path;
  std::int64_t mtime_ns;
  std::uint64_t size;
  bool operator<(const SchemaKey& other) const {
    return std::tie(path, mtime_ns, size) < std::tie(other.path, other.mtime_ns, other.size);
  }
};

// Every reader gets its own number, never reused, so an entry a thread remembers from one
// reader is never taken for another's.
std::atomic<std::uint64_t> g_next_reader_id{1};

// The tail of an open log and its modification time, from one open of the file.
struct TailRead {
  LogLines lines;
  std::string mtime_last_seen;
};

TailRead read_tail(const std::string& path, std::uint64_t max_bytes) {
  auto file = files::OpenFile::open(path);
  if (!file) return {};
  auto status = file->status();
  TailRead out;
  out.mtime_last_seen = time::local_text_from_ns(status.mtime_ns);
  std::string head = file->read_at(0, LOG_HEAD_BYTES);
  std::uint64_t start = tail_start(head, status.size, max_bytes);
  // One read of the window as the size gave it: bytes written since wait for the next read.
  std::string bytes = status.size > start ? file->read_at(start, status.size - start) : "";
  if (!bytes.empty()) out.lines = decode_tail_bytes(std::move(bytes), head, start);
  return out;
}

}  // namespace

struct Reader::State {
  const std::uint64_t id = g_next_reader_id.fetch_add(1);
  DecodeCache decode_cache;
  std::mutex schema_mutex;
  std::map<SchemaKey, std::shared_ptr<const CompiledSchema>> schemas;
  std::atomic<bool> renown_warning_written{false};
};

Reader::Reader() : state_(std::make_unique<State>()) {}
Reader::~Reader() = default;

// ---------------------------------------------------------------------------------------------
// Lines

std::shared_ptr<const ParsedBridgeLine> Reader::parse_bridge_line(std::string_view line) {
  auto decode = [&] {
    std::shared_ptr<ParsedBridgeLine> parsed = decode_bridge_line(line);
    if (parsed->decoded && is_addon_snapshot(*parsed->decoded)) {
      // One look at the schema file per line: the renown check and the validation share it.
      auto schema = load_compiled_schema(snapshot_schema_path());
      if (accept_snapshot(*parsed, *schema)) warn_build_renown_invalid_once();
    }
    return std::shared_ptr<const ParsedBridgeLine>(std::move(parsed));
  };
  if (line.size() > MAX_CACHED_LINE_BYTES) return decode();
  auto key = DecodeCache::key_of(line);
  if (auto hit = state_->decode_cache.find(key)) return hit;
  auto parsed = decode();
  state_->decode_cache.insert(key, parsed);
  return parsed;
}

std::pair<Record, LineStatus> Reader::parse_snapshot_line(std::string_view line) {
  auto parsed = parse_bridge_line(line);
  return {parsed->snapshot, parsed->snapshot_status};
}

Record Reader::parse_bridge_record(std::string_view line) {
  return parse_bridge_line(line)->bridge_record();
}

std::size_t Reader::decode_cache_size() const { return state_->decode_cache.size(); }

// ---------------------------------------------------------------------------------------------
// Selection

SnapshotReadResult Reader::load_latest_snapshot_from_lines(std::span<const std::string_view> lines,
                                                           const std::string& fallback_last_seen) {
  Selection selection([this](std::string_view line) { return parse_bridge_line(line); },
                      fallback_last_seen);
  selection.add_lines(lines);
  return selection.finish();
}

SnapshotReadResult Reader::load_latest_snapshot(const std::string& path) {
  auto file = files::OpenFile::open(path);
  if (!file) return {};
  Selection selection([this](std::string_view line) { return parse_bridge_line(line); },
                      time::local_text_from_ns(file->status().mtime_ns));
  LogStreamDecoder decoder(MAX_LINE_BYTES);
  // To the end of the file, including what is written meanwhile, as a whole read would.
  for (std::uint64_t offset = 0;;) {
    std::string piece = file->read_at(offset, READ_PIECE_BYTES);
    const std::size_t got = piece.size();
    offset += got;
    selection.add_lines(decoder.feed(std::move(piece)));
    if (got < READ_PIECE_BYTES) break;
  }
  selection.add_lines(decoder.finish());
  return selection.finish();
}

SnapshotReadResult Reader::load_latest_snapshot_recent(const std::string& path,
                                                       std::uint64_t max_bytes) {
  TailRead tail = read_tail(path, max_bytes);
  return load_latest_snapshot_from_lines(tail.lines.lines(), tail.mtime_last_seen);
}

// ---------------------------------------------------------------------------------------------
// Schemas and validation

std::shared_ptr<const CompiledSchema> Reader::load_compiled_schema(const std::string& path) {
  files::FileStatus status;
  try {
    status = files::status(path);
  } catch (const FileError& error) {
    throw BridgeError(ErrorCode::io, "cannot read JSON file " + path + ": " + error.what());
  }
  if (!status.exists)
    throw BridgeError(ErrorCode::not_found, "cannot read JSON file " + path + ": file not found");
  // Each thread remembers the entry it used last, which is what a run of snapshot lines asks
  // for again and again; the shared cache is consulted only when that does not match. The entry
  // keeps its schema alive until the thread looks up another one.
  struct Recent {
    std::uint64_t reader = 0;
    std::string path;
    std::int64_t mtime_ns = 0;
    std::uint64_t size = 0;
    std::shared_ptr<const CompiledSchema> schema;
  };
  thread_local Recent recent;
  if (recent.schema && recent.reader == state_->id && recent.mtime_ns == status.mtime_ns &&
      recent.size == status.size && recent.path == path)
    return recent.schema;
  SchemaKey key{path, status.mtime_ns, status.size};
  std::shared_ptr<const CompiledSchema> found_schema;
  {
    std::lock_guard lock(state_->schema_mutex);
    if (auto found = state_->schemas.find(key); found != state_->schemas.end())
      found_schema = found->second;
  }
  if (!found_schema) {
    // Read and compile outside the lock; two threads racing on a new file both compile it and
    // the first stored entry wins, which costs a little work and never a wrong answer.
    auto compiled = compile_schema(load_json(path), path);
    std::lock_guard lock(state_->schema_mutex);
    found_schema = state_->schemas.emplace(key, std::move(compiled)).first->second;
  }
  recent = Recent{state_->id, path, status.mtime_ns, status.size, found_schema};
  return found_schema;
}

std::shared_ptr<const bj::value> Reader::load_schema(const std::string& path) {
  return schema_document(*load_compiled_schema(path));
}

ErrorList Reader::validate_addon_snapshot(const bj::value& record) {
  return bridge::validate_addon_snapshot(record, *load_compiled_schema(snapshot_schema_path()));
}

ErrorList Reader::validate_public_state_contract(const bj::value& public_state) {
  return bridge::validate_public_state_contract(public_state,
                                                *load_compiled_schema(public_state_schema_path()));
}

void Reader::warn_build_renown_invalid_once() {
  if (state_->renown_warning_written.exchange(true)) return;
  bj::object warning;
  warning["event"] = "build_renown_invalid";
  warning["warning"] = "publishing build without malformed renown";
  std::string line = json::sorted_line(warning) + "\n";
  // A warning that cannot be written is dropped; it never stops validation.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
  (void)std::fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// Reads without a cache

LogLines read_log_lines(const std::string& path) {
  return decode_log_bytes(files::read_bytes(path));
}

LogLines read_recent_log_lines(const std::string& path, std::uint64_t max_bytes) {
  return read_tail(path, max_bytes).lines;
}

std::string file_mtime_last_seen(const std::string& path) {
  try {
    auto st = files::status(path);
    if (!st.exists) return "";
    return time::local_text_from_ns(st.mtime_ns);
  } catch (const std::exception&) {
    return "";
  }
}

bj::value load_json(const std::string& path) {
  std::string bytes;
  try {
    auto read = files::read_bytes_if_exists(path);
    if (!read)
      throw BridgeError(ErrorCode::not_found, "cannot read JSON file " + path + ": file not found");
    bytes = std::move(*read);
  } catch (const FileError& error) {
    throw BridgeError(ErrorCode::io, "cannot read JSON file " + path + ": " + error.what());
  }
  auto parsed = json::parse(bytes);
  if (!parsed) throw BridgeError(ErrorCode::corrupt, "invalid JSON in " + path);
  return std::move(*parsed);
}

}  // namespace velbrook::bridge
