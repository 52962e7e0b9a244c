// The first publish of a watch start while the armory is slow or absent. Each round starts the
// watcher on a fresh state database and empty enrichment caches (so every item, talisman and
// ability must be looked up), against the real relay emulator, and times from the watcher
// preparation to the relay accepting the first public state, side by side: the armory emulator
// answering every request only after 5 s, and no armory at all (no address, so no resolver is
// installed). The lookups run behind the publish; the figures show the publish does not wait.
//
//   armory_publish_bench [--rounds N]     prints one JSON object
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/paired_relay.h"
#include "companion/common/json.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/watch_args.h"
#include "companion/watcher/watch_loop.h"
#include "companion/watcher/watch_runtime.h"
#include "tests/relay/emulator_process.h"
#include "tests/support/armory_emulator_process.h"

namespace {

namespace bj = boost::json;
using namespace velbrook;
using Clock = std::chrono::steady_clock;

const std::string CHANNEL_ID = "4343";
const std::string LOGIN = "benchstreamer";
const std::string KEY = "Martyrs Square:Grimbold";  // the fixture snapshot's character

// Milliseconds from the preparation to the end of the start-up cycle (its upload answered).
double first_publish_ms(relay::testing::EmulatorProcess& relay, const std::string& token,
                        const std::string& armory_url, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::string log = (folder / "Velbrook.log").string();
  std::ofstream(log, std::ios::binary) << bench::snapshot_line(0) << "\n";
  watcher::WatchArgs args;
  args.options.command = "watch";
  args.options.log = log;
  args.options.feedback_out = (folder / "Velbrook_Feedback.csv").string();
  args.options.state_db = (folder / "state.sqlite3").string();
  args.relay.update([&](watcher::RelayAuthority& authority) {
    authority.relay_url = relay.base_url();
    authority.relay_token = token;
    authority.channel_id = CHANNEL_ID;
    authority.ebs_channel_id = CHANNEL_ID;
    authority.channel_login = LOGIN;
  });
  args.services.state_repository =
      std::make_shared<state_store::StateStoreRepository>(args.options.state_db);
  args.services.state_repository->registry().set_approval(LOGIN, KEY, true);
  args.services.armory.graphql_url = armory_url;

  Clock::time_point started = Clock::now();
  Clock::time_point published;
  watcher::apply_loop_preparation(args);
  watcher::run_watch(args, [&](double) {
    published = Clock::now();
    return true;  // stop after the start-up cycle
  });
  if (relay.control("GET", "/__emulator/state/" + CHANNEL_ID).status != 200)
    throw std::runtime_error("the first publish did not reach the relay");
  return std::chrono::duration<double, std::milli>(published - started).count();
}

bj::object summary(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return bj::object{{"rounds", ms.size()},
                    {"min_ms", ms.front()},
                    {"median_ms", ms[ms.size() / 2]},
                    {"max_ms", ms.back()}};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rounds") rounds = std::stoi(argv[i + 1]);

  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("velbrook-armory-publish-bench-" + std::to_string(getpid()));
  bj::object out;
  {
    relay::testing::EmulatorProcess relay;
    testing::ArmoryEmulatorProcess armory;
    const std::string token = bench::paired_upload_token(relay, CHANNEL_ID, LOGIN);

    armory.fault(bj::object{{"delay_ms", 5000}, {"count", 1000}});
    std::vector<double> slow_ms, absent_ms;
    {
      bench::QuietStdout quiet;
      for (int round = 0; round < rounds; ++round) {
        slow_ms.push_back(first_publish_ms(relay, token, armory.graphql_url(),
                                           folder / ("slow-" + std::to_string(round))));
        absent_ms.push_back(
            first_publish_ms(relay, token, "", folder / ("absent-" + std::to_string(round))));
      }
    }
    out["armory_answering_after_5_s"] = summary(slow_ms);
    out["no_armory"] = summary(absent_ms);
    out["armory_requests_seen"] = armory.requests().size();
  }
  std::filesystem::remove_all(folder);
  std::cout << json::indented_document(out);
  return 0;
}
