// The headless worker's command line, a front end over the watcher like the operator window:
// `once` runs one watch cycle, `watch` runs the watch runtime until stopped. Usage errors exit 2;
// `once` exits with the cycle's outcome (0 to 4).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/watcher/watch_args.h"
#include "companion/watcher/watch_runtime.h"

namespace velbrook::entry {

inline constexpr std::string_view WORKER_DESCRIPTION = "Quorvane Velbrook companion service";
inline constexpr std::string_view WORKER_PROGRAM_NAME =
    "velbrook-companion -m companion.velbrook_companion";
inline constexpr std::string_view MISSING_CREDENTIAL_MESSAGE =
    "the production EBS credential file does not exist";

// The largest numbers the worker takes; every number must also be finite and not negative.
inline constexpr double MAX_INTERVAL_SECONDS = 3600;
inline constexpr double MAX_HEARTBEAT_SECONDS = 86400;
inline constexpr std::int64_t MAX_TTL_SECONDS = 86400;
inline constexpr double MAX_RELAY_TIMEOUT_SECONDS = 120;
inline constexpr std::int64_t MAX_WATCH_TAIL_BYTES = 64 * 1024 * 1024;

// Fills the command options of args (command, paths, numbers). Nothing when the command should
// run; otherwise the exit code to end with (2 after a usage error, a number out of its bounds
// included; 0 after --help), the usage already printed.
std::optional<int> parse_worker_arguments(const std::vector<std::string>& arguments,
                                          watcher::WatchArgs& args);

// A stop the console or a service manager asks for (Ctrl+C, a termination request). It may come
// at any time, before the runtime runs too: it reaches the runtime's stop event as soon as one
// is attached, whichever comes first. Thread-safe.
class ForegroundStop {
 public:
  void request();
  bool requested() const;
  void attach(watcher::StopEvent& target);
  void detach();

 private:
  mutable std::mutex mutex_;
  bool requested_ = false;
  watcher::StopEvent* target_ = nullptr;
};

// Starts the runtime and waits for it. Returns 0 once a stop was asked for; otherwise the loop's
// exit code, or 1 with the last error on standard error when the watcher ended degraded.
int run_in_foreground(watcher::WatchRuntime& runtime, ForegroundStop& stop);

// The whole worker (declared in launch.h): arguments without the program name and the module
// prefix. Returns the exit code.
int worker_main(const std::vector<std::string>& arguments);

}  // namespace velbrook::entry
