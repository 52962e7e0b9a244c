/*
 * Passes the command-line arguments, the standard streams and a progress reporter to
 * run_myp_extract and returns its exit code.
 */
#include <iostream>

#include "tools/myp-extract/myp_extract_command.h"

int main(int argc, char** argv) {
  auto progress = velbrook::asset_tools::Progress::for_standard_error();
  return velbrook::asset_tools::run_myp_extract(std::vector<std::string>(argv + 1, argv + argc),
                                                std::cout, std::cerr, progress);
}
