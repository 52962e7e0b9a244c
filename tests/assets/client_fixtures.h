// A game client in memory for the extraction tests: MYP archives built from named entries and
// written into a MemoryEnv, with the registry and texture helpers the icon tests share.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "companion/common/files.h"
#include "tests/support/memory_env.h"
#include "tests/support/myp_builder.h"

namespace velbrook::assets::testing_support {

// Writes bytes to path, creating its folder.
inline void put_file(platform::Env& env, const std::string& path, std::string_view bytes) {
  env.create_folders(std::filesystem::path(path).parent_path().string());
  env.write_file_synced(path, bytes, 0644);
}

// An archive holding the entries (archive path to bytes), stored or compressed in turn.
inline void put_archive(platform::Env& env, const std::string& path,
                        const std::map<std::string, std::string>& entries) {
  velbrook::testing::MypBuilder builder;
  bool compressed = false;
  for (const auto& [name, bytes] : entries) {
    builder.add(name, bytes, compressed);
    compressed = !compressed;
  }
  put_file(env, path, builder.build().bytes);
}

// An icon registry: <Icon id=".." texture=".."/> per row.
inline std::string registry_xml(const std::vector<std::pair<std::string, std::string>>& icons) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<IconList><Icons>\n";
  for (const auto& [id, texture] : icons)
    xml += "  <Icon id=\"" + id + "\" texture=\"" + texture + "\"/>\n";
  return xml + "</Icons></IconList>\n";
}

}  // namespace velbrook::assets::testing_support
