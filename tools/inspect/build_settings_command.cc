#include <iostream>

#include "companion/common/build_settings.h"
#include "companion/common/json.h"
#include "tools/inspect/commands.h"

namespace velbrook::inspect {

// build-settings: the values in force (as built, or as a developer replaced them) and the sorted
// keys replaced under developer_overrides, as one JSON object.
int build_settings_command(const Arguments& arguments) {
  if (!arguments.empty()) {
    std::cerr << "usage: velbrook-inspect build-settings\n";
    return 2;
  }
  std::cout << json::sorted_line(build_settings::to_json()) << std::endl;
  return 0;
}

}  // namespace velbrook::inspect
