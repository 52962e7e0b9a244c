// Shared fixtures of the state store tests: a temporary folder per test, a settable clock and
// snapshots built from a few fields.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "companion/common/json.h"
#include "companion/common/time.h"
#include "companion/state/state_store/repository.h"

namespace velbrook::state_store::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;

class SettableClock final : public time::Clock {
 public:
  explicit SettableClock(std::string_view utc = "2026-03-01T12:00:00Z") { set(utc); }
  void set(std::string_view utc) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = time::SystemTime(std::chrono::seconds(*time::parse_utc_seconds(utc)));
  }
  time::SystemTime now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  time::SteadyTime monotonic() const override { return std::chrono::steady_clock::now(); }

 private:
  mutable std::mutex mutex_;
  time::SystemTime now_;
};

class StateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    dir_ =
        fs::temp_directory_path() / ("velbrook-state-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name = "companion-state.sqlite3") const {
    return (dir_ / name).string();
  }

  // Every file in the folder with its size and digest, to show that an operation changed nothing.
  std::map<std::string, std::string> folder_contents() const;

  fs::path dir_;
};

struct CharacterFields {
  std::string key;
  std::string name = "Brakka";
  std::int64_t career_id = 5;
  std::int64_t level = 20;
  std::int64_t renown_rank = 10;
  std::string server = "Martyrs Square";
  std::string realm = "destruction";
};

// A snapshot of one character (export enabled), or of none when character.key is empty.
bj::object snapshot(const std::string& session_id, std::int64_t sequence,
                    const CharacterFields& character, const std::string& content_hash = "");

// Runs one SQL query on its own connection and returns the first column of every row as text.
std::vector<std::string> column(const std::string& database, const std::string& sql);
std::string scalar(const std::string& database, const std::string& sql);

// Every row of a table, each column quoted by SQLite (so NULL, 1 and '1' stay apart), in key order.
std::vector<std::string> table_rows(const std::string& database, const std::string& table);
// The rows of every table of the schema, by table name: what a failed operation must not change.
std::map<std::string, std::vector<std::string>> database_rows(const std::string& database);

}  // namespace velbrook::state_store::testing
