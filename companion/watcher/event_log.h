// The runtime event log and the crash file: what the watcher and the operator service tell the
// operator. The log is JSON Lines, one record per line in the sorted one-line form, every record
// starting with `event` and `logged_utc`; one predecessor file (".1") keeps the previous 5 MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/platform/env.h"

namespace velbrook::watcher {

namespace bj = boost::json;

inline constexpr std::uint64_t MAX_APPEND_LOG_BYTES = 5242880;
inline constexpr std::string_view WATCHER_CRASH_FILENAME = "watcher-crash.log";
inline constexpr std::size_t WATCHER_TRACEBACK_MAX_CHARS = 32768;

// Replaces path atomically with UTF-8 text, written byte for byte (no line-end translation); the
// folder is created when missing. A thin name over files::atomic_replace. Raises FileError.
void atomic_write_text(const std::string& path, std::string_view text,
                       platform::Env& env = platform::Env::system());

// A record that starts with `event` and `logged_utc` (now, UTC, whole seconds).
bj::object event_record(std::string_view event, const time::Clock& clock = time::system_clock());

// The text of one log line: sorted keys, ", " and ": ", every non-ASCII character escaped.
std::string event_line(const bj::value& record);

// When path is larger than max_bytes, moves it to path + ".1" (replacing an earlier one) and
// returns true. File-system failures leave things as they are and return false.
bool rotate_if_large(const std::string& path, std::uint64_t max_bytes = MAX_APPEND_LOG_BYTES,
                     platform::Env& env = platform::Env::system()) noexcept;

// Creates the folder, rotates when large, then appends the record and a line feed. Raises
// FileError when the record cannot be written. Not serialised: writers share a JsonlEventSink.
void append_jsonl(const std::string& path, const bj::value& record,
                  platform::Env& env = platform::Env::system());

// The one writer of a process's event log. Its lock covers rotation and append together, so the
// operator service thread and the watcher thread never interleave within a line or append to a
// file that is being rotated.
class JsonlEventSink {
 public:
  explicit JsonlEventSink(std::string path, platform::Env* env = nullptr)
      : path_(std::move(path)), env_(env ? *env : platform::Env::system()) {}
  JsonlEventSink(const JsonlEventSink&) = delete;
  JsonlEventSink& operator=(const JsonlEventSink&) = delete;

  const std::string& path() const { return path_; }
  // Raises FileError like append_jsonl.
  void emit(const bj::value& record);

 private:
  const std::string path_;
  platform::Env& env_;
  std::mutex mutex_;
};

// Where the watcher's events go: its sink when it has one, else its event log path when that is
// non-empty, else nowhere. The watcher's settings record hands one of these to the emitters.
struct RuntimeEventTarget {
  JsonlEventSink* event_sink = nullptr;  // not owned
  std::string event_log;
  std::string state_db;
  const time::Clock* clock = &time::system_clock();

  const time::Clock& now() const { return clock ? *clock : time::system_clock(); }
};

// Writes one record to the target. Raises FileError when it cannot.
void emit_runtime_event(const RuntimeEventTarget& target, const bj::value& record);

// One line to standard error; a process without a usable standard error writes nothing.
void write_stderr_line(const bj::value& record) noexcept;

// A state store failure that the watcher survives: `event`, `logged_utc`, `ok` false, `state_db`,
// `warning`, then the extra members. Written to the event log and to standard error, failures of
// either ignored, and returned.
bj::object emit_state_store_warning(const RuntimeEventTarget& target, std::string_view event,
                                    std::string_view warning, const bj::object& extra = {});

// A start-up diagnostic (asset refresh, credential reload): `event`, `logged_utc`, then the
// details. Written and returned like a state store warning.
bj::object emit_startup_diagnostic_event(const RuntimeEventTarget& target, std::string_view event,
                                         const bj::object& details = {});

// The error's kind, message and the stack of the capturing thread, at most 32768 characters;
// a longer text keeps its end behind a marker that says how much was cut.
std::string bounded_exception_traceback(const std::exception& error);
// The bounding rule on its own.
std::string bound_traceback_text(std::string_view text,
                                 std::size_t max_chars = WATCHER_TRACEBACK_MAX_CHARS);

// Replaces the crash file: the record without `traceback` as one event line, then the traceback
// text, ending with a line feed. Raises FileError.
void write_watcher_crash_file(const std::string& path, const bj::object& record,
                              platform::Env& env = platform::Env::system());

}  // namespace velbrook::watcher
