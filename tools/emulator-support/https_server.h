// What every local emulator does around its routes: a fresh certificate authority and server
// certificate, HTTPS on 127.0.0.1 only, one JSON line on standard output once it listens, and a
// clean stop on SIGINT or SIGTERM (taken by a waiting thread, never inside a signal handler).
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

#include "companion/common/json.h"

namespace velbrook::emulator_support {

inline constexpr const char* LOOPBACK = "127.0.0.1";

struct ServeOptions {
  std::string program;    // named in the error line
  int port = 0;           // 0: any free port
  std::string state_dir;  // the certificate folder; empty: a new temporary folder
  // Registers the routes once the server exists.
  std::function<void(httplib::Server&)> install;
  // Adds members to the ready line, which already holds base_url and ca_file.
  std::function<void(boost::json::object&, const std::string& base_url)> ready;
};

// Sends every request, whatever its method and path, to one handler: an emulator decides itself
// what it answers and records every request it was sent.
void route_every_request(httplib::Server& server, const httplib::Server::Handler& handler);

// Serves until a stop signal; returns the process's exit code (1 after writing why it could not
// start).
int serve_https(const ServeOptions& options);

}  // namespace velbrook::emulator_support
