#include <vector>
#include <string>

#include "companion/entry/launch.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return velbrook::entry::main(arguments);
}
