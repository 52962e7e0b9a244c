// velbrook-armory-emulator [--port N] [--data FILE] [--state-dir DIR]
//
// A stand-in for the armory GraphQL service on 127.0.0.1 so tests and the demo run end to end on
// one machine. It answers from the seed in FILE (default: the built-in seed), generates its own
// certificate authority at start, and when ready prints one JSON line:
// {"base_url": "https://127.0.0.1:PORT", "ca_file": PATH, "graphql_url": BASE/graphql/}.
// Point the companion at it with armory_graphql_url in the developer settings file and
// VELBROOK_EXTRA_CA_FILE (which may hold this authority beside the relay emulator's). It runs
// until SIGINT or SIGTERM.
#include <iostream>

#include "companion/base/errors.h"
#include "companion/common/cli.h"
#include "companion/common/files.h"
#include "tools/armory-emulator/armory_emulator.h"
#include "tools/emulator-support/https_server.h"

int main(int argc, char** argv) {
  CLI::App app("Armory emulator: the armory's GraphQL subset on 127.0.0.1",
               "velbrook-armory-emulator");
  velbrook::emulator_support::ServeOptions options;
  options.program = "velbrook-armory-emulator";
  std::string data;
  app.add_option("--port", options.port, "port to listen on (0 or absent: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--data", data, "seed file (default: the built-in seed)");
  app.add_option("--state-dir", options.state_dir,
                 "folder for the generated certificate (default: a new temporary folder)");
  if (auto code = velbrook::cli::parse(app, std::vector<std::string>(argv + 1, argv + argc)))
    return *code;

  std::optional<velbrook::armory_emulator::ArmoryEmulator> emulator;
  try {
    std::string text = data.empty() ? velbrook::armory_emulator::default_seed_text()
                                    : velbrook::files::read_bytes(data);
    auto seed = velbrook::json::parse(text);
    if (!seed) throw velbrook::Error(velbrook::ErrorCode::invalid_argument, "the seed is not JSON");
    emulator.emplace(*seed);
  } catch (const std::exception& error) {
    std::cerr << "velbrook-armory-emulator: " << error.what() << std::endl;
    return 2;
  }
  options.install = [&emulator](httplib::Server& server) { emulator->install(server); };
  options.ready = [](boost::json::object& line, const std::string& base_url) {
    line["graphql_url"] = base_url + velbrook::armory_emulator::ArmoryEmulator::GRAPHQL_PATH;
  };
  return velbrook::emulator_support::serve_https(options);
}
