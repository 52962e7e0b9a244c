// Ingest of distinct snapshots through observe_snapshot, each in its own write scope, against the
// least that the connection discipline costs per operation: connect with the pragmas and the
// version gate, BEGIN IMMEDIATE, one INSERT of the same document, COMMIT, close. Both run on the
// same file system in one run; the program prints their ratio at the end.
//
// VELBROOK_BENCH_DIR picks the folder of the database files (default: the temporary folder).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "companion/common/json.h"
#include "companion/common/resources.h"
#include "companion/state/state_store/conventions.h"
#include "companion/state/state_store/database.h"
#include "companion/state/state_store/repository.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace velbrook;

// Serves as both the iteration count and the number of prepared documents, so each document is
// written exactly once per run.
constexpr int SNAPSHOTS = 10000;

fs::path bench_dir() {
  const char* dir = std::getenv("VELBROOK_BENCH_DIR");
  fs::path base = dir && *dir ? fs::path(dir) : fs::temp_directory_path();
  fs::path out = base / "velbrook-state-ingest";
  fs::create_directories(out);
  return out;
}

// The -wal and -shm files go with the database: SQLite keeps them beside it under the same name,
// and leftovers belong to the old one.
std::string fresh_database(const std::string& name) {
  fs::path path = bench_dir() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
  return path.string();
}

// The fixture snapshot when present, else a small stand-in of the same shape.
const bj::object& base_snapshot() {
  static const bj::object snapshot = [] {
    fs::path fixture = resources::resource_path("tests/fixtures/snapshots/full-snapshot.json");
    if (auto loaded = fs::exists(fixture) ? json::load_file(fixture.string()) : std::nullopt;
        loaded && loaded->is_object())
      return loaded->as_object();
    return bj::object{{"schema_version", 2},
                      {"addon", "Velbrook"},
                      {"record_type", "snapshot"},
                      {"session_id", "s"},
                      {"sequence", 1},
                      {"export_enabled", true},
                      {"character", bj::object{{"key", "Martyrs Square:Grimbold"},
                                               {"name", "Grimbold"},
                                               {"server", "Martyrs Square"},
                                               {"realm", "Order"},
                                               {"career_id", 1},
                                               {"level", 40},
                                               {"renown_rank", 80}}}};
  }();
  return snapshot;
}

// Distinct snapshots as the addon writes them over long sessions: a new sequence and hash each
// time, a new session every 500.
bj::object snapshot_at(int index) {
  // Works on a copy, since base_snapshot hands out one shared object.
  bj::object s = base_snapshot();
  // Index 1234 becomes session 2, sequence 235.
  s["session_id"] = fmt::format("bench-session-{}", index / 500);
  s["sequence"] = index % 500 + 1;
  // The product wraps at 32 bits, and the odd multiplier keeps the hashes of different indexes
  // different: index 1 gives 000000009e3779b1.
  s["content_hash"] = fmt::format("{:016x}", static_cast<unsigned>(index) * 2654435761u);
  return s;
}

// Filled by record and read by main after the run, under the same name strings; a benchmark that
// was filtered out leaves no entry.
std::map<std::string, double> seconds_per_operation;

// Call it after the timing loop, with the time of the whole loop: the mean comes from dividing by
// the iterations done.
void record(benchmark::State& state, const char* name, std::chrono::steady_clock::duration total) {
  double seconds =
      std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
  seconds_per_operation[name] = seconds;
  state.counters["ops_per_s"] = benchmark::Counter(1.0 / seconds);
}

// The repository is opened and the snapshots are built before the clock starts, so the loop times
// observe_snapshot alone.
void BM_ObserveSnapshot(benchmark::State& state) {
  std::string database = fresh_database("observe.sqlite3");
  state_store::StateStoreRepository repository(database);
  std::vector<bj::object> snapshots;
  for (int i = 0; i < SNAPSHOTS; ++i) snapshots.push_back(snapshot_at(i));
  int index = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(repository.registry().observe_snapshot(snapshots[index++ % SNAPSHOTS],
                                                                    "2026-03-01T12:00:00Z"));
  }
  record(state, "observe_snapshot", std::chrono::steady_clock::now() - start);
}

void BM_ConnectInsertCommit(benchmark::State& state) {
  std::string database = fresh_database("baseline.sqlite3");
  { state_store::StateStoreRepository create(database); }
  std::vector<std::string> documents;
  // Serialized ahead of the loop, so the baseline pays for the insert and not for making the text.
  for (int i = 0; i < SNAPSHOTS; ++i) documents.push_back(state_store::stored_json(snapshot_at(i)));
  int index = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Declared inside the loop so that each iteration opens and closes its own connection; the
    // transaction, declared after it, is destroyed first.
    state_store::Connection connection = state_store::connect_database(database);
    // Immediate mode takes SQLite's write lock at BEGIN instead of at the first write.
    state_store::Transaction transaction(connection, state_store::Transaction::Mode::immediate);
    connection.run(
        "INSERT INTO operator_events(operator_event_id, event_type, event_json, created_utc) "
        "VALUES(?, ?, ?, ?)",
        state_store::new_id(), "bench", documents[index++ % SNAPSHOTS], "2026-03-01T12:00:00Z");
    transaction.commit();
  }
  record(state, "baseline", std::chrono::steady_clock::now() - start);
}

// The fixed count gives both benchmarks the same number of operations, and real time includes the
// waits for the disk that CPU time would miss.
BENCHMARK(BM_ConnectInsertCommit)
    ->Iterations(SNAPSHOTS)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_ObserveSnapshot)->Iterations(SNAPSHOTS)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// Written out in place of BENCHMARK_MAIN because the ratio can only be worked out once both
// benchmarks have finished.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto observe = seconds_per_operation.find("observe_snapshot");
  auto baseline = seconds_per_operation.find("baseline");
  // With a filter that picks one benchmark there is no ratio, so nothing more is printed.
  if (observe != seconds_per_operation.end() && baseline != seconds_per_operation.end()) {
    // Goes to stderr, apart from the library's report on stdout. Doubled braces print as single
    // ones; means of 300 and 100 microseconds would give a ratio of 3.00.
    std::fprintf(
        stderr, "%s\n",
        fmt::format(
            "{{\"observe_snapshot_us\": {:.1f}, \"baseline_us\": {:.1f}, \"ratio\": {:.2f}, "
            "\"snapshot_bytes\": {}, \"folder\": \"{}\"}}",
            observe->second * 1e6, baseline->second * 1e6, observe->second / baseline->second,
            state_store::stored_json(base_snapshot()).size(), bench_dir().string())
            .c_str());
  }
  return 0;
}
