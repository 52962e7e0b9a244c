#include "companion/watcher/event_log.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "companion/common/errors.h"
#include "companion/common/files.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/platform/stack_trace.h"

namespace velbrook::watcher {

namespace fs = std::filesystem;

namespace {

void create_parent_folder(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  if (folder.empty()) return;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw FileError("cannot create folder " + folder.string() + ": " + error.message());
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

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

std::string full_traceback(const std::exception& error) {
  std::string text = "Traceback (most recent call last):\n";
  // Skip this function and bounded_exception_traceback.
  for (const std::string& frame : platform::current_stack_frames(2)) text += "  " + frame + "\n";
  text += plain_traceback(error);
  return text;
}

}  // namespace

void atomic_write_text(const std::string& path, std::string_view text) {
  create_parent_folder(path);
  files::atomic_replace(path, text);
}

bj::object event_record(std::string_view event, const time::Clock& clock) {
  bj::object record;
  record["event"] = event;
  record["logged_utc"] = time::utc_text(clock.now());
  return record;
}

std::string event_line(const bj::value& record) { return json::sorted_line(record); }

bool rotate_if_large(const std::string& path, std::uint64_t max_bytes) noexcept {
  try {
    std::error_code error;
    if (!fs::is_regular_file(path, error) || error) return false;
    auto size = fs::file_size(path, error);
    if (error || size <= max_bytes) return false;
    const std::string previous = path + ".1";
    fs::remove(previous, error);
    if (error) return false;
    fs::rename(path, previous, error);
    return !error;
  } catch (...) {
    return false;
  }
}

void append_jsonl(const std::string& path, const bj::value& record) {
  create_parent_folder(path);
  rotate_if_large(path);
  std::string line = event_line(record);
  line += '\n';
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "ab"));
  if (!file) throw FileError("cannot open " + path + ": " + std::generic_category().message(errno));
  // One unbuffered write per record: with O_APPEND the line lands whole even when another process
  // appends to the same log.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size())
    throw FileError("cannot write " + path + ": " + std::generic_category().message(errno));
  if (std::fclose(file.release()) != 0)
    throw FileError("cannot write " + path + ": " + std::generic_category().message(errno));
}

void JsonlEventSink::emit(const bj::value& record) {
  std::lock_guard lock(mutex_);
  append_jsonl(path_, record);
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
  for (const auto& item : extra) record[item.key()] = item.value();
  return emit_ignoring_failures(target, std::move(record));
}

bj::object emit_startup_diagnostic_event(const RuntimeEventTarget& target, std::string_view event,
                                         const bj::object& details) {
  bj::object record = event_record(event, target.now());
  for (const auto& item : details) record[item.key()] = item.value();
  return emit_ignoring_failures(target, std::move(record));
}

std::string bound_traceback_text(std::string_view raw, std::size_t max_chars) {
  std::string text = unicode::decode_utf8(raw);
  std::size_t length = unicode::length(text);
  if (length <= max_chars) return text;
  std::string result =
      fmt::format("[traceback truncated; {} leading characters omitted]\n", length - max_chars);
  std::size_t prefix = unicode::length(result);
  std::size_t keep = max_chars > prefix ? max_chars - prefix : 0;
  // Step past the leading code points that do not fit.
  std::size_t skip = length - keep, pos = 0;
  for (std::size_t i = 0; i < skip; ++i) unicode::next_code_point(text, pos);
  result.append(text, pos, std::string::npos);
  return result;
}

std::string bounded_exception_traceback(const std::exception& error) {
  std::string text;
  try {
    text = full_traceback(error);
  } catch (...) {
    text = plain_traceback(error);
  }
  return bound_traceback_text(text);
}

void write_watcher_crash_file(const std::string& path, const bj::object& record) {
  bj::object header = record;
  std::string traceback = value::as_text(header.if_contains("traceback"));
  header.erase("traceback");
  std::string text = event_line(header) + "\n" + traceback;
  if (text.empty() || text.back() != '\n') text += '\n';
  atomic_write_text(path, text);
}

}  // namespace velbrook::watcher
