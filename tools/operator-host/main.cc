// velbrook-operator-host: the real operator service, built as the window builds it, served over
// plain HTTP on a loopback address for development and browser tests. The shipped window never
// opens a port; this program exists so a test or a developer's browser can drive the same
// service the window drives.
//
//   velbrook-operator-host --token-file FILE [--listen ADDRESS:PORT] [--port-file FILE] [--ui DIR]
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "companion/base/errors.h"
#include "companion/common/build_settings.h"
#include "companion/common/cli.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/operator_paths.h"
#include "companion/platform/instance_lock.h"
#include "companion/platform/process_control.h"
#include "tools/operator-host/host_server.h"

namespace {

namespace fs = std::filesystem;
using velbrook::operator_host::HostServer;

constexpr const char* PROGRAM = "velbrook-operator-host";
constexpr std::size_t TOKEN_BYTES = 32;

int refuse(const std::string& message) {
  std::cerr << PROGRAM << ": " << message << std::endl;
  return 2;
}

std::string new_token() {
  unsigned char bytes[TOKEN_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("no random source for the token");
  return velbrook::hash::to_hex(
      std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Serves until SIGINT or SIGTERM. The server only sees a stop once its loop runs, so a stop that
// came earlier is asked for again until the loop has ended.
void serve_until_stopped(HostServer& server) {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false, served = false;
  velbrook::platform::StopSignals signals([&](int) {
    {
      std::lock_guard lock(mutex);
      stop_requested = true;
    }
    changed.notify_all();
  });
  std::thread serving([&] {
    server.listen();
    {
      std::lock_guard lock(mutex);
      served = true;
    }
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return stop_requested || served; });
  while (!served) {
    lock.unlock();
    server.stop();
    lock.lock();
    changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return served; });
  }
  lock.unlock();
  serving.join();
}

int run(const std::vector<std::string>& arguments) {
  CLI::App app{"Development and test host of the operator service over loopback HTTP", PROGRAM};
  std::string token_file, listen = "127.0.0.1:0", port_file, ui_dir;
  app.add_option("--token-file", token_file, "Where to write this run's bearer token (mode 0600)")
      ->required();
  app.add_option("--listen", listen,
                 "127.0.0.1 or [::1], with an optional :PORT (0: any free port)");
  app.add_option("--port-file", port_file, "Where to write the port once the host is ready");
  app.add_option("--ui", ui_dir, "Serve the page files of DIR under /ui/ (and the panel files)");
  if (auto code = velbrook::cli::parse(app, arguments)) return *code;
  // The outside addresses the window would use, developer overrides included.
  if (!velbrook::build_settings::apply_developer_overrides(PROGRAM)) return 2;

  std::optional<velbrook::operator_host::ListenAddress> address =
      velbrook::operator_host::parse_listen_address(listen);
  if (!address)
    return refuse("--listen must be 127.0.0.1 or [::1] with an optional port, not " + listen);
  std::error_code ec;
  if (!ui_dir.empty() && !fs::is_directory(ui_dir, ec))
    return refuse("--ui is not a folder: " + ui_dir);

  velbrook::operator_service::OperatorPaths paths =
      velbrook::operator_service::operator_paths_of_this_process();
  fs::create_directories(paths.state_folder());
  std::optional<velbrook::platform::InstanceLock> instance =
      velbrook::platform::InstanceLock::try_acquire(paths.instance_lock_file());
  if (!instance)
    return refuse("another operator service is already running for the state folder " +
                  paths.state_folder());

  // The token before anything starts, so that a token file that cannot be written stops the host
  // before the service touches the relay.
  velbrook::operator_host::HostConfig config;
  config.listen = *address;
  config.token = new_token();
  velbrook::files::atomic_replace(token_file, config.token + "\n", 0600);
  if (!ui_dir.empty()) {
    config.ui_dir = fs::path(ui_dir);
    // Panel files generated from the game client come from the per-user folder first.
    config.panel_dirs = {fs::path(paths.generated_folder()) / "frontend" / "panel",
                         paths.resource_root / "frontend" / "panel"};
  }

  velbrook::operator_service::OperatorApi api(paths);
  api.log_application_start();
  HostServer server(api, config);
  std::optional<int> port = server.bind();
  if (!port) {
    std::cerr << PROGRAM << ": cannot listen on " << listen << std::endl;
    api.shutdown();
    return 1;
  }
  // Whoever sees the port file may call at once: the token is already in place.
  try {
    if (!port_file.empty())
      velbrook::files::atomic_replace(port_file, std::to_string(*port) + "\n");
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": " << error.what() << std::endl;
    api.shutdown();
    return 1;
  }
  std::cerr << PROGRAM << ": serving on http://" << address->host_header << ":" << *port << "/"
            << std::endl;

  serve_until_stopped(server);
  api.shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  velbrook::platform::ignore_broken_pipes();
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << PROGRAM << ": " << velbrook::error_kind(error) << ": " << error.what()
              << std::endl;
    return 1;
  }
}
