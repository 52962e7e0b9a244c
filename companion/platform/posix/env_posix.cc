/*
 * Implements Env with Linux system calls and std::filesystem. PosixEnv keeps no data of its own,
 * so each call works on the process's current state: its working folder, umask and environment.
 * Open files are handed out as PosixFile objects, which own their descriptor, while the writing
 * calls open and close one within a single call. Failures pass through fail(), which turns errno
 * into std::system_error; the calls that treat a missing path as an answer test is_missing()
 * first.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "companion/platform/env.h"

namespace velbrook::platform {

namespace {

// The default argument reads errno at the call, so call this before anything that may change
// errno, or pass a saved value.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error = errno) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// ENOTDIR counts as missing too: for "a/b" where "a" is a regular file, nothing can exist at that
// path.
bool is_missing(int error) { return error == ENOENT || error == ENOTDIR; }

FileStatus status_of(const struct stat& st) {
  FileStatus status;
  status.exists = true;
  status.is_regular = S_ISREG(st.st_mode);
  status.is_folder = S_ISDIR(st.st_mode);
  status.size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds are widened to 64 bits before scaling: 2 s and 5 ns give 2'000'000'005.
  status.mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  // Drops the file type bits that st_mode also carries: 0100600 becomes 0600.
  status.mode = static_cast<unsigned>(st.st_mode & 07777);
  status.is_link = S_ISLNK(st.st_mode);
  return status;
}

// Closes fd and raises the error that made the caller give up on it.
[[noreturn]] void close_and_fail(int fd, const std::string& what, const std::string& path) {
  // close() may overwrite errno, so the original cause is saved first.
  int saved = errno;
  ::close(fd);
  fail(what, path, saved);
}

// Continues after short writes: if 6 of 10 bytes are taken, the next round writes 4 from position
// 6. On failure it has already closed fd, so the caller must not close it again.
void write_all(int fd, std::string_view bytes, const std::string& path) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      close_and_fail(fd, "cannot write", path);
    }
    written += static_cast<std::size_t>(n);
  }
}

// The mode given to open() is filtered by the umask; owner-only files must be exactly that.
void set_exact_mode(int fd, unsigned mode, const std::string& path) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0)
    close_and_fail(fd, "cannot set permissions of", path);
}

// Owns fd until destruction. It stays on the file that was opened, even if replace_file later puts
// another at the same path; path_ serves only the error texts.
class PosixFile final : public ReadOnlyFile {
 public:
  PosixFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  FileStatus status() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail("cannot examine", path_);
    return status_of(st);
  }

  // The whole length is allocated up front, then cut to what was read. With a 10-byte file, offset
  // 6 and length 8, the first pread gives 4 bytes, the next gives 0, and 4 bytes are returned.
  // pread leaves the descriptor's position alone, so reads do not depend on one another.
  std::string read_at(std::uint64_t offset, std::uint64_t length) const override {
    std::string out(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot read", path_);
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  }

 private:
  std::string path_;
  int fd_;
};

class PosixEnv final : public Env {
 public:
  FileStatus file_status(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (is_missing(errno)) return {};
      fail("cannot examine", path);
    }
    return status_of(st);
  }

  FileStatus link_status(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (is_missing(errno)) return {};
      fail("cannot examine", path);
    }
    return status_of(st);
  }

  std::string resolve_path(const std::string& path) override {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // Needs the absolute form: weakly_canonical may leave a relative path relative when none of it
    // exists.
    if (!error) absolute = std::filesystem::weakly_canonical(absolute, error);
    if (error) throw std::system_error(error, "cannot resolve " + path);
    return absolute.lexically_normal().string();
  }

  std::unique_ptr<ReadOnlyFile> open_read_only(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (is_missing(errno)) return nullptr;
      fail("cannot open", path);
    }
    return std::make_unique<PosixFile>(path, fd);
  }

  // An existing file is emptied at open, so a failure after that leaves it incomplete. The folder
  // entry itself is not flushed here; sync_folder does that.
  void write_file_synced(const std::string& path, std::string_view bytes, unsigned mode) override {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) fail("cannot create", path);
    // Comes before the first byte, because open() ignores the mode for a file that already exists,
    // and its old, perhaps wider, bits would otherwise cover the new contents.
    set_exact_mode(fd, mode, path);
    write_all(fd, bytes, path);
    if (::fsync(fd) != 0) close_and_fail(fd, "cannot flush", path);
    if (::close(fd) != 0) fail("cannot close", path);
  }

  bool create_new_file(const std::string& path, unsigned mode) override {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) {
      if (errno == EEXIST) return false;
      fail("cannot create", path);
    }
    if (::close(fd) != 0) fail("cannot close", path);
    return true;
  }

  void append_to_file(const std::string& path, std::string_view bytes) override {
    // O_APPEND moves to the current end as part of each write. There is no fsync, so a power loss
    // can drop recent appends.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) fail("cannot open", path);
    write_all(fd, bytes, path);
    if (::close(fd) != 0) fail("cannot write", path);
  }

  void replace_file(const std::string& from, const std::string& to) override {
    // rename() works only within one file system; across two it fails and this raises.
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot replace", to);
  }

  bool remove_file(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return true;
    if (is_missing(errno)) return false;
    fail("cannot remove", path);
  }

  bool remove_folder(const std::string& path) override {
    // A folder that still has entries is an error, not false.
    if (::rmdir(path.c_str()) == 0) return true;
    if (is_missing(errno)) return false;
    fail("cannot remove folder", path);
  }

  void set_permissions(const std::string& path, unsigned mode) override {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
      fail("cannot set permissions of", path);
  }

  void create_folders(const std::string& path) override {
    // An empty path, such as the parent of a bare file name, means the current folder, so nothing
    // has to be created.
    if (path.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) throw std::system_error(error, "cannot create folder " + path);
  }

  std::vector<std::string> list_folder(const std::string& path) override {
    DIR* folder = ::opendir(path.c_str());
    if (!folder) fail("cannot list", path);
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error; only errno tells them apart, so it
    // starts at zero and is saved before closedir() can change it.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    int error = errno;
    ::closedir(folder);
    if (error != 0) fail("cannot list", path, error);
    return names;
  }

  void sync_folder(const std::string& path) noexcept override {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
  }

  std::optional<std::string> variable(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    // A variable set to nothing gives an empty string, distinct from nullopt.
    if (!value) return std::nullopt;
    return std::string(value);
  }

  std::string random_bytes(std::size_t count) override {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
      // Large requests may be answered in part or interrupted by a signal, hence the loop. With
      // flags 0 the call waits until the system's source is initialised.
      ssize_t n = ::getrandom(out.data() + done, count - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot read", "the system's random source");
      }
      done += static_cast<std::size_t>(n);
    }
    return out;
  }
};

}  // namespace

Env& Env::system() {
  // Built on the first call, which the language makes thread-safe, and shared by all callers.
  static PosixEnv env;
  return env;
}

}  // namespace velbrook::platform
