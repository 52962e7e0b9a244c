// velbrook-myp-extract: pulls entries out of a client MYP archive by hash, by archive path (through
// a hash list, else the computed hash) or both, writes each under its file name in an output
// folder and prints one line per target for scripts:
//   FOUND {key} {path} -> {written path} bytes={size}   (then "  decoded -> {copy}" when asked)
//   MISSING {key} {path}
// Exit 0 when every target was found, 1 when some were missing, 2 for option errors (with the
// usage), a missing archive, a failed lookup, no targets or a failed read. progress hears of the
// targets settled (found, then all once the walk ends).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "companion/assets/asset_files.h"
#include "companion/platform/env.h"

namespace velbrook::extraction_tools {

int run_myp_extract(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                    const assets::Progress& progress, platform::Env& env = platform::Env::system());

}  // namespace velbrook::extraction_tools
