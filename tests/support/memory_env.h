// An in-memory file system behind the Env interface, for tests that need files without a disk:
// folders and files below "/", modification times taken from a clock the test moves, variables
// the test sets and a reproducible random source. Relative paths count from "/". An open file
// keeps reading what it opened, as on POSIX, even after a rename replaces its name. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "companion/common/time.h"
#include "companion/platform/env.h"

namespace velbrook::testing {

class MemoryEnv final : public platform::Env {
 public:
  explicit MemoryEnv(const time::Clock* clock = nullptr);

  platform::FileStatus file_status(const std::string& path) override;
  // There are no links here: the same as file_status, and paths resolve to their normal form.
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
  void sync_folder(const std::string&) noexcept override {}
  std::optional<std::string> variable(const std::string& name) override;
  std::string random_bytes(std::size_t count) override;

  void set_variable(const std::string& name, std::string value);
  // The permission bits of a file (raises like the Env calls when it is missing).
  unsigned mode(const std::string& path);
  // Every file below path (not folders), as normalised paths in order.
  std::vector<std::string> files_below(const std::string& path = "/");

 private:
  struct Node;
  using NodePtr = std::shared_ptr<Node>;
  class File;

  // The node at a normalised key, or nullptr.
  NodePtr find(const std::string& key) const;
  // Raises unless the parent of key is an existing folder.
  void require_parent(const std::string& key, const std::string& path) const;
  NodePtr writable_file(const std::string& key, const std::string& path, unsigned mode);
  std::int64_t now_ns() const;

  const time::Clock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, NodePtr> nodes_;
  std::map<std::string, std::string> variables_;
  std::mt19937_64 random_{20250614};
};

}  // namespace velbrook::testing
