// velbrook-extract-mastery: extracts the 72 mastery-path backdrops from the client's archives as
// PNG files with their provenance manifest. Exit 0 when all 72 were converted, 1 when some were
// not, 2 for a usage error or a failure of the whole run.
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "companion/assets/mastery_extraction.h"
#include "companion/common/cli.h"
#include "tools/extraction/tool_support.h"

namespace {

namespace assets = velbrook::assets;
namespace extraction_tools = velbrook::extraction_tools;

constexpr const char* PROGRAM = "velbrook-extract-mastery";

}  // namespace

int run(int argc, char** argv) {
  CLI::App app("Extract the 72 RoR mastery-tree DDS textures and convert them to PNG.", PROGRAM);
  // The defaults are worked out before parsing so the help text can show them. They also sit
  // outside the try block below, so a failure here passes to run_command, which puts the program
  // name before the message and exits 2.
  std::string game_root = extraction_tools::default_game_root();
  std::string hashfile(assets::DEFAULT_HASHFILE);
  std::string output =
      extraction_tools::generated_root() + "/" + std::string(assets::DEFAULT_MASTERY_OUTPUT);
  // Stays empty unless --archive is given, and extract_mastery_icons receives it either way.
  // Values keep command-line order because that is the search order.
  std::vector<std::string> archives;
  app.add_option("--game-root", game_root, "game install folder")->capture_default_str();
  app.add_option("--hashfile", hashfile, "EasyMYP hash list")->capture_default_str();
  app.add_option("--output", output, "folder of the PNG files")->capture_default_str();
  app.add_option("--archive", archives,
                 "an archive to search, in order (repeatable; replaces interface.myp, art.myp, "
                 "art2.myp, art3.myp)")
      ->take_all();
  // A code comes back when parsing has already settled the run, so the work below starts only when
  // there is none.
  if (auto code = velbrook::cli::parse(app, std::vector<std::string>(argv + 1, argv + argc)))
    return *code;

  try {
    // Relative paths are resolved against the working directory, in place, so the extraction gets
    // full paths.
    for (std::string& archive : archives) archive = extraction_tools::absolute(archive);
    assets::MasteryExtractionResult result = assets::extract_mastery_icons(
        extraction_tools::absolute(game_root), hashfile, extraction_tools::absolute(output),
        archives, {}, velbrook::platform::Env::system(),
        extraction_tools::progress_line("converting"));
    // Warnings do not touch the exit code; failures do. Both go to standard output with the
    // results.
    for (const std::string& warning : result.warnings) std::cout << warning << "\n";
    for (const assets::MasteryArtifact& artifact : result.artifacts)
      std::cout << fmt::format("CONVERTED {} path={} archive={} source={} -> {}\n", artifact.career,
                               artifact.path_index,
                               std::filesystem::path(artifact.archive).filename().string(),
                               artifact.archive_path, artifact.output_path);
    for (const std::string& failure : result.failures) std::cout << failure << "\n";
    // The missing figure counts failure lines, while extracted counts sources read, so a texture
    // that was read but not converted can appear in both.
    std::cout << fmt::format("SUMMARY requested={} extracted={} converted={} missing={}\n",
                             assets::MASTERY_TEXTURE_COUNT, result.sources_read,
                             result.artifacts.size(), result.failures.size());
    // Both tests are needed: 71 artifacts with an empty failure list still gives 1.
    return result.failures.empty() && result.artifacts.size() == assets::MASTERY_TEXTURE_COUNT ? 0
                                                                                               : 1;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 2;
  }
}

int main(int argc, char** argv) {
  return extraction_tools::run_command(PROGRAM, [&] { return run(argc, argv); });
}
