/*
 * Builds event records, appends them as JSON lines to a log that rotates by size, and writes the
 * crash file. A record starts in event_record, gains its members in an emitter, and goes through
 * emit_runtime_event to either the shared sink or a plain path; both end in append_jsonl, but only
 * the sink holds a lock around it. The warning and diagnostic emitters swallow write failures and
 * repeat the record on standard error, while the plain writers let FileError reach the caller.
 */
#include "companion/watcher/event_log.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/platform/stack_trace.h"

namespace velbrook::watcher {

namespace fs = std::filesystem;

namespace {

void create_parent_folder(const std::string& path, platform::Env& env) {
  fs::path folder = fs::path(path).parent_path();
  // A bare file name such as "events.log" has no parent folder, so there is nothing to create.
  if (folder.empty()) return;
  try {
    env.create_folders(folder.string());
  } catch (const std::system_error& e) {
    // Translated so that callers meet the same FileError here as for a failed append.
    throw FileError("cannot create folder " + folder.string() + ": " + e.code().message());
  }
}

// Blocks that end up only on standard error are best effort by design.
void write_stderr(std::string_view text) noexcept {
  std::FILE* err = stderr;
  if (!err) return;
  std::fwrite(text.data(), 1, text.size(), err);
  std::fflush(err);
}

std::string plain_traceback(const std::exception& error) {
  return std::string(error_kind(error)) + ": " + error.what();
}

// A std::exception carries no stack of its own, so these frames show where the traceback is
// captured, not where the error was thrown.
std::string full_traceback(const std::exception& error) {
  std::string text = "Traceback (most recent call last):\n";
  // Skip this function and bounded_exception_traceback.
  for (const std::string& frame : platform::current_stack_frames(2)) text += "  " + frame + "\n";
  text += plain_traceback(error);
  return text;
}

}  // namespace

void atomic_write_text(const std::string& path, std::string_view text, platform::Env& env) {
  create_parent_folder(path, env);
  files::atomic_replace(path, text, 0644, env);
}

bj::object event_record(std::string_view event, const time::Clock& clock) {
  bj::object record;
  record["event"] = event;
  record["logged_utc"] = time::utc_text(clock.now());
  return record;
}

std::string event_line(const bj::value& record) { return json::sorted_line(record); }

bool rotate_if_large(const std::string& path, std::uint64_t max_bytes,
                     platform::Env& env) noexcept {
  try {
    platform::FileStatus status = env.file_status(path);
    // The limit itself still fits: with the default, 5242880 bytes stay in place and 5242881
    // rotate.
    if (!status.is_regular || status.size <= max_bytes) return false;
    const std::string previous = path + ".1";
    // Clears the name for the move below, so one predecessor exists at most.
    env.remove_file(previous);
    env.replace_file(path, previous);
    return true;
  } catch (...) {
    return false;
  }
}

void append_jsonl(const std::string& path, const bj::value& record, platform::Env& env) {
  create_parent_folder(path, env);
  // The size is checked before the append, so a log of 5242000 bytes takes a 2000-byte record,
  // reaches 5244000 and rotates on the next call. The result is ignored because a log that could
  // not be rotated should still receive the record.
  rotate_if_large(path, MAX_APPEND_LOG_BYTES, env);
  std::string line = event_line(record);
  line += '\n';
  // One write per record: the line lands whole even when another process appends to the log.
  try {
    env.append_to_file(path, line);
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
}

void JsonlEventSink::emit(const bj::value& record) {
  std::lock_guard lock(mutex_);
  append_jsonl(path_, record, env_);
}

void emit_runtime_event(const RuntimeEventTarget& target, const bj::value& record) {
  if (target.event_sink) {
    target.event_sink->emit(record);
  } else if (!target.event_log.empty()) {
    append_jsonl(target.event_log, record);
  }
}

void write_stderr_line(const bj::value& record) noexcept {
  try {
    write_stderr(event_line(record) + "\n");
  } catch (...) {
  }
}

namespace {

bj::object emit_ignoring_failures(const RuntimeEventTarget& target, bj::object record) {
  try {
    emit_runtime_event(target, record);
  } catch (...) {
  }
  // Runs whether or not the log took the record, so a full disk does not silence it.
  write_stderr_line(record);
  return record;
}

}  // namespace

bj::object emit_state_store_warning(const RuntimeEventTarget& target, std::string_view event,
                                    std::string_view warning, const bj::object& extra) {
  bj::object record = event_record(event, target.now());
  record["ok"] = false;
  record["state_db"] = target.state_db;
  record["warning"] = warning;
  // Copied last, so an extra member named `ok` or `warning` replaces the value set above.
  for (const auto& item : extra) record[item.key()] = item.value();
  return emit_ignoring_failures(target, std::move(record));
}

bj::object emit_startup_diagnostic_event(const RuntimeEventTarget& target, std::string_view event,
                                         const bj::object& details) {
  bj::object record = event_record(event, target.now());
  for (const auto& item : details) record[item.key()] = item.value();
  return emit_ignoring_failures(target, std::move(record));
}

// Lengths are counted in code points, and the marker counts against the limit. For 40000
// characters and a limit of 32768 the marker takes 55, so the last 32713 characters follow it.
std::string bound_traceback_text(std::string_view raw, std::size_t max_chars) {
  std::string text = unicode::decode_utf8(raw);
  std::size_t length = unicode::length(text);
  if (length <= max_chars) return text;
  std::string result =
      fmt::format("[traceback truncated; {} leading characters omitted]\n", length - max_chars);
  std::size_t prefix = unicode::length(result);
  // The sizes are unsigned, so a limit shorter than the marker would wrap around without this
  // test; it keeps no text instead.
  std::size_t keep = max_chars > prefix ? max_chars - prefix : 0;
  // Step past the leading code points that do not fit.
  std::size_t skip = length - keep, pos = 0;
  for (std::size_t i = 0; i < skip; ++i) unicode::next_code_point(text, pos);
  // pos is a byte offset that moved by whole code points, so the cut never lands inside a
  // character.
  result.append(text, pos, std::string::npos);
  return result;
}

std::string bounded_exception_traceback(const std::exception& error) {
  std::string text;
  try {
    text = full_traceback(error);
  } catch (...) {
    // If collecting the frames fails, the error's kind and message still survive.
    text = plain_traceback(error);
  }
  return bound_traceback_text(text);
}

void write_watcher_crash_file(const std::string& path, const bj::object& record,
                              platform::Env& env) {
  bj::object header = record;
  // Taken out before the erase and written below the header line, where its line breaks stay real
  // instead of becoming JSON escapes.
  std::string traceback = value::as_text(header.if_contains("traceback"));
  header.erase("traceback");
  std::string text = event_line(header) + "\n" + traceback;
  // With an empty traceback the header's own line feed already ends the text, so no blank line is
  // added.
  if (text.empty() || text.back() != '\n') text += '\n';
  atomic_write_text(path, text, env);
}

}  // namespace velbrook::watcher
