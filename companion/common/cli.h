// Command-line parsing for the worker and the tools: CLI11, with one rule for failures. A usage
// error prints the message and the usage on standard error and exits 2, whatever CLI11's own
// exit codes are; --help prints the usage on standard output and exits 0.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velbrook::cli {

// Parses arguments (without the program name) into app. Returns nothing when the command should
// go on, or the exit code to end with.
// The usage goes to out (--help) or err (a usage error): standard output and error unless given.
std::optional<int> parse(CLI::App& app, const std::vector<std::string>& arguments);
std::optional<int> parse(CLI::App& app, const std::vector<std::string>& arguments,
                         std::ostream& out, std::ostream& err);

}  // namespace velbrook::cli
