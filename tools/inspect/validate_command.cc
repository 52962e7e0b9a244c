// velbrook-inspect validate: checks one JSON document the way the watcher does, so addon authors
// can try a record or a schema change before shipping it.

#include <iostream>
#include <string>
#include <vector>

#include "companion/bridge/reader.h"
#include "companion/common/cli.h"
#include "companion/common/json.h"
#include "tools/inspect/commands.h"

namespace velbrook::inspect {

namespace {

// Returns the exit code for a usage fault, so callers can print and leave in one statement.
int usage_error(const CLI::App& app, const std::string& message) {
  std::cerr << app.get_name() << ": " << message << "\n" << app.help();
  return 2;
}

}  // namespace

// Exits with 0 when the error list is empty and 1 when it is not. Exceptions from loading a
// document or schema are not caught here; they reach main, which answers with 2.
int validate_command(const Arguments& arguments) {
  CLI::App app{
      "Validate a snapshot or public state document, or any document against a schema file.",
      "velbrook-inspect validate"};
  std::string schema_file;
  std::vector<std::string> positionals;
  app.add_option("--schema", schema_file, "Run only the schema layer of this schema file");
  app.add_option("ARGS", positionals, "snapshot|public-state FILE, or FILE with --schema");
  // A value here means parsing has settled the outcome, and the command ends with that code.
  if (auto exit_code = cli::parse(app, arguments)) return *exit_code;

  bridge::Reader reader;
  bridge::ErrorList errors;
  if (!schema_file.empty()) {
    // The option takes its own value out of the list: "--schema s.json a.json" leaves one
    // positional, a.json.
    if (positionals.size() != 1) return usage_error(app, "--schema takes exactly one FILE");
    auto schema = reader.load_compiled_schema(schema_file);
    errors = bridge::schema_errors(bridge::load_json(positionals[0]), *schema);
  } else {
    // Without a schema file the first positional selects the contract and the second names the
    // document.
    if (positionals.size() != 2) return usage_error(app, "expected snapshot|public-state FILE");
    const std::string& kind = positionals[0];
    if (kind == "snapshot") {
      errors = reader.validate_addon_snapshot(bridge::load_json(positionals[1]));
    } else if (kind == "public-state") {
      errors = reader.validate_public_state_contract(bridge::load_json(positionals[1]));
    } else {
      return usage_error(app,
                         "unknown document kind " + kind + " (expected snapshot or public-state)");
    }
  }

  boost::json::array texts;
  // Copies each text, so errors is still intact for the exit code below.
  for (auto& text : errors) texts.emplace_back(text);
  boost::json::object out;
  out["errors"] = std::move(texts);
  std::cout << json::sorted_line(out) << std::endl;
  return errors.empty() ? 0 : 1;
}

}  // namespace velbrook::inspect
