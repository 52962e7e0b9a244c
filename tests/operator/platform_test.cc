// The platform pieces the operator service relies on: the game client scan and the instance lock.
#include <gtest/gtest.h>

#include <map>

#include "companion/platform/game_client.h"
#include "companion/platform/instance_lock.h"
#include "companion/platform/posix/game_client_posix.h"
#include "tests/support/fixtures.h"

namespace velbrook::platform {
namespace {

using testing::TempFolder;

// Each case builds its own process folder on disk, one subfolder per pid holding comm and cmdline,
// and hands that folder to the scan, so the result never depends on what really runs on the
// machine.
TEST(GameClient, IsFoundByProcessNameOrCommandLine) {
  struct Process {
    std::string comm;
    std::string cmdline;  // words separated by NUL bytes
  };
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes: "vim\0WAR.exe\0"s is 12 characters long, while the plain
  // literal would stop after "vim" and the case would lose the argument it is about.
  struct Case {
    const char* name;
    std::map<std::string, Process> processes;
    bool running;
  } cases[] = {
      {"no client", {{"1", {"systemd\n", "/sbin/init\0"s}}, {"77", {"bash\n", "bash\0"s}}}, false},
      {"by name", {{"1", {"systemd\n", ""}}, {"4100", {"WAR.exe\n", ""}}}, true},
      {"by name in any case", {{"4100", {"war-64.EXE\n", ""}}}, true},
      {"by the Windows path Wine shows",
       {{"4100", {"wine64-preload\n", "C:\\Games\\Return of Reckoning\\WAR-64.exe\0"s}}},
       true},
      {"started through the wine loader",
       {{"4100", {"wine\n", "/usr/bin/wine\0WAR.exe\0"s}}},
       true},
      {"a file of that name opened elsewhere", {{"4100", {"vim\n", "vim\0WAR.exe\0"s}}}, false},
      {"a longer name", {{"4100", {"NOTWAR.exe\n", "NOTWAR.exe\0"s}}}, false},
      {"only numeric folders are processes", {{"self", {"WAR.exe\n", ""}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder shared between cases would let the processes of one case be found in the next.
    TempFolder proc;
    for (const auto& [pid, process] : c.processes) {
      proc.write(pid + "/comm", process.comm);
      proc.write(pid + "/cmdline", process.cmdline);
    }
    EXPECT_EQ(game_client_running_under(proc.path().string()), c.running);
  }
  TempFolder empty;
  // An unreadable list must throw, because returning false would report that no game is running.
  // ADD_FAILURE records the failure when the call returns normally.
  try {
    game_client_running_under(empty.file("absent"));
    ADD_FAILURE() << "an unreadable process list must fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "process inspection failed");
  }
}

TEST(InstanceLock, HasOneHolderAtATime) {
  TempFolder folder;
  const std::string path = folder.file("operator-service.lock");
  std::optional<InstanceLock> first = InstanceLock::try_acquire(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(InstanceLock::try_acquire(path)) << "a second holder, even in the same process";
  // Destroying the holder is what gives the lock up; the same path can then be acquired again.
  first.reset();
  EXPECT_TRUE(InstanceLock::try_acquire(path)) << "free again once released";
}

}  // namespace
}  // namespace velbrook::platform
