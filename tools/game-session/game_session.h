// The game session harness: runs the shipped Velbrook addon, unchanged, under Lua 5.1 with a
// stand-in for the game's UI API, in a folder laid out like a game install, and writes the
// bridge log the way the client saves a text log (UTF-16LE with a byte-order mark, CR LF after
// each entry, appended entry by entry).
#pragma once

#include <boost/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::game_session {

namespace bj = boost::json;

// What the addon's module description declares.
struct ModuleDescription {
  std::string name;
  std::string version;
  std::vector<std::string> files;            // in load order, '/'-separated
  std::vector<std::string> saved_variables;  // dotted global names
  std::vector<std::string> on_initialize;    // function names, in order
  std::vector<std::string> on_update;
  std::vector<std::string> on_shutdown;
};

// Reads a .mod file. Raises std::runtime_error with a message when it cannot be read, declares
// no UiMod, or names a file by an unsafe path.
ModuleDescription read_module_description(const std::filesystem::path& mod_path);

// A relative '/'-separated path (backslashes read as '/') with no empty name, no "..", no
// absolute or drive form: the only paths the harness lets the addon (or its .mod) touch.
std::optional<std::string> safe_relative_path(std::string_view text);

// UTF-16LE bytes of UTF-8 text (undecodable bytes become U+FFFD).
std::string utf16le(std::string_view utf8);

// The TextLog time prefix of a local wall-clock text "YYYY-MM-DD HH:MM:SS": [YY/MM/DD][HH:MM:SS].
std::string textlog_prefix(std::string_view local_text);

enum class Ending { quit, crash };

struct Options {
  std::filesystem::path game_root;
  double seconds = 0;
  std::optional<double> reload_at;
  Ending ending = Ending::quit;
  bool realtime = false;
  std::optional<std::filesystem::path> scenario_path;
};

// The scenario used without --scenario.
const std::string& default_scenario_text();

struct SessionResult {
  int lua_errors = 0;
  int records_written = 0;
  int ui_loads = 0;
  bj::object window;  // label texts of the addon's windows at the end
};

// Runs the whole session. Raises std::runtime_error for setup faults (addon missing, bad .mod,
// unwritable game root); Lua errors of the addon are counted, never raised.
SessionResult run_session(const Options& options, const bj::object& scenario);

}  // namespace velbrook::game_session
