// The HTTP front of the development host. Every request first passes two defences, even on
// loopback: its Host header must name the listen address (421 otherwise: a page of another
// site that reached us through a rebound name is turned away) and it must carry this run's
// bearer token (401 otherwise). Then POST /call/<operation> runs the dispatcher, POST
// /preview/call/<operation> the preview window's narrower one, and, when a
// page folder is given, GET /ui/... and /frontend/panel/... serve files read-only from their
// folders, never from outside them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/operator/operator_api.h"

namespace velbrook::operator_host {

struct ListenAddress {
  std::string host;         // as bound: "127.0.0.1" or "::1"
  std::string host_header;  // as a Host header names it: "127.0.0.1" or "[::1]"
  int port = 0;             // 0: an ephemeral port
};

// "127.0.0.1", "[::1]", either with ":PORT"; nothing for anything else.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// The file below root that a request path names, following links only where they stay inside
// root; nothing for a path with "..", "." or empty segments, an absolute path, a backslash, a
// link out of the folder, or no such file. An empty path or one ending in "/" names index.html.
std::optional<std::filesystem::path> resolve_static_file(const std::filesystem::path& root,
                                                         std::string_view relative);

struct HostConfig {
  ListenAddress listen;
  std::string token;
  std::optional<std::filesystem::path> ui_dir;  // served under /ui/
  // Served under /frontend/panel/: a request is answered from the first folder holding the file
  // (the per-user generated folder's panel files before the resource root's).
  std::vector<std::filesystem::path> panel_dirs;
};

class HostServer {
 public:
  HostServer(operator_service::OperatorApi& api, HostConfig config);
  ~HostServer();
  HostServer(const HostServer&) = delete;
  HostServer& operator=(const HostServer&) = delete;

  // Binds the listen address; returns the port, or nothing when it cannot be bound.
  std::optional<int> bind();
  // Serves until stop(); returns false when the server could not run.
  bool listen();
  // Ends listen(). A stop asked before listen() has started its loop is not seen by it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velbrook::operator_host
