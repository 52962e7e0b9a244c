// Memory of the bridge log reader: the peak of a full read against the file's size, and what the
// decode cache holds when it is full of realistic snapshot lines. Prints one JSON object.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>

#include "bench/bench_support.h"
#include "companion/bridge/reader.h"
#include "companion/common/files.h"
#include "companion/common/json.h"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace

int main() {
  using namespace velbrook;
  const char* given = std::getenv("VELBROOK_BENCH_LOG");
  std::string path =
      bench::realistic_log(given && *given ? given : "/tmp/velbrook-bench-64mib.log", 64u << 20);
  auto file_bytes = files::status(path).size;

  // Peak of a full read, measured from the process's peak before it.
  std::vector<std::string> lines;
  for (int i = 0; i < static_cast<int>(bridge::DECODE_CACHE_LINES); ++i)
    lines.push_back(bench::snapshot_line(i));
  long before = peak_rss_kib();
  auto result = bridge::Reader().load_latest_snapshot(path);
  long after = peak_rss_kib();

  // The decode cache full of distinct realistic lines (the keys included).
  bridge::Reader reader;
  malloc_trim(0);
  std::size_t heap_before = heap_in_use();
  for (const auto& line : lines) reader.parse_bridge_line(line);
  std::size_t heap_after = heap_in_use();
  std::size_t line_bytes = 0;
  for (const auto& line : lines) line_bytes += line.size();

  boost::json::object out;
  out["file_bytes"] = file_bytes;
  out["valid_lines"] = result.valid_count;
  out["full_read_peak_bytes"] = static_cast<std::int64_t>(after - before) * 1024;
  out["full_read_peak_to_file_ratio"] =
      static_cast<double>(after - before) * 1024 / static_cast<double>(file_bytes);
  out["cache_lines"] = reader.decode_cache_size();
  out["cache_bytes"] = heap_after - heap_before;
  out["cache_bytes_per_line"] = (heap_after - heap_before) / lines.size();
  out["average_line_bytes"] = line_bytes / lines.size();
  std::cout << json::sorted_line(out) << std::endl;
  return 0;
}
