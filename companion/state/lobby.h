// The lobby: the operator window's picture of what the game addon is doing right now, derived
// from a read of the bridge log's tail (counts by line status, the latest snapshot, the start-up
// handshake, a goodbye, the characters seen and which one is live or stale). Line decoding and
// selection are the bridge log reader's; this only reads its result. Also the small time tests
// on last-seen texts and the generic tail reader of text files (the runtime event log).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "companion/bridge/selection.h"
#include "companion/common/json.h"
#include "companion/common/time.h"

namespace velbrook::state {

namespace bj = boost::json;

inline constexpr std::uint64_t MAX_LOBBY_LOG_BYTES = 262144;
inline constexpr std::uint64_t MAX_TEXT_TAIL_BYTES = 65536;
inline constexpr int LIVE_CHARACTER_TIMEOUT_SECONDS = 180;
inline constexpr std::size_t DEFAULT_TAIL_TEXT_LINES = 80;

// A local wall-clock time, without zone, as the log's last-seen texts are.
using LocalTime = std::chrono::local_seconds;

// The current local wall-clock time.
LocalTime local_now(const time::Clock& clock = time::system_clock());

// The time of a last-seen text, exactly YYYY-MM-DD HH:MM:SS and a real calendar time; nothing
// for an empty text or anything else (month 13, hour 99, a trailing blank).
std::optional<LocalTime> parse_last_seen(std::string_view value);

// Now minus the time is at most 180 seconds (a time ahead of now counts as recent); false for a
// text that does not parse.
bool last_seen_within_live_timeout(std::string_view value,
                                   std::optional<LocalTime> now = std::nullopt);
// Now minus the time is at least the goodbye grace (20 seconds); false for a text that does not
// parse.
bool goodbye_grace_elapsed(std::string_view value, std::optional<LocalTime> now = std::nullopt);

// The lobby document of a read result, judged at now.
bj::object lobby_from_read_result(const bridge::SnapshotReadResult& result, LocalTime now);

// The lobby document of the log: from snapshot_result when given (the file is not touched), else
// from a read of the log's last MAX_LOBBY_LOG_BYTES bytes. A missing log gives the document of an
// empty read.
bj::object scan_lobby(const std::string& log_path,
                      const bridge::SnapshotReadResult* snapshot_result = nullptr,
                      const time::Clock& clock = time::system_clock());

// The last max_bytes bytes of a file (at least 1024; all of a shorter file); empty for a missing
// file. Raises FileError when the file exists but cannot be read.
std::string tail_bytes(const std::string& path, std::uint64_t max_bytes);

// The last max_lines lines of the file's last 64 KiB, decoded as UTF-8 with undecodable bytes
// replaced, split at any line break and joined with "\n"; empty for a missing or empty file. The
// first line may be cut when the window holds no more than max_lines lines.
std::string tail_text(const std::string& path, std::size_t max_lines = DEFAULT_TAIL_TEXT_LINES);

}  // namespace velbrook::state
