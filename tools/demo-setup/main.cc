// velbrook-demo-setup: a developer command for the demo and the process-level tests. It plays the
// streamer against a local relay emulator: enters a pairing's user code through the emulator's
// local endpoint, as the streamer would on Twitch, which no operator service can do. For the
// process-level tests that run the headless watcher without an operator service, it also pairs a
// channel through the pairing protocol and approves the character of a bridge log in the state
// store, with the library calls the operator window makes; nothing here decides anything of its
// own.
//
//   velbrook-demo-setup enter-code --relay-url URL --user-code CODE --channel-id ID
//                                  --channel-login LOGIN
//   velbrook-demo-setup pair --relay-url URL --credential-file FILE --channel-id ID
//                            --channel-login LOGIN
//   velbrook-demo-setup approve --state-db FILE --channel-login LOGIN
//                               (--observed-key KEY | --log FILE)
//   velbrook-demo-setup served --relay-url URL --channel-id ID
//   velbrook-demo-setup fault --relay-url URL --body JSON
//   velbrook-demo-setup finish-setup --game-root DIR
//
// `served` prints one line that sums up what viewers of the channel are served now; `fault` hands
// the emulator a fault to inject (its /__emulator/faults body). `finish-setup` walks the operator
// service's first-run setup to its end for this process's per-user state (as the window's setup
// wizard does: the game folder, the addon installed, its enabling confirmed, finish), for a run
// that opens the window on a streamer who set up long ago; Twitch must be paired already.
//
// Secrets never reach the output: it prints the credential's printable form.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companion/base/errors.h"
#include "companion/bridge/reader.h"
#include "companion/common/cli.h"
#include "companion/common/http_transport.h"
#include "companion/common/json.h"
#include "companion/common/value.h"
#include "companion/operator/dispatcher.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/operator_paths.h"
#include "companion/relay/credential_store.h"
#include "companion/relay/pairing.h"
#include "companion/relay/relay_conventions.h"
#include "companion/state/state_store/repository.h"

namespace {

namespace bj = boost::json;
using namespace velbrook;

constexpr auto PAIRING_WAIT_LIMIT = std::chrono::seconds(60);

// One call to the emulator's local control endpoints.
http::Response emulator_control(const std::string& relay_url, const std::string& method,
                                const std::string& path, std::optional<std::string> body = {}) {
  http::Request request;
  request.method = method;
  std::string origin = relay::canonical_relay_url(relay_url);
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  request.url = origin + path;
  if (body) request.body = std::move(*body);
  request.max_body_bytes = 1 << 22;
  request.timeout = std::chrono::seconds(10);
  return http::default_transport().send(request);
}

// The streamer enters the code on Twitch; the emulator's local endpoint stands in for that page.
int enter_code_at_emulator(const std::string& relay_url, const std::string& user_code,
                           const std::string& channel_id, const std::string& channel_login) {
  http::Response answer = emulator_control(
      relay_url, "POST", "/__emulator/pairings/enter",
      json::canonical(bj::object{
          {"user_code", user_code}, {"channel_id", channel_id}, {"channel_login", channel_login}}));
  if (answer.status != 200)
    throw BridgeError(ErrorCode::relay_rejected,
                      "the relay emulator did not take the user code (HTTP " +
                          std::to_string(answer.status) + ")");
  return 0;
}

int fault(const std::string& relay_url, const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object())
    throw BridgeError(ErrorCode::usage, "--body must be a JSON object");
  http::Response answer =
      emulator_control(relay_url, "POST", "/__emulator/faults", json::canonical(*parsed));
  if (answer.status != 204)
    throw BridgeError(ErrorCode::relay_rejected, "the relay emulator refused the fault (HTTP " +
                                                     std::to_string(answer.status) + ")");
  return 0;
}

int pair(const std::string& relay_url, const std::string& credential_file,
         const std::string& channel_id, const std::string& channel_login) {
  relay::PairingSession session = relay::create_pairing(relay_url);
  std::cerr << "user code " << session.user_code << "\n";
  enter_code_at_emulator(relay_url, session.user_code, channel_id, channel_login);

  const auto deadline = std::chrono::steady_clock::now() + PAIRING_WAIT_LIMIT;
  relay::PollResult result = relay::poll_pairing(session);
  while (!result.delivered()) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw BridgeError(ErrorCode::unavailable, "the pairing was not delivered in time");
    std::this_thread::sleep_for(std::chrono::seconds(std::max(1, session.poll_after_seconds)));
    result = relay::poll_pairing(session);
  }

  // Stage, commit at the relay, then promote: a credential the relay never confirmed is never
  // the active one.
  relay::CredentialStore store(credential_file);
  relay::UploadCredential staged =
      store.stage(session.relay_url, result.channel_id, result.channel_login, result.upload_token);
  relay::commit_pairing(session, result.commit_token);
  relay::UploadCredential active = store.promote_staged(staged);
  bj::object out = active.to_json();
  out["credential_file"] = store.path();
  out["protection"] = store.protection();
  std::cout << json::canonical(out) << std::endl;
  return 0;
}

int approve(const std::string& state_db, const std::string& channel_login, std::string observed_key,
            const std::string& log) {
  bj::value character;
  if (!log.empty()) {
    bridge::SnapshotReadResult read = bridge::Reader().load_latest_snapshot(log);
    if (read.characters.empty())
      throw BridgeError(ErrorCode::not_found, "the log names no character yet");
    const bridge::RosterEntry& entry = read.characters.back();
    observed_key = entry.key;
    character = entry.to_json();
  }
  if (observed_key.empty())
    throw BridgeError(ErrorCode::usage, "--observed-key or --log is required");
  state_store::StateStoreRepository repository(state_db);
  bj::object result = repository.registry().set_approval(
      channel_login, observed_key, true, character.is_object() ? &character : nullptr);
  std::cout << json::canonical(result) << std::endl;
  return 0;
}

std::string text_of(const bj::value* v) {
  if (!v) return "";
  if (v->is_string()) return std::string(v->get_string());
  if (v->is_int64()) return std::to_string(v->get_int64());
  return "";
}

int served(const std::string& relay_url, const std::string& channel_id) {
  http::Response answer = emulator_control(
      relay_url, "GET", "/__emulator/state/" + http::percent_encode_segment(channel_id));
  if (answer.status == 404) {
    std::cout << "viewers see: nothing (no public state)" << std::endl;
    return 0;
  }
  auto parsed = json::parse(answer.body);
  const bj::value* document =
      parsed && parsed->is_object() ? parsed->as_object().if_contains("document") : nullptr;
  if (answer.status != 200 || !document || !document->is_object())
    throw BridgeError(ErrorCode::relay_rejected,
                      "the relay emulator answered HTTP " + std::to_string(answer.status));
  const bj::object& state = document->get_object();
  const bj::value* character = state.if_contains("character");
  auto field = [&](std::string_view name) {
    return character && character->is_object() ? text_of(character->get_object().if_contains(name))
                                               : "";
  };
  std::string sections;
  for (std::string_view name : {"progression", "stats", "activity", "currencies", "equipped_gear",
                                "build", "live_events"}) {
    if (!state.contains(name)) continue;
    if (!sections.empty()) sections += ", ";
    sections += name;
  }
  const bj::value* source = state.if_contains("source");
  std::string sequence = source && source->is_object()
                             ? text_of(source->get_object().if_contains("snapshot_sequence"))
                             : "";
  // What the armory added: the character's id, the icons of items and talismans, and the
  // abilities that carry their metadata.
  int icons = 0;
  const bj::value* slots = value::member(state.if_contains("equipped_gear"), "slots");
  if (slots && slots->is_array())
    for (const bj::value& slot : slots->get_array()) {
      const bj::value* item = value::member(&slot, "item");
      icons += value::member(item, "armory_icon") != nullptr;
      const bj::value* talismans = value::member(item, "talisman_slots");
      if (talismans && talismans->is_array())
        for (const bj::value& talisman : talismans->get_array())
          icons += value::member(value::member(&talisman, "talisman"), "armory_icon") != nullptr;
    }
  const bj::value* abilities = value::member(state.if_contains("build"), "abilities");
  const std::size_t described =
      abilities && abilities->is_object() ? abilities->get_object().size() : 0;
  const std::string armory_id = field("armory_id");
  std::cout << "viewers see: " << field("name") << " (" << field("career_name") << ", level "
            << field("level") << ", renown " << field("renown_rank") << ") with "
            << (sections.empty() ? "no sections" : sections) << "; armory id "
            << (armory_id.empty() ? "none" : armory_id) << ", " << icons << " armory icons, "
            << described << " abilities described; snapshot " << sequence << std::endl;
  return 0;
}

int finish_setup(const std::string& game_root) {
  namespace op = operator_service;
  op::OperatorApi api(op::operator_paths_of_this_process());
  const std::pair<const char*, bj::object> steps[] = {
      {"setup_set_game_root", {{"path", game_root}}},
      {"setup_sync_addon", {}},
      {"setup_acknowledge_addon_enabled", {}},
      {"setup_finish", {}},
  };
  for (const auto& [operation, arguments] : steps) {
    const bj::value answer = op::dispatch(api, operation, arguments);
    const bj::object* result = answer.if_object();
    if (!result || result->if_contains("error") || !value::is_true(result->if_contains("ok"))) {
      std::cerr << "velbrook-demo-setup: " << operation << " failed: " << json::canonical(answer)
                << "\n";
      return 1;
    }
  }
  const bj::value status = op::dispatch(api, "get_setup_status", bj::object());
  const bj::value* step = status.is_object() ? status.as_object().if_contains("step") : nullptr;
  if (!step || !step->is_string() || step->as_string() != "complete") {
    std::cerr << "velbrook-demo-setup: the setup did not complete: " << json::canonical(status)
              << "\n";
    return 1;
  }
  std::cout << "setup complete for " << game_root << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Velbrook demo setup: the streamer's side of a relay emulator"};
  app.require_subcommand(1);
  std::string relay_url, credential_file, channel_id, channel_login, state_db, observed_key, log,
      user_code;

  CLI::App* enter_command = app.add_subcommand(
      "enter-code", "Enter a pairing's user code at the relay emulator, as on Twitch");
  enter_command->add_option("--relay-url", relay_url, "Relay emulator base URL")->required();
  enter_command->add_option("--user-code", user_code, "The pairing's user code")->required();
  enter_command->add_option("--channel-id", channel_id, "Twitch channel id (digits)")->required();
  enter_command->add_option("--channel-login", channel_login, "Twitch channel login")->required();

  CLI::App* pair_command =
      app.add_subcommand("pair", "Pair a channel through the pairing protocol");
  pair_command->add_option("--relay-url", relay_url, "Relay emulator base URL")->required();
  pair_command->add_option("--credential-file", credential_file, "Credential file to write")
      ->required();
  pair_command->add_option("--channel-id", channel_id, "Twitch channel id (digits)")->required();
  pair_command->add_option("--channel-login", channel_login, "Twitch channel login")->required();

  CLI::App* approve_command = app.add_subcommand("approve", "Approve a character for a channel");
  approve_command->add_option("--state-db", state_db, "SQLite companion state database")
      ->required();
  approve_command->add_option("--channel-login", channel_login, "Twitch channel login")->required();
  auto* key_option = approve_command->add_option("--observed-key", observed_key, "Character key");
  auto* log_option = approve_command->add_option("--log", log, "Bridge log naming the character");
  key_option->excludes(log_option);

  CLI::App* served_command = app.add_subcommand("served", "Sum up what viewers of a channel see");
  served_command->add_option("--relay-url", relay_url, "Relay emulator base URL")->required();
  served_command->add_option("--channel-id", channel_id, "Twitch channel id (digits)")->required();

  std::string fault_body;
  CLI::App* fault_command = app.add_subcommand("fault", "Make the relay emulator misbehave");
  fault_command->add_option("--relay-url", relay_url, "Relay emulator base URL")->required();
  fault_command->add_option("--body", fault_body, "The fault as a JSON object")->required();

  std::string game_root;
  CLI::App* setup_command =
      app.add_subcommand("finish-setup", "Walk the first-run setup to its end for this user");
  setup_command->add_option("--game-root", game_root, "The game folder")->required();

  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (auto code = cli::parse(app, arguments)) return *code;
  try {
    if (enter_command->parsed())
      return enter_code_at_emulator(relay_url, user_code, channel_id, channel_login);
    if (pair_command->parsed()) return pair(relay_url, credential_file, channel_id, channel_login);
    if (served_command->parsed()) return served(relay_url, channel_id);
    if (fault_command->parsed()) return fault(relay_url, fault_body);
    if (setup_command->parsed()) return finish_setup(game_root);
    return approve(state_db, channel_login, observed_key, log);
  } catch (const std::exception& error) {
    std::cerr << "velbrook-demo-setup: " << error.what() << "\n";
    return 1;
  }
}
