/*
 * Puts a rule check in front of an Env. An override first goes through enter(), which counts the
 * call under its kind and throws if a rule matches, so a refused call never reaches the wrapped
 * Env. Writes and appends then ask room_for() how much may still be stored, pass on that prefix,
 * and throw if it was cut short. Rules, counts and remaining room share one mutex, which is
 * released before the call is forwarded.
 */
#include "tests/support/fault_env.h"

#include <algorithm>

namespace velbrook::testing {

namespace {

// Indexed by the enumerator's value, so the entries must stay in the order of EnvCall, and a new
// kind needs its name at the same position.
const char* call_name(EnvCall call) {
  static const char* NAMES[] = {"status", "examine",       "resolve",         "open",
                                "write",  "create",        "append",          "rename",
                                "remove", "remove folder", "set_permissions", "create_folders",
                                "list",   "variable",      "random"};
  return NAMES[static_cast<std::size_t>(call)];
}

[[noreturn]] void fail(std::errc error, const std::string& what, const std::string& path) {
  throw std::system_error(std::make_error_code(error), "injected: cannot " + what + " " + path);
}

}  // namespace

void FaultEnv::fail_nth(EnvCall call, int nth, std::errc error) {
  std::lock_guard lock(mutex_);
  Rule& rule = rules_[static_cast<std::size_t>(call)];
  // Counts from the calls already made: after 3 renames, nth 2 sets fail_at to 5. Each kind has
  // one such slot, so a second fail_nth replaces the first.
  rule.fail_at = rule.calls + nth;
  rule.error = error;
}

void FaultEnv::fail_every(EnvCall call, std::errc error) {
  std::lock_guard lock(mutex_);
  Rule& rule = rules_[static_cast<std::size_t>(call)];
  rule.every = true;
  rule.error = error;
}

void FaultEnv::disk_full_after(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  room_ = bytes;
}

void FaultEnv::clear() {
  std::lock_guard lock(mutex_);
  // The counts survive, so calls() still reports the whole run.
  for (Rule& rule : rules_) rule = Rule{.calls = rule.calls};
  room_.reset();
}

int FaultEnv::calls(EnvCall call) const {
  std::lock_guard lock(mutex_);
  return rules_[static_cast<std::size_t>(call)].calls;
}

void FaultEnv::enter(EnvCall call, const std::string& path) {
  std::lock_guard lock(mutex_);
  Rule& rule = rules_[static_cast<std::size_t>(call)];
  // Counting comes before the comparison, so a failed call is included and nth 1 hits the very
  // next call.
  ++rule.calls;
  if (rule.every || rule.calls == rule.fail_at) fail(rule.error, call_name(call), path);
}

std::size_t FaultEnv::room_for(std::size_t size) {
  std::lock_guard lock(mutex_);
  if (!room_) return size;
  // With 100 bytes of room and a size of 150 this returns 100 and leaves 0. The minimum is taken
  // in 64 bits and never exceeds size, so the cast loses nothing.
  std::size_t fits = static_cast<std::size_t>(std::min<std::uint64_t>(*room_, size));
  *room_ -= fits;
  return fits;
}

platform::FileStatus FaultEnv::file_status(const std::string& path) {
  enter(EnvCall::status, path);
  return EnvWrapper::file_status(path);
}

platform::FileStatus FaultEnv::link_status(const std::string& path) {
  enter(EnvCall::link_status, path);
  return EnvWrapper::link_status(path);
}

std::string FaultEnv::resolve_path(const std::string& path) {
  enter(EnvCall::resolve, path);
  return EnvWrapper::resolve_path(path);
}

std::unique_ptr<platform::ReadOnlyFile> FaultEnv::open_read_only(const std::string& path) {
  enter(EnvCall::open, path);
  return EnvWrapper::open_read_only(path);
}

void FaultEnv::write_file_synced(const std::string& path, std::string_view bytes, unsigned mode) {
  enter(EnvCall::write, path);
  // The room is spent for good: overwriting or removing a file later gives none back.
  std::size_t fits = room_for(bytes.size());
  EnvWrapper::write_file_synced(path, bytes.substr(0, fits), mode);
  if (fits < bytes.size()) fail(std::errc::no_space_on_device, "write", path);
}

bool FaultEnv::create_new_file(const std::string& path, unsigned mode) {
  enter(EnvCall::create, path);
  return EnvWrapper::create_new_file(path, mode);
}

void FaultEnv::append_to_file(const std::string& path, std::string_view bytes) {
  enter(EnvCall::append, path);
  std::size_t fits = room_for(bytes.size());
  EnvWrapper::append_to_file(path, bytes.substr(0, fits));
  if (fits < bytes.size()) fail(std::errc::no_space_on_device, "append to", path);
}

void FaultEnv::replace_file(const std::string& from, const std::string& to) {
  // Only the target path appears in the error, not the source.
  enter(EnvCall::rename, to);
  EnvWrapper::replace_file(from, to);
}

bool FaultEnv::remove_file(const std::string& path) {
  enter(EnvCall::remove, path);
  return EnvWrapper::remove_file(path);
}

bool FaultEnv::remove_folder(const std::string& path) {
  enter(EnvCall::remove_folder, path);
  return EnvWrapper::remove_folder(path);
}

void FaultEnv::set_permissions(const std::string& path, unsigned mode) {
  enter(EnvCall::set_permissions, path);
  EnvWrapper::set_permissions(path, mode);
}

void FaultEnv::create_folders(const std::string& path) {
  enter(EnvCall::create_folders, path);
  EnvWrapper::create_folders(path);
}

std::vector<std::string> FaultEnv::list_folder(const std::string& path) {
  enter(EnvCall::list, path);
  return EnvWrapper::list_folder(path);
}

std::optional<std::string> FaultEnv::variable(const std::string& name) {
  enter(EnvCall::variable, name);
  return EnvWrapper::variable(name);
}

std::string FaultEnv::random_bytes(std::size_t count) {
  enter(EnvCall::random, "random bytes");
  return EnvWrapper::random_bytes(count);
}

}  // namespace velbrook::testing
