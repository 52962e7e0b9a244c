// Time texts and the clock every waiting or ageing component takes, so tests can move time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velbrook::time {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now() const = 0;          // wall clock, UTC
  virtual SteadyTime monotonic() const = 0;    // never goes back
};

// The real clocks.
const Clock& system_clock();

// UTC ISO 8601 to the second with a trailing Z: 2025-06-14T19:03:07Z.
std::string utc_text(SystemTime when);
// Parses exactly the form utc_text writes.
std::optional<SystemTime> parse_utc_text(std::string_view text);
// Local wall-clock time: 2025-06-14 21:03:07.
std::string local_text(SystemTime when);
std::string local_text_from_ns(std::int64_t epoch_ns);

}  // namespace velbrook::time
