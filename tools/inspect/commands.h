// Sub-commands of velbrook-inspect, the developer command for people who write or debug the
// addon and the shipped data. Each takes the arguments after its own name and returns the exit
// code: 0 success, 1 the inspected thing has faults, 2 a usage or setup fault (message on stderr).
#pragma once

#include <string>
#include <vector>

namespace velbrook::inspect {

using Arguments = std::vector<std::string>;

int bridge_log_command(const Arguments& arguments);  // bridge-log PATH [--tail BYTES]
int validate_command(
    const Arguments& arguments);  // validate snapshot|public-state FILE | --schema SCHEMA FILE
int build_settings_command(const Arguments& arguments);  // build-settings
int catalogs_command(
    const Arguments& arguments);  // catalogs [--data-dir DIR] [--data-local-dir DIR]

}  // namespace velbrook::inspect
