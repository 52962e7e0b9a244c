/*
 * Turns clock readings into UTC or local text, and UTC text back into whole seconds since 1970.
 * Formatting first floors to the whole second, lets the platform split it into calendar fields,
 * then prints through one shared helper. Parsing moves a cursor over the text and checks ranges
 * and the calendar date only once the whole text has been consumed.
 */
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

constexpr int MIN_UTC_YEAR = 1970;
constexpr int MAX_UTC_YEAR = 9999;

std::time_t whole_seconds(SystemTime when) { return static_cast<std::time_t>(epoch_seconds(when)); }

// The pattern must take six ints in this order, year to second. tm counts years from 1900 and
// months from 0, hence the offsets.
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

std::int64_t epoch_seconds(SystemTime when) {
  // floor rather than duration_cast, so times before 1970 also round down: -0.5 s gives -1, not 0.
  return std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
}

std::optional<std::int64_t> parse_utc_seconds(std::string_view text) {
  // Exactly YYYY-MM-DDTHH:MM:SSZ: the lenient reading of the same characters, held to length.
  if (text.size() != 20 || text[10] != 'T') return std::nullopt;
  // With its Z the lenient form has 14, 17 or 20 characters, or at least 22 with a fraction, so
  // length 20 leaves only full seconds.
  return parse_iso_utc_seconds(text);
}

std::optional<std::int64_t> parse_iso_utc_seconds(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return std::nullopt;
  text.remove_suffix(1);
  std::size_t pos = 0;
  // Reads exactly n ASCII digits; pos moves only on success.
  auto digits = [&](std::size_t n) -> std::optional<int> {
    if (pos + n > text.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  };
  auto expect = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  auto year = digits(4);
  if (!year || !expect('-')) return std::nullopt;
  auto month = digits(2);
  if (!month || !expect('-')) return std::nullopt;
  auto day = digits(2);
  if (!day || !(expect('T') || expect(' '))) return std::nullopt;
  auto hour = digits(2);
  if (!hour) return std::nullopt;
  int minute = 0, second = 0;
  if (expect(':')) {
    auto m = digits(2);
    if (!m) return std::nullopt;
    minute = *m;
    if (expect(':')) {
      auto s = digits(2);
      if (!s) return std::nullopt;
      second = *s;
      if (expect('.')) {
        // At most six fraction digits are skipped; a seventh stays unread and fails the end check
        // below.
        std::size_t start = pos;
        while (pos < text.size() && pos - start < 6 && text[pos] >= '0' && text[pos] <= '9') ++pos;
        if (pos == start) return std::nullopt;
      }
    }
  }
  if (pos != text.size()) return std::nullopt;
  if (*year < MIN_UTC_YEAR || *year > MAX_UTC_YEAR || *hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Catches what the digit count cannot, such as month 13, 31 April or 29 February outside a leap
  // year.
  if (!date.ok()) return std::nullopt;
  // Days and seconds are 64-bit counts all the way; nothing passes through nanoseconds.
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // 1970-01-02T01:01:01Z gives 86400 + 3600 + 60 + 1 = 90061.
  return days * 86400 + std::int64_t{*hour} * 3600 + std::int64_t{minute} * 60 + second;
}

std::string local_text(SystemTime when) {
  return format(platform::local_time(whole_seconds(when)), "%04d-%02d-%02d %02d:%02d:%02d");
}

std::string local_text_from_ns(std::int64_t epoch_ns) {
  return local_text(SystemTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(epoch_ns))));
}

}  // namespace velbrook::time
