// A sync that fails at any step, or whose process is killed at any step, never leaves a
// half-installed addon: the live folder holds the old addon or the new one, the next inspection
// tells which, and the next sync finishes the job or refuses without touching anything.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "companion/addon_setup/addon_sync.h"
#include "tests/addon_setup/addon_fixture.h"
#include "tests/support/fault_env.h"

namespace velbrook::addon_setup {
namespace {

using testing::EnvCall;
using testing::FaultEnv;
using testing::GameFolder;
using testing::tree_of;
namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

AddonSyncOptions from(const std::string& source) {
  AddonSyncOptions options;
  options.addon_source = source;
  return options;
}

// A game with addon 1.0 installed (or nothing), the operator's notes in the addon folder, another
// addon beside it, and addon 2.0 ready to be synced.
struct Scene {
  GameFolder game;
  std::string next;
  Tree old_addon;  // empty when nothing was installed

  // A copy of another scene's files, which saves a real sync per case.
  explicit Scene(const Scene& other)
      : next(game.temp().file("v2/Velbrook")), old_addon(other.old_addon) {
    fs::remove_all(game.temp().path());
    fs::copy(other.game.temp().path(), game.temp().path(), fs::copy_options::recursive);
  }

  explicit Scene(bool installed) {
    game.temp().write("game/Interface/AddOns/Other/Other.lua", "another addon");
    auto v1 = testing::addon_files("1.0");
    v1["Extra/Old.lua"] = "dropped by 2.0";
    if (installed) {
      EXPECT_TRUE(sync_addon(game.root(), from(game.source("v1", v1))).ok());
      game.temp().write("game/Interface/AddOns/Velbrook/Notes.txt", "mine");
      old_addon = tree_of(game.destination());
    }
    auto v2 = testing::addon_files("2.0");
    v2["Textures/New.dds"] = "a new texture";
    next = game.source("v2", v2);
  }

  // The entries of the AddOns folder whose names start with prefix.
  std::vector<std::string> leftovers(std::string_view prefix = ".") const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(game.add_ons()))
      if (entry.path().filename().string().starts_with(prefix))
        out.push_back(entry.path().string());
    return out;
  }
};

// The addon 2.0 folder a clean sync gives the scene.
Tree new_addon(bool installed) {
  Scene reference(installed);
  EXPECT_TRUE(sync_addon(reference.game.root(), from(reference.next)).ok());
  return tree_of(reference.game.destination());
}

// Whether live is the new addon. A manifest that could not be read counts as absent, so the sync
// may keep files of the old addon as the operator's own: those may remain beside the new files.
bool is_new_addon(const Tree& live, const Tree& new_tree, const Tree& old_addon) {
  for (const auto& [path, content] : new_tree) {
    auto it = live.find(path);
    if (it == live.end() || it->second != content) return false;
  }
  for (const auto& [path, content] : live) {
    if (new_tree.count(path)) continue;
    auto it = old_addon.find(path);
    if (it == old_addon.end() || it->second != content) return false;
  }
  return true;
}

// After an interrupted or failed sync: the live folder is whole, the inspection says what is on
// disk, and the next sync completes or refuses (touching nothing) as the leftovers allow.
void expect_recoverable(const Scene& scene, const Tree& new_tree, const std::string& step) {
  SCOPED_TRACE(step);
  const Tree live = tree_of(scene.game.destination());
  const bool is_new = is_new_addon(live, new_tree, scene.old_addon);
  // Between the two renames the old addon waits as the backup, which the next sync restores.
  const bool between_renames =
      live.empty() && !scene.old_addon.empty() && scene.leftovers(BACKUP_PREFIX).size() == 1;
  EXPECT_TRUE(live == scene.old_addon || is_new || between_renames)
      << "the live addon is half-installed";

  EXPECT_EQ(files::read_bytes(scene.game.add_ons() + "/Other/Other.lua"), "another addon");

  AddonSyncInspection inspection = inspect_addon_sync(scene.game.root(), scene.next);
  const bool clean = scene.leftovers().empty();
  EXPECT_EQ(inspection.state == AddonInstallState::current, clean && is_new);
  if (live.empty() && (clean || between_renames)) {
    EXPECT_EQ(inspection.state, AddonInstallState::missing);
  }

  const Tree before = tree_of(scene.game.temp().path());
  AddonSyncResult next = sync_addon(scene.game.root(), from(scene.next));
  if (between_renames) {
    EXPECT_EQ(next.warnings.at(0), "Recovered the previous addon after an interrupted update.");
  }
  if (next.ok()) {
    EXPECT_TRUE(is_new_addon(tree_of(scene.game.destination()), new_tree, scene.old_addon));
    EXPECT_TRUE(scene.leftovers().empty());
    EXPECT_EQ(inspect_addon_sync(scene.game.root(), scene.next).state, AddonInstallState::current);
  } else {
    EXPECT_TRUE(next.error_code == "transaction_recovery_ambiguous" ||
                next.error_code == "transaction_recovery_unsafe")
        << next.message;
    EXPECT_EQ(inspection.state, AddonInstallState::invalid);
    EXPECT_FALSE(inspection.transactions.paths_to_check.empty());
    EXPECT_EQ(tree_of(scene.game.temp().path()), before) << "a refused sync touched files";
  }
  EXPECT_EQ(files::read_bytes(scene.game.add_ons() + "/Other/Other.lua"), "another addon");
}

void fail_at_every_step(bool installed) {
  // Every change and every read of file contents fails once in turn; of the far more numerous
  // status and resolution calls, every fifth.
  struct Kind {
    EnvCall call;
    const char* name;
    int stride;
  };
  const std::vector<Kind> kinds = {
      {EnvCall::write, "write", 1},
      {EnvCall::create, "create", 1},
      {EnvCall::open, "open", 1},
      {EnvCall::rename, "rename", 1},
      {EnvCall::remove, "remove", 1},
      {EnvCall::remove_folder, "remove folder", 1},
      {EnvCall::list, "list", 1},
      {EnvCall::create_folders, "create folders", 1},
      {EnvCall::link_status, "link status", 5},
      {EnvCall::resolve, "resolve", 5},
  };
  const Tree new_tree = new_addon(installed);
  const Scene original(installed);
  for (const auto& [kind, name, stride] : kinds) {
    int total = 0;
    {
      Scene scene(original);
      FaultEnv counting(platform::Env::system());
      ASSERT_TRUE(sync_addon(scene.game.root(), from(scene.next), counting).ok());
      total = counting.calls(kind);
    }
    for (int nth = 1; nth <= total; nth += stride) {
      Scene scene(original);
      FaultEnv env(platform::Env::system());
      env.fail_nth(kind, nth);
      AddonSyncResult result = sync_addon(scene.game.root(), from(scene.next), env);
      const std::string step = std::string(installed ? "update" : "install") + ", " + name + " #" +
                               std::to_string(nth) + " fails: " + result.message;
      if (!result.ok() && kind == EnvCall::rename) {
        EXPECT_EQ(result.error_code, "activation_failed") << step;
      }
      expect_recoverable(scene, new_tree, step);
    }
  }
}

TEST(SyncFaults, AnUpdateFailingAtAnyStepLeavesAWholeAddonAndTheNextSyncRecovers) {
  fail_at_every_step(true);
}
TEST(SyncFaults, AnInstallFailingAtAnyStepLeavesNoHalfAddonAndTheNextSyncRecovers) {
  fail_at_every_step(false);
}

TEST(SyncFaults, AFullDiskOrARefusedWriteKeepsThePreviousAddonWorking) {
  for (std::uint64_t room : {0, 10, 100, 250}) {
    Scene scene(true);
    FaultEnv env(platform::Env::system());
    env.disk_full_after(room);
    AddonSyncResult result = sync_addon(scene.game.root(), from(scene.next), env);
    EXPECT_EQ(result.error_code, "stage_failed") << room;
    EXPECT_TRUE(result.message.starts_with("The addon could not be staged safely: "))
        << result.message;
    EXPECT_NE(result.message.find("No space left on device"), std::string::npos) << result.message;
    EXPECT_EQ(tree_of(scene.game.destination()), scene.old_addon);
    EXPECT_TRUE(scene.leftovers().empty());
  }
  Scene scene(true);
  FaultEnv env(platform::Env::system());
  env.fail_every(EnvCall::write, std::errc::permission_denied);
  AddonSyncResult refused = sync_addon(scene.game.root(), from(scene.next), env);
  EXPECT_EQ(refused.error_code, "stage_failed");
  EXPECT_NE(refused.message.find("Permission denied"), std::string::npos) << refused.message;
  EXPECT_EQ(tree_of(scene.game.destination()), scene.old_addon);
  EXPECT_EQ(inspect_addon_sync(scene.game.root(), scene.game.temp().file("v1/Velbrook")).state,
            AddonInstallState::current);
}

// Kills its own process at the nth call that changes the disk; a write is cut off halfway first,
// as a crash in the middle of it would leave it.
class KillingEnv final : public platform::EnvWrapper {
 public:
  KillingEnv(int kill_at) : EnvWrapper(platform::Env::system()), kill_at_(kill_at) {}
  void write_file_synced(const std::string& path, std::string_view bytes, unsigned mode) override {
    if (due()) {
      EnvWrapper::write_file_synced(path, bytes.substr(0, bytes.size() / 2), mode);
      ::raise(SIGKILL);
    }
    EnvWrapper::write_file_synced(path, bytes, mode);
  }
  bool create_new_file(const std::string& path, unsigned mode) override {
    step();
    return EnvWrapper::create_new_file(path, mode);
  }
  void replace_file(const std::string& from, const std::string& to) override {
    step();
    EnvWrapper::replace_file(from, to);
  }
  bool remove_file(const std::string& path) override {
    step();
    return EnvWrapper::remove_file(path);
  }
  bool remove_folder(const std::string& path) override {
    step();
    return EnvWrapper::remove_folder(path);
  }
  void create_folders(const std::string& path) override {
    step();
    EnvWrapper::create_folders(path);
  }

 private:
  bool due() { return ++calls_ == kill_at_; }
  void step() {
    if (due()) ::raise(SIGKILL);
  }
  int kill_at_;
  int calls_ = 0;
};

// Runs the scene's sync in a child process killed at its nth change; false when it finished.
bool killed_at(const Scene& scene, int nth) {
  pid_t child = ::fork();
  if (child == 0) {
    KillingEnv env(nth);
    sync_addon(scene.game.root(), from(scene.next), env);
    ::_exit(0);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

void kill_at_every_step(bool installed) {
  const Tree new_tree = new_addon(installed);
  const Scene original(installed);
  int nth = 1;
  for (;; ++nth) {
    Scene scene(original);
    const bool killed = killed_at(scene, nth);
    if (!killed) {
      EXPECT_EQ(tree_of(scene.game.destination()), new_tree);  // ran to its end
      break;
    }
    expect_recoverable(scene, new_tree,
                       (installed ? "update killed at change #" : "install killed at change #") +
                           std::to_string(nth));
  }
  EXPECT_GT(nth, installed ? 20 : 10);  // the kill points covered the copies and both renames
}

TEST(SyncFaults, AnUpdateKilledAtAnyStepLeavesAWholeAddonAndTheNextSyncRecovers) {
  kill_at_every_step(true);
}
TEST(SyncFaults, AnInstallKilledAtAnyStepLeavesNoHalfAddonAndTheNextSyncRecovers) {
  kill_at_every_step(false);
}

}  // namespace
}  // namespace velbrook::addon_setup
