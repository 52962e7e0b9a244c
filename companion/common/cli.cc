/*
 * Runs a CLI11 parse and turns its exceptions into exit codes for the caller, without ending the
 * process itself.
 */
#include "companion/common/cli.h"

#include <algorithm>
#include <iostream>

namespace velbrook::cli {

std::optional<int> parse(CLI::App& app, const std::vector<std::string>& arguments) {
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  // CallForHelp is itself a ParseError, so it must be caught first or --help would return 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    std::cerr << app.get_name() << ": " << error.what() << "\n" << app.help();
    return 2;
  }
  return std::nullopt;
}

}  // namespace velbrook::cli
