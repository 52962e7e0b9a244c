// An Env that counts the bytes read through the files it opens, so a test or benchmark sees which
// parts of a file a reader touched. Everything else goes to the wrapped Env.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "companion/platform/env.h"

namespace velbrook::testing {

class CountingEnv : public platform::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;

  std::unique_ptr<platform::ReadOnlyFile> open_read_only(const std::string& path) override {
    auto file = EnvWrapper::open_read_only(path);
    if (!file) return file;
    return std::make_unique<Counted>(std::move(file), bytes_read);
  }

  std::atomic<std::uint64_t> bytes_read{0};

 private:
  class Counted : public platform::ReadOnlyFile {
   public:
    Counted(std::unique_ptr<platform::ReadOnlyFile> file, std::atomic<std::uint64_t>& count)
        : file_(std::move(file)), count_(count) {}
    platform::FileStatus status() const override { return file_->status(); }
    std::string read_at(std::uint64_t offset, std::uint64_t length) const override {
      std::string bytes = file_->read_at(offset, length);
      count_ += bytes.size();
      return bytes;
    }

   private:
    std::unique_ptr<platform::ReadOnlyFile> file_;
    std::atomic<std::uint64_t>& count_;
  };
};

}  // namespace velbrook::testing
