#include "companion/common/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>

#include "companion/common/errors.h"

namespace velbrook::files {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
  throw FileError(what + " " + path + ": " + std::strerror(error));
}

FilePtr open_for_reading(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) fail("cannot open", path, errno);
  return f;
}

std::string read_all(std::FILE* f, const std::string& path) {
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
    out.append(buffer, n);
    if (n < sizeof buffer) {
      if (std::ferror(f)) fail("cannot read", path, errno);
      break;
    }
  }
  return out;
}

}  // namespace

FileStatus status(const std::string& path) {
  try {
    return platform::file_status(path);
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
}

std::string read_bytes(const std::string& path) {
  auto file = OpenFile::open(path);
  if (!file) fail("cannot open", path, ENOENT);
  return file->read_to_end(0);
}

std::optional<std::string> read_bytes_if_exists(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    fail("cannot open", path, errno);
  }
  return read_all(f.get(), path);
}

std::string read_range(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  auto f = open_for_reading(path);
  if (std::fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0) fail("cannot seek", path, errno);
  std::string out(static_cast<std::size_t>(length), '\0');
  std::size_t n = std::fread(out.data(), 1, out.size(), f.get());
  if (n < out.size() && std::ferror(f.get())) fail("cannot read", path, errno);
  out.resize(n);
  return out;
}

std::string read_from(const std::string& path, std::uint64_t offset) {
  auto file = OpenFile::open(path);
  if (!file) fail("cannot open", path, ENOENT);
  return file->read_to_end(offset);
}

std::optional<OpenFile> OpenFile::open(const std::string& path) {
  try {
    auto file = std::make_unique<platform::ReadOnlyFile>(path);
    if (!file->is_open()) return std::nullopt;
    return OpenFile(std::move(file));
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
}

FileStatus OpenFile::status() const {
  try {
    return file_->status();
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
}

std::string OpenFile::read_at(std::uint64_t offset, std::uint64_t length) const {
  try {
    return file_->read_at(offset, length);
  } catch (const std::system_error& e) {
    throw FileError(e.what());
  }
}

std::string OpenFile::read_to_end(std::uint64_t offset) const {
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

void atomic_replace(const std::string& path, std::string_view bytes, unsigned mode) {
  std::filesystem::path target(path);
  std::filesystem::path folder = target.parent_path();
  thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
  std::string temporary = (folder / ("." + target.filename().string() + suffix)).string();
  try {
    platform::write_file_synced(temporary, bytes, mode);
    platform::replace_file(temporary, path);
  } catch (const std::system_error& e) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw FileError(e.what());
  }
  platform::sync_directory(folder.string());
}

}  // namespace velbrook::files
