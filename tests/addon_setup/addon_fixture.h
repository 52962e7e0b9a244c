// A game folder with the install markers and small addon sources on a real disk (links and
// renames of folders need one), plus a snapshot of a tree to prove what a sync left alone.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "companion/platform/env.h"
#include "tests/support/fixtures.h"

namespace velbrook::testing {

namespace fs = std::filesystem;

// The files of a small addon of the given version: the four required files, a texture and the
// module description declaring the Lua and XML files.
inline std::map<std::string, std::string> addon_files(const std::string& version) {
  return {
      {"Velbrook.mod",
       "<?xml version=\"1.0\"?>\n<ModuleFile><UiMod name=\"Velbrook\" version=\"" + version +
           "\"><Files><File name=\"Velbrook.lua\"/><File name=\"Velbrook_Window.lua\"/>"
           "<File name=\"Velbrook_Window.xml\"/></Files></UiMod></ModuleFile>\n"},
      {"Velbrook.lua", "Velbrook = {version = \"" + version + "\"}\n"},
      {"Velbrook_Window.lua", "VelbrookWindow = {}\n"},
      {"Velbrook_Window.xml", "<Interface><Windows/></Interface>\n"},
      {"Textures/Icon.dds", "DDS " + version},
  };
}

// The folder as a map of relative path to content; a link shows as "-> target", a folder as "/".
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel] = "/";
    else
      out[rel] = files::read_bytes(it->path().string());
  }
  return out;
}

// A temporary game root with the markers, and addon sources below the same temporary folder.
class GameFolder {
 public:
  GameFolder() {
    for (const char* marker : {"interface.myp", "data.myp", "WAR.exe"})
      temp_.write("game/" + std::string(marker), "x");
  }
  std::string root() const { return temp_.file("game"); }
  std::string add_ons() const { return root() + "/Interface/AddOns"; }
  std::string destination() const { return add_ons() + "/Velbrook"; }
  const TempFolder& temp() const { return temp_; }

  // Writes an addon source of the given files at <name>/Velbrook and returns its path.
  std::string source(const std::string& name,
                     const std::map<std::string, std::string>& files) const {
    for (const auto& [path, bytes] : files) temp_.write(name + "/Velbrook/" + path, bytes);
    return temp_.file(name + "/Velbrook");
  }
  std::string source(const std::string& name, const std::string& version) const {
    return source(name, addon_files(version));
  }

 private:
  TempFolder temp_;
};

// An Env whose environment variables are the test's own.
class VariablesEnv final : public platform::EnvWrapper {
 public:
  explicit VariablesEnv(std::map<std::string, std::string> variables)
      : EnvWrapper(platform::Env::system()), variables_(std::move(variables)) {}
  std::optional<std::string> variable(const std::string& name) override {
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> variables_;
};

}  // namespace velbrook::testing
