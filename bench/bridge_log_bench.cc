// Bridge log reading: full read against a bare JSON parse of the same lines, and warm tail reads
// against a bare read, decode and split of the same bytes. Run through bench/run, which also times
// the scripting-language parser on the same file and writes the ratios.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/bench_support.h"
#include "companion/bridge/reader.h"
#include "companion/bridge/snapshot_validation.h"
#include "companion/common/files.h"
#include "companion/common/json.h"
#include "companion/common/unicode.h"

namespace {

using namespace velbrook;

constexpr std::size_t LOG_BYTES = 64u << 20;
constexpr std::uint64_t TAIL_BYTES = 262144;

const std::string& log_path() {
  static const std::string path = [] {
    const char* given = std::getenv("VELBROOK_BENCH_LOG");
    return bench::realistic_log(given && *given ? given : "/tmp/velbrook-bench-64mib.log",
                                LOG_BYTES);
  }();
  return path;
}

// A reader whose decode cache is empty and whose schema cache holds the snapshot schema: what a
// cold read meets once the watcher is running.
std::unique_ptr<bridge::Reader> cold_reader(benchmark::State& state) {
  state.PauseTiming();
  auto reader = std::make_unique<bridge::Reader>();
  reader->load_compiled_schema(bridge::snapshot_schema_path());
  state.ResumeTiming();
  return reader;
}

void BM_FullRead(benchmark::State& state) {
  for (auto _ : state) {
    auto reader = cold_reader(state);
    auto result = reader->load_latest_snapshot(log_path());
    benchmark::DoNotOptimize(result.valid_count);
    if (result.valid_count == 0 || result.invalid_count != 0)
      state.SkipWithError("log did not validate");
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * files::status(log_path()).size));
}

// What any reader must do at the least: read the bytes and parse each line as JSON.
void BM_BareParse(benchmark::State& state) {
  for (auto _ : state) {
    std::string bytes = files::read_bytes(log_path());
    std::size_t start = 0, objects = 0;
    while (start < bytes.size()) {
      const char* nl =
          static_cast<const char*>(std::memchr(bytes.data() + start, '\n', bytes.size() - start));
      std::size_t end = nl ? static_cast<std::size_t>(nl - bytes.data()) : bytes.size();
      std::string_view line(bytes.data() + start, end - start);
      auto brace = line.find('{');
      if (brace != std::string_view::npos) {
        boost::json::error_code ec;
        auto v = boost::json::parse(line.substr(brace), ec);
        objects += v.is_object();
      }
      start = end + 1;
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * files::status(log_path()).size));
}

void BM_TailWarm(benchmark::State& state) {
  bridge::Reader reader;
  reader.load_latest_snapshot_recent(log_path(), TAIL_BYTES);
  for (auto _ : state) {
    auto result = reader.load_latest_snapshot_recent(log_path(), TAIL_BYTES);
    benchmark::DoNotOptimize(result.valid_count);
  }
}

void BM_TailCold(benchmark::State& state) {
  for (auto _ : state) {
    auto reader = cold_reader(state);
    auto result = reader->load_latest_snapshot_recent(log_path(), TAIL_BYTES);
    benchmark::DoNotOptimize(result.valid_count);
  }
}

// The work a warm cache leaves: read the tail's bytes, decode them and split them into lines.
void BM_TailBareReadDecodeSplit(benchmark::State& state) {
  auto size = files::status(log_path()).size;
  for (auto _ : state) {
    std::string bytes = files::read_range(log_path(), size - TAIL_BYTES, TAIL_BYTES);
    std::string text = unicode::decode_utf8_owned(std::move(bytes));
    auto lines = bridge::split_lines(text);
    benchmark::DoNotOptimize(lines.size());
  }
}

BENCHMARK(BM_FullRead)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_TailWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TailBareReadDecodeSplit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TailCold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
