// Work handed between the GTK loop (the UI thread) and the threads that answer the pages. GTK
// may only be touched on the UI thread; the operator service must never run there while a page
// waits, so every page call gets a thread of its own and its answer comes back through the loop.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace velbrook::shell {

// Runs task on the GTK loop soon. Safe from any thread.
void post_to_ui(std::function<void()> task);

class UiThread {
 public:
  // The calling thread is the UI thread from now on.
  UiThread();
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  bool on_ui_thread() const;

  // Runs work on a new thread (named velbrook-bridge), counted until it ends.
  void run_on_worker(std::function<void()> work);

  // From a worker: starts task on the GTK loop and waits until it calls finish. Answers false,
  // at once, when the window began closing before it finished (a dialog is then abandoned).
  bool await_on_ui(std::function<void(std::function<void()> finish)> task);

  // Wakes every worker waiting in await_on_ui with false, and refuses later waits.
  void begin_closing();
  // On the UI thread: turns the GTK loop until every worker has ended, so that their answers and
  // waits are served while they finish.
  void drain();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velbrook::shell
