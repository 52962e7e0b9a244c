/*
 * Checks the path helpers the addon sync relies on. Containment is compared on invented paths,
 * while the link search runs over real temporary trees whose symlinks accumulate from step to
 * step. A fault-injecting environment then makes a folder listing fail.
 */
#include "companion/addon_setup/path_safety.h"

#include <gtest/gtest.h>

#include "tests/support/fault_env.h"
#include "tests/support/fixtures.h"

namespace velbrook::addon_setup {
namespace {

using testing::TempFolder;
namespace fs = std::filesystem;

TEST(PathSafety, ContainmentIsLexical) {
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b/"));
  EXPECT_TRUE(path_within("/a/b/x/../c", "/a/b"));
  // The two share leading text but not a whole component, so a plain string prefix test would
  // wrongly accept this.
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  EXPECT_FALSE(path_within("/a/b/../c", "/a/b"));
  EXPECT_TRUE(path_within("/anything", "/"));
}

TEST(PathSafety, UnsafeEntrySearchFindsTheFirstLinkAnywhereOrTheRoot) {
  TempFolder temp;
  temp.write("tree/a.lua", "x");
  temp.write("tree/deep/er/b.lua", "x");
  EXPECT_FALSE(find_unsafe_entry(temp.file("tree")));
  EXPECT_FALSE(is_link(temp.file("tree/missing")));

  fs::create_directory_symlink(temp.file("tree"), temp.file("tree/deep/er/loop"));
  EXPECT_EQ(find_unsafe_entry(temp.file("tree")), temp.file("tree/deep/er/loop"));
  fs::create_symlink("/nowhere", temp.file("tree/dangling"));
  // The earlier loop link is still there; "dangling" is reported ahead of "deep/er/loop".
  EXPECT_EQ(find_unsafe_entry(temp.file("tree")), temp.file("tree/dangling"));

  fs::create_directory_symlink(temp.file("tree"), temp.file("alias"));
  EXPECT_TRUE(is_link(temp.file("alias")));
  EXPECT_EQ(find_unsafe_entry(temp.file("alias")), temp.file("alias"));

  // A subfolder that cannot be listed makes the whole tree unsafe.
  temp.write("plain/sub/c.lua", "x");
  testing::FaultEnv env(platform::Env::system());
  // The first listing is plain itself and the second is plain/sub, yet the root is what gets
  // reported.
  env.fail_nth(testing::EnvCall::list, 2, std::errc::permission_denied);
  EXPECT_EQ(find_unsafe_entry(temp.file("plain"), env), temp.file("plain"));
}

}  // namespace
}  // namespace velbrook::addon_setup
