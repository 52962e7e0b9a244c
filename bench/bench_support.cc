/*
 * Builds the input the benchmarks share and silences standard output while one runs. The fixture
 * snapshot is parsed once and copied for each line; snapshot_line varies the copy by index, and
 * realistic_log writes such lines from index 0 until the file is big enough. QuietStdout works
 * apart from these, on file descriptor 1.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/json.h"
#include "companion/common/resources.h"

namespace velbrook::bench {

namespace bj = boost::json;

namespace {

const bj::object& fixture() {
  static const bj::object record = [] {
    auto path = resources::resource_path("tests/fixtures/snapshots/full-snapshot.json").string();
    return json::parse(files::read_bytes(path))->as_object();
  }();
  return record;
}

}  // namespace

std::string snapshot_line(int index) {
  bj::object record = fixture();
  record["sequence"] = index + 1;
  record["session_id"] = "bench-session-" + std::to_string(index / 5000);
  record["content_hash"] = hash::sha256_hex(std::to_string(index)).substr(0, 16);
  if (auto* stats = record.if_contains("stats"); stats && stats->is_object()) {
    for (auto& [key, row] : stats->as_object()) {
      // Only integer values shift, by 0 to 6; a row that is no object, or whose value is no
      // integer, stays as it is.
      if (auto* v = row.is_object() ? row.as_object().if_contains("value") : nullptr;
          v && v->is_int64())
        *v = v->as_int64() + index % 7;
    }
  }
  char prefix[32];
  // Takes the index as seconds since midnight: 3661 gives [01:01:01], and 86400 wraps to
  // [00:00:00].
  std::snprintf(prefix, sizeof prefix, "[25/06/14][%02d:%02d:%02d] ", (index / 3600) % 24,
                (index / 60) % 60, index % 60);
  return prefix + json::write(record, {.sort_keys = false,
                                       .ensure_ascii = false,
                                       .item_separator = ",",
                                       .key_separator = ":"});
}

std::string realistic_log(const std::string& path, std::size_t target_bytes) {
  auto status = files::status(path);
  if (status.exists && status.size >= target_bytes) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::size_t written = 0;
  for (int i = 0; written < target_bytes; ++i) {
    std::string line = snapshot_line(i) + "\n";
    out << line;
    written += line.size();
  }
  return path;
}

QuietStdout::QuietStdout() {
  std::fflush(stdout);
  saved_ = dup(1);
  int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

QuietStdout::~QuietStdout() {
  // Both buffers must empty while descriptor 1 still points at /dev/null; flushed after the dup2,
  // their text would reach the real output.
  std::fflush(stdout);
  std::cout.flush();
  dup2(saved_, 1);
  close(saved_);
}

}  // namespace velbrook::bench
