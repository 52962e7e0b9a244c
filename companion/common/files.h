// Whole-file reads, ranged reads and the one atomic replace of the program. Every function takes
// the Env to work on, the process's real one by default.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/platform/env.h"

namespace velbrook::files {

using platform::FileStatus;

// Status of a path (exists == false when missing). Raises FileError on other failures.
FileStatus status(const std::string& path, platform::Env& env = platform::Env::system());

// All bytes of a file. Raises FileError (a missing file too).
std::string read_bytes(const std::string& path, platform::Env& env = platform::Env::system());
// All bytes of a file, or nothing when it does not exist. Raises FileError on other failures.
std::optional<std::string> read_bytes_if_exists(const std::string& path,
                                                platform::Env& env = platform::Env::system());
// Up to length bytes from offset (fewer when the file is shorter, or shrank meanwhile).
std::string read_range(const std::string& path, std::uint64_t offset, std::uint64_t length,
                       platform::Env& env = platform::Env::system());

// All bytes from offset to the end of the file as it is when read.
std::string read_from(const std::string& path, std::uint64_t offset,
                      platform::Env& env = platform::Env::system());

// A file opened once for its status and positioned reads. Failures raise FileError.
class OpenFile {
 public:
  // The open file, or nothing when path does not exist.
  static std::optional<OpenFile> open(const std::string& path,
                                      platform::Env& env = platform::Env::system());
  FileStatus status() const;
  std::string read_at(std::uint64_t offset, std::uint64_t length) const;
  // From offset to the end of the file as it is when read.
  std::string read_to_end(std::uint64_t offset) const;

 private:
  explicit OpenFile(std::unique_ptr<platform::ReadOnlyFile> file) : file_(std::move(file)) {}
  std::unique_ptr<platform::ReadOnlyFile> file_;
};

// Replaces path atomically: the bytes go to a temporary sibling, are flushed to the disk and
// renamed over the target, and the rename is made durable. Readers see the old file or the new
// one, never a part. The temporary is removed when anything fails. Raises FileError.
void atomic_replace(const std::string& path, std::string_view bytes, unsigned mode = 0644,
                    platform::Env& env = platform::Env::system());

// atomic_replace of a file whose folder may not exist yet: the folder and its parents are made
// first. Raises FileError.
void atomic_replace_making_folder(const std::string& path, std::string_view bytes,
                                  unsigned mode = 0644,
                                  platform::Env& env = platform::Env::system());

// Whether name (a file name without its folder) is that of a temporary sibling atomic_replace
// makes for target_name: "." + target_name + "." + 16 lowercase hexadecimal digits + ".tmp". A
// process killed during the write leaves one behind.
bool is_temporary_name(std::string_view name, std::string_view target_name);

}  // namespace velbrook::files
