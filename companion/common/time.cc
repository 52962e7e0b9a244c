#include "companion/common/time.h"

#include <cstdio>
#include <ctime>

#include "companion/platform/platform.h"

namespace velbrook::time {

namespace {

class RealClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  SteadyTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

std::time_t whole_seconds(SystemTime when) {
  auto s = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  return static_cast<std::time_t>(s);
}

std::string format(const std::tm& t, const char* pattern) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, pattern, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

}  // namespace

const Clock& system_clock() {
  static const RealClock clock;
  return clock;
}

std::string utc_text(SystemTime when) {
  return format(platform::utc_time(whole_seconds(when)), "%04d-%02d-%02dT%02d:%02d:%02dZ");
}

std::optional<SystemTime> parse_utc_text(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  auto number = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  return SystemTime(sys_days(ymd).time_since_epoch() + hours(hour) + minutes(minute) +
                    seconds(second));
}

std::string local_text(SystemTime when) {
  return format(platform::local_time(whole_seconds(when)), "%04d-%02d-%02d %02d:%02d:%02d");
}

std::string local_text_from_ns(std::int64_t epoch_ns) {
  return local_text(SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(epoch_ns))));
}

}  // namespace velbrook::time
