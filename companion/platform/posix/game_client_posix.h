// The Linux scan behind game_client_running, open to tests on a folder laid out like /proc.
#pragma once

#include <string>

namespace velbrook::platform {

// Scans every numeric folder of proc_root: its `comm`, the first word of its `cmdline`, and the
// second word when the first is a Wine loader. Processes that vanish meanwhile are skipped.
// Raises std::runtime_error "process inspection failed" when proc_root cannot be listed.
bool game_client_running_under(const std::string& proc_root);

}  // namespace velbrook::platform
