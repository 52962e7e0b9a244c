// The operating-system facilities the program uses, one interface each (files, environment
// variables and randomness are in env.h). Everything above this folder is portable C++; a
// Windows build adds platform/windows/ beside platform/posix/.
#pragma once

#include <ctime>
#include <string>

namespace velbrook::platform {

std::tm local_time(std::time_t seconds);
std::tm utc_time(std::time_t seconds);

// Absolute path of the running executable, or empty when the system cannot tell.
std::string executable_path();

// Whether the process's standard error is a terminal (where commands may show progress).
bool standard_error_is_terminal() noexcept;

}  // namespace velbrook::platform
