// A program run as a child process with both streams captured, for the tests of command lines.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "companion/common/files.h"

namespace velbrook::testing {

struct ProgramOutcome {
  int code = -1;  // -1 when the program did not exit by itself
  std::string out;
  std::string err;
};

// A variable of the child's environment: a value sets it, nothing unsets it.
using EnvironmentChange = std::pair<std::string, std::optional<std::string>>;

// Runs argv[0] with argv and the environment changed as given; the streams pass through files
// in scratch_folder, so a program that writes much never blocks on a full pipe.
inline ProgramOutcome run_program(std::vector<std::string> argv,
                                  const std::vector<EnvironmentChange>& environment,
                                  const std::string& scratch_folder) {
  const std::string out = scratch_folder + "/stdout", err = scratch_folder + "/stderr";
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : environment)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, files::read_bytes(out),
          files::read_bytes(err)};
}

}  // namespace velbrook::testing
