/*
 * Reads files whole or by range and replaces them atomically, working through the Env passed in.
 * The read functions open an OpenFile, use it and let it close on return, while the replace writes
 * a temporary sibling and renames it over the target. A std::system_error raised inside checked
 * becomes a FileError with the same message. The names built by temporary_sibling are the ones
 * is_temporary_name recognises, so the two must change together.
 */
#include "companion/common/files.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "companion/base/errors.h"

namespace velbrook::files {

namespace {

constexpr std::size_t TEMPORARY_RANDOM_BYTES = 8;
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

// Runs an Env call, raising its failures as FileError.
template <typename Call>
auto checked(Call call) -> decltype(call()) {
  // Only std::system_error is translated; other exceptions pass through unchanged.
  try {
    return call();
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
}

OpenFile open_existing(const std::string& path, platform::Env& env) {
  // A missing file comes back as nothing rather than as an exception, so the message is made here
  // from ENOENT.
  auto file = OpenFile::open(path, env);
  if (!file)
    throw FileError("cannot open " + path + ": " + std::generic_category().message(ENOENT));
  return std::move(*file);
}

// The name stays in the target's own folder, so the rename does not have to cross file systems.
// The random part keeps two writers of one target from sharing a temporary.
std::string temporary_sibling(const std::filesystem::path& target, platform::Env& env) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  // Appended piece by piece: "." + a temporary string trips a false -Wrestrict in g++ 12.
  std::string name(1, '.');
  name += target.filename().string();
  name += '.';
  for (unsigned char byte : env.random_bytes(TEMPORARY_RANDOM_BYTES)) {
    name.push_back(DIGITS[byte >> 4]);
    name.push_back(DIGITS[byte & 15]);
  }
  name += TEMPORARY_SUFFIX;
  return (target.parent_path() / name).string();
}

}  // namespace

FileStatus status(const std::string& path, platform::Env& env) {
  return checked([&] { return env.file_status(path); });
}

std::string read_bytes(const std::string& path, platform::Env& env) {
  return open_existing(path, env).read_to_end(0);
}

std::optional<std::string> read_bytes_if_exists(const std::string& path, platform::Env& env) {
  auto file = OpenFile::open(path, env);
  if (!file) return std::nullopt;
  return file->read_to_end(0);
}

std::string read_range(const std::string& path, std::uint64_t offset, std::uint64_t length,
                       platform::Env& env) {
  return open_existing(path, env).read_at(offset, length);
}

std::string read_from(const std::string& path, std::uint64_t offset, platform::Env& env) {
  return open_existing(path, env).read_to_end(offset);
}

std::optional<OpenFile> OpenFile::open(const std::string& path, platform::Env& env) {
  auto file = checked([&] { return env.open_read_only(path); });
  if (!file) return std::nullopt;
  return OpenFile(std::move(file));
}

FileStatus OpenFile::status() const {
  return checked([&] { return file_->status(); });
}

std::string OpenFile::read_at(std::uint64_t offset, std::uint64_t length) const {
  return checked([&] { return file_->read_at(offset, length); });
}

std::string OpenFile::read_to_end(std::uint64_t offset) const {
  // With size 100 and offset 40, 60 bytes are read and the probe asks for one byte at 100; if it
  // gets one, the next read starts at 101 and asks for 65536. An offset past the end skips the
  // first read and probes at the offset itself.
  std::uint64_t size = status().size;
  std::string out = size > offset ? read_at(offset, size - offset) : std::string();
  // The file may have grown since its size was taken: read on until its end. The first probe is
  // one byte, so the common case (no growth) costs one empty read and no buffer.
  for (std::uint64_t chunk = 1;; chunk = 1 << 16) {
    std::string more = read_at(offset + out.size(), chunk);
    if (more.empty()) return out;
    out += more;
  }
}

void atomic_replace(const std::string& path, std::string_view bytes, unsigned mode,
                    platform::Env& env) {
  const std::filesystem::path target(path);
  // Done before the try block: no temporary exists yet, so a failure here leaves nothing to
  // remove.
  const std::string temporary = checked([&] { return temporary_sibling(target, env); });
  try {
    env.write_file_synced(temporary, bytes, mode);
    env.replace_file(temporary, path);
  } catch (const std::system_error& e) {
    try {
      env.remove_file(temporary);
    } catch (const std::system_error&) {
      // The write's own failure is the one to report.
    }
    throw FileError(e.what());
  }
  env.sync_folder(target.parent_path().string());
}

void atomic_replace_making_folder(const std::string& path, std::string_view bytes, unsigned mode,
                                  platform::Env& env) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  try {
    // A bare file name has an empty parent, and then there is no folder to make.
    if (!folder.empty()) env.create_folders(folder);
  } catch (const std::system_error& e) {
    throw FileError("cannot create " + folder + ": " + e.what());
  }
  atomic_replace(path, bytes, mode, env);
}

bool is_temporary_name(std::string_view name, std::string_view target_name) {
  const std::size_t digits = 2 * TEMPORARY_RANDOM_BYTES;
  // For the target "a.json" the length must be 1 + 6 + 1 + 16 + 4 = 28. Checking it first keeps
  // the indexing below within bounds.
  if (name.size() != 1 + target_name.size() + 1 + digits + TEMPORARY_SUFFIX.size()) return false;
  if (name[0] != '.' || name.substr(1, target_name.size()) != target_name) return false;
  name.remove_prefix(1 + target_name.size());
  if (name[0] != '.' || !name.ends_with(TEMPORARY_SUFFIX)) return false;
  for (char c : name.substr(1, digits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace velbrook::files
