// The shipped addon folder: the files every installation needs, a module description that
// declares the addon, its version and every file by a safe path, and nothing shipped undeclared.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "tools/game-session/game_session.h"

namespace fs = std::filesystem;
namespace gs = velbrook::game_session;

namespace {

fs::path addon_dir() { return fs::path(VELBROOK_SOURCE_ROOT) / "addon" / "Velbrook"; }

TEST(AddonSource, HasTheRequiredFiles) {
  for (const char* name :
       {"Velbrook.mod", "Velbrook.lua", "Velbrook_Window.xml", "Velbrook_Window.lua"}) {
    EXPECT_TRUE(fs::is_regular_file(addon_dir() / name)) << name;
  }
}

TEST(AddonSource, ModDeclaresTheAddonAndEveryFileSafely) {
  pugi::xml_document document;
  ASSERT_TRUE(document.load_file((addon_dir() / "Velbrook.mod").c_str()));
  pugi::xml_node ui_mod = document.child("ModuleFile").child("UiMod");
  ASSERT_TRUE(ui_mod);
  EXPECT_STREQ(ui_mod.attribute("name").as_string(), "Velbrook");
  std::string version = ui_mod.attribute("version").as_string();
  // The search also returns npos for an empty string, and pugixml reads a missing attribute as "",
  // so a description with no version at all fails here just like one holding only spaces or tabs.
  EXPECT_NE(version.find_first_not_of(" \t"), std::string::npos) << "blank version";

  std::set<std::string> declared;
  // Without a Files node pugixml gives an empty range and the loop body never runs; the checks
  // after the directory walk then fail because the set stays empty.
  for (pugi::xml_node file : ui_mod.child("Files").children("File")) {
    std::string name = file.attribute("name").as_string();
    auto safe = gs::safe_relative_path(name);
    // This has to stop the test rather than just record a failure, since the optional is
    // dereferenced on the following lines.
    ASSERT_TRUE(safe.has_value()) << name;
    EXPECT_EQ(*safe, name) << "declared paths are written in their plain form";
    EXPECT_TRUE(fs::is_regular_file(addon_dir() / *safe)) << name;
    declared.insert(*safe);
  }
  // A script or window file that ships without being declared would never load in game.
  for (const auto& entry : fs::recursive_directory_iterator(addon_dir())) {
    std::string extension = entry.path().extension().string();
    if (extension != ".lua" && extension != ".xml") continue;
    // The generic form uses forward slashes on every platform, the same form safe_relative_path
    // returns, so the lookup in the set compares like with like.
    std::string relative = fs::relative(entry.path(), addon_dir()).generic_string();
    EXPECT_TRUE(declared.count(relative)) << relative << " is not declared";
  }
  EXPECT_TRUE(declared.count("Velbrook.lua"));
  EXPECT_TRUE(declared.count("Velbrook_Window.xml"));
  EXPECT_TRUE(declared.count("Velbrook_Window.lua"));
}

TEST(SafeRelativePath, RefusesPathsThatLeaveTheFolder) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: refused
  };
  // Backslashes become slashes, and empty and "." parts are dropped. "a/../../x.lua" enters one
  // folder and leaves two, ending above the start, so it is refused; "./." is refused because no
  // part remains.
  const Case cases[] = {
      {"Velbrook.lua", "Velbrook.lua"},
      {"Textures\\Icon.dds", "Textures/Icon.dds"},
      {"a//./b.lua", "a/b.lua"},
      {"../x.lua", nullptr},
      {"a/../../x.lua", nullptr},
      {"/etc/passwd", nullptr},
      {"C:/Windows/x.lua", nullptr},
      {"", nullptr},
      {"./.", nullptr},
  };
  for (const auto& c : cases) {
    auto result = gs::safe_relative_path(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(result.has_value()) << c.text;
    } else {
      // The marker stands in for a refused path, so an unexpected refusal shows up as a readable
      // mismatch instead of dereferencing an empty optional.
      EXPECT_EQ(result.value_or("<refused>"), c.expected) << c.text;
    }
  }
}

}  // namespace
