// Shared test helpers: fixture files, temporary folders, and snapshot records built from the
// realistic fixture snapshot with a few members changed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "companion/common/files.h"
#include "companion/common/json.h"

namespace velbrook::testing {

namespace bj = boost::json;

// JSON text written in a test; text that does not parse fails the test and reads as null.
inline bj::value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : bj::value();
}

inline bj::value fixture_json(const std::string& relative) {
  auto v = json::parse(files::read_bytes(std::string(VELBROOK_FIXTURES) + "/" + relative));
  if (!v) throw std::runtime_error("fixture is not JSON: " + relative);
  return *v;
}

// The realistic full snapshot with session, sequence and reason set.
inline bj::object snapshot_record(const std::string& session_id = "s1", std::int64_t sequence = 1,
                                  const std::string& reason = "heartbeat") {
  bj::object record = fixture_json("snapshots/full-snapshot.json").as_object();
  record["session_id"] = session_id;
  record["sequence"] = sequence;
  record["snapshot_reason"] = reason;
  return record;
}

inline std::string line_of(const bj::value& record) {
  return json::write(
      record,
      {.sort_keys = false, .ensure_ascii = false, .item_separator = ",", .key_separator = ":"});
}

// The game's text-log prefix "[YY/MM/DD][HH:MM:SS] " of a local wall-clock text
// "YYYY-MM-DD HH:MM:SS", as the addon's lines carry it.
inline std::string textlog_prefix(std::string_view local) {
  std::string out = "[";
  out.append(local.substr(2, 2)).append("/").append(local.substr(5, 2)).append("/");
  out.append(local.substr(8, 2)).append("][").append(local.substr(11)).append("] ");
  return out;
}

// A folder of its own per test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    static std::atomic<int> counter{0};  // several folders may live in one test
    std::string name = std::string("velbrook-") + info->test_suite_name() + "-" + info->name() +
                       "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes bytes to a file below the folder, making the folders on its way.
  std::string write(const std::string& name, std::string_view bytes) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(file(name), std::ios::binary) << bytes;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velbrook::testing
