/*
 * Answers small questions about time, the running program and the terminal through Linux calls,
 * keeping no state between them.
 */
#include <time.h>
#include <unistd.h>

#include "companion/platform/platform.h"

namespace velbrook::platform {

std::tm local_time(std::time_t seconds) {
  std::tm out{};
  ::localtime_r(&seconds, &out);
  return out;
}

std::tm utc_time(std::time_t seconds) {
  std::tm out{};
  ::gmtime_r(&seconds, &out);
  return out;
}

std::string executable_path() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  // readlink writes no terminating NUL, so the returned count n sets the string's length.
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool standard_error_is_terminal() noexcept { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace velbrook::platform
