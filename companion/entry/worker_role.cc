// The headless worker role: everything after the module prefix goes to the worker command line.
#include "companion/entry/launch.h"
#include "companion/watcher/worker_cli.h"

namespace velbrook::entry {

int worker_main(const std::vector<std::string>& arguments) {
  return watcher::worker_main(arguments);
}

}  // namespace velbrook::entry
