/*
 * Picks the role from the arguments, prepares what both roles share and hands over to the chosen
 * one, whose result becomes the exit code. Catalogs load first, then the overrides apply; an
 * unsupported launch skips both and ends with a message and code 2.
 */
#include "companion/entry/launch.h"

#include <iostream>

#include "companion/common/build_settings.h"
#include "companion/gamedata/ror_data.h"
#include "companion/shell/desktop_shell.h"

namespace velbrook::entry {

const char* route_name(Route route) {
  switch (route) {
    case Route::gui:
      return "gui";
    case Route::worker:
      return "worker";
    case Route::invalid:
      return "invalid";
  }
  return "invalid";
}

std::pair<Route, std::vector<std::string>> route(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return {Route::gui, {}};
  // Both words must come first and in this order: "-m companion.velbrook_companion once" leaves
  // "once" for the worker, while any other non-empty list is invalid.
  if (arguments.size() >= 2 && arguments[0] == WORKER_MODULE_FLAG &&
      arguments[1] == WORKER_MODULE_NAME)
    return {Route::worker, std::vector<std::string>(arguments.begin() + 2, arguments.end())};
  return {Route::invalid, arguments};
}

int main(const std::vector<std::string>& arguments) {
  auto [where, remaining] = route(arguments);
  if (where != Route::invalid) {
    // Both roles need the shipped catalogs; nothing may run on partial reference data.
    try {
      gamedata::load_startup_catalogs();
    } catch (const std::exception& error) {
      std::cerr << error.what() << std::endl;
      // Exit code 1 sets a catalog failure apart from the 2 of an unsupported launch.
      return 1;
    }
  }
  // Both roles reach outside addresses, so both take the developer's replacements first.
  if (where != Route::invalid && !build_settings::apply_developer_overrides("velbrook-companion"))
    return 2;
  switch (where) {
    case Route::worker:
      return worker_main(remaining);
    case Route::gui:
      return shell::run();
    case Route::invalid:
      break;
  }
  std::cerr << UNSUPPORTED_LAUNCH_MESSAGE << std::endl;
  return 2;
}

}  // namespace velbrook::entry
