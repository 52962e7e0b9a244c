/*
 * Supplies the commands with default folders read from the operator's paths and settings, with
 * path clean-up, a terminal progress callback and a last catch for exceptions. The folder lookups
 * may throw, so callers run them inside run_command's body.
 */
#include "tools/extraction/tool_support.h"

#include <filesystem>
#include <iostream>

#include "companion/operator/operator_paths.h"
#include "companion/operator/settings.h"
#include "companion/platform/platform.h"

namespace velbrook::extraction_tools {

std::string default_game_root() {
  operator_service::OperatorPaths paths = operator_service::operator_paths_of_this_process();
  operator_service::OperatorSettings settings =
      operator_service::read_settings_file(paths.settings_file());
  // A setting that is present but empty counts as unset.
  if (settings.install_root && !settings.install_root->empty()) return *settings.install_root;
  return paths.default_install_root;
}

std::string generated_root() {
  return operator_service::operator_paths_of_this_process().generated_folder();
}

std::string absolute(const std::string& path) {
  // Works on the text alone after making it absolute: a/../b loses its a/.. part without links
  // being looked up.
  return std::filesystem::absolute(path).lexically_normal().string();
}

assets::Progress progress_line(const std::string& label) {
  // An empty function, so a caller must test it before calling.
  if (!platform::standard_error_is_terminal()) return {};
  // The label is copied into the callback, which outlives this call.
  return [label](std::size_t done, std::size_t total) {
    std::cerr << "\r" << label << " " << done << "/" << total << std::flush;
    if (done == total) std::cerr << "\n";
  };
}

int run_command(std::string_view program, const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    std::cerr << program << ": " << error.what() << std::endl;
    return 2;
  }
}

}  // namespace velbrook::extraction_tools
