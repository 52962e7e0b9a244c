// What the operator window pays to poll the projection, against what one rebuild costs. The state
// is a realistic one: a channel paired with the relay emulator, a character played now and
// approved, published by the real watcher, a bridge log longer than the lobby's window, and an
// event log long enough that the trail shows its full 90 rows.
//
// Measured side by side in one run, all through the dispatcher the page calls:
//   - refresh_state: one rebuild with the relay observed (the median of 30);
//   - the relay observation alone, the same request that rebuild makes (the median of 30);
//   - stop_services with the watcher stopped: two rebuilds that do not ask the relay (the
//     runtime's stop and the operation's own) and one event record (the median of 30, halved);
//   - 10,000 calls of get_state and 10,000 of get_state_revision;
//   - for reference, 10,000 deep copies of the same document alone, with the default allocator
//     and into one arena (what a read mostly is, and what it could be).
//
//   operator_projection_bench      prints one JSON object
//
// VELBROOK_BENCH_DIR picks the folder of the files (default: the temporary folder).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/paired_relay.h"
#include "companion/common/files.h"
#include "companion/common/json.h"
#include "companion/common/resources.h"
#include "companion/common/time.h"
#include "companion/operator/dispatcher.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/operator_paths.h"
#include "companion/operator/relay_observation.h"
#include "companion/platform/data_protection.h"
#include "companion/relay/credential_store.h"
#include "companion/state/state_store/repository.h"
#include "tests/relay/emulator_process.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace velbrook;
using Clock = std::chrono::steady_clock;

const std::string CHANNEL_ID = "4242";
const std::string LOGIN = "benchstreamer";
const std::string KEY = "Martyrs Square:Grimbold";  // the fixture snapshot's character
constexpr int READS = 10000;
constexpr int REBUILDS = 30;
constexpr std::size_t LOG_BYTES = 1 << 20;  // four times the lobby's window
constexpr int HISTORY_RECORDS = 2000;

double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A snapshot line as the addon writes it now: the game's text log prefix in local time.
std::string line_logged_now(int index) {
  const std::string local = time::local_text(time::system_clock().now());  // YYYY-MM-DD HH:MM:SS
  const std::string line = bench::snapshot_line(index);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "[%.2s/%.2s/%.2s][%.8s] ", local.c_str() + 2,
                local.c_str() + 5, local.c_str() + 8, local.c_str() + 11);
  return prefix + line.substr(line.find('{'));
}

// Hours of earlier activity: polls that alternate between published and blocked (so they do not
// collapse into one row), service actions and sharing changes.
void write_event_history(const std::string& path, const std::string& log,
                         const std::string& feedback) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int i = 0; i < HISTORY_RECORDS; ++i) {
    bj::object record;
    if (i % 10 == 9) {
      record = {{"event", "operator_service_action"}, {"action", "restart_services"}, {"ok", true}};
    } else if (i % 25 == 24) {
      record = {{"event", "addon_categories_changed"}, {"changes", {{"stats", i % 2 == 0}}}};
    } else {
      const bool uploaded = i % 2 == 0;
      record = {{"event", "companion_poll"},
                {"character_key", KEY},
                {"approved", true},
                {"latest_sequence", i},
                {"publish_decision", uploaded ? "published_to_relay" : "blocked"},
                {"blocked_reason", uploaded ? "" : "snapshot_stale"},
                {"relay_uploaded", uploaded},
                {"feedback_written", true},
                {"log", log},
                {"feedback", feedback},
                {"watch_reasons", bj::array{"log_changed"}}};
    }
    record["channel_login"] = LOGIN;
    record["logged_utc"] = "2026-03-01T12:00:00Z";
    out << json::sorted_line(record) << "\n";
  }
}

bj::value call(operator_service::OperatorApi& api, std::string_view operation) {
  return operator_service::dispatch(api, operation, bj::object());
}

}  // namespace

int main() {
  const char* dir = std::getenv("VELBROOK_BENCH_DIR");
  const fs::path folder = (dir && *dir ? fs::path(dir) : fs::temp_directory_path()) /
                          ("velbrook-operator-projection-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);

  relay::testing::EmulatorProcess emulator;
  const std::string upload_token = bench::paired_upload_token(emulator, CHANNEL_ID, LOGIN);

  const std::string root = folder.string();
  operator_service::OperatorPaths paths = operator_service::resolve_operator_paths(
      [root](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return root;
        if (name == "APPDATA") return root + "/roaming";
        if (name == "LOCALAPPDATA") return root + "/local";
        if (name == "WINEPREFIX") return root + "/prefix";
        return std::nullopt;
      },
      resources::resource_root());
  paths.event_log_path = (folder / "companion-events.jsonl").string();
  fs::create_directories(paths.state_folder());
  relay::CredentialStore store(paths.credential_file(), {platform::owner_only_protection()});
  const relay::UploadCredential credential =
      store.promote_staged(store.stage(emulator.base_url(), CHANNEL_ID, LOGIN, upload_token));
  state_store::StateStoreRepository(paths.state_db_path).registry().set_approval(LOGIN, KEY, true);

  const std::string log = operator_service::bridge_log_path(paths.default_install_root);
  const std::string feedback = operator_service::feedback_file_path(paths.default_install_root);
  fs::create_directories(fs::path(log).parent_path());
  {
    std::ofstream out(log, std::ios::binary | std::ios::trunc);
    std::size_t written = 0;
    for (int i = 0; written < LOG_BYTES; ++i) {
      const std::string line = line_logged_now(i) + "\n";
      out << line;
      written += line.size();
    }
  }
  write_event_history(paths.event_log_path, log, feedback);

  operator_service::OperatorApi api(paths);
  {
    bench::QuietStdout quiet;
    call(api, "start_services");
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (emulator.control("GET", "/__emulator/state/" + CHANNEL_ID).status != 200 &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    call(api, "stop_services");
  }

  std::vector<double> rebuild_us, observation_us, local_rebuild_us;
  for (int i = 0; i < REBUILDS; ++i) {
    Clock::time_point start = Clock::now();
    call(api, "refresh_state");
    rebuild_us.push_back(us_since(start));
    start = Clock::now();
    operator_service::observe_relay(credential);
    observation_us.push_back(us_since(start));
    start = Clock::now();
    call(api, "stop_services");
    local_rebuild_us.push_back(us_since(start) / 2);
  }
  call(api, "refresh_state");
  const bj::value state = call(api, "get_state");
  const std::int64_t revision = state.at("revision").as_int64();

  std::int64_t checksum = 0;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < READS; ++i) checksum += call(api, "get_state").at("revision").as_int64();
  const double get_state_us = us_since(start) / READS;
  start = Clock::now();
  for (int i = 0; i < READS; ++i)
    checksum += call(api, "get_state_revision").at("revision").as_int64();
  const double get_revision_us = us_since(start) / READS;
  const bool unchanged = checksum == 2 * READS * revision &&
                         call(api, "get_state_revision").at("revision") == revision;
  api.shutdown();

  std::size_t members = 0;
  start = Clock::now();
  for (int i = 0; i < READS; ++i)
    members += bj::object(state.as_object(), bj::storage_ptr()).size();
  const double copy_us = us_since(start) / READS;
  start = Clock::now();
  for (int i = 0; i < READS; ++i) {
    bj::monotonic_resource arena;
    members += bj::object(state.as_object(), &arena).size();
  }
  const double arena_copy_us = us_since(start) / READS;

  const double rebuild = median(rebuild_us), observation = median(observation_us),
               local_rebuild = median(local_rebuild_us);
  bj::object result = {
      {"document_bytes", json::canonical(state).size()},
      {"roster_rows", state.at("roster").as_array().size()},
      {"event_rows", state.at("events").as_array().size()},
      {"relay_observation", state.at("relay_details").at("relay_observation")},
      {"rebuild_us_median", rebuild},
      {"relay_observation_us_median", observation},
      {"rebuild_without_relay_us_median", local_rebuild},
      {"get_state_us", get_state_us},
      {"get_state_revision_us", get_revision_us},
      {"document_copy_us", copy_us},
      {"document_copy_into_arena_us", arena_copy_us},
      {"reads", READS},
      {"get_state_share_of_rebuild", get_state_us / rebuild},
      {"get_state_revision_share_of_rebuild", get_revision_us / rebuild},
      {"get_state_share_of_rebuild_without_relay", get_state_us / local_rebuild},
      {"get_state_revision_share_of_rebuild_without_relay", get_revision_us / local_rebuild},
      {"reads_left_the_revision_alone", unchanged},
  };
  std::cout << json::sorted_line(result) << std::endl;
  fs::remove_all(folder);
  return unchanged && members > 0 ? 0 : 1;
}
