// Files the store cannot use as they are: read-only files and folders, and a disk that fills up.
// Each must fail with SQLite's own error and leave what is on disk as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>

#include "companion/state/state_store/portability.h"
#include "state_test_support.h"

namespace velbrook::state_store {
namespace {

using testing::CharacterFields;
using testing::scalar;
using testing::snapshot;
namespace fs = std::filesystem;

// The first error an action raises, as "<kind>: <text>", or "ok".
std::string outcome(const std::function<void()>& action) {
  try {
    action();
  } catch (const ::velbrook::Error& e) {
    return std::string(e.kind()) + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "ok";
}

// Runs action where file permissions hold: as an unprivileged user in a child process when the
// tests run as root (root ignores permission bits), else right here.
std::string outcome_without_privileges(const std::function<void()>& action) {
  if (::geteuid() != 0) return outcome(action);
  int channel[2];
  if (::pipe(channel) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(channel[0]);
    std::string text =
        (::setgid(65534) == 0 && ::setuid(65534) == 0) ? outcome(action) : "cannot drop privileges";
    (void)!::write(channel[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

class BadInput : public testing::StateDir {
 protected:
  void make_current_database() {
    StateStoreRepository repository(path());
    repository.registry().observe_snapshot(snapshot("s1", 1, {.key = "k1"}),
                                           "2026-03-01T12:00:00Z");
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    StateDir::TearDown();
  }
  bool have_privileges_to_drop() {
    if (::geteuid() != 0) return true;
    std::string probe = outcome_without_privileges([] {});
    return probe == "ok";
  }
};

TEST_F(BadInput, ReadOnlyFilesAndFolders) {
  if (!have_privileges_to_drop()) GTEST_SKIP() << "cannot run unprivileged here";
  struct Case {
    const char* name;
    bool database_exists;
    fs::perms file, folder;
    std::string construct, write;  // expected outcomes
  };
  const std::string readonly = "DatabaseError: attempt to write a readonly database";
  const std::string cannot_open = "DatabaseError: unable to open database file";
  const Case cases[] = {
      {"read_only_file", true, fs::perms(0444), fs::perms(0777), "ok", readonly},
      {"read_only_folder", true, fs::perms(0666), fs::perms(0555), readonly, ""},
      {"read_only_folder_without_database", false, fs::perms(0666), fs::perms(0555), cannot_open,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.database_exists) {
      make_current_database();
      fs::permissions(path(), c.file);
    }
    fs::permissions(dir_, c.folder);
    auto before = folder_contents();
    std::string result = outcome_without_privileges([&] {
      std::string constructed = outcome([&] { StateStoreRepository probe(path()); });
      if (constructed != c.construct) throw std::runtime_error("construct: " + constructed);
      if (constructed != "ok") return;
      StateStoreRepository repository(path());
      if (repository.registry().list_character_rows("streamer").size() != 1)
        throw std::runtime_error("cannot read");
      std::string written = outcome([&] {
        repository.registry().observe_snapshot(snapshot("s1", 2, {.key = "k1"}),
                                               "2026-03-01T12:01:00Z");
      });
      if (written != c.write) throw std::runtime_error("write: " + written);
    });
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(folder_contents(), before);
  }
}

// ---- a full disk ----

// A file system wrapper around SQLite's default one whose writes fail with SQLITE_FULL while
// `full` is set, as on a disk without free space; with `only_names_containing` set, only for
// files opened under such a name.
class FullDiskVfs {
 public:
  static std::atomic<bool> full;
  static std::string only_names_containing;

  static void install() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "velbrook-full-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = nullptr;
    vfs_.xOpen = &open;
    methods_ = {};
    sqlite3_vfs_register(&vfs_, 1);
  }
  static void uninstall() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }

 private:
  struct File {
    sqlite3_file header;  // our methods
    bool fills_up;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags,
                  int* out_flags) {
    File* wrapper = reinterpret_cast<File*>(file);
    wrapper->header.pMethods = nullptr;
    wrapper->fills_up =
        only_names_containing.empty() ||
        (name && std::string_view(name).find(only_names_containing) != std::string_view::npos);
    int rc = base_->xOpen(base_, name, wrapper->real(), flags, out_flags);
    if (rc != SQLITE_OK || !wrapper->real()->pMethods) return rc;
    if (methods_.iVersion == 0) {
      const sqlite3_io_methods* m = wrapper->real()->pMethods;
      methods_ = *m;
      methods_.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
      methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xRead(real(f), b, n, o);
      };
      methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        if (full.load() && reinterpret_cast<File*>(f)->fills_up) return SQLITE_FULL;
        return real(f)->pMethods->xWrite(real(f), b, n, o);
      };
      methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) {
        return real(f)->pMethods->xTruncate(real(f), s);
      };
      methods_.xSync = [](sqlite3_file* f, int flags) {
        return real(f)->pMethods->xSync(real(f), flags);
      };
      methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) {
        return real(f)->pMethods->xFileSize(real(f), s);
      };
      methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
      methods_.xUnlock = [](sqlite3_file* f, int l) {
        return real(f)->pMethods->xUnlock(real(f), l);
      };
      methods_.xCheckReservedLock = [](sqlite3_file* f, int* r) {
        return real(f)->pMethods->xCheckReservedLock(real(f), r);
      };
      methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
        return real(f)->pMethods->xFileControl(real(f), op, arg);
      };
      methods_.xSectorSize = [](sqlite3_file* f) {
        return real(f)->pMethods->xSectorSize(real(f));
      };
      methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
        return real(f)->pMethods->xDeviceCharacteristics(real(f));
      };
      methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** p) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, p);
      };
      methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
      };
      methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      methods_.xShmUnmap = [](sqlite3_file* f, int del) {
        return real(f)->pMethods->xShmUnmap(real(f), del);
      };
      methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return real(f)->pMethods->xFetch(real(f), o, n, p);
      };
      methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
        return real(f)->pMethods->xUnfetch(real(f), o, p);
      };
    }
    wrapper->header.pMethods = &methods_;
    return rc;
  }

  static sqlite3_vfs* base_;
  static sqlite3_vfs vfs_;
  static sqlite3_io_methods methods_;
};

std::atomic<bool> FullDiskVfs::full{false};
std::string FullDiskVfs::only_names_containing;
sqlite3_vfs* FullDiskVfs::base_ = nullptr;
sqlite3_vfs FullDiskVfs::vfs_{};
sqlite3_io_methods FullDiskVfs::methods_{};

std::vector<std::string> stored_rows(const std::string& database) {
  std::vector<std::string> rows;
  for (const char* query :
       {"SELECT observation_id || sequence FROM addon_observations ORDER BY rowid",
        "SELECT observed_key || status || last_seen_utc FROM observed_keys ORDER BY observed_key",
        "SELECT session_id || last_sequence || last_seen_utc FROM addon_sessions ORDER BY "
        "session_id",
        "SELECT COUNT(*) FROM channel_characters", "SELECT COUNT(*) FROM operator_events"}) {
    for (auto& row : testing::column(database, query)) rows.push_back(row);
  }
  return rows;
}

TEST_F(BadInput, FullDiskFailsTheWriteAndKeepsTheStore) {
  make_current_database();
  StateStoreRepository repository(path());
  auto before = stored_rows(path());
  FullDiskVfs::install();
  FullDiskVfs::full = true;
  std::string observed = outcome([&] {
    repository.registry().observe_snapshot(snapshot("s1", 2, {.key = "k1"}),
                                           "2026-03-01T12:01:00Z");
  });
  std::string approved =
      outcome([&] { repository.registry().set_approval("streamer", "k1", true); });
  FullDiskVfs::full = false;
  FullDiskVfs::uninstall();
  EXPECT_EQ(observed, "DatabaseError: database or disk is full");
  EXPECT_EQ(approved, "DatabaseError: database or disk is full");
  EXPECT_EQ(stored_rows(path()), before);
  EXPECT_EQ(scalar(path(), "PRAGMA integrity_check"), "ok");
  // Space again: the same writes go through.
  repository.registry().observe_snapshot(snapshot("s1", 2, {.key = "k1"}), "2026-03-01T12:01:00Z");
  EXPECT_EQ(scalar(path(), "SELECT COUNT(*) FROM addon_observations"), "2");
}

// A restore whose copy runs out of disk after the safety backup was taken: the live database
// stays as it was and usable, the safety backup stays, and no staging file is left behind.
TEST_F(BadInput, RestoreThatFailsAfterItsSafetyBackupLeavesTheLiveDatabaseUsable) {
  make_current_database();
  const std::string backup = backup_database(path(), (dir_ / "saved").string()).backup_path;
  StateStoreRepository repository(path());
  repository.registry().set_approval("streamer", "k1", true);  // what the restore would undo
  const auto live = testing::database_rows(path());

  FullDiskVfs::only_names_containing = ".restore-";
  FullDiskVfs::install();
  FullDiskVfs::full = true;
  std::string restored = outcome([&] { restore_database(path(), backup); });
  FullDiskVfs::full = false;
  FullDiskVfs::uninstall();
  FullDiskVfs::only_names_containing.clear();

  EXPECT_EQ(restored, "DatabaseError: database or disk is full");
  EXPECT_EQ(testing::database_rows(path()), live);
  EXPECT_EQ(scalar(path(), "PRAGMA integrity_check"), "ok");
  std::vector<std::string> safety, leftovers;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    if (name.find("-pre-restore") != std::string::npos) safety.push_back(entry.path().string());
    if (name.find(".restore-") != std::string::npos) leftovers.push_back(name);
  }
  EXPECT_TRUE(leftovers.empty()) << leftovers.front();
  ASSERT_EQ(safety.size(), 1u);
  EXPECT_EQ(testing::database_rows(safety.front()), live);
  // The next operations read and write the live file as before.
  repository.registry().observe_snapshot(snapshot("s1", 2, {.key = "k1"}), "2026-03-01T12:01:00Z");
  EXPECT_EQ(repository.registry().list_character_rows("streamer").at(0).approved, true);
  EXPECT_EQ(scalar(path(), "SELECT COUNT(*) FROM addon_observations"), "2");
}

// The same on a real small file system, where this machine lets tests mount one.
TEST_F(BadInput, FullTmpfsFailsTheWriteAndKeepsTheStore) {
  fs::path mount_point = dir_ / "small";
  fs::create_directories(mount_point);
  if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
  struct Unmount {
    fs::path where;
    ~Unmount() { ::umount2(where.c_str(), MNT_DETACH); }
  } unmount{mount_point};
  std::string database = (mount_point / "companion-state.sqlite3").string();
  StateStoreRepository repository(database);
  repository.registry().observe_snapshot(snapshot("s1", 1, {.key = "k1"}), "2026-03-01T12:00:00Z");
  auto before = stored_rows(database);
  {
    std::ofstream filler(mount_point / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  bj::object big = snapshot("s1", 2, {.key = "k1"});
  big["padding"] = std::string(64 * 1024, 'p');
  int code = 0;
  try {
    repository.registry().observe_snapshot(big, "2026-03-01T12:01:00Z");
  } catch (const DatabaseError& e) {
    code = e.primary_code();
  }
  // Where the space runs out decides the code: a short write says full, a failed extension of
  // the shared-memory file an I/O error. Either way the operation fails as a whole.
  EXPECT_TRUE(code == SQLITE_FULL || code == SQLITE_IOERR) << code;
  fs::remove(mount_point / "filler");
  EXPECT_EQ(stored_rows(database), before);
  EXPECT_EQ(scalar(database, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace velbrook::state_store
