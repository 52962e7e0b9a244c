// Two users of one database file: the operator window and a headless worker, as two repository
// objects on two threads, as processes, and a process killed in the middle of its writes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "companion/state/state_store/database.h"
#include "state_test_support.h"

namespace velbrook::state_store {
namespace {

using namespace std::chrono_literals;
using testing::CharacterFields;
using testing::scalar;
using testing::snapshot;

class TwoWriters : public testing::StateDir {
 protected:
  // Database checks the file must pass after any mix of writers, crashes included.
  void expect_consistent() {
    EXPECT_EQ(scalar(path(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(testing::column(path(), "PRAGMA foreign_key_check"), std::vector<std::string>{});
    Connection connection = connect_database(path());
    EXPECT_NO_THROW(require_current_database(connection));
  }
};

struct WriterTally {
  std::atomic<int> observations{0};
  std::atomic<int> approvals{0};
  std::vector<std::string> errors;
};

// Writes distinct observations, and an approval every few of them, until the deadline.
void write_until(StateStoreRepository& repository, const std::string& session,
                 std::chrono::steady_clock::time_point end, WriterTally& tally) {
  // At least MIN_WRITES however slow the machine, so the counts below never depend on its speed.
  constexpr int MIN_WRITES = 20;
  for (int sequence = 1; sequence <= MIN_WRITES || std::chrono::steady_clock::now() < end;
       ++sequence) {
    std::string key = session + "-k" + std::to_string(sequence % 7);
    try {
      repository.registry().observe_snapshot(snapshot(session, sequence, {.key = key}),
                                             "2026-03-01T12:00:00Z");
      ++tally.observations;
      if (sequence % 5 == 0) {
        repository.registry().set_approval("streamer", key, sequence % 10 == 0);
        ++tally.approvals;
      }
    } catch (const std::exception& e) {
      tally.errors.push_back(e.what());
      return;
    }
  }
}

TEST_F(TwoWriters, TwoRepositoriesOnTwoThreadsLoseNoWrite) {
  StateStoreRepository window(path());
  StateStoreRepository worker(path());
  auto end = std::chrono::steady_clock::now() + 3s;
  WriterTally a, b;
  {
    std::jthread first([&] { write_until(window, "window", end, a); });
    std::jthread second([&] { write_until(worker, "worker", end, b); });
  }
  EXPECT_EQ(a.errors, std::vector<std::string>{});
  EXPECT_EQ(b.errors, std::vector<std::string>{});
  EXPECT_GT(a.observations.load(), 10);
  EXPECT_GT(b.observations.load(), 10);
  EXPECT_EQ(scalar(path(), "SELECT COUNT(*) FROM addon_observations WHERE session_id = 'window'"),
            std::to_string(a.observations.load()));
  EXPECT_EQ(scalar(path(), "SELECT COUNT(*) FROM addon_observations WHERE session_id = 'worker'"),
            std::to_string(b.observations.load()));
  EXPECT_EQ(scalar(path(), "SELECT COUNT(*) FROM operator_events"),
            std::to_string(a.approvals.load() + b.approvals.load()));
  expect_consistent();
}

// Runs body in a child process started right away; the child's exit code is body's result.
pid_t spawn(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child failed: %s\n", e.what());
      code = 98;
    }
    std::fflush(stderr);
    ::_exit(code);
  }
  return pid;
}

int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(TwoWriters, TwoProcessesWritingAtOnceLoseNoWrite) {
  { StateStoreRepository create(path()); }
  auto end = std::chrono::steady_clock::now() + 3s;
  std::vector<pid_t> children;
  for (const char* session : {"window", "worker"}) {
    children.push_back(spawn([&, session] {
      StateStoreRepository repository(path());
      WriterTally tally;
      write_until(repository, session, end, tally);
      if (!tally.errors.empty()) {
        std::fprintf(stderr, "%s: %s\n", session, tally.errors.front().c_str());
        return 1;
      }
      // The count travels back in the database itself: every write is checked there.
      return 0;
    }));
  }
  for (pid_t child : children) EXPECT_EQ(exit_code(child), 0);
  for (const char* session : {"window", "worker"}) {
    std::string count =
        scalar(path(), std::string("SELECT COUNT(*) FROM addon_observations WHERE session_id = '") +
                           session + "'");
    // Sequences are written 1, 2, 3...: a lost write would leave a gap below the highest one.
    EXPECT_EQ(
        scalar(path(),
               std::string("SELECT MAX(sequence) FROM addon_observations WHERE session_id = '") +
                   session + "'"),
        count);
    EXPECT_GT(std::stoi(count), 10);
  }
  expect_consistent();
}

TEST_F(TwoWriters, ProcessesOpeningABrandNewFileAtOnceAllMigrate) {
  constexpr int ROUNDS = 8, PROCESSES = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    std::string file = path("fresh-" + std::to_string(round) + ".sqlite3");
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < PROCESSES; ++i) {
      children.push_back(spawn([&] {
        ::close(gate[1]);
        char byte;
        (void)!::read(gate[0], &byte, 1);  // all start when the gate closes
        StateStoreRepository repository(file);
        repository.registry().observe_snapshot(
            snapshot("s" + std::to_string(::getpid()), 1, {.key = "k"}), "2026-03-01T12:00:00Z");
        return 0;
      }));
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t child : children) EXPECT_EQ(exit_code(child), 0) << "round " << round;
    EXPECT_EQ(scalar(file, "SELECT COUNT(*) FROM addon_observations"), std::to_string(PROCESSES));
    EXPECT_EQ(scalar(file, "SELECT value FROM schema_meta WHERE key = 'schema_version'"), "1");
  }
}

TEST_F(TwoWriters, ProcessKilledMidWriteLeavesAConsistentFile) {
  { StateStoreRepository create(path()); }
  pid_t child = spawn([&] {
    StateStoreRepository repository(path());
    for (int sequence = 1;; ++sequence) {
      repository.registry().observe_snapshot(
          snapshot("doomed", sequence, {.key = fmt::format("k{}", sequence % 50)}),
          "2026-03-01T12:00:00Z");
      if (sequence % 3 == 0)
        repository.registry().set_approval("streamer", fmt::format("k{}", sequence % 50), true);
    }
    return 0;
  });
  // Let it write for a while, then kill it wherever it is.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  StateStoreRepository observer(path());
  while (std::chrono::steady_clock::now() < deadline &&
         std::stoi(scalar(path(), "SELECT COUNT(*) FROM addon_observations")) < 200) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(37ms);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(exit_code(child), 128 + SIGKILL);

  expect_consistent();
  std::string count = scalar(path(), "SELECT COUNT(*) FROM addon_observations");
  EXPECT_GE(std::stoi(count), 200);
  EXPECT_EQ(scalar(path(), "SELECT MAX(sequence) FROM addon_observations"),
            count);  // no half-written scope
  // Every committed observation brought its session and current state along.
  EXPECT_EQ(scalar(path(), "SELECT last_sequence FROM addon_sessions WHERE session_id = 'doomed'"),
            count);
  // The survivor goes on writing.
  observer.registry().observe_snapshot(snapshot("after", 1, {.key = "k1"}), "2026-03-01T12:01:00Z");
  expect_consistent();
}

}  // namespace
}  // namespace velbrook::state_store
