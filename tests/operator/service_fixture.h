// The relay emulator with one channel paired for a whole suite, and what the operator tests do
// with it: store the channel's credential where a service will find it, and have the relay serve
// a public state so that a clear can be seen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "companion/common/time.h"
#include "companion/common/value.h"
#include "companion/operator/operator_paths.h"
#include "companion/platform/data_protection.h"
#include "companion/relay/credential_store.h"
#include "companion/watcher/relay_publishing.h"
#include "tests/support/fixtures.h"
#include "tests/watcher/paired_relay.h"

namespace velbrook::testing {

inline constexpr const char* CHANNEL_ID = "4242";
inline constexpr const char* CHANNEL_LOGIN = "streamer";

class PairedRelaySuite : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    paired = PairedRelay::start(CHANNEL_ID, CHANNEL_LOGIN);
    ASSERT_TRUE(paired);
  }
  static void TearDownTestSuite() { paired.reset(); }

 protected:
  static relay::testing::EmulatorProcess& emulator() { return *paired->emulator; }
  static const std::string& token() { return paired->upload_token; }

  // A service's paths with every per-user folder inside root (home, roaming, the Wine prefix) and
  // the event log in it too (a source checkout keeps process files in its own .tmp), the state
  // folder made.
  static operator_service::OperatorPaths paths_inside(const TempFolder& root_folder) {
    const std::string root = root_folder.path().string();
    operator_service::OperatorPaths paths = operator_service::resolve_operator_paths(
        [root](std::string_view name) -> std::optional<std::string> {
          if (name == "HOME") return root;
          if (name == "APPDATA") return root + "/roaming";
          if (name == "WINEPREFIX") return root + "/prefix";
          return std::nullopt;
        },
        VELBROOK_SOURCE_ROOT);
    paths.event_log_path = root_folder.file("companion-events.jsonl");
    std::filesystem::create_directories(paths.state_folder());
    return paths;
  }

  // The paired channel's credential as the active record of credential_file.
  static relay::UploadCredential store_credential(const std::string& credential_file) {
    relay::CredentialStore store(credential_file, {platform::owner_only_protection()});
    return store.promote_staged(
        store.stage(emulator().base_url(), CHANNEL_ID, CHANNEL_LOGIN, token()));
  }

  // Puts a public state of the channel on the relay, valid for ten minutes.
  static void serve_public_state() {
    bj::object document = fixture_json("snapshots/public-state.json").as_object();
    auto now = time::system_clock().now();
    document["generated_utc"] = time::utc_text(now);
    document["expires_utc"] = time::utc_text(now + std::chrono::minutes(10));
    document["channel"] = {{"twitch_channel_id", CHANNEL_ID}, {"twitch_login", CHANNEL_LOGIN}};
    watcher::upload_public_state(emulator().base_url(), document, token(), CHANNEL_ID);
    ASSERT_TRUE(paired->served());
  }

  // The relay state calls made since the last reset, by method.
  static int relay_state_calls(const std::string& method) {
    int calls = 0;
    for (const auto& request : emulator().requests())
      if (value::as_text(value::member(request, "path")) == watcher::RELAY_STATE_PATH &&
          value::as_text(value::member(request, "method")) == method)
        ++calls;
    return calls;
  }

  static bool relay_serves() { return paired->served().has_value(); }

  static inline std::optional<PairedRelay> paired;
};

}  // namespace velbrook::testing
