// Peak memory of a full read of a 1 GiB hostile bridge log. Prints one JSON object.
//
// Usage: bridge_log_hostile [long-lines|cache-lines]. The log is generated once per shape (path
// from VELBROOK_BENCH_HOSTILE_LOG, else /tmp/velbrook-bench-hostile-<shape>.log), then read in
// this process, whose RSS high-water mark is the figure:
//   long-lines: a realistic snapshot, a 256 MiB line of zero bytes, a 256 MiB line of the digit
//     0, then lines just under the 1 MiB parse bound (parsed, never cached), then a snapshot.
//   cache-lines: lines just under the 64 KiB cache bound, which the decode cache keeps: the
//     most a log can make it hold.
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/bench_support.h"
#include "companion/bridge/reader.h"
#include "companion/common/files.h"
#include "companion/common/json.h"

namespace {

using namespace velbrook;

constexpr std::uint64_t LOG_BYTES = std::uint64_t{1} << 30;

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A JSON object line of exactly `bytes` bytes with its LF, distinct for each index:
// {"pad": "<index>ppp..."}.
std::string padded_line(std::size_t bytes, int index) {
  const std::string open = "{\"pad\": \"" + std::to_string(index), close = "\"}\n";
  return open + std::string(bytes - open.size() - close.size(), 'p') + close;
}

void write_log(const std::string& path, const std::string& shape) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::uint64_t written = 0;
  auto put = [&](const std::string& text) {
    out << text;
    written += text.size();
  };
  put(bench::snapshot_line(0) + "\n");
  const std::string last = bench::snapshot_line(1) + "\n";
  if (shape == "long-lines") {
    const std::string chunk(1 << 20, '\0'), digits(1 << 20, '0');
    for (int i = 0; i < 256; ++i) put(chunk);
    put("\n");
    for (int i = 0; i < 256; ++i) put(digits);
    put("\n");
  }
  const std::size_t filler =
      shape == "long-lines" ? bridge::MAX_LINE_BYTES : bridge::MAX_CACHED_LINE_BYTES;
  for (int i = 0; written + filler + last.size() <= LOG_BYTES; ++i) put(padded_line(filler, i));
  put(last);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string shape = argc > 1 ? argv[1] : "long-lines";
  if (shape != "long-lines" && shape != "cache-lines") {
    std::cerr << "usage: bridge_log_hostile [long-lines|cache-lines]\n";
    return 2;
  }
  const char* given = std::getenv("VELBROOK_BENCH_HOSTILE_LOG");
  std::string path = given && *given ? given : "/tmp/velbrook-bench-hostile-" + shape + ".log";
  auto status = files::status(path);
  if (!status.exists || status.size > LOG_BYTES || status.size < LOG_BYTES - (2 << 20))
    write_log(path, shape);

  long before = peak_rss_kib();
  bridge::Reader reader;
  bridge::SnapshotReadResult result = reader.load_latest_snapshot(path);
  long after = peak_rss_kib();

  boost::json::object out;
  out["shape"] = shape;
  out["file_bytes"] = files::status(path).size;
  out["valid_lines"] = result.valid_count;
  out["malformed_lines"] = result.malformed_count;
  out["ignored_lines"] = result.ignored_count;
  out["cache_lines"] = reader.decode_cache_size();
  out["peak_rss_bytes"] = static_cast<std::int64_t>(after) * 1024;
  out["peak_rss_before_read_bytes"] = static_cast<std::int64_t>(before) * 1024;
  std::cout << json::sorted_line(out) << std::endl;
  return 0;
}
