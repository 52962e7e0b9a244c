/*
 * Picks one sub-command by the first argument and hands it the remaining ones. Developer overrides
 * are applied before the lookup, so a command sees the replaced values. An exception that leaves a
 * command is printed with its kind and becomes exit code 2, which keeps 1 free for faults in the
 * inspected thing.
 */
#include <iostream>
#include <string_view>

#include "companion/base/errors.h"
#include "companion/common/build_settings.h"
#include "tools/inspect/commands.h"

namespace {

struct Command {
  std::string_view name;
  int (*run)(const velbrook::inspect::Arguments&);
  std::string_view usage;
};

// Keep in the order the usage lists them.
const Command COMMANDS[] = {
    {"bridge-log", velbrook::inspect::bridge_log_command, "bridge-log PATH [--tail BYTES]"},
    {"validate", velbrook::inspect::validate_command,
     "validate snapshot|public-state FILE\n  validate --schema SCHEMA FILE"},
    {"build-settings", velbrook::inspect::build_settings_command, "build-settings"},
    {"catalogs", velbrook::inspect::catalogs_command,
     "catalogs [--data-dir DIR] [--data-local-dir DIR]"},
};

// Returns 2 so that error paths can return it directly; the help path ignores the result and exits
// with 0.
int usage(std::ostream& out) {
  out << "usage: velbrook-inspect COMMAND ...\n";
  for (const auto& command : COMMANDS) out << "  " << command.usage << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(std::cerr);
  std::string_view name = argv[1];
  if (name == "--help" || name == "-h") {
    usage(std::cout);
    return 0;
  }
  if (!velbrook::build_settings::apply_developer_overrides("velbrook-inspect")) return 2;
  // With no further arguments argv + 2 equals argv + argc, which gives an empty list.
  velbrook::inspect::Arguments rest(argv + 2, argv + argc);
  for (const auto& command : COMMANDS) {
    if (command.name != name) continue;
    try {
      return command.run(rest);
    } catch (const std::exception& error) {
      std::cerr << "velbrook-inspect " << name << ": " << velbrook::error_kind(error) << ": "
                << error.what() << std::endl;
      return 2;
    }
  }
  std::cerr << "velbrook-inspect: unknown command " << name << "\n";
  return usage(std::cerr);
}
