/*
 * Walks the process folders under a given root and stops at the first one that looks like the game
 * client. Each process is judged by its short name first, then by its command line, where a Wine
 * loader in front shifts attention to the second word. All names go through is_game_client_name(),
 * so folder prefixes and letter case do not matter.
 */
#include "companion/platform/posix/game_client_posix.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "companion/platform/game_client.h"

namespace velbrook::platform {

namespace {

namespace fs = std::filesystem;

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  // The cast matters: std::tolower is undefined for negative char values, which non-ASCII bytes
  // can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts both separators, since Wine command lines carry Windows paths: "C:\Games\WAR.exe" gives
// "WAR.exe".
std::string_view base_name(std::string_view path) {
  auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A small file of /proc, or empty when the process went away or hides it.
std::string read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return text;
}

// A prefix test, so "/usr/bin/wine64" and "wine-preloader" both count.
bool is_wine_loader(std::string_view word) {
  std::string name = lower_ascii(base_name(word));
  return name.rfind("wine", 0) == 0;
}

bool process_is_client(const fs::path& folder) {
  std::string comm = read_small_file(folder / "comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  if (is_game_client_name(comm)) return true;
  std::string cmdline = read_small_file(folder / "cmdline");
  std::vector<std::string_view> words;
  std::string_view rest(cmdline);
  // Words in cmdline are separated by NUL bytes, and two are enough for the checks below. An empty
  // file, as kernel threads have, gives no words and so no match.
  while (!rest.empty() && words.size() < 2) {
    auto end = rest.find('\0');
    words.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (!words.empty() && is_game_client_name(words[0])) return true;
  return words.size() > 1 && is_wine_loader(words[0]) && is_game_client_name(words[1]);
}

}  // namespace

bool is_game_client_name(std::string_view name) {
  std::string lowered = lower_ascii(base_name(name));
  return lowered == "war.exe" || lowered == "war-64.exe";
}

bool game_client_running_under(const std::string& proc_root) {
  std::error_code ec;
  fs::directory_iterator entries(proc_root, ec);
  if (ec) throw std::runtime_error("process inspection failed");
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Process folders have all-digit names: "1234" is examined, "self" is not.
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; }))
      continue;
    if (process_is_client(entry.path())) return true;
  }
  return false;
}

bool game_client_running() { return game_client_running_under("/proc"); }

}  // namespace velbrook::platform
