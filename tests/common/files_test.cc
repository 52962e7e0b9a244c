#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "companion/common/errors.h"
#include "companion/common/files.h"
#include "companion/common/hash.h"
#include "companion/common/resources.h"

namespace velbrook {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velbrook-common-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicReplace, FailureKeepsTheOldFileAndRaisesFileError) {
  files::atomic_replace(path("a.json"), "old");
  fs::create_directory(path("a.json.dir"));
  EXPECT_THROW(files::atomic_replace(path("missing/a.json"), "x"), FileError);
  EXPECT_THROW(files::atomic_replace(path("a.json.dir"), "x"), FileError);  // cannot rename over a folder
  EXPECT_EQ(files::read_bytes(path("a.json")), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

TEST_F(AtomicReplace, RangedReadsAndStatus) {
  files::atomic_replace(path("f"), "0123456789");
  EXPECT_EQ(files::read_range(path("f"), 7, 100), "789");
  auto st = files::status(path("f"));
  EXPECT_TRUE(st.exists);
  EXPECT_EQ(st.size, 10u);
  EXPECT_GT(st.mtime_ns, 0);
  EXPECT_FALSE(files::status(path("nope")).exists);
  EXPECT_FALSE(files::read_bytes_if_exists(path("nope")));
  EXPECT_THROW(files::read_bytes(path("nope")), FileError);
}

using Version = TempDir;

TEST_F(Version, ReadsAsciiTrimmedAndRefusesEmpty) {
  std::ofstream(path("VERSION")) << "  0.1.0\r\n";
  EXPECT_EQ(resources::read_version_file(path("VERSION")), "0.1.0");
  std::ofstream(path("EMPTY")) << " \n";
  try {
    resources::read_version_file(path("EMPTY"));
    FAIL();
  } catch (const StartupError& e) {
    EXPECT_EQ(std::string(e.what()), path("EMPTY") + " is empty");
    EXPECT_STREQ(e.kind(), "StartupError");
  }
  EXPECT_EQ(resources::application_version(), "0.1.0");
}

TEST(Hash, Sha256OfKnownTexts) {
  EXPECT_EQ(hash::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velbrook
