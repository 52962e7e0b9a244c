// Runs one of the local emulator programs on an ephemeral loopback port for the length of a test
// suite and talks to its control endpoints through the program's own transport. Each started
// emulator's generated authority is added to one process-wide CA file that
// VELBROOK_EXTRA_CA_FILE names, as a developer's file trusting both emulators would.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "companion/common/files.h"
#include "companion/common/http_transport.h"
#include "companion/common/json.h"

namespace velbrook::testing {

class EmulatorProcess {
 public:
  // Starts program with --port 0 --state-dir DIR and the given arguments and waits for its
  // ready line.
  explicit EmulatorProcess(const std::string& program, std::vector<std::string> arguments = {}) {
    state_dir_ = std::filesystem::temp_directory_path() /
                 ("velbrook-emulator-test-" + std::to_string(::getpid()) + "-" +
                  std::to_string(counter()++));
    std::filesystem::create_directories(state_dir_);
    std::vector<std::string> argv = {program, "--port", "0", "--state-dir", state_dir_.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The emulator ends with the test process, even one that crashed, so it never outlives it
      // holding the test runner's output open.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (auto& arg : argv) args.push_back(arg.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line = read_line(out[0]);
    ::close(out[0]);
    auto ready = json::parse(line);
    if (!ready || !ready->is_object())
      throw std::runtime_error("the emulator did not report ready: " + line);
    ready_ = ready->get_object();
    base_url_ = std::string(ready_.at("base_url").as_string());
    ca_file_ = std::string(ready_.at("ca_file").as_string());
    trust(ca_file_);
  }

  ~EmulatorProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(state_dir_, ignored);
  }

  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& ca_file() const { return ca_file_; }
  // The whole ready line.
  const boost::json::object& ready() const { return ready_; }

  // One control call; returns the answer.
  http::Response control(const std::string& method, const std::string& path,
                         const boost::json::value* body = nullptr) {
    http::Request request;
    request.method = method;
    request.url = base_url_ + path;
    if (body) request.body = json::canonical(*body);
    request.max_body_bytes = 1 << 22;
    request.timeout = std::chrono::seconds(10);
    return transport_.send(request);
  }

  void fault(const boost::json::object& fault) {
    boost::json::value body = fault;
    auto answer = control("POST", "/__emulator/faults", &body);
    if (answer.status != 204) throw std::runtime_error("the fault was refused: " + answer.body);
  }

  void reset() {
    control("DELETE", "/__emulator/faults");
    control("DELETE", "/__emulator/requests");
  }

  boost::json::array requests() {
    auto answer = control("GET", "/__emulator/requests");
    auto parsed = json::parse(answer.body);
    return parsed->at("requests").as_array();
  }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }

  // Adds the authority to the process's CA file (once) and points VELBROOK_EXTRA_CA_FILE at it.
  static void trust(const std::string& ca_file) {
    static const std::string combined =
        (std::filesystem::temp_directory_path() /
         ("velbrook-test-ca-" + std::to_string(::getpid()) + ".pem"))
            .string();
    static std::string bytes;
    bytes += files::read_bytes(ca_file);
    files::atomic_replace(combined, bytes);
    ::setenv(http::EXTRA_CA_FILE_VARIABLE, combined.c_str(), 1);
  }

  static std::string read_line(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char c;
      ssize_t n = ::read(fd, &c, 1);
      if (n <= 0) break;
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

  std::filesystem::path state_dir_;
  pid_t pid_ = -1;
  std::string base_url_;
  std::string ca_file_;
  boost::json::object ready_;
  http::CurlTransport transport_;
};

}  // namespace velbrook::testing
