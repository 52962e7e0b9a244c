/*
 * Runs one HTTPS server from start to stop signal: it blocks the signals, prepares the certificate
 * folder, lets the caller install routes, binds, prints the ready line and then serves on the
 * calling thread. A second thread waits for SIGINT or SIGTERM and stops the server, which makes
 * the listening call return. Exceptions on the calling thread become one error line and exit code
 * 1.
 */
#include "tools/emulator-support/https_server.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "companion/base/errors.h"
#include "tools/emulator-support/certificates.h"

namespace velbrook::emulator_support {

namespace {

// mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards.
std::string make_state_dir(const std::string& program) {
  std::string pattern = (std::filesystem::temp_directory_path() / (program + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw Error(ErrorCode::io, "cannot create a state folder");
  return pattern;
}

}  // namespace

int serve_https(const ServeOptions& options) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before any thread is created: threads inherit this mask, and an unblocked signal
  // would end the process instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    std::string state_dir =
        options.state_dir.empty() ? make_state_dir(options.program) : options.state_dir;
    std::filesystem::create_directories(state_dir);
    state_dir = std::filesystem::absolute(state_dir).string();
    CertificateFiles certificates = generate_certificates(state_dir);

    httplib::SSLServer server(certificates.cert_file.c_str(), certificates.key_file.c_str());
    if (!server.is_valid())
      throw Error(ErrorCode::unavailable, "the TLS server could not be set up");
    options.install(server);

    // Binding before the ready line is printed makes the real port known even when port 0 was
    // asked for.
    int bound = options.port == 0
                    ? server.bind_to_any_port(LOOPBACK)
                    : (server.bind_to_port(LOOPBACK, options.port) ? options.port : -1);
    if (bound <= 0)
      throw Error(ErrorCode::unavailable,
                  std::string("cannot listen on ") + LOOPBACK + ":" + std::to_string(options.port));

    std::thread stopper([&server, signals] {
      int received = 0;
      sigwait(&signals, &received);
      server.stop();
    });
    stopper.detach();

    std::string base_url = std::string("https://") + LOOPBACK + ":" + std::to_string(bound);
    boost::json::object line;
    line["base_url"] = base_url;
    line["ca_file"] = certificates.ca_file;
    if (options.ready) options.ready(line, base_url);
    // std::endl flushes, so a parent process reading a pipe gets the line before serving begins.
    std::cout << json::canonical(line) << std::endl;

    server.listen_after_bind();
    return 0;
  } catch (const std::exception& error) {
    std::cerr << options.program << ": " << error.what() << std::endl;
    return 1;
  }
}

void route_every_request(httplib::Server& server, const httplib::Server::Handler& handler) {
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
}

}  // namespace velbrook::emulator_support
