// Public state building: one document from a full snapshot (all seven categories, 17 gear slots,
// 48 players per side in the scenario composition), with and without validating it, against a
// bare parse of the same snapshot line's JSON. Run in one process so the figures sit side by
// side; the ratio of interest is BM_BuildAndValidate over BM_ParseSnapshotLine. BM_Pin is the
// step before building: the stored publish source joined with the snapshot's payloads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "companion/bridge/character_identity.h"
#include "companion/bridge/reader.h"
#include "companion/common/files.h"
#include "companion/common/json.h"
#include "companion/common/resources.h"
#include "companion/common/value.h"
#include "companion/watcher/public_state.h"

namespace {

using namespace velbrook;
namespace bj = boost::json;

// Twelve careers of each faction, three players on the default role and one off it: 48 a side.
bj::array full_faction(bool order) {
  const int starts[3] = {20, 60, 100};
  bj::array rows;
  for (int run = 0; run < 3; ++run) {
    for (int i = 0; i < 4; ++i) {
      int career = starts[run] + i + (order ? 0 : 4);
      rows.push_back({{"career_id", career}, {"digit", 0}, {"count", 3}});
      // Digit 2 (melee) is off the default for tank lines, digit 1 (tank) for every other line.
      int line = (career - starts[run]) + 1 + run * 8;
      bool tank_line =
          line == 1 || line == 5 || line == 10 || line == 13 || line == 17 || line == 21;
      rows.push_back({{"career_id", career}, {"digit", tank_line ? 2 : 1}, {"count", 1}});
    }
  }
  return rows;
}

// The watcher's one reader: its schema cache serves every build and validation.
bridge::Reader& reader() {
  static bridge::Reader shared;
  return shared;
}

struct Inputs {
  bj::value snapshot;
  std::string line;
  bj::value stored_source;
  bj::value publish_source;
  watcher::PublicStateOptions options;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    Inputs in;
    auto path = resources::resource_path("tests/fixtures/snapshots/full-snapshot.json").string();
    in.snapshot = *json::parse(files::read_bytes(path));
    auto& activity = in.snapshot.as_object()["activity"].as_object();
    activity["scenario_composition"] = {{"order", full_faction(true)},
                                        {"destruction", full_faction(false)}};
    in.line = json::write(
        in.snapshot,
        {.sort_keys = false, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"});

    const bj::value& character = in.snapshot.at("character");
    bj::object stored = bridge::character_identity_metadata(character).to_json();
    stored["approved"] = true;
    stored["publishing_enabled"] = true;
    stored["public_character_id"] =
        bridge::public_character_id_for("streamer", stored["observed_key"].as_string(), 1);
    stored["export_enabled"] = true;
    stored["categories"] = in.snapshot.at("categories");
    stored["character_present"] = true;
    stored["source"] = {{"snapshot_sequence", in.snapshot.at("sequence")},
                        {"session_id", in.snapshot.at("session_id")},
                        {"snapshot_reason", "heartbeat"},
                        {"content_hash", "abc"},
                        {"addon_version", in.snapshot.at("addon_version")}};
    in.stored_source = std::move(stored);
    in.publish_source =
        *watcher::publish_source_for_latest_snapshot(&in.stored_source, &in.snapshot);

    in.options.reader = &reader();
    in.options.channel_id = "12345";
    in.options.channel_login = "streamer";
    for (auto category : watcher::TRANSPORTED_ADDON_CATEGORIES)
      in.options.set_public(category, true);
    in.options.viewer_context = std::make_shared<const bj::object>(
        json::parse(
            R"({"zones": {"8": {"lore": "The pass through the mountains."}, "2": {"lore": "Orc country."}},
                        "scenarios": {"2000": {"name": "Gates", "description": "Hold the flags."}}})")
            ->as_object());
    return in;
  }();
  return in;
}

bj::object build_once() {
  const Inputs& in = inputs();
  auto result = watcher::build_public_state_from_publish_source(&in.publish_source, in.options);
  return std::move(*result.document);
}

void check_once(benchmark::State& state) {
  bj::object document = build_once();
  for (auto category : watcher::TRANSPORTED_ADDON_CATEGORIES)
    if (!document.contains(category)) state.SkipWithError("a section is missing");
  if (!reader().validate_public_state_contract(document).empty())
    state.SkipWithError("document does not validate");
  if (document["activity"]
          .as_object()["scenario_composition"]
          .as_object()["order"]
          .as_array()
          .size() != 24)
    state.SkipWithError("composition was not reduced to 24 rows");
}

void BM_ParseSnapshotLine(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto v = json::parse(in.line);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.line.size()));
}

void BM_Pin(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    auto source = watcher::publish_source_for_latest_snapshot(&in.stored_source, &in.snapshot);
    benchmark::DoNotOptimize(source);
  }
}

void BM_Build(benchmark::State& state) {
  check_once(state);
  for (auto _ : state) {
    bj::object document = build_once();
    benchmark::DoNotOptimize(document);
  }
}

void BM_Validate(benchmark::State& state) {
  check_once(state);
  bj::value document = build_once();
  for (auto _ : state) {
    auto errors = reader().validate_public_state_contract(document);
    benchmark::DoNotOptimize(errors);
  }
}

void BM_BuildAndValidate(benchmark::State& state) {
  check_once(state);
  for (auto _ : state) {
    bj::value document = build_once();
    auto errors = reader().validate_public_state_contract(document);
    benchmark::DoNotOptimize(errors);
  }
}

// The three steps interleaved in one loop, so that clock and load changes hit them alike: the
// counters give the ratio of build plus validation to the parse, and the validation's share.
// Each value's destruction is counted with the step that made it, as in the loops above.
void BM_SideBySide(benchmark::State& state) {
  check_once(state);
  const Inputs& in = inputs();
  using clock = std::chrono::steady_clock;
  clock::duration parse{}, build{}, validate{};
  for (auto _ : state) {
    auto t0 = clock::now();
    {
      auto parsed = json::parse(in.line);
      benchmark::DoNotOptimize(parsed);
    }
    auto t1 = clock::now();
    clock::time_point t2, t3;
    {
      bj::value document = build_once();
      t2 = clock::now();
      auto errors = reader().validate_public_state_contract(document);
      benchmark::DoNotOptimize(errors);
      t3 = clock::now();
    }
    auto t4 = clock::now();
    parse += t1 - t0;
    build += (t2 - t1) + (t4 - t3);
    validate += t3 - t2;
  }
  auto us = [&](clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["parse_us"] = us(parse);
  state.counters["build_us"] = us(build);
  state.counters["validate_us"] = us(validate);
  state.counters["builds_per_s"] = 1e6 / us(build);
  state.counters["validation_share"] = us(validate) / (us(build) + us(validate));
  state.counters["ratio_to_parse"] = (us(build) + us(validate)) / us(parse);
}

BENCHMARK(BM_ParseSnapshotLine);
BENCHMARK(BM_Pin);
BENCHMARK(BM_Build);
BENCHMARK(BM_Validate);
BENCHMARK(BM_BuildAndValidate);
BENCHMARK(BM_SideBySide);

}  // namespace

BENCHMARK_MAIN();
