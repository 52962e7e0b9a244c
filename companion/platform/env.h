// An Env is the program's one way to the operating system's files, environment variables and
// randomness. Components take one (falling back to Env::system(), the process's real one), so a
// test puts an in-memory or a failing one in their place, and a port to another system implements
// this interface once. Failures other than the ones a call answers raise std::system_error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velbrook::platform {

struct FileStatus {
  bool exists = false;
  bool is_regular = false;
  bool is_folder = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  unsigned mode = 0;          // permission bits
  bool is_link = false;       // only from link_status: the path itself is a symbolic link
};

// A file opened for reading at positions, so one open serves its status and several reads.
class ReadOnlyFile {
 public:
  virtual ~ReadOnlyFile() = default;
  virtual FileStatus status() const = 0;
  // Up to length bytes from offset; fewer at the end of the file.
  virtual std::string read_at(std::uint64_t offset, std::uint64_t length) const = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  // The process's real operating system.
  static Env& system();

  // A missing path (or a missing parent folder) is exists == false.
  virtual FileStatus file_status(const std::string& path) = 0;
  // The path's own status, not following a link at its end: a link is is_link, neither regular
  // nor a folder, whatever it points to (a dangling link exists too).
  virtual FileStatus link_status(const std::string& path) = 0;
  // The absolute form of path with every link resolved as far as the path exists; the missing
  // rest is appended lexically normalised.
  virtual std::string resolve_path(const std::string& path) = 0;
  // The open file, or nullptr when path (or its parent folder) does not exist.
  virtual std::unique_ptr<ReadOnlyFile> open_read_only(const std::string& path) = 0;
  // Creates or truncates path with exactly the permission bits mode, writes the bytes, flushes
  // them to the disk and closes the file.
  virtual void write_file_synced(const std::string& path, std::string_view bytes,
                                 unsigned mode) = 0;
  // Creates an empty path, with mode as filtered by the process's umask like any new file, only
  // when no file of that name exists: false when one does, so two writers racing for a name never
  // share a file.
  virtual bool create_new_file(const std::string& path, unsigned mode) = 0;
  // Appends the bytes in one write at the end of path, created when missing; concurrent appends
  // of other processes never land inside them.
  virtual void append_to_file(const std::string& path, std::string_view bytes) = 0;
  // Renames from over to, replacing an existing file in one step; a folder moves the same way to a
  // free name.
  virtual void replace_file(const std::string& from, const std::string& to) = 0;
  // Removes a file (or a link itself): true when it was there, false when it was missing.
  virtual bool remove_file(const std::string& path) = 0;
  // Removes an empty folder: true when it was there, false when it was missing.
  virtual bool remove_folder(const std::string& path) = 0;
  virtual void set_permissions(const std::string& path, unsigned mode) = 0;

  // Creates the folder and every missing folder above it; an existing folder is no error.
  virtual void create_folders(const std::string& path) = 0;
  // Names of the folder's entries (no "." or ".."), in no particular order.
  virtual std::vector<std::string> list_folder(const std::string& path) = 0;
  // Makes a rename inside the folder durable. Failures are ignored: not every file system can.
  virtual void sync_folder(const std::string& path) noexcept = 0;

  // The environment variable, or nothing when it is not set.
  virtual std::optional<std::string> variable(const std::string& name) = 0;
  // count bytes from the system's cryptographic random source.
  virtual std::string random_bytes(std::size_t count) = 0;
};

// Forwards every call to another Env, so a test overrides only the calls it wants to change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  FileStatus file_status(const std::string& path) override { return target_.file_status(path); }
  FileStatus link_status(const std::string& path) override { return target_.link_status(path); }
  std::string resolve_path(const std::string& path) override { return target_.resolve_path(path); }
  std::unique_ptr<ReadOnlyFile> open_read_only(const std::string& path) override {
    return target_.open_read_only(path);
  }
  void write_file_synced(const std::string& path, std::string_view bytes, unsigned mode) override {
    target_.write_file_synced(path, bytes, mode);
  }
  bool create_new_file(const std::string& path, unsigned mode) override {
    return target_.create_new_file(path, mode);
  }
  void append_to_file(const std::string& path, std::string_view bytes) override {
    target_.append_to_file(path, bytes);
  }
  void replace_file(const std::string& from, const std::string& to) override {
    target_.replace_file(from, to);
  }
  bool remove_file(const std::string& path) override { return target_.remove_file(path); }
  bool remove_folder(const std::string& path) override { return target_.remove_folder(path); }
  void set_permissions(const std::string& path, unsigned mode) override {
    target_.set_permissions(path, mode);
  }
  void create_folders(const std::string& path) override { target_.create_folders(path); }
  std::vector<std::string> list_folder(const std::string& path) override {
    return target_.list_folder(path);
  }
  void sync_folder(const std::string& path) noexcept override { target_.sync_folder(path); }
  std::optional<std::string> variable(const std::string& name) override {
    return target_.variable(name);
  }
  std::string random_bytes(std::size_t count) override { return target_.random_bytes(count); }

 private:
  Env& target_;
};

}  // namespace velbrook::platform
