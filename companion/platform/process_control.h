// Thread names and the console's stop signals. Both are facilities of the operating system that a
// portable thread or command line cannot reach on its own.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velbrook::platform {

// Names the calling thread as the system's tools show it. The system may keep only a prefix
// (15 bytes here); failures are ignored.
void set_current_thread_name(std::string_view name) noexcept;
// The calling thread's name as the system keeps it, or empty when it cannot tell.
std::string current_thread_name();

// A write to a pipe whose reader went away fails with an error instead of ending the process:
// the worker writes its poll records to standard output and warnings to standard error, and a
// supervisor or a shell pipeline that closes them must not kill the watcher.
void ignore_broken_pipes() noexcept;

// Removes a variable from this process's environment (and so from every child it starts). Call
// it before other threads run; failures are ignored.
void unset_environment_variable(const std::string& name) noexcept;

// While an object lives, an interrupt from the console (Ctrl+C) or a termination request calls
// on_stop once per signal, on a thread of its own (never inside the signal handler, where almost
// nothing is safe to do). The previous handlers come back when it ends. One at a time per process.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int signal_number)> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct State;
  State* state_;
};

}  // namespace velbrook::platform
