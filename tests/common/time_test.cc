// UTC texts: the form the program writes, the ISO forms a relay may send, and the years both
// accept. Parsing counts whole seconds in 64 bits, so years the system clock's nanoseconds cannot
// hold (before 1678, after 2262) still parse exactly or are refused, never wrapped.
#include "companion/common/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace velbrook {
namespace {

TEST(UtcText, RoundTripsAndRefusesOtherForms) {
  std::optional<std::int64_t> seconds = time::parse_utc_seconds("2025-06-14T19:03:07Z");
  ASSERT_EQ(seconds, 1749927787);
  time::SystemTime when{std::chrono::seconds(*seconds)};
  EXPECT_EQ(time::utc_text(when), "2025-06-14T19:03:07Z");
  EXPECT_EQ(time::utc_text(when + std::chrono::milliseconds(999)), "2025-06-14T19:03:07Z");
  EXPECT_EQ(time::epoch_seconds(when + std::chrono::milliseconds(999)), *seconds);
  EXPECT_EQ(time::local_text(when).size(), 19u);
  for (const char* bad : {"2025-06-14 19:03:07Z", "2025-06-14T19:03Z", "2025-06-14T19:03:07.5Z",
                          "2025-02-30T00:00:00Z", "2025-06-14T24:00:00Z", "2025-06-14T19:03:07",
                          "2025-06-14T19:03:07+00:00", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(time::parse_utc_seconds(bad));
  }
}

TEST(UtcText, IsoFormsDropTheFraction) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"2025-06-14T19:03:07Z", 1749927787},
      {"2025-06-14 19:03:07Z", 1749927787},
      {"2025-06-14T19:03:07.999999Z", 1749927787},
      {"2025-06-14T19:03Z", 1749927780},
      {"2025-06-14T19Z", 1749927600},
      {"2025-06-14T19:03:07.1234567Z", std::nullopt},
      {"2025-06-14T19:03:07.Z", std::nullopt},
      {"2025-06-14Z", std::nullopt},
      {"2025-06-14T19:03:07+00:00", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(time::parse_iso_utc_seconds(text), seconds);
  }
}

// The years around both ends of the nanosecond clock and of the accepted range, in both parsers.
TEST(UtcText, YearsOutsideNineteenSeventyToNineNineNineNineAreMalformed) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"2262-04-11T23:47:16Z", 9223372036},
      {"2262-04-12T00:00:00Z", 9223372800},
      {"2263-01-01T00:00:00Z", 9246182400},
      {"9999-12-31T23:59:59Z", 253402300799},
      {"10000-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(time::parse_utc_seconds(text), seconds);
    EXPECT_EQ(time::parse_iso_utc_seconds(text), seconds);
  }
}

}  // namespace
}  // namespace velbrook
