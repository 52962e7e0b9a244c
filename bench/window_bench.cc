// The operator window's footprint: launches velbrook-companion (no arguments) on the current
// display, watches its window until the page is drawn, then measures the whole process tree (the
// program, the sandbox and the web processes) while it idles. Prints one JSON object:
//   window_shown_ms    launch to the window mapped
//   page_drawn_ms      launch to the first frame that is more than the window's background
//   page_settled_ms    launch to the last change of the frame before it stayed unchanged for
//                      1.5 s: the page has drawn what its first calls answered
//   cpu_seconds, cpu_percent_of_one_core   the tree's user and system time over the idle window
//   pss_mib_start, pss_mib_end             the sum of the tree's proportional set sizes
//   processes                              the tree's process names at the end
// The window is then closed with SIGTERM and its exit code reported.
//
//   window_bench COMPANION TITLE IDLE_SECONDS
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <optional>
#include <fstream>
#include <iostream>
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
constexpr unsigned long BACKGROUND = 0x14161a;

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

double pss_mib(const std::vector<Process>& tree) {
  long long kib = 0;
  for (const Process& p : tree) {
    std::ifstream rollup("/proc/" + std::to_string(p.pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
      if (line.rfind("Pss:", 0) == 0) kib += std::stoll(line.substr(4));
  }
  return kib / 1024.0;
}

long long ticks_of(const std::vector<Process>& tree) {
  long long ticks = 0;
  for (const Process& p : tree) ticks += p.ticks;
  return ticks;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: window_bench COMPANION TITLE IDLE_SECONDS" << std::endl;
    return 2;
  }
  const std::string title = argv[2];
  const int idle_seconds = std::stoi(argv[3]);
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

  double shown = -1, drawn = -1, settled = -1;
  std::vector<unsigned long> last;
  Clock::time_point last_change = Clock::now();
  while (ms_since(launched) < 60000) {
    std::optional<velbrook::testing::XWindow> window = screen.window_titled(title);
    std::optional<velbrook::testing::Shot> shot;
    if (window) shot = screen.shot(*window);
    if (shot) {
      if (shown < 0) shown = ms_since(launched);
      const std::size_t page_pixels = shot->pixels.size() - shot->count(BACKGROUND);
      if (drawn < 0 && page_pixels * 100 > shot->pixels.size()) drawn = ms_since(launched);
      if (shot->pixels != last) {
        last = shot->pixels;
        last_change = Clock::now();
        settled = ms_since(launched);
      } else if (drawn >= 0 && Clock::now() - last_change > std::chrono::milliseconds(1500)) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Let the start's work (watcher preparation, the first publish) pass before idling.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const std::vector<Process> start_tree = tree_of(pid);
  const double pss_start = pss_mib(start_tree);
  const long long start_ticks = ticks_of(start_tree);
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const std::vector<Process> end_tree = tree_of(pid);
  const double pss_end = pss_mib(end_tree);
  // A process that ended meanwhile takes its ticks along; one that started brings all of its own.
  const double cpu = double(ticks_of(end_tree) - start_ticks) / double(::sysconf(_SC_CLK_TCK));

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  bj::array names;
  for (const Process& p : end_tree) names.push_back(bj::string(p.name));
  const auto rounded = [](double v) { return std::round(v * 10) / 10; };
  bj::object result{{"window_shown_ms", rounded(shown)},
                    {"page_drawn_ms", rounded(drawn)},
                    {"page_settled_ms", rounded(settled)},
                    {"idle_seconds", idle_seconds},
                    {"cpu_seconds", rounded(cpu * 100) / 100},
                    {"cpu_percent_of_one_core", std::round(1000 * 100 * cpu / idle_seconds) / 1000},
                    {"pss_mib_start", rounded(pss_start)},
                    {"pss_mib_end", rounded(pss_end)},
                    {"processes", names},
                    {"exit_code", WIFEXITED(status) ? WEXITSTATUS(status) : -1}};
  std::cout << velbrook::json::sorted_line(result) << std::endl;
  return 0;
}
