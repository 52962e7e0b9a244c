/*
 * Keeps the whole tree in one sorted map from normalised absolute path to node; a folder holds no
 * list of children, so its contents are found by scanning keys with its prefix. Public calls turn
 * their path into a key, and those that touch shared state hold the one mutex while private
 * helpers look up or create nodes. Nodes are shared with open files, which is why removing or
 * replacing a name leaves an open reader its bytes. Failures carry errno values in the generic
 * category.
 */
#include "tests/support/memory_env.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace velbrook::testing {

namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path);
}

// Gives each spelling of a path the same key: "a/../b/" becomes "/a/../b/", then "/b/", then "/b".
// An empty path becomes "/", whose slash the length check preserves.
std::string key_of(const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_relative()) p = std::filesystem::path("/") / p;
  std::string key = p.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// "/a/b" gives "/a" and "/a" gives "/"; the root is its own parent.
std::string parent_of(const std::string& key) {
  return std::filesystem::path(key).parent_path().string();
}

}  // namespace

struct MemoryEnv::Node {
  bool folder = false;
  std::string bytes;
  unsigned mode = 0;
  std::int64_t mtime_ns = 0;

  platform::FileStatus status() const {
    return {.exists = true,
            .is_regular = !folder,
            .is_folder = folder,
            .size = bytes.size(),
            .mtime_ns = mtime_ns,
            .mode = mode};
  }
};

class MemoryEnv::File final : public platform::ReadOnlyFile {
 public:
  // Borrows the environment's mutex, so an open file must not outlive its MemoryEnv. The shared
  // node keeps the bytes alive after the name is gone.
  File(std::mutex& mutex, NodePtr node) : mutex_(mutex), node_(std::move(node)) {}
  platform::FileStatus status() const override {
    std::lock_guard lock(mutex_);
    return node_->status();
  }
  std::string read_at(std::uint64_t offset, std::uint64_t length) const override {
    std::lock_guard lock(mutex_);
    // Reading at or past the end yields an empty string; substr would throw for an offset beyond
    // the size. A length that runs past the end is cut by substr.
    if (offset >= node_->bytes.size()) return {};
    return node_->bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
  }

 private:
  std::mutex& mutex_;
  NodePtr node_;
};

// A clock passed in is kept by reference and must outlive this object. The root is created here
// because every other node needs an existing parent, and no call can remove it.
MemoryEnv::MemoryEnv(const time::Clock* clock) : clock_(clock ? *clock : time::system_clock()) {
  auto root = std::make_shared<Node>();
  root->folder = true;
  root->mode = 0755;
  nodes_["/"] = root;
}

std::int64_t MemoryEnv::now_ns() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch())
      .count();
}

MemoryEnv::NodePtr MemoryEnv::find(const std::string& key) const {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : it->second;
}

// The key is used for the lookup, the path as the caller wrote it for the message.
void MemoryEnv::require_parent(const std::string& key, const std::string& path) const {
  NodePtr parent = find(parent_of(key));
  if (!parent) fail(ENOENT, "no folder for", path);
  if (!parent->folder) fail(ENOTDIR, "no folder for", path);
}

// The caller must already hold mutex_, which is not recursive. The mode is used only for a new
// node, and the modification time is left to the caller.
MemoryEnv::NodePtr MemoryEnv::writable_file(const std::string& key, const std::string& path,
                                            unsigned mode) {
  require_parent(key, path);
  NodePtr node = find(key);
  if (node && node->folder) fail(EISDIR, "cannot write", path);
  if (!node) {
    node = std::make_shared<Node>();
    node->mode = mode;
    nodes_[key] = node;
  }
  return node;
}

platform::FileStatus MemoryEnv::file_status(const std::string& path) {
  std::lock_guard lock(mutex_);
  NodePtr node = find(key_of(path));
  return node ? node->status() : platform::FileStatus{};
}

// Takes no lock itself, because file_status does and a second lock on the same thread would
// deadlock.
platform::FileStatus MemoryEnv::link_status(const std::string& path) { return file_status(path); }

std::string MemoryEnv::resolve_path(const std::string& path) { return key_of(path); }

std::unique_ptr<platform::ReadOnlyFile> MemoryEnv::open_read_only(const std::string& path) {
  std::lock_guard lock(mutex_);
  NodePtr node = find(key_of(path));
  // A missing file is an answer, nullptr, while a folder raises.
  if (!node) return nullptr;
  if (node->folder) fail(EISDIR, "cannot open", path);
  return std::make_unique<File>(mutex_, node);
}

void MemoryEnv::write_file_synced(const std::string& path, std::string_view bytes, unsigned mode) {
  std::lock_guard lock(mutex_);
  NodePtr node = writable_file(key_of(path), path, mode);
  // Changes the node in place, so a file that is already open sees the new bytes, unlike after
  // replace_file.
  node->bytes.assign(bytes);
  node->mode = mode;
  node->mtime_ns = now_ns();
}

bool MemoryEnv::create_new_file(const std::string& path, unsigned mode) {
  std::lock_guard lock(mutex_);
  const std::string key = key_of(path);
  // An existing folder also gives false, and this test comes before the check of the parent.
  if (find(key)) return false;
  NodePtr node = writable_file(key, path, mode);
  node->mtime_ns = now_ns();
  return true;
}

void MemoryEnv::append_to_file(const std::string& path, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  // 0644 matters only when the append creates the file; an existing one keeps its mode.
  NodePtr node = writable_file(key_of(path), path, 0644);
  node->bytes.append(bytes);
  node->mtime_ns = now_ns();
}

void MemoryEnv::replace_file(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  const std::string source = key_of(from), target = key_of(to);
  NodePtr node = find(source);
  if (!node) fail(ENOENT, "cannot replace", to);
  if (node->folder) fail(EISDIR, "cannot replace", to);
  require_parent(target, to);
  if (NodePtr existing = find(target); existing && existing->folder)
    fail(EISDIR, "cannot replace", to);
  // Without this return the erase below would delete a file renamed to itself. It comes after the
  // checks, so a missing source still raises.
  if (source == target) return;
  // The name now points to another node, so readers of the old target keep the old content.
  nodes_[target] = node;
  nodes_.erase(source);
}

bool MemoryEnv::remove_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string key = key_of(path);
  NodePtr node = find(key);
  if (!node) return false;
  if (node->folder) fail(EISDIR, "cannot remove", path);
  nodes_.erase(key);
  return true;
}

bool MemoryEnv::remove_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string key = key_of(path);
  NodePtr node = find(key);
  if (!node) return false;
  if (!node->folder) fail(ENOTDIR, "cannot remove folder", path);
  // The search starts at "/a/" and not just after "/a", because "/a-b" sorts between "/a" and
  // "/a/x" and would hide the child.
  auto next = nodes_.upper_bound(key == "/" ? key : key + "/");
  if (key == "/" || (next != nodes_.end() && next->first.starts_with(key + "/")))
    fail(ENOTEMPTY, "cannot remove folder", path);
  nodes_.erase(key);
  return true;
}

void MemoryEnv::set_permissions(const std::string& path, unsigned mode) {
  std::lock_guard lock(mutex_);
  NodePtr node = find(key_of(path));
  if (!node) fail(ENOENT, "cannot set permissions of", path);
  node->mode = mode;
}

void MemoryEnv::create_folders(const std::string& path) {
  std::lock_guard lock(mutex_);
  std::string key;
  // "/a/b" is walked as "/", "/a", "/a/b", creating what is missing; existing folders keep their
  // mode and time.
  for (const auto& part : std::filesystem::path(key_of(path))) {
    key = key.empty() ? part.string() : (std::filesystem::path(key) / part).string();
    NodePtr node = find(key);
    if (node && !node->folder) fail(ENOTDIR, "cannot create folder", path);
    if (!node) {
      node = std::make_shared<Node>();
      node->folder = true;
      node->mode = 0755;
      node->mtime_ns = now_ns();
      nodes_[key] = node;
    }
  }
}

std::vector<std::string> MemoryEnv::list_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string key = key_of(path);
  NodePtr node = find(key);
  if (!node) fail(ENOENT, "cannot list", path);
  if (!node->folder) fail(ENOTDIR, "cannot list", path);
  const std::string prefix = key == "/" ? key : key + "/";
  std::vector<std::string> names;
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end() && it->first.starts_with(prefix);
       ++it) {
    std::string rest = it->first.substr(prefix.size());
    // The scan meets all descendants, so "b/c" is skipped as deeper than one level. The empty rest
    // is the root meeting its own prefix.
    if (!rest.empty() && rest.find('/') == std::string::npos) names.push_back(rest);
  }
  return names;
}

std::optional<std::string> MemoryEnv::variable(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = variables_.find(name);
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

std::string MemoryEnv::random_bytes(std::size_t count) {
  std::lock_guard lock(mutex_);
  std::string out(count, '\0');
  // The generator has a fixed seed, so a new environment asked for the same counts in the same
  // order returns the same bytes.
  for (char& c : out) c = static_cast<char>(random_() & 0xff);
  return out;
}

void MemoryEnv::set_variable(const std::string& name, std::string value) {
  std::lock_guard lock(mutex_);
  variables_[name] = std::move(value);
}

unsigned MemoryEnv::mode(const std::string& path) {
  std::lock_guard lock(mutex_);
  NodePtr node = find(key_of(path));
  if (!node) fail(ENOENT, "cannot examine", path);
  return node->mode;
}

std::vector<std::string> MemoryEnv::files_below(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string key = key_of(path);
  const std::string prefix = key == "/" ? key : key + "/";
  std::vector<std::string> out;
  // A path that does not exist gives an empty list here, where list_folder raises.
  for (const auto& [name, node] : nodes_)
    if (!node->folder && name.starts_with(prefix)) out.push_back(name);
  return out;
}

}  // namespace velbrook::testing
