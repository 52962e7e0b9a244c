// The bridge log reader: turns the addon's log into a SnapshotReadResult, and validates snapshots
// and public states against the shipped schema files. Every other component reads the log only
// through a Reader.
//
// A Reader owns what reading remembers: the decode cache (the 4096 most recently used lines,
// keyed by their exact raw text, so a line is decoded and validated once however often the tail
// is re-read; lines over 64 KiB are decoded every time), the schema cache (keyed by path,
// modification time and size) and the warnings written once (the build renown warning). It is
// safe to use from several threads at once. The watcher keeps one for its life; a test makes a
// fresh one to start from nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "companion/bridge/bridge_record.h"
#include "companion/bridge/json_schema.h"
#include "companion/bridge/log_framing.h"
#include "companion/bridge/selection.h"
#include "companion/bridge/session.h"

namespace velbrook::bridge {

inline constexpr std::size_t DECODE_CACHE_LINES = 4096;
// Longer lines are decoded but never kept: caching a hostile log's long lines would pin gigabytes.
inline constexpr std::size_t MAX_CACHED_LINE_BYTES = std::size_t{64} << 10;
// The raw text the cache may hold in all. 4096 of the addon's lines (about 5 KB each) fit many
// times over; a log of lines just under the per-line limit fills it long before 4096 of them, so
// what the cache pins stays bounded whatever the log holds.
inline constexpr std::size_t DECODE_CACHE_BYTES = std::size_t{64} << 20;

class Reader {
 public:
  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // One raw line, decoded and validated, from the decode cache; the cached verdict stays even if
  // the schema file changes later.
  std::shared_ptr<const ParsedBridgeLine> parse_bridge_line(std::string_view line);
  std::pair<Record, LineStatus> parse_snapshot_line(std::string_view line);
  Record parse_bridge_record(std::string_view line);
  std::size_t decode_cache_size() const;

  SnapshotReadResult load_latest_snapshot_from_lines(std::span<const std::string_view> lines,
                                                     const std::string& fallback_last_seen = "");
  // The whole file (a missing one gives the empty result), read in bounded pieces so that memory
  // does not grow with the file; raises FileError when it cannot be read.
  SnapshotReadResult load_latest_snapshot(const std::string& path);
  // The newest max_bytes of the file (at least 1024), read at most once even while it grows.
  SnapshotReadResult load_latest_snapshot_recent(
      const std::string& path, std::uint64_t max_bytes = DEFAULT_WATCH_TAIL_BYTES);

  // The compiled schema of a file, re-read only when its modification time or size changes.
  // Raises BridgeError when it is missing, unreadable, not JSON or not an object.
  std::shared_ptr<const CompiledSchema> load_compiled_schema(const std::string& path);
  std::shared_ptr<const bj::value> load_schema(const std::string& path);
  ErrorList validate_addon_snapshot(const bj::value& record);
  ErrorList validate_public_state_contract(const bj::value& public_state);

  // The build renown warning, written at most once by this reader: one JSON line on standard
  // error, a failed write ignored.
  void warn_build_renown_invalid_once();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads without a cache. All lines of a log file (raises FileError when it cannot be read); the
// lines of its tail (none for a missing file).
LogLines read_log_lines(const std::string& path);
LogLines read_recent_log_lines(const std::string& path,
                               std::uint64_t max_bytes = DEFAULT_WATCH_TAIL_BYTES);
// The file's modification time in local time, or empty when it cannot be examined.
std::string file_mtime_last_seen(const std::string& path);
// Reads a UTF-8 JSON file; raises BridgeError when it is missing, unreadable or not JSON.
bj::value load_json(const std::string& path);

}  // namespace velbrook::bridge
