// velbrook-viewer-context: generates the local-only English viewer context catalog from the
// client's archives and, on request, the hashes-only baseline that ships with the program.
// Exit 0 when written, 1 for a catalog or file error, 2 for a usage error.
#include <filesystem>
#include <iostream>

#include "companion/assets/viewer_context_generation.h"
#include "companion/common/cli.h"
#include "companion/common/files.h"
#include "companion/common/resources.h"
#include "tools/extraction/tool_support.h"

namespace {

namespace assets = velbrook::assets;
namespace extraction_tools = velbrook::extraction_tools;

constexpr const char* PROGRAM = "velbrook-viewer-context";

}  // namespace

int run(int argc, char** argv) {
  CLI::App app("Generate the local-only English viewer context catalog", PROGRAM);
  // Taken from the generated root and not from --output, so choosing another output path does not
  // move this folder.
  const std::string data_local =
      extraction_tools::generated_root() + "/" + std::string(assets::DATA_LOCAL_FOLDER);
  // Looked up before parsing so the help text can show it, and outside the try block, so a failure
  // here exits 2 through run_command and not 1.
  std::string install_path = extraction_tools::default_game_root();
  std::string output =
      extraction_tools::generated_root() + "/" + std::string(assets::DEFAULT_OUTPUT_PATH);
  bool write_baseline = false;
  app.add_option("--install-path", install_path, "game install folder")->capture_default_str();
  app.add_option("--output", output, "catalog path (inside the generated data-local folder)")
      ->capture_default_str();
  app.add_flag("--write-baseline", write_baseline,
               "also write the hashes-only baseline to data/lore-source-baseline.json");
  // argv + 1 leaves out the program's own name. A returned code ends the run before anything is
  // generated.
  if (auto code = velbrook::cli::parse(app, std::vector<std::string>(argv + 1, argv + argc)))
    return *code;

  // From here on every standard exception, whether from generating, reading the counts or writing
  // the baseline, ends in exit 1.
  try {
    assets::GenerationResult result = assets::generate(extraction_tools::absolute(install_path),
                                                       extraction_tools::absolute(output),
                                                       extraction_tools::absolute(data_local));
    // The counts come from the catalog in memory, but the byte count is the size of the file on
    // disk. at() and as_object() throw if zones or scenarios is absent or not an object, which
    // also leads to exit 1.
    std::cout << "WROTE " << result.output_path
              << " zones=" << result.catalog.at("zones").as_object().size()
              << " scenarios=" << result.catalog.at("scenarios").as_object().size()
              << " bytes=" << velbrook::files::status(result.output_path).size << "\n";
    // The baseline is made from the same catalog object, after the catalog's own line is printed.
    // If writing it fails, the run exits 1 although WROTE has already appeared.
    if (write_baseline) {
      // This path is resolved under the program's resources, not the generated folder, and
      // --output has no effect on it.
      std::string baseline =
          velbrook::resources::resource_path(std::string(assets::LORE_BASELINE_PATH)).string();
      assets::write_baseline(baseline, result.catalog);
      std::cout << "WROTE_BASELINE " << baseline << "\n";
    }
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "ERROR: " << error.what() << std::endl;
    return 1;
  }
}

int main(int argc, char** argv) {
  // Catches what run lets escape before its own try block, such as a failed default folder lookup.
  return extraction_tools::run_command(PROGRAM, [&] { return run(argc, argv); });
}
