// Stand-ins for the two roles until the worker command line and the desktop shell exist: each
// says which role is missing and fails with the usage exit code.
#include <iostream>

#include "companion/entry/launch.h"

namespace velbrook::entry {

int worker_main(const std::vector<std::string>&) {
  std::cerr << "velbrook-companion: the headless worker is not built yet" << std::endl;
  return 2;
}

int shell_main() {
  std::cerr << "velbrook-companion: the operator window is not built yet" << std::endl;
  return 2;
}

}  // namespace velbrook::entry
