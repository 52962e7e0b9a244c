#include "companion/entry/worker_cli.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <iostream>
#include <memory>

#include "companion/base/errors.h"
#include "companion/common/cli.h"
#include "companion/common/json.h"
#include "companion/platform/process_control.h"
#include "companion/relay/credential_store.h"
#include "companion/state/state_store/repository.h"
#include "companion/watcher/watch_cycle.h"
#include "companion/watcher/watch_runtime.h"

namespace velbrook::entry {

using namespace watcher;

namespace {

struct CommandOptions {
  std::string log;
  std::string feedback_out;
  std::string state_db;
  std::int64_t ttl_seconds = DEFAULT_PUBLIC_STATE_TTL_SECONDS;
  std::string ebs_credential_file;
  double relay_timeout_seconds = RELAY_REQUEST_TIMEOUT_SECONDS;
  std::string event_log;
  double interval_seconds = DEFAULT_INTERVAL_SECONDS;
  double heartbeat_seconds = DEFAULT_HEARTBEAT_SECONDS;
  std::int64_t watch_tail_bytes = DEFAULT_WORKER_WATCH_TAIL_BYTES;
};

void add_common_options(CLI::App& command, CommandOptions& options) {
  command.add_option("--log", options.log, "Path to Velbrook.log")->required();
  command.add_option("--feedback-out", options.feedback_out, "Path to write Velbrook_Feedback.csv")
      ->required();
  command.add_option("--state-db", options.state_db, "SQLite companion state database")->required();
  command.add_option("--ttl-seconds", options.ttl_seconds, "Public state TTL in seconds");
  command
      .add_option("--ebs-credential-file", options.ebs_credential_file,
                  "Protected companion credential file for production EBS upload")
      ->required();
  command.add_option("--relay-timeout-seconds", options.relay_timeout_seconds,
                     "Relay request timeout in seconds (default: " +
                         json::float_text(RELAY_REQUEST_TIMEOUT_SECONDS) + ")");
  command.add_option("--event-log", options.event_log,
                     "Optional JSONL event log for companion polls");
}

int usage_failure(const CLI::App& command, const std::string& message) {
  std::cerr << WORKER_PROGRAM_NAME << ": " << message << "\n" << command.help();
  return 2;
}

bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

// Why a number of the command line cannot be used, or nothing. A number that is not finite,
// negative or huge would make the loop spin, wrap the expiry of the public state into the past,
// or read the log without bound. Small values are taken: the loop and the reader apply their
// own floors (0.25 s, 1024 bytes).
std::optional<std::string> out_of_bounds(const CommandOptions& options, bool is_watch) {
  if (options.ttl_seconds < 1 || options.ttl_seconds > MAX_TTL_SECONDS)
    return fmt::format("--ttl-seconds must be a whole number from 1 to {}", MAX_TTL_SECONDS);
  if (!within(options.relay_timeout_seconds, 0, MAX_RELAY_TIMEOUT_SECONDS) ||
      options.relay_timeout_seconds == 0)
    return fmt::format("--relay-timeout-seconds must be a number above 0 and at most {}",
                       MAX_RELAY_TIMEOUT_SECONDS);
  if (!is_watch) return std::nullopt;
  if (!within(options.interval_seconds, 0, MAX_INTERVAL_SECONDS))
    return fmt::format("--interval-seconds must be a number from 0 to {}", MAX_INTERVAL_SECONDS);
  if (!within(options.heartbeat_seconds, 0, MAX_HEARTBEAT_SECONDS))
    return fmt::format("--heartbeat-seconds must be a number from 0 (off) to {}",
                       MAX_HEARTBEAT_SECONDS);
  if (options.watch_tail_bytes < 0 || options.watch_tail_bytes > MAX_WATCH_TAIL_BYTES)
    return fmt::format("--watch-tail-bytes must be a whole number from 0 to {}",
                       MAX_WATCH_TAIL_BYTES);
  return std::nullopt;
}

int run_watch_command(WatchArgs args, std::shared_ptr<relay::CredentialStore> store,
                      const relay::UploadCredential& credential) {
  // The handlers come first, so a stop asked for while the database opens is not lost either;
  // they only note it, and the loop sees it within one interval (plus a relay call in flight).
  ForegroundStop stop;
  platform::StopSignals signals([&stop](int) { stop.request(); });
  auto repository = std::make_shared<state_store::StateStoreRepository>(args.options.state_db);
  std::shared_ptr<JsonlEventSink> sink;
  if (!args.options.event_log.empty())
    sink = std::make_shared<JsonlEventSink>(args.options.event_log);
  WatchRuntime runtime(std::move(args), repository, store, sink);
  runtime.update_credential(credential);
  return run_in_foreground(runtime, stop);
}

int run_once_command(WatchArgs& args) {
  apply_single_cycle_preparation(args);
  try {
    return run_once(args);
  } catch (const std::exception& e) {
    // Bridge errors, a lost state store authority and file-system failures all end the single
    // cycle with its text, never with an uncaught exception.
    std::cerr << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

namespace {

// The command line with the values it fills; kept whole so a later failure can show the usage of
// the command that was given.
struct WorkerParser {
  CLI::App app{std::string(WORKER_DESCRIPTION), std::string(WORKER_PROGRAM_NAME)};
  CommandOptions once_options, watch_options;
  CLI::App* once = nullptr;
  CLI::App* watch = nullptr;

  WorkerParser() {
    app.require_subcommand(1);
    once = app.add_subcommand("once", "Process the current log once and write feedback");
    watch = app.add_subcommand("watch", "Poll the log and write feedback repeatedly");
    add_common_options(*once, once_options);
    add_common_options(*watch, watch_options);
    watch->add_option("--interval-seconds", watch_options.interval_seconds);
    watch->add_option("--heartbeat-seconds", watch_options.heartbeat_seconds,
                      "Refresh feedback at this interval even when inputs are unchanged; disabled "
                      "by default");
    watch->add_option("--watch-tail-bytes", watch_options.watch_tail_bytes,
                      "After the startup full read, scan only this many recent log bytes when the "
                      "log changes");
  }

  std::optional<int> parse(const std::vector<std::string>& arguments, WatchArgs& args) {
    if (auto exit_code = cli::parse(app, arguments)) return exit_code;
    const bool is_watch = watch->parsed();
    const CommandOptions& options = is_watch ? watch_options : once_options;
    if (std::optional<std::string> refused = out_of_bounds(options, is_watch))
      return usage_failure(is_watch ? *watch : *once, *refused);
    args.options.command = is_watch ? "watch" : "once";
    args.options.log = options.log;
    args.options.feedback_out = options.feedback_out;
    args.options.state_db = options.state_db;
    args.options.ttl_seconds = options.ttl_seconds;
    args.options.event_log = options.event_log;
    args.options.interval_seconds = options.interval_seconds;
    args.options.heartbeat_seconds = options.heartbeat_seconds;
    args.options.watch_tail_bytes = options.watch_tail_bytes;
    args.services.armory = gamedata::ArmoryConnection::from_build_settings();
    args.relay.update([&](RelayAuthority& a) {
      a.ebs_credential_file = options.ebs_credential_file;
      a.relay_timeout_seconds = options.relay_timeout_seconds;
    });
    return std::nullopt;
  }
};

}  // namespace

void ForegroundStop::request() {
  std::lock_guard lock(mutex_);
  requested_ = true;
  if (target_) target_->set();
}

bool ForegroundStop::requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void ForegroundStop::attach(watcher::StopEvent& target) {
  std::lock_guard lock(mutex_);
  target_ = &target;
  if (requested_) target.set();
}

void ForegroundStop::detach() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

int run_in_foreground(WatchRuntime& runtime, ForegroundStop& stop) {
  runtime.start();
  // After the start, which clears the runtime's stop event: a stop asked for before is handed
  // on now instead of being lost.
  stop.attach(*runtime.stop_event());
  int code = 1;
  try {
    code = runtime.wait();
  } catch (const std::exception& e) {
    if (!stop.requested()) {
      std::cerr << e.what() << std::endl;
      code = 1;
    }
  }
  stop.detach();
  return stop.requested() ? 0 : code;
}

std::optional<int> parse_worker_arguments(const std::vector<std::string>& arguments,
                                          WatchArgs& args) {
  WorkerParser parser;
  return parser.parse(arguments, args);
}

int worker_main(const std::vector<std::string>& arguments) {
  WatchArgs args;
  WorkerParser parser;
  if (auto exit_code = parser.parse(arguments, args)) return *exit_code;

  // A credential problem is reported like a usage error: the command cannot run as given.
  const CLI::App& usage = parser.app;
  auto store = std::make_shared<relay::CredentialStore>(args.relay.get().ebs_credential_file);
  std::optional<relay::UploadCredential> credential;
  try {
    credential = store->load();
  } catch (const std::exception& e) {
    return usage_failure(usage, e.what());
  }
  if (!credential) return usage_failure(usage, std::string(MISSING_CREDENTIAL_MESSAGE));

  args.relay.update([&](RelayAuthority& a) { apply_upload_credential(a, credential); });

  if (args.options.command == "watch") {
    try {
      return run_watch_command(std::move(args), store, *credential);
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
  }
  args.relay.update([&](RelayAuthority& a) { a.credential_store = store; });
  return run_once_command(args);
}

}  // namespace velbrook::entry
