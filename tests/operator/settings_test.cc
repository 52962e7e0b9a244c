/*
 * Pins down the settings file from both ends: the exact bytes that a write produces, and what a
 * read makes of files that are absent, damaged or partly usable. The write test reads its own
 * output back, so both functions must agree on one format. The read test runs a table of file
 * texts, each in a fresh folder, and compares whole settings objects, so a value that lands in the
 * wrong field also fails.
 */
#include "companion/operator/settings.h"

#include <gtest/gtest.h>

#include "companion/common/files.h"
#include "tests/support/fixtures.h"

namespace velbrook::operator_service {
namespace {

using testing::TempFolder;

TEST(SettingsFile, IsWrittenInItsOneByteForm) {
  TempFolder folder;
  OperatorSettings settings;
  settings.install_root = "C:\\Spiele\\R\u00fcckkehr";
  settings.twitch_credential_disabled = false;
  settings.first_run_setup = FirstRunSetup{std::nullopt, "D:/RoR"};
  const std::string path = folder.file("companion-settings.json");
  ASSERT_TRUE(write_settings_file(path, settings));
  EXPECT_EQ(files::read_bytes(path),
            "{\"first_run_setup\":{\"completed_game_root\":\"D:/RoR\",\"schema_version\":1},"
            "\"install_root\":\"C:\\\\Spiele\\\\R\\u00fcckkehr\",\"twitch_credential_disabled\":"
            "false}\n");
  EXPECT_EQ(read_settings_file(path), settings);
  // Only the file itself is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
  // A missing parent folder makes the write return false instead of throwing.
  EXPECT_FALSE(write_settings_file(folder.file("missing/companion-settings.json"), settings));
}

TEST(SettingsFile, ReadingKeepsOnlyUsableValues) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    OperatorSettings expected;
  } cases[] = {
      {"no file", std::nullopt, {}},
      {"not JSON", "{install_root", {}},
      {"not an object", "[\"C:/RoR\"]", {}},
      {"blank install root", R"({"install_root": "   "})", {}},
      {"install root trimmed", R"({"install_root": "  /games/RoR \n"})", {"/games/RoR", {}, {}}},
      {"install root not text", R"({"install_root": 5})", {}},
      {"flag must be a boolean", R"({"twitch_credential_disabled": "true"})", {}},
      {"flag", R"({"twitch_credential_disabled": true})", {{}, true, {}}},
      {"setup of another version", R"({"first_run_setup": {"schema_version": 2}})", {}},
      {"setup version as a fraction", R"({"first_run_setup": {"schema_version": 1.0}})", {}},
      {"setup keeps non-empty roots",
       R"({"first_run_setup": {"schema_version": 1, "addon_enabled_game_root": "", "completed_game_root": "/g", "x": 1}})",
       {{}, {}, FirstRunSetup{std::nullopt, "/g"}}},
      {"other members ignored", R"({"theme": "dark", "install_root": "/g"})", {"/g", {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string path = folder.file("companion-settings.json");
    // Without a text no file is made, so the read must give default settings.
    if (c.text) folder.write("companion-settings.json", *c.text);
    EXPECT_EQ(read_settings_file(path), c.expected);
  }
}

}  // namespace
}  // namespace velbrook::operator_service
