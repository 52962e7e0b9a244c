#include "companion/platform/process_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace velbrook::platform {

namespace {

constexpr std::size_t THREAD_NAME_MAX_BYTES = 15;  // the kernel keeps 16 bytes with the NUL

// The write end of the self-pipe the handler signals through; -1 while no StopSignals lives.
std::atomic<int> signal_pipe_write{-1};

extern "C" void forward_stop_signal(int signal_number) {
  int saved = errno;
  int fd = signal_pipe_write.load();
  if (fd >= 0) {
    unsigned char byte = static_cast<unsigned char>(signal_number);
    // Only async-signal-safe work here: one write; a full pipe already holds a pending stop.
    [[maybe_unused]] ssize_t ignored = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
  std::string kept(name.substr(0, THREAD_NAME_MAX_BYTES));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

std::string current_thread_name() {
  char buffer[64] = {};
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

struct StopSignals::State {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction previous_int {};
  struct sigaction previous_term {};
  std::thread listener;
};

StopSignals::StopSignals(std::function<void(int)> on_stop) : state_(new State) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    delete state_;
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
  state_->read_fd = fds[0];
  state_->write_fd = fds[1];
  int expected = -1;
  if (!signal_pipe_write.compare_exchange_strong(expected, state_->write_fd)) {
    ::close(fds[0]);
    ::close(fds[1]);
    delete state_;
    throw std::logic_error("stop signals are already being handled");
  }
  struct sigaction action {};
  action.sa_handler = forward_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &state_->previous_int);
  ::sigaction(SIGTERM, &action, &state_->previous_term);

  // Byte 0 written by the destructor ends the listener; any other byte is a signal number.
  int read_fd = state_->read_fd;
  state_->listener = std::thread([read_fd, on_stop = std::move(on_stop)] {
    set_current_thread_name("velbrook-signals");
    for (;;) {
      pollfd waiting{read_fd, POLLIN, 0};
      if (::poll(&waiting, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char byte = 0;
      ssize_t n = ::read(read_fd, &byte, 1);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0 || byte == 0) return;
      try {
        if (on_stop) on_stop(byte);
      } catch (...) {
        // A failing stop callback must not take the process down from this thread.
      }
    }
  });
}

StopSignals::~StopSignals() {
  ::sigaction(SIGINT, &state_->previous_int, nullptr);
  ::sigaction(SIGTERM, &state_->previous_term, nullptr);
  signal_pipe_write.store(-1);
  unsigned char end = 0;
  while (::write(state_->write_fd, &end, 1) < 0 && errno == EINTR) {
  }
  if (state_->listener.joinable()) state_->listener.join();
  ::close(state_->read_fd);
  ::close(state_->write_fd);
  delete state_;
}

void ignore_broken_pipes() noexcept { ::signal(SIGPIPE, SIG_IGN); }

void unset_environment_variable(const std::string& name) noexcept { ::unsetenv(name.c_str()); }

}  // namespace velbrook::platform
