/*
 * Checks how events reach a JSON Lines log: the form of a line, rotation of a large log to a ".1"
 * predecessor, the choice between sink and path, and the effect of a failed write. The later tests
 * cover bounded traceback text, the crash file and plain atomic writes. Tests on real files use a
 * TempFolder and read the result back, while failing disk steps come from a FaultEnv laid over a
 * MemoryEnv. Where a record carries a time, ManualClock supplies it, so expected lines are fixed
 * text.
 */
#include "companion/watcher/event_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/common/unicode.h"
#include "tests/support/fault_env.h"
#include "tests/support/fixtures.h"
#include "tests/support/memory_env.h"
#include "tests/watcher/manual_clock.h"

namespace velbrook::watcher {
namespace {

using testing::ManualClock;
using testing::TempFolder;

// A missing file gives no lines rather than an error, so a test can expect zero lines of a log
// that was never created. A last line without a line feed is returned too.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  auto bytes = files::read_bytes_if_exists(path);
  if (!bytes) return lines;
  std::istringstream in(*bytes);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EventLog, RecordLineForm) {
  ManualClock clock;  // 2025-06-15T15:06:40Z
  bj::object record = event_record("companion_poll", clock);
  record["name"] = "\xC3\xA9\xF0\x9F\x98\x80";  // é😀
  record["a"] = bj::array{1, true, nullptr};
  EXPECT_EQ(
      event_line(record),
      R"({"a": [1, true, null], "event": "companion_poll", "logged_utc": "2025-06-15T15:06:40Z", )"
      R"("name": "\u00e9\ud83d\ude00"})");
  // The sorting applies to the line alone; the record keeps its insertion order, with event and
  // logged_utc first.
  EXPECT_EQ(record.begin()->key(), "event");
  EXPECT_EQ(std::next(record.begin())->key(), "logged_utc");
}

TEST(EventLog, RotatesOnlyAboveTheLimit) {
  struct Case {
    const char* name;
    std::int64_t size;  // -1: no log
    bool previous_exists;
    bool rotated;
  };
  // The limit is 5 * 1024 * 1024 = 5242880 bytes. A log of just that size stays, and the next byte
  // tips it over.
  const Case cases[] = {
      {"no log", -1, false, false},
      {"exactly the limit", 5242880, false, false},
      {"one byte more", 5242881, false, true},
      {"one byte more replaces an earlier predecessor", 5242881, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::string path = folder.file("events.jsonl");
    if (c.size >= 0)
      folder.write("events.jsonl", std::string(static_cast<std::size_t>(c.size), 'x'));
    if (c.previous_exists) folder.write("events.jsonl.1", "old\n");
    EXPECT_EQ(rotate_if_large(path), c.rotated);
    if (c.rotated) {
      EXPECT_FALSE(std::filesystem::exists(path));
      // Shows that an earlier predecessor is replaced: had the log been appended to its 4 bytes,
      // the size would be 5242885.
      EXPECT_EQ(std::filesystem::file_size(path + ".1"), static_cast<std::uintmax_t>(c.size));
    } else if (c.size >= 0) {
      EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(c.size));
    }
  }
}

TEST(EventLog, AppendCreatesTheFolderAndRotatesBeforeWriting) {
  TempFolder folder;
  std::string path = folder.file("nested/logs/events.jsonl");
  append_jsonl(path, bj::object{{"event", "one"}});
  EXPECT_EQ(lines_of(path), std::vector<std::string>{R"({"event": "one"})"});

  // A log past the limit moves aside first: the new record starts the fresh file.
  folder.write("nested/logs/events.jsonl", std::string(MAX_APPEND_LOG_BYTES + 1, 'x'));
  append_jsonl(path, bj::object{{"event", "two"}});
  EXPECT_EQ(lines_of(path), std::vector<std::string>{R"({"event": "two"})"});
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), MAX_APPEND_LOG_BYTES + 1);
}

// Rotation never raises: when a step of it fails, the record still goes to the old log.
TEST(EventLog, AFailedRotationKeepsAppendingToTheOldLog) {
  struct Case {
    const char* name;
    testing::EnvCall failing;
    bool predecessor_kept;
  };
  // Rotation removes the predecessor first and renames the log second. A failed removal therefore
  // leaves "old\n" in place, while a failed rename comes when the predecessor is already gone.
  const Case cases[] = {
      {"the predecessor cannot be removed", testing::EnvCall::remove, true},
      {"the log cannot be renamed", testing::EnvCall::rename, false},
  };
  const std::string path = "/logs/events.jsonl";
  const std::string full(MAX_APPEND_LOG_BYTES + 1, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryEnv memory;
    testing::FaultEnv env(memory);
    // Setting up through memory bypasses the FaultEnv, so these calls are neither counted nor made
    // to fail.
    memory.create_folders("/logs");
    memory.write_file_synced(path, full, 0644);
    memory.write_file_synced(path + ".1", "old\n", 0644);
    env.fail_every(c.failing);
    JsonlEventSink sink(path, &env);
    sink.emit(bj::object{{"event", "late"}});
    EXPECT_EQ(files::read_bytes(path, memory), full + R"({"event": "late"})" + "\n");
    EXPECT_EQ(files::read_bytes_if_exists(path + ".1", memory),
              c.predecessor_kept ? std::optional<std::string>("old\n") : std::nullopt);
  }
}

TEST(EventLog, ConcurrentAppendsAcrossARotationLoseNothingAndTearNothing) {
  TempFolder folder;
  std::string path = folder.file("events.jsonl");
  JsonlEventSink sink(path);
  constexpr int THREADS = 2;
  // The total must lie between one and two limits: below one nothing would rotate, and above two a
  // second rotation could replace the first ".1" and lose its records. 6400 records of roughly
  // 1057 bytes come to about 6.8 million bytes.
  constexpr int RECORDS = 3200;  // about 1.1 KB each: some 7 MiB in all, one rotation
  const std::string padding(1000, 'p');
  auto writer = [&](int thread) {
    for (int i = 0; i < RECORDS; ++i)
      sink.emit(bj::object{{"event", "load"}, {"thread", thread}, {"i", i}, {"padding", padding}});
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) threads.emplace_back(writer, t);
  for (auto& t : threads) t.join();

  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  std::size_t total_bytes = 0;
  for (const std::string& file : {path + ".1", path}) {
    for (const std::string& line : lines_of(file)) {
      total_bytes += line.size() + 1;
      auto record = json::parse(line);
      // ASSERT ends the test here because the at() calls below need a parsed object. Comparing the
      // padding also catches writes mixed within a line that still parses.
      ASSERT_TRUE(record && record->is_object()) << "torn line in " << file;
      ASSERT_EQ(record->at("padding").as_string(), padding);
      // emplace reports false for a pair of thread and i already seen, so a record written twice
      // fails here. A lost one shows up in the final count.
      EXPECT_TRUE(seen.emplace(record->at("thread").as_int64(), record->at("i").as_int64()).second);
    }
  }
  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_GT(total_bytes, MAX_APPEND_LOG_BYTES);
  EXPECT_LT(total_bytes, 2 * MAX_APPEND_LOG_BYTES);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * RECORDS));
}

TEST(EventLog, RuntimeEventRouting) {
  TempFolder folder;
  std::string sink_path = folder.file("sink.jsonl");
  std::string log_path = folder.file("log.jsonl");
  JsonlEventSink sink(sink_path);
  struct Case {
    const char* name;
    bool with_sink;
    bool with_path;
    std::size_t sink_lines, log_lines;
  };
  // A sink takes precedence: with both given, the log path gets nothing. With neither, the event
  // is dropped without raising.
  const Case cases[] = {
      {"sink first", true, true, 1, 0},
      {"path without a sink", false, true, 0, 1},
      {"nowhere, and nothing fails", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(sink_path);
    std::filesystem::remove(log_path);
    RuntimeEventTarget target;
    target.event_sink = c.with_sink ? &sink : nullptr;
    target.event_log = c.with_path ? log_path : "";
    EXPECT_NO_THROW(emit_runtime_event(target, bj::object{{"event", "x"}}));
    EXPECT_EQ(lines_of(sink_path).size(), c.sink_lines);
    EXPECT_EQ(lines_of(log_path).size(), c.log_lines);
  }
}

TEST(EventLog, RuntimeEventFailureRaises) {
  TempFolder folder;
  RuntimeEventTarget target;
  target.event_log = folder.path().string();  // a folder cannot be appended to
  // emit_runtime_event passes the failure on to its caller, whereas the warning and diagnostic
  // emitters in the next test swallow it.
  EXPECT_THROW(emit_runtime_event(target, bj::object{{"event", "x"}}), FileError);
}

TEST(EventLog, StateStoreWarningAndStartupDiagnostic) {
  TempFolder folder;
  ManualClock clock;
  struct Case {
    const char* name;
    bool writable;
  };
  for (const Case& c : {Case{"written", true}, Case{"unwritable log is ignored", false}}) {
    SCOPED_TRACE(c.name);
    std::string log_path = c.writable ? folder.file("events.jsonl") : folder.path().string();
    RuntimeEventTarget target{nullptr, log_path, "/data/companion-state.sqlite3", &clock};

    ::testing::internal::CaptureStderr();
    bj::object warning =
        emit_state_store_warning(target, "state_store_ingest_warning", "disk I/O error",
                                 bj::object{{"session_id", "s1"}, {"snapshot_sequence", 4}});
    bj::object diagnostic = emit_startup_diagnostic_event(target, "ebs_credential_reload_failed",
                                                          bj::object{{"ok", false}});
    std::string err = ::testing::internal::GetCapturedStderr();

    // The warning adds ok, state_db and warning to the members passed in; the diagnostic adds just
    // event and logged_utc.
    EXPECT_EQ(
        event_line(warning),
        R"({"event": "state_store_ingest_warning", "logged_utc": "2025-06-15T15:06:40Z", "ok": false, )"
        R"("session_id": "s1", "snapshot_sequence": 4, "state_db": "/data/companion-state.sqlite3", )"
        R"("warning": "disk I/O error"})");
    EXPECT_EQ(
        event_line(diagnostic),
        R"({"event": "ebs_credential_reload_failed", "logged_utc": "2025-06-15T15:06:40Z", "ok": false})");
    // Standard error receives both lines in either case, so an unwritable log does not lose them.
    EXPECT_EQ(err, event_line(warning) + "\n" + event_line(diagnostic) + "\n");
    if (c.writable) {
      EXPECT_EQ(lines_of(log_path),
                (std::vector<std::string>{event_line(warning), event_line(diagnostic)}));
    }
  }
}

TEST(Traceback, BoundKeepsTheEndBehindAMarker) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected_start;
  };
  std::string numbered;
  for (int i = 0; numbered.size() < 40000; ++i) numbered += std::to_string(i % 10);
  // 33000 characters in 66000 bytes: 33000 - 32768 = 232 are reported as omitted, where counting
  // bytes would report 33232.
  std::string wide;
  for (int i = 0; i < 33000; ++i) wide += "\xC3\xA9";  // é: two bytes, one character
  const Case cases[] = {
      {"short text unchanged", "BridgeError: boom", "BridgeError: boom"},
      {"exactly the limit", std::string(32768, 'a'), "aaaa"},
      {"40000 characters", numbered, "[traceback truncated; 7232 leading characters omitted]\n"},
      {"counted in characters", wide, "[traceback truncated; 232 leading characters omitted]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bounded = bound_traceback_text(c.text);
    EXPECT_EQ(bounded.rfind(c.expected_start, 0), 0u);
    std::size_t chars = unicode::length(bounded);
    // The marker counts towards the 32768 characters, so a shortened text is exactly that long.
    EXPECT_EQ(chars, std::min<std::size_t>(unicode::length(c.text), 32768));
    // The end of the text survives whole.
    std::size_t n = std::min<std::size_t>(200, c.text.size());
    EXPECT_EQ(bounded.substr(bounded.size() - n), c.text.substr(c.text.size() - n));
  }
}

TEST(Traceback, NamesTheKindAndMessage) {
  std::string short_text = bounded_exception_traceback(
      BridgeError(ErrorCode::relay_unreachable, "relay upload failed: timeout"));
  EXPECT_EQ(short_text.rfind("Traceback (most recent call last):\n", 0), 0u);
  EXPECT_TRUE(short_text.ends_with("\nBridgeError: relay upload failed: timeout")) << short_text;

  // The long message pushes the heading out of the kept part, so the text opens with the marker
  // and still closes with the end of the message.
  std::string long_text =
      bounded_exception_traceback(std::runtime_error(std::string(50000, 'm') + "END"));
  EXPECT_EQ(unicode::length(long_text), WATCHER_TRACEBACK_MAX_CHARS);
  EXPECT_TRUE(long_text.starts_with("[traceback truncated; "));
  EXPECT_TRUE(long_text.ends_with("mmmEND"));
}

TEST(CrashFile, HeaderLineThenTraceback) {
  TempFolder folder;
  std::string path = folder.file("state/watcher-crash.log");
  struct Case {
    const char* name;
    const char* traceback;
    const char* expected_body;
  };
  const Case cases[] = {
      {"line feed added", "Traceback\nBridgeError: x", "Traceback\nBridgeError: x\n"},
      {"line feed kept", "RuntimeError: y\n", "RuntimeError: y\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The traceback is taken out of the JSON header and follows it as plain text, which keeps its
    // line breaks readable. Both cases write to one path, so the second also shows that a crash
    // file is replaced, not extended.
    bj::object record{{"event", "watcher_crashed"},
                      {"ok", false},
                      {"traceback", c.traceback},
                      {"error", "\xC3\xA9"}};
    write_watcher_crash_file(path, record);
    EXPECT_EQ(files::read_bytes(path),
              std::string(R"({"error": "\u00e9", "event": "watcher_crashed", "ok": false})") +
                  "\n" + c.expected_body);
  }
}

TEST(AtomicWriteText, WritesBytesAsGiven) {
  TempFolder folder;
  std::string path = folder.file("cache/a.json");
  // This write has to make the cache folder and is then replaced. The next one mixes LF and CR LF,
  // and both must come back untouched.
  atomic_write_text(path, "line\r\nnext\n\xC3\xA9");
  atomic_write_text(path, "{\n  \"a\": 1\r\n}\n");
  EXPECT_EQ(files::read_bytes(path), "{\n  \"a\": 1\r\n}\n");
}

}  // namespace
}  // namespace velbrook::watcher
