// A clock that moves only when a test moves it.
#pragma once

#include <chrono>

#include "companion/common/time.h"

namespace velbrook::testing {

// Serves a wall time and a steady time that stand still between calls to advance(), which moves
// both by the same nanosecond step, converted to each clock's own unit.
class ManualClock final : public time::Clock {
 public:
  explicit ManualClock(time::SystemTime start = time::SystemTime(std::chrono::seconds(1750000000)))
      : wall_(start) {}
  time::SystemTime now() const override { return wall_; }
  time::SteadyTime monotonic() const override { return steady_; }

  void advance(std::chrono::duration<double> by) {
    // A remainder below one nanosecond is truncated; 1.5 seconds becomes 1500000000 ns.
    auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(by);
    wall_ += std::chrono::duration_cast<time::SystemTime::duration>(step);
    steady_ += std::chrono::duration_cast<time::SteadyTime::duration>(step);
  }

 private:
  time::SystemTime wall_;
  time::SteadyTime steady_{std::chrono::hours(1000)};
};

}  // namespace velbrook::testing
