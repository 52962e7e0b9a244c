/*
 * Checks whole-file replacement, ranged reads, file status, temporary-file names, the version file
 * and SHA-256 text. Tests on the TempDir fixture use the real disk, inside a folder made for the
 * running test. The fault tests put a FaultEnv over a MemoryEnv so that a chosen write, rename or
 * remove fails. There the replacement goes through the FaultEnv while the outcome is read straight
 * from the MemoryEnv, so an armed fault cannot disturb the checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/resources.h"
#include "companion/common/time.h"
#include "tests/support/fault_env.h"
#include "tests/support/memory_env.h"

namespace velbrook {
namespace {

namespace fs = std::filesystem;

// The process id and the test name in the folder name keep parallel test processes apart. The
// aliases below give the same fixture a different suite name.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velbrook-common-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run under the same name would upset the tests that count
    // directory entries.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

using AtomicReplace = TempDir;

TEST_F(AtomicReplace, ReplacesWholeFileWithModeAndLeavesNoTemporary) {
  files::atomic_replace(path("a.json"), "old");
  files::atomic_replace(path("a.json"), "new text", 0600);
  EXPECT_EQ(files::read_bytes(path("a.json")), "new text");
  struct stat st {};
  ASSERT_EQ(::stat(path("a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The one entry is a.json itself; a temporary left beside it would make the count two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicReplace, FailureKeepsTheOldFileAndRaisesFileError) {
  files::atomic_replace(path("a.json"), "old");
  fs::create_directory(path("a.json.dir"));
  // The parent folder does not exist, so there is nowhere to put the new file.
  EXPECT_THROW(files::atomic_replace(path("missing/a.json"), "x"), FileError);
  EXPECT_THROW(files::atomic_replace(path("a.json.dir"), "x"),
               FileError);  // cannot rename over a folder
  EXPECT_EQ(files::read_bytes(path("a.json")), "old");
  // The two entries are a.json and the folder a.json.dir, so neither failed call left anything
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(AtomicReplace, RangedReadsAndStatus) {
  files::atomic_replace(path("f"), "0123456789");
  // The file has 10 bytes, so a request for 100 from offset 7 stops at the end and gives 3.
  EXPECT_EQ(files::read_range(path("f"), 7, 100), "789");
  auto st = files::status(path("f"));
  EXPECT_TRUE(st.exists);
  EXPECT_EQ(st.size, 10u);
  EXPECT_GT(st.mtime_ns, 0);
  EXPECT_FALSE(files::status(path("nope")).exists);
  // A missing file is an empty result here but a FileError from read_bytes below.
  EXPECT_FALSE(files::read_bytes_if_exists(path("nope")));
  EXPECT_THROW(files::read_bytes(path("nope")), FileError);
}

// On an in-memory disk that fails where a test says: whatever step fails, the old file stays as
// it was and no temporary is left beside it.
TEST(AtomicReplaceFaults, AFailedStepKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(testing::FaultEnv&)> fault;
    const char* message;
  };
  const Case cases[] = {
      {"the write fails", [](auto& env) { env.fail_nth(testing::EnvCall::write, 1); },
       "Input/output error"},
      {"the disk fills midway", [](auto& env) { env.disk_full_after(3); },
       "No space left on device"},
      {"the rename fails", [](auto& env) { env.fail_nth(testing::EnvCall::rename, 1); },
       "Input/output error"},
  };
  // The disk and its fault layer are built anew for each case, so no armed fault or file carries
  // over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::MemoryEnv memory;
    testing::FaultEnv env(memory);
    memory.create_folders("/data");
    // Written before the fault is armed, so this replacement succeeds and the next one is hit.
    files::atomic_replace("/data/a.json", "old", 0644, env);
    c.fault(env);
    try {
      files::atomic_replace("/data/a.json", "new text", 0600, env);
      // A non-fatal failure, so the checks below still run for this case and the loop goes on.
      ADD_FAILURE() << "no FileError";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(files::read_bytes("/data/a.json", memory), "old");
    // The mode is still 0644, so the 0600 of the failed call did not reach the old file.
    EXPECT_EQ(memory.mode("/data/a.json"), 0644u);
    EXPECT_EQ(memory.files_below("/data"), std::vector<std::string>{"/data/a.json"});
  }
}

// A writer killed between its write and its rename leaves the temporary; the name tells it apart
// from every other file, so a clean-up can remove exactly those.
TEST(AtomicReplaceFaults, TemporaryNamesAreTheGeneratorsOwnOnly) {
  testing::MemoryEnv memory;
  testing::FaultEnv env(memory);
  env.fail_nth(testing::EnvCall::rename, 1);
  // The clean-up after the failed rename has to fail too, or no temporary would be left to look
  // at.
  env.fail_nth(testing::EnvCall::remove, 1);
  EXPECT_THROW(files::atomic_replace("/a.json", "x", 0644, env), FileError);
  auto left = memory.files_below("/");
  ASSERT_EQ(left.size(), 1u);
  const std::string name = fs::path(left.front()).filename().string();
  // Testing a name that was really generated ties is_temporary_name to the generator: a change to
  // only one of them fails here.
  EXPECT_TRUE(files::is_temporary_name(name, "a.json")) << name;
  EXPECT_FALSE(files::is_temporary_name(name, "b.json"));

  struct Case {
    const char* name;
    bool ours;
  };
  // The accepted form is a dot, the target's name, a dot, sixteen lower-case hex digits and
  // ".tmp". The refused names include 15 and 17 digits, upper-case digits and a "g".
  const Case cases[] = {
      {".a.json.0123456789abcdef.tmp", true},
      {".a.json.0123456789ABCDEF.tmp", false},
      {".a.json.0123456789abcde.tmp", false},
      {".a.json.0123456789abcdef0.tmp", false},
      {".a.json.0123456789abcdeg.tmp", false},
      {"a.json.0123456789abcdef.tmp", false},
      {".a.json.0123456789abcdef.tmp.bak", false},
      {".a.json.0123456789abcdef.TMP", false},
      {".a.json.tmp", false},
      {"a.json.tmp", false},
      {".a.json-0123456789abcdef.tmp", false},
      {".a.json.staged.0123456789abcdef.tmp", false},  // another file's temporary
      {".xa.json.0123456789abcdef.tmp", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(files::is_temporary_name(c.name, "a.json"), c.ours) << c.name;
}

using Version = TempDir;

TEST_F(Version, ReadsAsciiTrimmedAndRefusesEmpty) {
  // The stream is a temporary object, so the file is flushed and closed at the end of this
  // statement, before it is read.
  std::ofstream(path("VERSION")) << "  0.1.0\r\n";
  EXPECT_EQ(resources::read_version_file(path("VERSION")), "0.1.0");
  std::ofstream(path("EMPTY")) << " \n";
  try {
    resources::read_version_file(path("EMPTY"));
    FAIL();
  } catch (const StartupError& e) {
    // Whitespace alone counts as empty once trimmed, and the message starts with the full path.
    EXPECT_EQ(std::string(e.what()), path("EMPTY") + " is empty");
    EXPECT_STREQ(e.kind(), "StartupError");
  }
  EXPECT_EQ(resources::application_version(), "0.1.0");
}

TEST(Hash, Sha256OfKnownTexts) {
  // Empty input has a digest as well; the text is 64 lower-case hex digits.
  EXPECT_EQ(hash::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velbrook
