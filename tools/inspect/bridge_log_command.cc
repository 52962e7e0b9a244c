// velbrook-inspect bridge-log PATH [--tail BYTES]: what the companion reads from a bridge log.
#include <iostream>

#include "companion/bridge/reader.h"
#include "companion/common/cli.h"
#include "companion/common/json.h"
#include "tools/inspect/commands.h"

namespace velbrook::inspect {

int bridge_log_command(const Arguments& arguments) {
  CLI::App app("Print what the companion reads from a bridge log, as one JSON object.",
               "velbrook-inspect bridge-log");
  std::string path;
  std::uint64_t tail = 0;
  app.add_option("PATH", path, "the bridge log (logs/Velbrook.log under the game folder)")
      ->required();
  auto* tail_option =
      app.add_option("--tail", tail, "read only the newest BYTES, as the watcher does");
  if (auto code = cli::parse(app, arguments)) return *code;

  using namespace velbrook::bridge;
  bridge::Reader reader;
  bridge::SnapshotReadResult result = tail_option->count()
                                          ? reader.load_latest_snapshot_recent(path, tail)
                                          : reader.load_latest_snapshot(path);
  boost::json::object out = result.to_json();
  auto record = [](const bridge::Record& r) {
    return r ? boost::json::value(*r) : boost::json::value(nullptr);
  };
  out["terminal_goodbye"] = record(terminal_goodbye_for_snapshot(result));
  out["goodbye_before_new_session_hello"] = record(goodbye_before_new_session_hello(result));
  // Document order, not sorted: the fields in their own order and the roster in order of first
  // appearance, as the reader produced them.
  std::cout << json::write(out, {.sort_keys = false}) << std::endl;
  return 0;
}

}  // namespace velbrook::inspect
