// The two state store reads on the watcher's 2-second poll path, the approvals fingerprint and
// the publish source, on a store of realistic size (50 characters, 20,000 observations, 5,000
// publish events), against the least any operation costs: connect with the pragmas and the
// version gate, SELECT 1, close. Then a cycle's seven category decisions, asked once per
// category against one query for all. All run on one file in one run; the program prints the
// ratios.
//
// VELBROOK_BENCH_DIR picks the folder of the database file (default: the temporary folder).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "companion/bridge/publish_categories.h"
#include "companion/common/json.h"
#include "companion/common/resources.h"
#include "companion/common/time.h"
#include "companion/state/state_store/conventions.h"
#include "companion/state/state_store/database.h"
#include "companion/state/state_store/repository.h"
#include "companion/state/state_store/store_internal.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace velbrook;

// Characters are numbered 0 to 49 and their keys use two digits, Bench00 to Bench49. The same
// count is the modulus that spreads the history over the characters.
constexpr int CHARACTERS = 50;
// The total includes the live session: 20,000 - 50 = 19,950 rows go in by SQL and one more for
// each of the 50 characters through observe_snapshot.
constexpr int OBSERVATIONS = 20000;
constexpr int PUBLISH_EVENTS = 5000;
constexpr const char* LOGIN = "bench_streamer";

// An unset or empty variable falls back to the temporary folder. The folder is created here but
// the file is not. Its name is fixed, so a later run in the same folder meets the old file, which
// build_store removes first.
std::string database_path() {
  const char* dir = std::getenv("VELBROOK_BENCH_DIR");
  fs::path base = dir && *dir ? fs::path(dir) : fs::temp_directory_path();
  fs::path folder = base / "velbrook-state-views";
  fs::create_directories(folder);
  return (folder / "views.sqlite3").string();
}

// Loaded once per process, since snapshot_of copies it for every row. Without the fixture, or when
// it is not a JSON object, the small object below stands in; the stored documents are then much
// shorter, so figures from the two cases should not be compared.
const bj::object& base_snapshot() {
  static const bj::object snapshot = [] {
    fs::path fixture = resources::resource_path("tests/fixtures/snapshots/full-snapshot.json");
    if (auto loaded = fs::exists(fixture) ? json::load_file(fixture.string()) : std::nullopt;
        loaded && loaded->is_object())
      return loaded->as_object();
    return bj::object{{"schema_version", 2}, {"addon", "Velbrook"}, {"record_type", "snapshot"},
                      {"session_id", "s"},   {"sequence", 1},       {"export_enabled", true}};
  }();
  return snapshot;
}

// Works on its own copy of the base and overwrites whatever identifies the snapshot. The content
// hash is just session and sequence joined ("history-2-235"), which differs for each pair, so no
// two rows of the store share one.
bj::object snapshot_of(int character, const std::string& session, int sequence) {
  bj::object s = base_snapshot();
  s["session_id"] = session;
  s["sequence"] = sequence;
  s["content_hash"] = fmt::format("{}-{}", session, sequence);
  s["export_enabled"] = true;
  // The career cycles through 1 to 24: character 23 gets 24 and character 24 gets 1 again.
  s["character"] = bj::object{{"key", fmt::format("Martyrs Square:Bench{:02}", character)},
                              {"name", fmt::format("Bench{:02}", character)},
                              {"server", "Martyrs Square"},
                              {"realm", "order"},
                              {"career_id", 1 + character % 24},
                              {"level", 40},
                              {"renown_rank", 80}};
  return s;
}

// The older history goes in by SQL in one transaction; the newest live session goes through
// observe_snapshot so characters, keys and current states are the program's own.
std::string build_store() {
  std::string path = database_path();
  // The write-ahead log and the shared memory file belong to the old database, so they must go
  // with it, before the repository opens the path. Removing a file that does not exist is no
  // error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix);
  state_store::StateStoreRepository repository(path);
  const int history = OBSERVATIONS - CHARACTERS;
  const time::SystemTime start =
      time::SystemTime(std::chrono::seconds(*time::parse_utc_seconds("2026-03-01T00:00:00Z")));
  repository.write_scope([&](state_store::Connection& connection) {
    for (int i = 0; i < history; ++i) {
      // Each history session takes 500 observations. For i = 1234 the session is history-2, the
      // sequence 235 and the character 34. The last session, history-39, gets the remaining 450.
      std::string session = fmt::format("history-{}", i / 500);
      int character = i % CHARACTERS, sequence = i % 500 + 1;
      std::string when = time::utc_text(start + std::chrono::minutes(i));
      bj::object snapshot = snapshot_of(character, session, sequence);
      // The session row comes before the observation that names it. The first observation of a
      // session inserts it; later ones move only the last-seen time, last sequence and active key.
      // A full session thus ends with sequences 1 to 500 and Bench49 as its active key.
      connection.run(
          "INSERT INTO addon_sessions(session_id, server, first_seen_utc, last_seen_utc, "
          "first_sequence, "
          "last_sequence, active_observed_key, is_live) VALUES(?, 'Martyrs Square', ?, ?, ?, ?, ?, "
          "1) "
          "ON CONFLICT(session_id) DO UPDATE SET last_seen_utc = excluded.last_seen_utc, "
          "last_sequence = excluded.last_sequence, active_observed_key = "
          "excluded.active_observed_key",
          session, when, when, sequence, sequence,
          fmt::format("Martyrs Square:Bench{:02}", character));
      // The hash column is built by the same formula as in snapshot_of, so it agrees with the
      // content_hash inside raw_json.
      connection.run(
          "INSERT INTO addon_observations(observation_id, session_id, sequence, observed_key, "
          "record_type, "
          "snapshot_reason, content_hash, observed_utc, raw_json) VALUES(?, ?, ?, ?, 'snapshot', "
          "'interval', ?, ?, ?)",
          state_store::new_id(), session, sequence,
          fmt::format("Martyrs Square:Bench{:02}", character),
          fmt::format("{}-{}", session, sequence), when, state_store::stored_json(snapshot));
    }
  });
  // The last history row lies at minute 19,949 and this is minute 19,951, which makes the live
  // session the newest in the store.
  const std::string live_time = time::utc_text(start + std::chrono::minutes(history + 1));
  // One session passes through all the characters, with sequences 1 to 50, so each observation
  // changes the character.
  for (int character = 0; character < CHARACTERS; ++character)
    repository.registry().observe_snapshot(snapshot_of(character, "live", character + 1),
                                           live_time);
  // Every second character is approved, 25 of 50. Bench00, which the category benchmarks ask
  // about, is among them.
  for (int character = 0; character < CHARACTERS; character += 2)
    repository.registry().set_approval(LOGIN, fmt::format("Martyrs Square:Bench{:02}", character),
                                       true);
  // One setting names no character and one names Bench00, so the category benchmarks have both
  // kinds to weigh.
  repository.policy().set_publish_category(LOGIN, "currencies", false);
  repository.policy().set_publish_category(LOGIN, "stats", true, "Martyrs Square:Bench00");
  repository.write_scope([&](state_store::Connection& connection) {
    // The result is dereferenced unchecked, so the channel of LOGIN must exist by now: the
    // approval and category calls above, the first to name it in this new file, have to stay
    // before this block.
    std::string channel_id = *state_store::find_channel(connection, LOGIN);
    for (int i = 0; i < PUBLISH_EVENTS; ++i)
      connection.run(
          "INSERT INTO publish_events(publish_event_id, channel_id, action, relay_url, ok, "
          "response_json, error, "
          "created_utc) VALUES(?, ?, 'upload', 'https://relay.example', 1, '{\"revision\":1}', '', "
          "?)",
          state_store::new_id(), channel_id, time::utc_text(start + std::chrono::seconds(i)));
  });
  return path;
}

// The first benchmark to ask builds the store and the others share it. build_store's repository is
// gone by the time the path is returned.
const std::string& store() {
  static const std::string path = build_store();
  return path;
}

// Filled by record and read by main after the run. A benchmark left out by a filter has no entry,
// and a repeated one keeps its last result.
std::map<std::string, double> seconds_per_call;

// Call it after the loop: total must cover all iterations, as it is divided by their number. A
// loop of 3,000 iterations taking 1.5 s gives 0.0005 s per call.
void record(benchmark::State& state, const char* name, std::chrono::steady_clock::duration total) {
  seconds_per_call[name] =
      std::chrono::duration<double>(total).count() / static_cast<double>(state.iterations());
}

// The connection lives inside the loop body, so opening and closing are both timed. The statement
// is declared after it and is therefore destroyed first.
void BM_ConnectSelectClose(benchmark::State& state) {
  const std::string& path = store();
  // The clock starts after store(), which keeps building the database out of the figure. The loop
  // is timed here as well as by the library because main needs the numbers for its ratios.
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    state_store::Connection connection = state_store::connect_database(path);
    state_store::Statement one = connection.prepare("SELECT 1");
    benchmark::DoNotOptimize(one.step());
  }
  record(state, "baseline", std::chrono::steady_clock::now() - start);
}

void BM_ApprovalsFingerprint(benchmark::State& state) {
  // The repository is made once, before the clock starts, so only the calls are measured.
  state_store::StateStoreRepository repository(store());
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(repository.history().approvals_fingerprint());
  record(state, "approvals_fingerprint", std::chrono::steady_clock::now() - start);
}

void BM_PublishSource(benchmark::State& state) {
  state_store::StateStoreRepository repository(store());
  // An empty answer would time a read that found nothing, so it is checked once outside the timed
  // loop. After SkipWithError the loop body does not run.
  if (!repository.history().publish_source(LOGIN))
    state.SkipWithError("no publish source in the store");
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(repository.history().publish_source(LOGIN));
  record(state, "publish_source", std::chrono::steady_clock::now() - start);
}

// What a watch cycle asks about the publish categories of a character: once per category, as
// the cycle did before, against the seven at once.
std::string bench_character_id(state_store::StateStoreRepository& repository) {
  // The id is looked up because the program made it while observing the live session. Without a
  // row the result is an empty string.
  return repository.read_scope([](state_store::Connection& connection) {
    state_store::Statement row = connection.query(
        "SELECT character_id FROM observed_keys WHERE observed_key = ?", "Martyrs Square:Bench00");
    return row.step() ? row.text(0) : std::string();
  });
}

void BM_CategoryDecisionsPerCategory(benchmark::State& state) {
  state_store::StateStoreRepository repository(store());
  const std::string character_id = bench_character_id(repository);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // One iteration is a full pass over the categories, which makes its time comparable with one
    // iteration of the single query below.
    for (std::string_view category : bridge::PUBLISH_CATEGORIES)
      benchmark::DoNotOptimize(
          repository.policy().publish_category_is_public(LOGIN, category, character_id));
  }
  record(state, "category_decisions_per_category", std::chrono::steady_clock::now() - start);
}

void BM_CategoryDecisionsOneQuery(benchmark::State& state) {
  state_store::StateStoreRepository repository(store());
  const std::string character_id = bench_character_id(repository);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(repository.policy().publish_category_decisions(LOGIN, character_id));
  record(state, "category_decisions_one_query", std::chrono::steady_clock::now() - start);
}

// A fixed count replaces the library's own search for one. Real time matches the steady clock that
// record uses and includes time spent waiting for the disk.
BENCHMARK(BM_ConnectSelectClose)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ApprovalsFingerprint)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PublishSource)->Iterations(3000)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Fewer iterations, as each makes several calls; the means stay comparable because record divides
// by the count.
BENCHMARK(BM_CategoryDecisionsPerCategory)
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_CategoryDecisionsOneQuery)
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto baseline = seconds_per_call.find("baseline");
  // All ratios, the category line too, are printed only in runs that include the baseline.
  if (baseline == seconds_per_call.end()) return 0;
  for (const char* name : {"approvals_fingerprint", "publish_source"}) {
    auto found = seconds_per_call.find(name);
    if (found == seconds_per_call.end()) continue;
    // Written to stderr, apart from the library's report on stdout. With 0.0006 s against a
    // baseline of 0.0003 s the line says us 600.0, baseline_us 300.0 and ratio 2.00.
    std::fprintf(
        stderr, "%s\n",
        fmt::format(
            "{{\"operation\": \"{}\", \"us\": {:.1f}, \"baseline_us\": {:.1f}, \"ratio\": {:.2f}}}",
            name, found->second * 1e6, baseline->second * 1e6, found->second / baseline->second)
            .c_str());
  }
  auto per_category = seconds_per_call.find("category_decisions_per_category");
  auto one_query = seconds_per_call.find("category_decisions_one_query");
  if (per_category != seconds_per_call.end() && one_query != seconds_per_call.end()) {
    std::fprintf(
        stderr, "%s\n",
        fmt::format("{{\"operation\": \"category_decisions\", \"per_category_us\": {:.1f}, "
                    "\"one_query_us\": {:.1f}, \"ratio\": {:.2f}}}",
                    per_category->second * 1e6, one_query->second * 1e6,
                    per_category->second / one_query->second)
            .c_str());
  }
  return 0;
}
