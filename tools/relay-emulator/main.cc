// velbrook-relay-emulator [--port N] [--state-dir DIR]
//
// A stand-in for the relay on 127.0.0.1 so tests and the demo run end to end on one machine.
// It generates its own certificate authority at start, writes it to the state folder, and when
// ready prints one JSON line: {"base_url": "https://127.0.0.1:PORT", "ca_file": PATH}. Point the
// companion at it with VELBROOK_EXTRA_CA_FILE=PATH. It runs until SIGINT or SIGTERM.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "companion/base/errors.h"
#include "companion/common/cli.h"
#include "companion/common/json.h"
#include "tools/relay-emulator/certificates.h"
#include "tools/relay-emulator/relay_emulator.h"

namespace {

constexpr const char* LOOPBACK = "127.0.0.1";

std::string make_state_dir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "velbrook-relay-emulator-XXXXXX").string();
  if (!::mkdtemp(pattern.data()))
    throw velbrook::Error(velbrook::ErrorCode::io, "cannot create a state folder");
  return pattern;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Relay emulator: the relay's HTTPS interface on 127.0.0.1",
               "velbrook-relay-emulator");
  int port = 0;
  std::string state_dir;
  app.add_option("--port", port, "port to listen on (0 or absent: any free port)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--state-dir", state_dir,
                 "folder for the generated certificate (default: a new temporary folder)");
  if (auto code = velbrook::cli::parse(app, std::vector<std::string>(argv + 1, argv + argc)))
    return *code;

  // Signals are taken by one waiting thread, so stopping never runs inside a signal handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    if (state_dir.empty()) state_dir = make_state_dir();
    std::filesystem::create_directories(state_dir);
    state_dir = std::filesystem::absolute(state_dir).string();
    auto certificates = velbrook::relay_emulator::generate_certificates(state_dir);

    httplib::SSLServer server(certificates.cert_file.c_str(), certificates.key_file.c_str());
    if (!server.is_valid())
      throw velbrook::Error(velbrook::ErrorCode::unavailable, "the TLS server could not be set up");
    velbrook::relay_emulator::RelayEmulator emulator;
    emulator.install(server);

    int bound = port == 0 ? server.bind_to_any_port(LOOPBACK)
                          : (server.bind_to_port(LOOPBACK, port) ? port : -1);
    if (bound <= 0)
      throw velbrook::Error(velbrook::ErrorCode::unavailable,
                            "cannot listen on 127.0.0.1:" + std::to_string(port));

    std::thread stopper([&server, signals] {
      int received = 0;
      sigwait(&signals, &received);
      server.stop();
    });
    stopper.detach();

    boost::json::object ready;
    ready["base_url"] = std::string("https://") + LOOPBACK + ":" + std::to_string(bound);
    ready["ca_file"] = certificates.ca_file;
    std::cout << velbrook::json::canonical(ready) << std::endl;

    server.listen_after_bind();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "velbrook-relay-emulator: " << error.what() << std::endl;
    return 1;
  }
}
