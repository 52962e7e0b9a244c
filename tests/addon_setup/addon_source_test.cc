#include "companion/addon_setup/addon_source.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "companion/common/hash.h"
#include "tests/addon_setup/addon_fixture.h"

namespace velbrook::addon_setup {
namespace {

using testing::addon_files;
using testing::GameFolder;
namespace fs = std::filesystem;

std::vector<std::string> paths_of(const AddonSourceCheck& check) {
  std::vector<std::string> out;
  for (const auto& file : check.files) out.push_back(file.relative_path);
  return out;
}

TEST(AddonSource, SafeRelativePathsAndRuntimeFiles) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> paths = {
      {"a//./b", "a/b"},
      {"Textures/Icon.dds", "Textures/Icon.dds"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a\\b", std::nullopt},
      {"/abs", std::nullopt},
      {"a/../b", std::nullopt},
      {"aux.lua", std::nullopt},
      {"dir/COM1.lua", std::nullopt},
      {"con.txt", std::nullopt},
      {"com0.lua", "com0.lua"},
      {"console.lua", "console.lua"},
      {"name.", std::nullopt},
      {"name ", std::nullopt},
      {"a:b", std::nullopt},
      {"q?", std::nullopt},
      {std::string("tab\there"), std::nullopt},
  };
  for (const auto& [text, safe] : paths) EXPECT_EQ(safe_relative_path(text), safe) << text;

  for (const char* runtime :
       {"Velbrook_Feedback.csv", "VELBROOK_FEEDBACK.old.csv", "debug.log", "a/b.TMP", ".git/config",
        "x/__pycache__/m.lua", "Thumbs.db", ".quorvane-managed-addon.json", "s.jsonl"})
    EXPECT_TRUE(is_runtime_file(runtime)) << runtime;
  for (const char* managed : {"Velbrook.lua", "log/readme.txt", ".log", "git/x.lua", "a.logx"})
    EXPECT_FALSE(is_runtime_file(managed)) << managed;
}

TEST(AddonSource, ShippedAddonIsValidAndRuntimeFilesStayOutOfItsManifest) {
  AddonSourceCheck shipped =
      resolve_bundled_addon_source(std::nullopt, std::nullopt, std::string(VELBROOK_SOURCE_ROOT));
  ASSERT_TRUE(shipped.ok()) << shipped.message;
  EXPECT_EQ(shipped.message, "Bundled addon " + *shipped.addon_version + " is ready.");
  EXPECT_EQ(shipped.files.size(), 7u);  // the module description and six declared files

  GameFolder game;
  auto files = addon_files("1.0");
  const std::string plain = game.source("plain", files);
  files["Velbrook_Feedback.csv"] = "runtime";
  files["debug.log"] = "runtime";
  files[".git/HEAD"] = "runtime";
  const std::string with_runtime = game.source("runtime", files);
  AddonSourceCheck a = validate_addon_source(plain), b = validate_addon_source(with_runtime);
  ASSERT_TRUE(a.ok() && b.ok()) << a.message << b.message;
  EXPECT_EQ(paths_of(b),
            (std::vector<std::string>{"Textures/Icon.dds", "Velbrook.lua", "Velbrook.mod",
                                      "Velbrook_Window.lua", "Velbrook_Window.xml"}));
  EXPECT_EQ(a.manifest_sha256, b.manifest_sha256);
  EXPECT_EQ(a.files[0].sha256, hash::sha256_hex("DDS 1.0"));

  testing::TempFolder temp;
  fs::create_directories(temp.file("y"));
  fs::copy(plain, temp.file("y/Velbrook"), fs::copy_options::recursive);
  const std::string twin = temp.file("y/Velbrook");
  EXPECT_EQ(validate_addon_source(twin).manifest_sha256, a.manifest_sha256);
  std::string lua = files::read_bytes(twin + "/Velbrook.lua");
  lua[0] = 'W';
  files::atomic_replace(twin + "/Velbrook.lua", lua);
  EXPECT_NE(validate_addon_source(twin).manifest_sha256, a.manifest_sha256);
}

// What `cmake --install` lays out is where an installed program looks for its addon: under the
// resource root share/velbrook, the same files as the source tree's.
TEST(AddonSource, TheInstallTreeHoldsTheShippedAddonWhereTheInstalledProgramLooks) {
  testing::TempFolder prefix;
  const std::string command = std::string("\"") + VELBROOK_CMAKE + "\" --install \"" +
                              VELBROOK_BINARY_DIR + "\" --prefix \"" + prefix.path().string() +
                              "\" >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  AddonSourceCheck installed =
      resolve_bundled_addon_source(std::nullopt, prefix.file("share/velbrook"), std::nullopt);
  ASSERT_TRUE(installed.ok()) << installed.message;
  EXPECT_EQ(installed.path, prefix.file("share/velbrook/addon/Velbrook"));
  AddonSourceCheck source =
      validate_addon_source(std::string(VELBROOK_SOURCE_ROOT) + "/addon/Velbrook");
  EXPECT_EQ(installed.files, source.files);
  EXPECT_EQ(installed.manifest_sha256, source.manifest_sha256);
}

TEST(AddonSource, EachRuleRefusesWithItsCodeAndMessage) {
  struct Case {
    std::string name;
    std::function<void(std::map<std::string, std::string>&)> change;
    AddonSourceCode code;
    std::string message;
  };
  auto mod = [](std::string inner) {
    return "<ModuleFile><UiMod name=\"Velbrook\" version=\"2\">" + inner + "</UiMod></ModuleFile>";
  };
  const std::vector<Case> cases = {
      {"case collision", [](auto& f) { f["textures/icon.dds"] = "y"; },
       AddonSourceCode::unsafe_tree,
       "The addon source contains case-colliding paths: textures/icon.dds."},
      {"reserved stem", [](auto& f) { f["aux.lua"] = "y"; }, AddonSourceCode::unsafe_tree,
       "The addon source contains a Windows-unsafe path: aux.lua."},
      {"trailing dot", [](auto& f) { f["notes."] = "y"; }, AddonSourceCode::unsafe_tree,
       "The addon source contains a Windows-unsafe path: notes.."},
      {"missing required", [](auto& f) { f.erase("Velbrook_Window.xml"); },
       AddonSourceCode::missing_files,
       "The bundled addon source is incomplete: Velbrook_Window.xml"},
      {"unreadable module", [](auto& f) { f["Velbrook.mod"] = "<ModuleFile><UiMod"; },
       AddonSourceCode::invalid_module, ""},
      {"other addon", [](auto& f) { f["Velbrook.mod"] = "<UiMod name=\"Other\" version=\"1\"/>"; },
       AddonSourceCode::invalid_module, "Velbrook.mod does not declare the Velbrook addon"},
      {"blank version",
       [](auto& f) {
         f["Velbrook.mod"] = "<UiMod name=\"Velbrook\" version=\"  \"><File name=\"a\"/></UiMod>";
       },
       AddonSourceCode::invalid_module, "Velbrook.mod has no addon version"},
      {"escaping file", [&](auto& f) { f["Velbrook.mod"] = mod("<File name=\"../x.lua\"/>"); },
       AddonSourceCode::invalid_module, "Velbrook.mod contains an unsafe file path"},
      {"no files", [&](auto& f) { f["Velbrook.mod"] = mod(""); }, AddonSourceCode::invalid_module,
       "Velbrook.mod declares no addon files"},
      {"declared but absent",
       [&](auto& f) {
         f["Velbrook.mod"] =
             mod("<Files><File name=\"Textures\\Icon.dds\"/><File name=\"Gone.lua\"/>"
                 "<File name=\"Also\\Gone.lua\"/></Files>");
       },
       AddonSourceCode::missing_files,
       "Velbrook.mod references missing files: Gone.lua, Also/Gone.lua"},
      {"namespaced module",
       [](auto& f) {
         f["Velbrook.mod"] =
             "<m:ModuleFile xmlns:m=\"urn:x\"><m:UiMod name=\"Velbrook\" version=\" 3 \"><m:File "
             "name=\"Textures\\Icon.dds\"/></m:UiMod></m:ModuleFile>";
       },
       AddonSourceCode::valid, "Bundled addon 3 is ready."},
  };
  for (const Case& c : cases) {
    GameFolder game;
    auto files = addon_files("1.0");
    c.change(files);
    AddonSourceCheck check = validate_addon_source(game.source("s", files));
    EXPECT_EQ(check.code, c.code) << c.name << ": " << check.message;
    if (!c.message.empty()) {
      EXPECT_EQ(check.message, c.message) << c.name;
    } else {
      EXPECT_TRUE(check.message.starts_with("Velbrook.mod could not be read: ")) << check.message;
    }
    EXPECT_EQ(check.ok(), check.files.size() > 0) << c.name;
  }
}

TEST(AddonSource, FolderNameLinksAndEmptiness) {
  GameFolder game;
  const std::string good = game.source("s", "1.0");
  fs::create_symlink("/etc/passwd", good + "/Textures/evil.dds");
  AddonSourceCheck linked = validate_addon_source(good);
  EXPECT_EQ(linked.code, AddonSourceCode::unsafe_tree);
  EXPECT_EQ(linked.message,
            "The addon source contains an unsafe link or unreadable entry: evil.dds.");

  game.temp().write("other/Addon/Velbrook.lua", "x");
  EXPECT_EQ(validate_addon_source(game.temp().file("other/Addon")).message,
            "The addon source folder must be named Velbrook.");
  EXPECT_EQ(validate_addon_source(game.temp().file("nowhere/Velbrook")).code,
            AddonSourceCode::not_found);
  EXPECT_EQ(validate_addon_source(game.temp().file("other/Addon/Velbrook.lua")).code,
            AddonSourceCode::not_directory);

  AddonSourceCheck none = resolve_bundled_addon_source(std::nullopt, game.temp().file("frozen"));
  EXPECT_EQ(none.code, AddonSourceCode::not_found);
  EXPECT_EQ(none.path, game.temp().file("frozen/addon/Velbrook"));
  EXPECT_EQ(none.message,
            "No valid bundled addon source was found. The bundled addon source was not found. The "
            "bundled addon source was not found.");
  game.source("frozen", "4");
  AddonSourceCheck frozen = resolve_bundled_addon_source(std::nullopt, game.temp().file("frozen"));
  EXPECT_EQ(frozen.path, game.temp().file("frozen/Velbrook"));
  EXPECT_EQ(frozen.addon_version, "4");
}

TEST(AddonSource, ManifestBytesAreCanonicalAndOnlyAWellFormedManifestReadsBack) {
  const std::vector<ManagedFile> files = {{"T\xc3\xa9/a.lua", 3, std::string(64, 'a')}};
  EXPECT_EQ(canonical_manifest_bytes("1.0", files),
            "{\"addon\":\"Velbrook\",\"addon_version\":\"1.0\",\"files\":[{\"path\":\"T\\u00e9/"
            "a.lua\",\"sha256\":\"" +
                std::string(64, 'a') + "\",\"size\":3}],\"schema\":1}\n");

  testing::TempFolder temp;
  const std::string path = temp.write("m.json", canonical_manifest_bytes("1.0", files));
  auto read = read_installed_manifest(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->addon_version, "1.0");
  EXPECT_EQ(read->files, files);

  const std::string digest = std::string(64, 'a');
  auto entry = [&](std::string path_text, std::string size, std::string sha) {
    return "{\"schema\":1,\"addon\":\"Velbrook\",\"addon_version\":\"1\",\"files\":[{\"path\":" +
           path_text + ",\"size\":" + size + ",\"sha256\":\"" + sha + "\"}]}";
  };
  for (const std::string& bad : {
           entry("\"a.lua\"", "1", std::string(64, 'A')),
           entry("\"a.lua\"", "true", digest),
           entry("\"a.lua\"", "-1", digest),
           entry("\"a.lua\"", "1.0", digest),
           entry("\"../a.lua\"", "1", digest),
           entry("\"debug.log\"", "1", digest),
           entry("\"a.lua\"", "1", digest.substr(1)),
           std::string(
               "{\"schema\":2,\"addon\":\"Velbrook\",\"addon_version\":\"1\",\"files\":[]}"),
           std::string("{\"schema\":1,\"addon\":\"Other\",\"addon_version\":\"1\",\"files\":[]}"),
           std::string("{\"schema\":1,\"addon\":\"Velbrook\",\"addon_version\":\"\",\"files\":[]}"),
           std::string("{\"schema\":1,\"addon\":\"Velbrook\",\"addon_version\":\"1\",\"files\":[{"
                       "\"path\":\"a\",\"size\":1,\"sha256\":\"" +
                       digest +
                       "\"},{\"path\":\"A\","
                       "\"size\":1,\"sha256\":\"" +
                       digest + "\"}]}"),
           std::string(
               "{\"schema\":1,\"addon\":\"Velbrook\",\"addon_version\":\"\xc3\xa9\",\"files\":[]}"),
           std::string("not json"),
       }) {
    files::atomic_replace(path, bad);
    EXPECT_FALSE(read_installed_manifest(path)) << bad;
  }
  files::atomic_replace(path, entry("\"a//b.lua\"", "0", digest));
  ASSERT_TRUE(read_installed_manifest(path));
  EXPECT_EQ(read_installed_manifest(path)->files[0].relative_path, "a/b.lua");
  EXPECT_FALSE(read_installed_manifest(temp.file("missing.json")));
}

}  // namespace
}  // namespace velbrook::addon_setup
