// The operating-system facilities the program uses, one interface each. Everything above this
// folder is portable C++; a Windows build adds platform/windows/ beside platform/posix/.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace velbrook::platform {

struct FileStatus {
  bool exists = false;
  bool is_regular = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
};

// Status of a path; a missing path (or a missing parent folder) is exists == false. Any other
// failure throws std::system_error.
FileStatus file_status(const std::string& path);

// A file opened for reading at positions, so one open serves its status and several reads.
class ReadOnlyFile {
 public:
  // Opens path; a missing path (or missing parent folder) gives a closed file. Any other failure
  // throws std::system_error.
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  FileStatus status() const;
  // Up to length bytes from offset; fewer at the end of the file.
  std::string read_at(std::uint64_t offset, std::uint64_t length) const;

 private:
  std::string path_;
  int fd_ = -1;
};

// Creates or truncates path with the given permission bits, writes the bytes, flushes them to
// the disk and closes the file. Throws std::system_error.
void write_file_synced(const std::string& path, std::string_view bytes, unsigned mode);

// Makes a rename inside the folder durable. Failures are ignored: not every file system can.
void sync_directory(const std::string& folder) noexcept;

// Renames from over to, replacing an existing file in one step. Throws std::system_error.
void replace_file(const std::string& from, const std::string& to);

std::tm local_time(std::time_t seconds);
std::tm utc_time(std::time_t seconds);

// Absolute path of the running executable, or empty when the system cannot tell.
std::string executable_path();

}  // namespace velbrook::platform
