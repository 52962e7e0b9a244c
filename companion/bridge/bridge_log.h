// The bridge log reader: turns the addon's log (one JSON record per line, written through the
// game's text log) into a SnapshotReadResult. Every other component reads the log only through
// the operations here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "companion/common/json.h"

namespace velbrook::bridge {

namespace bj = boost::json;

inline constexpr int SNAPSHOT_SCHEMA_VERSION = 2;
inline constexpr std::uint64_t DEFAULT_WATCH_TAIL_BYTES = 131072;
inline constexpr std::uint64_t MIN_TAIL_BYTES = 1024;
inline constexpr int GOODBYE_CLOSE_GRACE_SECONDS = 20;
inline constexpr std::size_t DECODE_CACHE_LINES = 4096;

enum class LineStatus { ignored, malformed, invalid, valid };
const char* line_status_text(LineStatus status);

// Records are shared and immutable: the decode cache hands the same objects to every caller, so
// anything that changes a record works on a copy.
using Record = std::shared_ptr<const bj::value>;

struct RosterEntry {
  std::string key;
  bj::value name;
  bj::value server;
  bj::value realm;
  std::int64_t career_id = 0;
  std::string career_name;
  bj::value level;
  bj::value renown_rank;
  std::int64_t seen = 0;
  std::string last_seen;
  std::int64_t latest_sequence = 0;
  std::string session_id;

  bj::object to_json() const;
};

struct ParsedBridgeLine {
  Record decoded;        // the decoded object, or null (empty or malformed line)
  bool is_bridge_record = false;  // decoded passes the identity rules
  Record snapshot;       // for a valid line the accepted snapshot, else null
  LineStatus snapshot_status = LineStatus::ignored;

  // What selection asks of every line, worked out once when the line is decoded so that a warm
  // re-read costs little more than reading the bytes.
  bool is_goodbye = false;
  bool is_keepalive = false;
  std::string session_id;  // the record's session_id as text
  std::optional<std::string> character_key;  // character.key as text, when character is an object
  // For a valid, exported snapshot with a character key: what it tells the roster, with null for
  // the members it lacks (seen and last_seen unused).
  std::optional<RosterEntry> roster_sample;

  Record bridge_record() const { return is_bridge_record ? decoded : nullptr; }
};


struct SnapshotReadResult {
  Record snapshot;
  std::int64_t valid_count = 0;
  std::int64_t malformed_count = 0;
  std::int64_t invalid_count = 0;
  std::int64_t ignored_count = 0;
  bool newest_line_is_invalid = false;
  bool valid_after_newest_failure = false;
  Record latest_bridge_record;
  Record latest_goodbye_record;
  std::string latest_last_seen;
  std::string log_last_seen;
  std::string latest_bridge_last_seen;
  std::vector<RosterEntry> characters;  // in order of first appearance

  const RosterEntry* character(std::string_view key) const;
  // Every field under its own name; characters as an object keyed by character key.
  bj::object to_json() const;
};

// Lines of a decoded log. The views point into one shared buffer, so a LogLines can be moved and
// copied cheaply and the lines stay valid as long as it lives.
class LogLines {
 public:
  LogLines() = default;
  explicit LogLines(std::string text);
  LogLines(std::shared_ptr<const std::string> text, std::vector<std::string_view> lines);
  std::span<const std::string_view> lines() const { return lines_; }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  std::string_view operator[](std::size_t i) const { return lines_[i]; }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

 private:
  std::shared_ptr<const std::string> text_;
  std::vector<std::string_view> lines_;
};

// Splits text at LF, CR, CR LF, VT, FF, 0x1C-0x1E, NEL, U+2028 and U+2029; a final boundary
// adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// The last-seen text (YYYY-MM-DD HH:MM:SS) of a [YY/MM/DD][HH:MM:SS] prefix, or empty.
std::string textlog_last_seen(std::string_view line);
// The file's modification time in local time, or empty when it cannot be examined.
std::string file_mtime_last_seen(const std::string& path);

// One raw line, decoded and validated; cached by the exact raw text (most recent 4096 lines).
std::shared_ptr<const ParsedBridgeLine> parse_bridge_line(std::string_view line);
std::pair<Record, LineStatus> parse_snapshot_line(std::string_view line);
Record parse_bridge_record(std::string_view line);
// Empties the decode cache (tests and benchmarks measure cold reads with it).
void clear_decode_cache();
std::size_t decode_cache_size();

// All lines of a log file (raises FileError when it cannot be read); the lines of its tail.
LogLines read_log_lines(const std::string& path);
LogLines read_recent_log_lines(const std::string& path, std::uint64_t max_bytes = DEFAULT_WATCH_TAIL_BYTES);
// Decoding of whole-file bytes and of a tail read from offset start (head: the file's first bytes).
LogLines decode_log_bytes(std::string bytes);
LogLines decode_tail_bytes(std::string bytes, std::string_view head, std::uint64_t start);

SnapshotReadResult load_latest_snapshot_from_lines(std::span<const std::string_view> lines,
                                                   const std::string& fallback_last_seen = "");
SnapshotReadResult load_latest_snapshot(const std::string& path);
SnapshotReadResult load_latest_snapshot_recent(const std::string& path,
                                               std::uint64_t max_bytes = DEFAULT_WATCH_TAIL_BYTES);

// Session rules.
using BridgeRecordMarker = std::tuple<std::string, std::int64_t, std::string>;
std::optional<BridgeRecordMarker> bridge_record_marker(const bj::value& record);
bool passes_identity_rules(const bj::value& record);
const bj::value* goodbye_record(const bj::value* record);
Record terminal_goodbye_for_snapshot(const SnapshotReadResult& result);
bool is_new_session_hello(const bj::value* record, std::string_view previous_session_id);
Record goodbye_before_new_session_hello(const SnapshotReadResult& result);

}  // namespace velbrook::bridge
