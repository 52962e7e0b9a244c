/*
 * Works out the default folders from the operator's paths and settings, and redraws one terminal
 * line in place, with shown_ recording whether there is a line to clear.
 */
#include "tools/asset-tool-support/asset_tool_support.h"

#include <filesystem>
#include <iostream>

#include "companion/operator/settings.h"
#include "companion/platform/platform.h"

namespace velbrook::asset_tools {

std::string ToolDefaults::generated(std::string_view relative) const {
  // An absolute argument would replace the generated folder instead of being joined below it.
  return (std::filesystem::path(generated_folder) / relative).string();
}

ToolDefaults tool_defaults(const operator_service::OperatorPaths& paths) {
  ToolDefaults defaults;
  std::optional<std::string> chosen =
      operator_service::read_settings_file(paths.settings_file()).install_root;
  // Only an absent setting falls back; a chosen root that is empty is kept.
  defaults.game_root = chosen ? *chosen : paths.default_install_root;
  defaults.generated_folder = paths.generated_folder();
  return defaults;
}

ToolDefaults tool_defaults_of_this_process() {
  return tool_defaults(operator_service::operator_paths_of_this_process());
}

Progress Progress::for_standard_error() {
  // Copying is deleted, so a named local could not be returned here.
  return Progress(std::cerr, platform::standard_error_is_terminal());
}

void Progress::show(std::string_view text) {
  if (!enabled_) return;
  // Carriage return, the text, then erase what a longer earlier text left to the right.
  err_ << '\r' << text << "\x1b[K" << std::flush;
  shown_ = true;
}

void Progress::finish() {
  // The destructor calls this again after an explicit finish(), and must then write nothing.
  if (!shown_) return;
  err_ << "\r\x1b[K" << std::flush;
  shown_ = false;
}

}  // namespace velbrook::asset_tools
