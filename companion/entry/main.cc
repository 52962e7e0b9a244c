/*
 * Drops the program name and passes the other arguments on, returning entry::main's exit code.
 */
#include <string>
#include <vector>

#include "companion/entry/launch.h"
#include "companion/platform/process_control.h"

int main(int argc, char** argv) {
  velbrook::platform::ignore_broken_pipes();
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return velbrook::entry::main(arguments);
}
