// What the client asset commands share: where they look for the game and write by default, and
// their progress display. Defaults follow the operator's own setup: the game install root chosen
// in the settings (else the default install root, on Linux the Wine prefix's), and the per-user
// generated folder beside the state database, which the companion reads before its resource root.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "companion/operator/operator_paths.h"

namespace velbrook::asset_tools {

struct ToolDefaults {
  std::string game_root;
  std::string generated_folder;

  // A path below the generated folder ("frontend/panel/assets", "data-local/...").
  std::string generated(std::string_view relative) const;
};

ToolDefaults tool_defaults(const operator_service::OperatorPaths& paths);
// The defaults of this process's environment. Raises StartupError when no per-user folder can be
// told (HOME unset).
ToolDefaults tool_defaults_of_this_process();

// A one-line progress display on standard error, drawn only when that is a terminal, so scripts
// that read the output never see it.
class Progress {
 public:
  Progress(std::ostream& err, bool enabled) : err_(err), enabled_(enabled) {}
  // For this process's standard error.
  static Progress for_standard_error();
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Replaces the line shown.
  void show(std::string_view text);
  // Clears the line, so the next output starts on an empty one.
  void finish();

 private:
  std::ostream& err_;
  bool enabled_;
  bool shown_ = false;
};

}  // namespace velbrook::asset_tools
