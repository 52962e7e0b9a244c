// Stand-in for the operator window until the desktop shell exists: it says the role is missing
// and fails with the usage exit code.
#include <iostream>

#include "companion/entry/launch.h"

namespace velbrook::entry {

int shell_main() {
  std::cerr << "velbrook-companion: the operator window is not built yet" << std::endl;
  return 2;
}

}  // namespace velbrook::entry
