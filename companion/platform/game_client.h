// Whether the game client runs on this machine, for the checks that must not touch the game's
// files while it has them open. The client is the process WAR.exe or WAR-64.exe, in any letter
// case; under Wine it shows up as a Linux process of that name. A Windows build answers from the
// system's own process list.
#pragma once

#include <string_view>

namespace velbrook::platform {

// Raises std::runtime_error "process inspection failed" when the process list cannot be read.
bool game_client_running();

// Whether a process name, or a path ending in one ('/' or '\' separated), names the client.
bool is_game_client_name(std::string_view name);

}  // namespace velbrook::platform
