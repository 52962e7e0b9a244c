// A game client in memory for the extraction tests: MYP archives built from named entries and
// written into a MemoryEnv, with the registry and texture helpers the icon tests share.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "companion/assets/icon_extraction.h"
#include "companion/assets/mastery_extraction.h"
#include "companion/assets/viewer_context_generation.h"
#include "companion/common/files.h"
#include "companion/common/unicode.h"
#include "tests/assets/dds_fixtures.h"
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

inline std::string texture(std::string_view file) {
  return std::string(CAREER_TEXTURE_FOLDER) + "/" + std::string(file);
}

// A client with every slot silhouette, every career icon (compressed _d5 textures; the
// ironbreaker also has an uncompressed _32b variant, the slayer's registry texture is itself
// uncompressed) and one talisman, 5000.
struct IconClient {
  std::string archive;
  std::map<std::string, std::string> entries;
  std::vector<std::pair<std::string, std::string>> icons;

  explicit IconClient(std::string archive_path) : archive(std::move(archive_path)) {
    std::map<std::int64_t, std::string> slot_files = {
        {6, "GE_RightHand.dds"}, {7, "GE_LeftHand.dds"},   {8, "GE_Range.dds"},
        {9, "GE_Body.dds"},      {10, "GE_Gloves.dds"},    {11, "GE_Boots.dds"},
        {12, "GE_Helm.dds"},     {13, "GE_Shoulders.dds"}, {16, "GE_Back.dds"},
        {17, "GE_Belt.dds"},     {20, "GE_Accessory.dds"}, {36, "GE_Pocket.dds"}};
    std::uint16_t colour = 1;
    for (const auto& [id, file] : slot_files) {
      icons.push_back({std::to_string(id), "Textures\\" + file});
      entries[texture(ascii_lower(file))] = solid_dxt1(colour++ * 997);
    }
    for (const CareerIcon& career : CAREER_ICONS) {
      std::string file = std::string(career.texture_stem) + "_d5.dds";
      icons.push_back({std::to_string(career.icon_id), "Textures\\" + file});
      entries[texture(file)] =
          career.slug == "slayer" ? solid_bgra(4, 4, 9, 9, 9, 255) : solid_dxt1(colour++ * 997);
    }
    entries[texture("icon_career_ironbreaker_32b.dds")] = solid_bgra(8, 8, 1, 2, 3, 200);
    icons.push_back({"5000", "Textures\\itm_ge_gem01.dds"});
    entries[texture("itm_ge_gem01.dds")] = solid_dxt1(0x07E0);
  }

  static std::string ascii_lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  }

  void write(platform::Env& env) const {
    std::map<std::string, std::string> all = entries;
    all[std::string(REGISTRY_ARCHIVE_PATH)] = registry_xml(icons);
    put_archive(env, archive, all);
  }
};

// The rows' textures, split between two archives from the given row on.
inline void write_mastery_client(platform::Env& env, const std::string& game, std::size_t split,
                                 const std::string& second, std::size_t skip = 999) {
  std::map<std::string, std::string> first_entries, second_entries;
  std::vector<TextureRow> rows = texture_rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == skip) continue;
    (i < split ? first_entries : second_entries)[rows[i].archive_path] =
        solid_dxt1(static_cast<std::uint16_t>(i * 331));
  }
  put_archive(env, game + "/interface.myp", first_entries);
  put_archive(env, game + "/art.myp", {{"unrelated", "x"}});
  put_archive(env, game + "/" + second, second_entries);
}

inline std::string utf16(std::string_view utf8, bool little_endian = true, bool bom = true) {
  std::string out = bom ? (little_endian ? "\xFF\xFE" : "\xFE\xFF") : "";
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t cp = unicode::next_code_point(utf8, pos);
    auto unit = [&](unsigned u) {
      out.push_back(static_cast<char>(little_endian ? u & 0xFF : u >> 8));
      out.push_back(static_cast<char>(little_endian ? u >> 8 : u & 0xFF));
    };
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// A client whose tables cover `zones` active zones (ids 1.., lore "Zone <id> lore.") and
// `scenarios` described scenarios (ids 100..).
struct ViewerTables {
  std::string game;
  std::string zone_list = "\xEF\xBB\xBF#ID,Pairing Id#,Tier\r\n";
  std::string lore, names, descriptions;

  explicit ViewerTables(std::string game_root, int zones = 30, int scenarios = 60)
      : game(std::move(game_root)) {
    for (int id = 1; id <= zones; ++id) {
      zone_list += std::to_string(id) + "," + std::to_string(id + 100) + ",2\r\n";
      lore += std::to_string(id) + "\tZone " + std::to_string(id) + "<BR>lore.\r\n";
    }
    zone_list += "999,0,4\r\n";  // not active: needs no lore
    for (int id = 100; id < 100 + scenarios; ++id) {
      names += std::to_string(id) + "\tScenario " + std::to_string(id) + "\n";
      descriptions += std::to_string(id) + "\tHold the <P>flag  " + std::to_string(id) + ".\n";
    }
    names += "500\tNamed only\n";
  }

  void write(platform::Env& env, bool little_endian = true) const {
    put_archive(env, game + "/interface.myp", {{std::string(ZONE_LIST_PATH), zone_list}});
    put_archive(env, game + "/data.myp",
                {{std::string(ZONE_LORE_PATH), utf16(lore, little_endian)},
                 {std::string(SCENARIO_NAMES_PATH), utf16(names, little_endian)},
                 {std::string(SCENARIO_DESCRIPTIONS_PATH), utf16(descriptions, !little_endian)}});
  }
};

}  // namespace velbrook::assets::testing_support
