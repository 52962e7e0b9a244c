// What the extraction commands share: their default folders (the game install the operator's
// settings name, and the per-user folder of generated files beside the state database), absolute
// paths for what they print, and a progress line on standard error when it is a terminal.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "companion/assets/asset_files.h"

namespace velbrook::extraction_tools {

// The install root from the operator's settings, else the default game install (the Wine
// prefix's on Linux).
std::string default_game_root();

// The per-user folder of generated files: "generated" beside the state database. It holds the
// same relative paths as the resource root (frontend/panel/..., data-local/...).
std::string generated_root();

std::string absolute(const std::string& path);

// Draws "<label> done/total" over itself on standard error when that is a terminal, and ends the
// line when the run is done; does nothing otherwise, so standard output carries only results.
assets::Progress progress_line(const std::string& label);

// A command's whole run: body's exit code or, for anything body lets escape (the defaults need a
// home folder, for one), "<program>: <message>" on standard error and exit 2.
int run_command(std::string_view program, const std::function<int()>& body);

}  // namespace velbrook::extraction_tools
