// velbrook-relay-emulator [--port N] [--state-dir DIR]
//
// A stand-in for the relay on 127.0.0.1 so tests and the demo run end to end on one machine.
// It generates its own certificate authority at start, writes it to the state folder, and when
// ready prints one JSON line: {"base_url": "https://127.0.0.1:PORT", "ca_file": PATH}. Point the
// companion at it with VELBROOK_EXTRA_CA_FILE=PATH. It runs until SIGINT or SIGTERM.
#include "companion/common/cli.h"
#include "tools/emulator-support/https_server.h"
#include "tools/relay-emulator/relay_emulator.h"

int main(int argc, char** argv) {
  CLI::App app("Relay emulator: the relay's HTTPS interface on 127.0.0.1",
               "velbrook-relay-emulator");
  velbrook::emulator_support::ServeOptions options;
  options.program = "velbrook-relay-emulator";
  app.add_option("--port", options.port, "port to listen on (0 or absent: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--state-dir", options.state_dir,
                 "folder for the generated certificate (default: a new temporary folder)");
  if (auto code = velbrook::cli::parse(app, std::vector<std::string>(argv + 1, argv + argc)))
    return *code;

  velbrook::relay_emulator::RelayEmulator emulator;
  options.install = [&emulator](httplib::Server& server) { emulator.install(server); };
  return velbrook::emulator_support::serve_https(options);
}
