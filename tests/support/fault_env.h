// An Env that forwards to another one and makes chosen calls fail, as a disk that refuses a rename,
// runs out of space or cannot be listed would: "fail the 2nd rename", "fail every removal", "the
// disk is full after 100 bytes". Failures raise std::system_error like the real ones.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>

#include "companion/platform/env.h"

namespace velbrook::testing {

enum class EnvCall {
  status,
  link_status,
  resolve,
  open,
  write,
  create,
  append,
  rename,
  remove,
  remove_folder,
  set_permissions,
  create_folders,
  list,
  variable,
  random,
};

class FaultEnv final : public platform::EnvWrapper {
 public:
  explicit FaultEnv(platform::Env& target) : EnvWrapper(target) {}

  // The nth call of that kind from now on (1: the next one) fails; the others pass.
  void fail_nth(EnvCall call, int nth, std::errc error = std::errc::io_error);
  // Every call of that kind fails until clear().
  void fail_every(EnvCall call, std::errc error = std::errc::io_error);
  // Once bytes more bytes have been written or appended, writes fail with "no space left on
  // device"; the part that still fits is written first, as on a real disk.
  void disk_full_after(std::uint64_t bytes);
  // Every call passes again.
  void clear();
  // Calls of that kind so far, failed ones included.
  int calls(EnvCall call) const;

  platform::FileStatus file_status(const std::string& path) override;
  platform::FileStatus link_status(const std::string& path) override;
  std::string resolve_path(const std::string& path) override;
  std::unique_ptr<platform::ReadOnlyFile> open_read_only(const std::string& path) override;
  void write_file_synced(const std::string& path, std::string_view bytes, unsigned mode) override;
  bool create_new_file(const std::string& path, unsigned mode) override;
  void append_to_file(const std::string& path, std::string_view bytes) override;
  void replace_file(const std::string& from, const std::string& to) override;
  bool remove_file(const std::string& path) override;
  bool remove_folder(const std::string& path) override;
  void set_permissions(const std::string& path, unsigned mode) override;
  void create_folders(const std::string& path) override;
  std::vector<std::string> list_folder(const std::string& path) override;
  std::optional<std::string> variable(const std::string& name) override;
  std::string random_bytes(std::size_t count) override;

 private:
  struct Rule {
    int calls = 0;
    int fail_at = 0;  // the call count that fails; 0: none
    bool every = false;
    std::errc error = std::errc::io_error;
  };
  static constexpr std::size_t CALL_KINDS = static_cast<std::size_t>(EnvCall::random) + 1;

  // Counts the call and raises when a rule says so.
  void enter(EnvCall call, const std::string& path);
  // How many of size bytes still fit, taking them from the room left.
  std::size_t room_for(std::size_t size);

  mutable std::mutex mutex_;
  std::array<Rule, CALL_KINDS> rules_{};
  std::optional<std::uint64_t> room_;
};

}  // namespace velbrook::testing
