// The feedback file the addon reads in game (through the game's CSV table loader) to show the
// streamer whether the companion runs, whether the relay takes uploads, whether the character is
// approved and the last error. Rewritten atomically after every watch cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "companion/bridge/selection.h"
#include "companion/common/json.h"

namespace velbrook::watcher {

namespace bj = boost::json;

inline constexpr std::string_view FEEDBACK_CSV_ENCODING = "cp1252";
inline constexpr int UPLOAD_FEEDBACK_FAILURE_THRESHOLD = 3;
inline constexpr std::string_view FEEDBACK_SCHEMA_VERSION = "2";

// Text to Windows-1252: each character the code page lacks (and each undecodable byte) becomes "?".
std::string encode_cp1252(std::string_view utf8);
// Windows-1252 bytes to text; the five bytes the code page leaves unassigned become U+FFFD.
std::string decode_cp1252(std::string_view bytes);

// One CSV field: enclosed in double quotes (inner quotes doubled) when it holds a comma, a double
// quote or a line break.
std::string csv_field(std::string_view text);

struct FeedbackContent {
  const bj::value* snapshot = nullptr;  // the newest snapshot, or nothing
  bool companion_detected = false;
  bool character_approved = false;
  bool backend_connected = false;
  std::string twitch_channel;
  std::string last_upload_utc;
  std::string last_error;
  std::int64_t snapshot_schema_invalid_count = 0;
  const bj::value* companion_action =
      nullptr;  // an action record (its `action` fills row 7), or nothing
};

// The file's bytes: the loader's ignored first line, the header and the twelve rows, LF line ends,
// Windows-1252.
std::string feedback_csv_bytes(const FeedbackContent& content);

// Replaces the file atomically, so the addon never reads a part of it, and says whether it wrote.
// The file is for the addon alone and lives in its folder: while that folder is missing (the addon
// is not installed) nothing is written, since a folder made here would be taken by the addon setup
// for a damaged installation of the addon. Raises FileError.
bool write_feedback_csv(const std::string& path, const FeedbackContent& content);

// The feedback file read back, as the operator window shows the link's health: the value of every
// row under the header's `key` and `value` columns whose key is not empty (the last row of a key
// wins). A file that is missing or cannot be read gives an empty map.
std::map<std::string, std::string> read_feedback_values(const std::string& path);

// Whether the addon shows the relay as connected: only three failed uploads in a row make it
// unhealthy, and the next successful upload heals it. A cycle that tried no upload changes nothing.
struct UploadFeedbackHealth {
  int consecutive_failures = 0;
  bool unhealthy = false;
  std::string last_error;

  void observe(bool uploaded, std::string_view error_text);
  bool backend_connected() const { return !unhealthy; }
  std::string feedback_error() const { return unhealthy ? last_error : std::string(); }
};

// What the terminal feedback needs from the state store: the latest character action record and
// whether the channel's publish source, pinned to the current snapshot, is approved.
struct TerminalFeedbackState {
  bj::value action;  // an action record, or null
  bool approved = false;
};
// Called with (channel login, character key or empty, session id or empty); may raise.
using TerminalFeedbackLookup = std::function<TerminalFeedbackState(const std::string& channel_login,
                                                                   const std::string& character_key,
                                                                   const std::string& session_id)>;

// The feedback written after the watch loop cleared the relay at the end of a goodbye grace:
// detected, approved as the state store says, not connected, no upload time, and the clear's relay
// error (else a lookup failure) as the last error. Raises FileError.
void write_terminal_clear_feedback(const std::string& feedback_path,
                                   const std::string& channel_login,
                                   const TerminalFeedbackLookup& lookup,
                                   const bridge::SnapshotReadResult& read,
                                   const bj::value& clear_event);

}  // namespace velbrook::watcher
