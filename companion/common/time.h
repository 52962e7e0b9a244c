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
  virtual SystemTime now() const = 0;        // wall clock, UTC
  virtual SteadyTime monotonic() const = 0;  // never goes back
};

// The real clocks.
const Clock& system_clock();

// UTC ISO 8601 to the second with a trailing Z: 2025-06-14T19:03:07Z.
std::string utc_text(SystemTime when);

// UTC texts are parsed into whole seconds since 1970-01-01T00:00:00Z, a plain 64-bit count: a
// time point of the system clock counts nanoseconds and cannot hold every year a text may carry.
// Both parsers take the years 1970 to 9999 only; any other text is malformed.
std::int64_t epoch_seconds(SystemTime when);  // rounded down to the whole second
// Exactly the form utc_text writes.
std::optional<std::int64_t> parse_utc_seconds(std::string_view text);
// The ISO 8601 forms a relay may write: "YYYY-MM-DD", 'T' or a blank, "HH", optionally ":MM",
// ":SS" and a fraction of one to six digits (dropped), then a final Z.
std::optional<std::int64_t> parse_iso_utc_seconds(std::string_view text);
// Local wall-clock time: 2025-06-14 21:03:07.
std::string local_text(SystemTime when);
std::string local_text_from_ns(std::int64_t epoch_ns);

}  // namespace velbrook::time
