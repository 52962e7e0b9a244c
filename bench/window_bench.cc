// The operator window's footprint: launches velbrook-companion (no arguments) on the current
// display, watches its window until the projection is drawn, then measures the whole process tree
// (the program, the sandbox and the web processes) while it idles, and beside it, over the same
// seconds, another process tree (the headless watcher). Prints one JSON object:
//   window_shown_ms    launch to the window mapped
//   page_drawn_ms      launch to the first frame that is more than the window's background (the
//                      page's own panels and text)
//   projection_drawn_ms  launch to the first frame with the status cards' "working" colour,
//                      which only the service's projection draws
//   page_settled_ms    launch to the last change of the frame before it stayed unchanged for
//                      1.5 s: the page has drawn what its first calls answered
//   cpu_seconds, cpu_percent_of_one_core   the tree's user and system time over the idle window
//   pss_mib_start, pss_mib_end             the sum of the tree's proportional set sizes (a
//                      library page that other processes on the machine map too counts in part)
//   rss_mib_end        the sum of the resident sizes, every shared page counted in full
//   cpu_seconds_by_process                 who in the tree used the idle CPU
//   processes                              the tree's process names at the end
//   beside: the same three figures of the other tree
// The window is then closed with SIGTERM and its exit code reported.
//
//   window_bench COMPANION TITLE IDLE_SECONDS [BESIDE_PID]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companion/common/json.h"
#include "tests/shell/window/x_screen.h"

namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
constexpr unsigned long BACKGROUND = 0x14161a, UNPAINTED = 0x000000;
// The page's "working" colour: the status cards' edge and dot on a paired, publishing demo.
constexpr unsigned long WORKING = 0x4cc38a;
// A card's edge is 5 pixels wide and about 100 high; glyphs and dots alone stay well below.
constexpr std::size_t WORKING_PIXELS = 300;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Process {
  int pid = 0, parent = 0;
  std::string name;
  long long ticks = 0;  // user + system
};

std::vector<Process> all_processes() {
  std::vector<Process> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Process p;
    p.pid = std::stoi(name);
    p.name = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), {});
    if (fields.size() < 13) continue;
    p.parent = std::stoi(fields[1]);
    p.ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
    found.push_back(p);
  }
  return found;
}

// The process and every descendant.
std::vector<Process> tree_of(int root) {
  if (root <= 0) return {};  // none given (the system's first process has the parent 0)
  std::vector<Process> every = all_processes(), tree;
  std::set<int> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const Process& p : every)
      if (members.count(p.parent) && members.insert(p.pid).second) grew = true;
  }
  for (const Process& p : every)
    if (members.count(p.pid)) tree.push_back(p);
  return tree;
}

// The sum over the tree of one smaps_rollup member ("Pss:", "Rss:"), in MiB.
double memory_mib(const std::vector<Process>& tree, const std::string& member) {
  long long kib = 0;
  for (const Process& p : tree) {
    std::ifstream rollup("/proc/" + std::to_string(p.pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind(member, 0) == 0) kib += std::stoll(line.substr(member.size()));
  }
  return kib / 1024.0;
}
double pss_mib(const std::vector<Process>& tree) { return memory_mib(tree, "Pss:"); }

long long ticks_of(const std::vector<Process>& tree) {
  long long ticks = 0;
  for (const Process& p : tree) ticks += p.ticks;
  return ticks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::cerr << "usage: window_bench COMPANION TITLE IDLE_SECONDS [BESIDE_PID]" << std::endl;
    return 2;
  }
  const std::string title = argv[2];
  const int idle_seconds = std::stoi(argv[3]);
  const int beside = argc == 5 ? std::stoi(argv[4]) : 0;
  velbrook::testing::XScreen screen;
  if (!screen.open()) {
    std::cerr << "window_bench: no display" << std::endl;
    return 2;
  }

  const Clock::time_point launched = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The window's watcher writes its poll records to standard output; only ours goes there.
    std::FILE* quiet = std::fopen("/dev/null", "w");
    if (quiet) ::dup2(::fileno(quiet), STDOUT_FILENO);
    ::execl(argv[1], argv[1], static_cast<char*>(nullptr));
    ::_exit(127);
  }

  double shown = -1, drawn = -1, projected = -1, settled = -1;
  std::vector<unsigned long> last;
  Clock::time_point last_change = Clock::now();
  while (ms_since(launched) < 60000) {
    std::optional<velbrook::testing::XWindow> window = screen.window_titled(title);
    std::optional<velbrook::testing::Shot> shot;
    if (window) shot = screen.shot(*window);
    if (shot) {
      if (shown < 0) shown = ms_since(launched);
      // A window not painted yet reads as black.
      const std::size_t page_pixels =
          shot->pixels.size() - shot->count(BACKGROUND) - shot->count(UNPAINTED);
      if (drawn < 0 && page_pixels * 100 > shot->pixels.size()) drawn = ms_since(launched);
      if (projected < 0 && shot->count(WORKING) >= WORKING_PIXELS) projected = ms_since(launched);
      if (shot->pixels != last) {
        last = shot->pixels;
        last_change = Clock::now();
        settled = ms_since(launched);
      } else if (projected >= 0 && Clock::now() - last_change > std::chrono::milliseconds(1500)) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Let the start's work (watcher preparation, the first publish) pass before idling.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::vector<Process> start_tree = tree_of(pid), beside_start = tree_of(beside);
  const double pss_start = pss_mib(start_tree), beside_pss_start = pss_mib(beside_start);
  const long long start_ticks = ticks_of(start_tree), beside_start_ticks = ticks_of(beside_start);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const std::vector<Process> end_tree = tree_of(pid), beside_end = tree_of(beside);
  bj::object cpu_by_process;
  for (const Process& p : end_tree) {
    long long before = 0;
    for (const Process& q : start_tree)
      if (q.pid == p.pid) before = q.ticks;
    const std::string key = p.name + " " + std::to_string(p.pid);
    cpu_by_process[key] = double(p.ticks - before) / double(::sysconf(_SC_CLK_TCK));
  }
  const double pss_end = pss_mib(end_tree), beside_pss_end = pss_mib(beside_end);
  const double rss_end = memory_mib(end_tree, "Rss:");
  // A process that ended meanwhile takes its ticks along; one that started brings all of its own.
  const double tick = double(::sysconf(_SC_CLK_TCK));
  const double cpu = double(ticks_of(end_tree) - start_ticks) / tick;
  const double beside_cpu = double(ticks_of(beside_end) - beside_start_ticks) / tick;

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  bj::array names;
  for (const Process& p : end_tree) names.push_back(bj::string(p.name));
  const auto rounded = [](double v) { return std::round(v * 10) / 10; };
  const auto share_of_core = [&](double seconds) {
    return std::round(1000 * 100 * seconds / idle_seconds) / 1000;
  };
  bj::object result{{"window_shown_ms", rounded(shown)},
                    {"page_drawn_ms", rounded(drawn)},
                    {"projection_drawn_ms", rounded(projected)},
                    {"page_settled_ms", rounded(settled)},
                    {"idle_seconds", idle_seconds},
                    {"cpu_seconds", rounded(cpu * 100) / 100},
                    {"cpu_percent_of_one_core", share_of_core(cpu)},
                    {"pss_mib_start", rounded(pss_start)},
                    {"pss_mib_end", rounded(pss_end)},
                    {"rss_mib_end", rounded(rss_end)},
                    {"processes", names},
                    {"cpu_seconds_by_process", cpu_by_process},
                    {"exit_code", WIFEXITED(status) ? WEXITSTATUS(status) : -1}};
  if (beside > 0)
    result["beside"] = bj::object{{"cpu_seconds", rounded(beside_cpu * 100) / 100},
                                  {"cpu_percent_of_one_core", share_of_core(beside_cpu)},
                                  {"pss_mib_start", rounded(beside_pss_start)},
                                  {"pss_mib_end", rounded(beside_pss_end)}};
  std::cout << velbrook::json::sorted_line(result) << std::endl;
  return 0;
}
