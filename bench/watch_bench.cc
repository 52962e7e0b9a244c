// The watch loop against the real relay emulator, a real state database and a real log file.
//
// Part one, a large log: the loop starts on a 64 MiB log (read once, whole), then each poll after
// a new line reads only the tail window. The polls are driven one by one (no waiting), and each is
// timed and its bytes read counted (/proc/self/io rchar: file and socket reads of the process).
//
// Part two, latency: the loop runs on its own thread with the real clock and its stop event; a
// new snapshot line is written at a random moment and the time until the relay serves that
// snapshot (its upload answered with success) is measured, over 50 changes.
//
//   watch_bench [--interval SECONDS] [--changes N]     prints one JSON object
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/paired_relay.h"
#include "companion/common/files.h"
#include "companion/common/json.h"
#include "companion/common/value.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/watch_args.h"
#include "companion/watcher/watch_loop.h"
#include "tests/relay/emulator_process.h"

namespace {

namespace bj = boost::json;
using namespace velbrook;
using Clock = std::chrono::steady_clock;

const std::string CHANNEL_ID = "4242";
const std::string LOGIN = "benchstreamer";
const std::string KEY = "Martyrs Square:Grimbold";  // the fixture snapshot's character

// Reads the label and number pairs of the proc file until "rchar:" turns up, and gives 0 if it
// never does. The counter only grows, so callers subtract two samples, and a sample's own read of
// this file counts towards the next one.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value)
    if (name == "rchar:") return value;
  return 0;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Takes the values by copy because it sorts them, and needs at least one, since front() and size()
// - 1 have no meaning on an empty list. A quantile is an element, not an interpolation: with 50
// values the median is index 25 and p95 is index 47 (0.95 * 50 = 47.5, cut down), and the min
// keeps high quantiles inside the list.
bj::object distribution(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  auto at = [&](double q) {
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  double sum = 0;
  for (double v : values) sum += v;
  return bj::object{{"count", values.size()}, {"min", values.front()},
                    {"median", at(0.5)},      {"p95", at(0.95)},
                    {"max", values.back()},   {"mean", sum / values.size()}};
}

// The relay transport, noting when the relay accepted each upload and of which snapshot: the
// moment the relay holds the new document, without polling it.
class TimingTransport final : public http::HttpTransport {
 public:
  // Runs on the watch loop's thread. The time is taken after the inner transport has returned, so
  // it includes the whole round trip, and requests other than a PUT answered with 2xx pass through
  // unrecorded.
  http::Response send(const http::Request& request) override {
    http::Response response = inner_.send(request);
    if (request.method == "PUT" && response.status >= 200 && response.status < 300) {
      auto body = json::parse(request.body.value_or(""));
      // The sequence is read from the request's own body, at state.source.snapshot_sequence, with
      // -1 as the fallback. A second upload of the same sequence overwrites the first time.
      std::int64_t sequence =
          value::to_int(value::member(value::member(value::member(&*body, "state"), "source"),
                                      "snapshot_sequence"),
                        -1);
      {
        std::lock_guard lock(mutex_);
        accepted_[sequence] = Clock::now();
      }
      // Notified after the lock's scope has ended, so a woken waiter can take the mutex at once.
      changed_.notify_all();
    }
    return response;
  }

  // When the relay accepted the snapshot of this sequence (waits for it).
  Clock::time_point accepted(std::int64_t sequence) {
    // There is no timeout: if the relay never accepts this sequence, the caller waits forever. A
    // sequence accepted before the call returns immediately, because the predicate is tested
    // first.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return accepted_.count(sequence) > 0; });
    return accepted_[sequence];
  }

 private:
  http::CurlTransport inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_, as the loop's thread writes it while the measuring thread reads it.
  std::map<std::int64_t, Clock::time_point> accepted_;
};

// The emulator must stay declared above the token, since members are built in that order and the
// token comes from pairing with the running emulator.
struct Relay {
  relay::testing::EmulatorProcess emulator;
  std::string token;

  Relay() : token(bench::paired_upload_token(emulator, CHANNEL_ID, LOGIN)) {}

  std::int64_t served_sequence() {
    http::Response answer = emulator.control("GET", "/__emulator/state/" + CHANNEL_ID);
    if (answer.status != 200) return -1;
    auto parsed = json::parse(answer.body);
    return value::to_int(value::member(value::member(value::member(&*parsed, "document"), "source"),
                                       "snapshot_sequence"),
                         -1);
  }
};

// Builds the arguments both parts start from, with the feedback file and the state database inside
// the run's folder. The fixture character's approval is stored here, before any loop is started
// with these arguments.
watcher::WatchArgs watch_args(const Relay& relay, const std::filesystem::path& folder,
                              const std::string& log) {
  watcher::WatchArgs args;
  args.options.command = "watch";
  args.options.log = log;
  args.options.feedback_out = (folder / "Velbrook_Feedback.csv").string();
  args.options.state_db = (folder / "state.sqlite3").string();
  args.relay.update([&](watcher::RelayAuthority& authority) {
    authority.relay_url = relay.emulator.base_url();
    authority.relay_token = relay.token;
    authority.channel_id = CHANNEL_ID;
    authority.ebs_channel_id = CHANNEL_ID;
    authority.channel_login = LOGIN;
  });
  args.services.state_repository =
      std::make_shared<state_store::StateStoreRepository>(args.options.state_db);
  args.services.state_repository->registry().set_approval(LOGIN, KEY, true);
  return args;
}

// The temporary stream is closed at the end of the statement, so the whole line has been handed to
// the file when this returns.
void append(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::binary | std::ios::app) << line << "\n";
}

bj::object large_log_part(Relay& relay, const std::filesystem::path& folder) {
  const std::size_t size = 64u << 20;
  const char* configured = std::getenv("VELBROOK_BENCH_LOG");
  std::string cached = configured ? configured : "/tmp/velbrook-bench-64mib.log";
  bench::realistic_log(cached, size);
  std::string log = (folder / "large.log").string();
  // The polls append to the log, so they work on a copy and the cached file keeps its content for
  // the next run.
  std::filesystem::copy_file(cached, log, std::filesystem::copy_options::overwrite_existing);
  int next_index = 0;
  {
    std::ifstream in(log, std::ios::binary);
    // The number of lines already in the log becomes the index of the first line to append: after
    // 3 lines the next index is 3.
    next_index = static_cast<int>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  watcher::WatchArgs args = watch_args(relay, folder, log);

  const int changed_polls = 20, idle_polls = 5;
  std::vector<double> change_ms, idle_ms, change_bytes, idle_bytes;
  double startup_ms = 0;
  std::uint64_t startup_bytes = 0;
  Clock::time_point mark = Clock::now();
  std::uint64_t bytes_mark = bytes_read_so_far();
  int poll = 0;
  // Called by the loop between polls, this closes the measurement of the poll just done and
  // prepares the next. Call 0 ends the startup, calls 1 to 20 follow an appended line, and calls
  // 21 to 25 follow none; call 25 records the last idle poll and returns true to stop.
  watcher::PollWait wait = [&](double) {
    Clock::time_point now = Clock::now();
    std::uint64_t bytes = bytes_read_so_far();
    if (poll == 0) {
      startup_ms = ms_between(mark, now);
      startup_bytes = bytes - bytes_mark;
    } else if (poll <= changed_polls) {
      change_ms.push_back(ms_between(mark, now));
      change_bytes.push_back(static_cast<double>(bytes - bytes_mark));
    } else {
      idle_ms.push_back(ms_between(mark, now));
      idle_bytes.push_back(static_cast<double>(bytes - bytes_mark));
    }
    if (poll == changed_polls + idle_polls) return true;
    ++poll;
    if (poll <= changed_polls) append(log, bench::snapshot_line(next_index++));
    // The marks are set after the append, so writing the line counts neither in the poll's time
    // nor in its bytes.
    mark = Clock::now();
    bytes_mark = bytes_read_so_far();
    return false;
  };
  {
    bench::QuietStdout quiet;
    watcher::run_watch(args, wait);
  }
  return bj::object{
      {"log_bytes", std::filesystem::file_size(log)},
      {"startup_ms", startup_ms},
      {"startup_bytes_read", startup_bytes},
      {"tail_window_bytes", args.options.watch_tail_bytes},
      {"poll_after_new_line_ms", distribution(change_ms)},
      {"poll_after_new_line_bytes_read", distribution(change_bytes)},
      {"idle_poll_ms", distribution(idle_ms)},
      {"idle_poll_bytes_read", distribution(idle_bytes)},
      {"served_sequence_at_end", relay.served_sequence()},
  };
}

bj::object latency_part(Relay& relay, const std::filesystem::path& folder, double interval,
                        int changes) {
  std::string log = (folder / "latency.log").string();
  int index = 0;
  append(log, bench::snapshot_line(index));
  watcher::WatchArgs args = watch_args(relay, folder, log);
  // This part gets a database of its own in place of the one watch_args opened, so nothing stored
  // by the large log part carries over. The approval has to be stored again because it belongs to
  // the database.
  args.options.state_db = (folder / "latency.sqlite3").string();
  args.services.state_repository =
      std::make_shared<state_store::StateStoreRepository>(args.options.state_db);
  args.services.state_repository->registry().set_approval(LOGIN, KEY, true);
  args.options.interval_seconds = interval;
  args.services.stop_event = std::make_shared<watcher::StopEvent>();
  // The loop's thread uses this object through a plain pointer, so it must outlive the thread; the
  // join below ensures that.
  TimingTransport transport;
  args.services.transport = &transport;

  std::vector<double> latencies;
  {
    bench::QuietStdout quiet;
    std::thread loop([&] { watcher::run_watch(args); });
    // Index 0 yields sequence 1. Waiting for its upload keeps the loop's startup out of the first
    // latency.
    transport.accepted(1);
    // The fixed seed gives the same series of delays on each run, and a delay anywhere within one
    // interval spreads the writes over the poll cycle.
    std::mt19937 random(20261221);
    std::uniform_real_distribution<double> offset(0.0, interval);
    for (int i = 0; i < changes; ++i) {
      std::this_thread::sleep_for(std::chrono::duration<double>(offset(random)));
      std::string line = bench::snapshot_line(++index);
      // Taken after the line is built and before it is written, so the latency includes the write
      // but not the building.
      Clock::time_point written = Clock::now();
      append(log, line);
      // The index was raised above, so the first change has index 1 and waits for sequence 2. The
      // next change is not written until this one is accepted, so changes never overlap.
      latencies.push_back(ms_between(written, transport.accepted(index + 1)));
    }
    args.services.stop_event->set();
    loop.join();
  }
  // One full interval, for a line written just after a poll, plus 100 ms for the work itself: 2
  // seconds give 2100 ms.
  const double bound_ms = interval * 1000 + 100;
  int over = 0;
  for (double l : latencies) over += l > bound_ms;
  return bj::object{{"interval_seconds", interval},
                    {"bound_ms", bound_ms},
                    {"latency_ms", distribution(latencies)},
                    {"over_bound", over}};
}

}  // namespace

int main(int argc, char** argv) {
  double interval = 2.0;
  int changes = 50;
  // Options are read in pairs, so a last option without a value is ignored, as is a pair with an
  // unknown name.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--interval")
      interval = std::stod(argv[i + 1]);
    else if (name == "--changes")
      changes = std::stoi(argv[i + 1]);
  }
  // The process id in the name keeps runs going on at the same time out of each other's folder.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("velbrook-watch-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  bj::object out;
  {
    Relay relay;
    out["large_log"] = large_log_part(relay, folder);
    out["latency"] = latency_part(relay, folder, interval, changes);
  }
  std::filesystem::remove_all(folder);
  std::cout << json::indented_document(out);
  return 0;
}
