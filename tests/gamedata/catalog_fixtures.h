// Catalog files in scratch folders for the game data tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "companion/gamedata/ror_data.h"
#include "tests/support/fixtures.h"

namespace velbrook::gamedata::testing_support {

using velbrook::testing::TempFolder;

// text equals expected, or starts with it when expected ends in '*'.
inline bool matches(std::string_view text, std::string_view expected) {
  if (!expected.empty() && expected.back() == '*')
    return text.starts_with(expected.substr(0, expected.size() - 1));
  return text == expected;
}

// Copies the four shipped catalogs into folder, then replaces the named ones ("" removes it).
inline void copy_shipped_catalogs(
    const TempFolder& temp, const std::string& subfolder,
    std::initializer_list<std::pair<const char*, const char*>> replaced = {}) {
  std::filesystem::path folder = temp.path() / subfolder;
  std::filesystem::create_directories(folder);
  for (const char* file :
       {CAREER_CATALOG_FILE, REALM_CATALOG_FILE, CURRENCY_CATALOG_FILE, CAREER_TOPOLOGY_FILE})
    std::filesystem::copy_file(std::string(VELBROOK_SOURCE_ROOT) + "/data/" + file, folder / file);
  for (const auto& [file, text] : replaced) {
    std::filesystem::remove(folder / file);
    if (*text) temp.write(subfolder + "/" + file, text);
  }
}

}  // namespace velbrook::gamedata::testing_support
