// A lock that at most one process holds at a time, named by a file: the operator service takes
// it in its state folder so two services never drive one state folder at once. The system
// releases it when the holder ends, however it ends, so a crash never leaves it taken.
#pragma once

#include <optional>
#include <string>

namespace velbrook::platform {

class InstanceLock {
 public:
  // The lock, or nothing when another holder has it (another process, or another InstanceLock
  // of this one). The file is created when missing. Throws std::system_error when it cannot be
  // opened.
  static std::optional<InstanceLock> try_acquire(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace velbrook::platform
