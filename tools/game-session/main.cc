// velbrook-game-session --game-root DIR --seconds N [--reload-at S] [--quit | --crash]
//                       [--realtime] [--scenario FILE]
// Plays N seconds of a game session with the shipped addon and prints a summary as one JSON line.
// Exit codes: 0 the session ran and the addon raised no Lua error, 1 the addon raised Lua errors,
// 2 a usage or setup fault.
#include <iostream>
#include <string>
#include <vector>

#include "companion/base/errors.h"
#include "companion/common/cli.h"
#include "companion/common/files.h"
#include "companion/common/json.h"
#include "tools/game-session/game_session.h"

namespace gs = velbrook::game_session;

namespace {

// Returns the exit code as well as printing, so main can report a fault and leave in one return
// statement. The message goes to stderr, which keeps stdout free for the JSON summary.
int setup_fault(const std::string& message) {
  std::cerr << "velbrook-game-session: " << message << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs the Velbrook addon under a stand-in of the game's UI API and writes its bridge log.",
      "velbrook-game-session"};
  std::string game_root;
  double seconds = 0;
  double reload_at = -1;
  bool quit = false;
  bool crash = false;
  bool realtime = false;
  std::string scenario_path;
  app.add_option("--game-root", game_root,
                 "Folder laid out like a game install (created when missing)")
      ->required();
  // The upper bound is 7 * 24 * 3600 = 604800. Zero is accepted, but then no --reload-at value can
  // pass the check further down.
  app.add_option("--seconds", seconds, "Seconds of game time to play (at most a week)")
      ->required()
      ->check(CLI::Range(0.0, 604800.0));
  // The option pointer is kept because its count tells whether the flag was given; the -1 default
  // is never used as a time.
  auto* reload = app.add_option("--reload-at", reload_at, "Reload the UI at this many seconds")
                     ->check(CLI::NonNegativeNumber);
  auto* quit_flag =
      app.add_flag("--quit", quit, "End with a clean quit: the UI shuts down (the default)");
  auto* crash_flag = app.add_flag("--crash", crash, "End with a crash: the UI never shuts down");
  // Giving both flags is a parse error. With neither, crash stays false and the session ends as a
  // quit.
  quit_flag->excludes(crash_flag);
  app.add_flag("--realtime", realtime,
               "Play in real time instead of on an instant simulated clock");
  app.add_option("--scenario", scenario_path, "Scenario file (JSON); a built-in one without it");

  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto code = velbrook::cli::parse(app, arguments)) return *code;
  // This compares two options, so it has to wait until both are parsed. Both bounds are strict:
  // with --seconds 60, a reload at 59.5 passes and one at 60 is refused.
  if (reload->count() > 0 && !(reload_at > 0 && reload_at < seconds)) {
    return setup_fault("--reload-at must lie after 0 and before --seconds");
  }

  std::string scenario_text = gs::default_scenario_text();
  if (!scenario_path.empty()) {
    try {
      scenario_text = velbrook::files::read_bytes(scenario_path);
    } catch (const std::exception& error) {
      return setup_fault("cannot read the scenario: " + std::string(error.what()));
    }
  }
  // The built-in scenario takes the same path as a file. The object check must come before
  // get_object below, which needs an object.
  auto scenario = velbrook::json::parse(scenario_text);
  if (!scenario || !scenario->is_object()) return setup_fault("the scenario is not a JSON object");

  gs::Options options;
  options.game_root = game_root;
  options.seconds = seconds;
  if (reload->count() > 0) options.reload_at = reload_at;
  options.ending = crash ? gs::Ending::crash : gs::Ending::quit;
  options.realtime = realtime;
  if (!scenario_path.empty()) options.scenario_path = scenario_path;

  gs::SessionResult result;
  // Only exceptions end up here as exit code 2; Lua errors come back as a count in the result.
  try {
    result = gs::run_session(options, scenario->get_object());
  } catch (const std::exception& error) {
    return setup_fault(error.what());
  }
  boost::json::object summary;
  summary["log"] = (options.game_root / "logs" / "Velbrook.log").string();
  summary["ending"] = crash ? "crash" : "quit";
  summary["ui_loads"] = result.ui_loads;
  summary["records_written"] = result.records_written;
  summary["lua_errors"] = result.lua_errors;
  summary["window"] = result.window;
  std::cout << velbrook::json::sorted_line(summary) << std::endl;
  // The count is reduced to 0 or 1 because an exit status may keep only eight bits, where 256
  // errors would read as success.
  return result.lua_errors == 0 ? 0 : 1;
}
