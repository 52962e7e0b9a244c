/*
 * Runs a CLI11 parse and turns its outcome into an optional exit code; the short overload passes
 * the process's own streams to the longer one.
 */
#include "companion/common/cli.h"

#include <algorithm>
#include <iostream>

namespace velbrook::cli {

std::optional<int> parse(CLI::App& app, const std::vector<std::string>& arguments) {
  return parse(app, arguments, std::cout, std::cerr);
}

std::optional<int> parse(CLI::App& app, const std::vector<std::string>& arguments,
                         std::ostream& out, std::ostream& err) {
  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  // CallForHelp derives from ParseError, so it is caught first; otherwise --help would exit 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::ParseError& error) {
    err << app.get_name() << ": " << error.what() << "\n" << app.help();
    return 2;
  }
  return std::nullopt;
}

}  // namespace velbrook::cli
