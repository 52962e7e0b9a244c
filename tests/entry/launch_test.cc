/*
 * Checks how the launch arguments choose between the GUI, the worker and a refusal, and that main
 * answers a refusal with exit code 2 and a line on stderr.
 */
#include "companion/entry/launch.h"

#include <gtest/gtest.h>

namespace velbrook::entry {
namespace {

TEST(Route, ArgumentsDecideTheRole) {
  using Args = std::vector<std::string>;
  struct Case {
    Args arguments;
    Route route;
    Args remaining;
  };
  // The worker needs "-m" and then the exact module name, and both are taken off the remaining
  // arguments. A refused list comes back whole.
  const Case cases[] = {
      {{}, Route::gui, {}},
      {{"-m", "companion.velbrook_companion"}, Route::worker, {}},
      {{"-m", "companion.velbrook_companion", "watch", "--log", "x"},
       Route::worker,
       {"watch", "--log", "x"}},
      {{"--help"}, Route::invalid, {"--help"}},
      {{"-m"}, Route::invalid, {"-m"}},
      {{"companion.velbrook_companion", "-m"},
       Route::invalid,
       {"companion.velbrook_companion", "-m"}},
      {{"-m", "companion.velbrook_companionx"},
       Route::invalid,
       {"-m", "companion.velbrook_companionx"}},
      {{"-M", "companion.velbrook_companion"},
       Route::invalid,
       {"-M", "companion.velbrook_companion"}},
  };
  for (const auto& c : cases) {
    auto [where, rest] = route(c.arguments);
    // Comparing the names makes a failed check print the routes as text.
    EXPECT_EQ(route_name(where), route_name(c.route));
    EXPECT_EQ(rest, c.remaining);
  }
}

TEST(Main, RefusesUnsupportedArgumentsWithUsageCode) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(main({"--help"}), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unsupported companion launch arguments.\n");
}

}  // namespace
}  // namespace velbrook::entry
