#include "companion/shell/ui_thread.h"

#include <glib.h>

#include <thread>

#include "companion/platform/process_control.h"

namespace velbrook::shell {

struct UiThread::Shared {
  std::thread::id ui_thread = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable changed;
  int workers = 0;
  bool closing = false;
};

namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_ui(std::function<void()> task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(task)),
                  delete_posted);
}

UiThread::UiThread() : shared_(std::make_shared<Shared>()) {}

UiThread::~UiThread() = default;

bool UiThread::on_ui_thread() const { return std::this_thread::get_id() == shared_->ui_thread; }

void UiThread::run_on_worker(std::function<void()> work) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->workers;
  }
  // Detached, and holding only the shared counter once its work is done, so a thread that is
  // still returning when the window goes touches nothing that went with it.
  std::thread([shared = shared_, work = std::move(work)]() mutable {
    platform::set_current_thread_name("velbrook-bridge");
    work();
    work = nullptr;
    {
      std::lock_guard lock(shared->mutex);
      --shared->workers;
    }
    shared->changed.notify_all();
    // Wakes a drain() that waits in the GTK loop.
    g_main_context_wakeup(nullptr);
  }).detach();
}

bool UiThread::await_on_ui(std::function<void(std::function<void()> finish)> task) {
  struct Wait {
    bool finished = false;
  };
  auto wait = std::make_shared<Wait>();
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closing) return false;
  }
  post_to_ui([shared, wait, task = std::move(task)] {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->closing) return;
    }
    task([shared, wait] {
      {
        std::lock_guard lock(shared->mutex);
        wait->finished = true;
      }
      shared->changed.notify_all();
      g_main_context_wakeup(nullptr);
    });
  });
  if (on_ui_thread()) {
    // Asked from the loop itself: turn it until the task is done.
    for (;;) {
      {
        std::lock_guard lock(shared->mutex);
        if (wait->finished || shared->closing) return wait->finished;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  std::unique_lock lock(shared->mutex);
  shared->changed.wait(lock, [&] { return wait->finished || shared->closing; });
  return wait->finished;
}

void UiThread::begin_closing() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->changed.notify_all();
}

void UiThread::drain() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->workers == 0) break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  // The answers the last workers posted.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace velbrook::shell
