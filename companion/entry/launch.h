// Launch routing: one executable, two roles. Only the arguments decide which role gets the
// process, and nothing of either role is loaded before that is known.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velbrook::entry {

enum class Route { gui, worker, invalid };

inline constexpr const char* WORKER_MODULE_FLAG = "-m";
inline constexpr const char* WORKER_MODULE_NAME = "companion.velbrook_companion";
inline constexpr const char* UNSUPPORTED_LAUNCH_MESSAGE = "Unsupported companion launch arguments.";

const char* route_name(Route route);

// The route of an argument list (without the program name) and the arguments left for it.
std::pair<Route, std::vector<std::string>> route(const std::vector<std::string>& arguments);

// Routes and runs one role; returns the process exit code.
int main(const std::vector<std::string>& arguments);

// The worker's entry point (the window's is shell::run).
int worker_main(const std::vector<std::string>& arguments);

}  // namespace velbrook::entry
