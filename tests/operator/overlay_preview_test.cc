// The overlay preview as the preview window asks for it: what viewers would get now under every
// rule of real publishing except the channel's pause, in the window's words when there is none,
// and never a relay call, an event or a change of what the relay serves.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "companion/common/files.h"
#include "companion/common/time.h"
#include "companion/common/value.h"
#include "companion/operator/dispatcher.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/operator_paths.h"
#include "companion/state/state_store/repository.h"
#include "tests/operator/service_fixture.h"
#include "tests/support/armory_emulator_process.h"

namespace velbrook::operator_service {
namespace {

namespace fs = std::filesystem;
using testing::CHANNEL_LOGIN;

constexpr const char* KEY = "Martyrs Square:Grimbold";

class OverlayPreview : public testing::PairedRelaySuite {
 protected:
  void SetUp() override {
    emulator().reset();
    paths = paths_inside(folder);
    store_credential(paths.credential_file());
    OperatorApiOptions options;
    options.armory = gamedata::ArmoryConnection{};  // no armory asked
    api = std::make_unique<OperatorApi>(paths, std::move(options));
    store = std::make_unique<state_store::StateStoreRepository>(paths.state_db_path);
  }
  void TearDown() override { api->shutdown(); }

  // The addon's newest line; recorded by the store as the watcher would when record is true.
  void play(const bj::object& snapshot, bool record = true) {
    if (record) store->registry().observe_snapshot(snapshot, store->now_utc());
    const std::string prefix =
        testing::textlog_prefix(time::local_text(time::system_clock().now()));
    fs::create_directories(fs::path(log()).parent_path());
    files::atomic_replace(log(), prefix + testing::line_of(snapshot) + "\n");
  }
  std::string log() const { return bridge_log_path(paths.default_install_root); }

  static bj::object grimbold() {
    bj::object record = testing::snapshot_record("s1", 1);
    record["character"].as_object()["key"] = KEY;
    return record;
  }

  bj::value preview() { return dispatch_preview(*api, "get_preview_document", bj::object()); }
  static std::string error_of(const bj::value& result) {
    return value::as_text(value::member(result, "error"));
  }

  testing::TempFolder folder;
  OperatorPaths paths;
  std::unique_ptr<OperatorApi> api;
  std::unique_ptr<state_store::StateStoreRepository> store;
};

TEST_F(OverlayPreview, ShowsWhatViewersWouldGetEvenWhilePaused) {
  play(grimbold());
  ASSERT_EQ(dispatch(*api, "approve", bj::object{{"key", KEY}}).at("action"), "approved");
  ASSERT_TRUE(
      dispatch(*api, "sharing_set",
               bj::object{{"category", "currencies"}, {"is_public", false}, {"observed_key", KEY}})
          .as_object()
          .contains("is_public"));
  dispatch(*api, "set_publishing", bj::object{{"enabled", false}});
  serve_public_state();
  emulator().reset();
  const std::string events_before = files::read_bytes(paths.event_log_path);

  bj::value result = preview();
  ASSERT_EQ(result.at("ok"), true) << json::canonical(result);
  const bj::object& state = result.at("state").as_object();
  EXPECT_EQ(state.at("character").at("name"), "Grimbold");
  EXPECT_EQ(state.at("channel").at("twitch_login"), CHANNEL_LOGIN);
  for (const char* category : {"stats", "equipped_gear", "build"})
    EXPECT_TRUE(state.contains(category)) << category;
  // The streamer's own choice holds in the preview as in publishing.
  EXPECT_FALSE(state.contains("currencies"));

  EXPECT_TRUE(emulator().requests().empty());
  EXPECT_TRUE(relay_serves());
  EXPECT_EQ(files::read_bytes(paths.event_log_path), events_before);
}

TEST_F(OverlayPreview, SaysWhyThereIsNothingToPreview) {
  EXPECT_EQ(error_of(preview()), "Log into a character, then refresh the preview.");

  // Seen by the addon but never recorded or approved.
  play(grimbold(), /*record=*/false);
  EXPECT_EQ(error_of(preview()), "Approve this character in the Companion first.");
  play(grimbold());
  EXPECT_EQ(error_of(preview()), "Approve this character in the Companion first.");

  dispatch(*api, "approve", bj::object{{"key", KEY}});
  ASSERT_EQ(preview().at("ok"), true);
  fs::last_write_time(log(), fs::file_time_type::clock::now() - std::chrono::seconds(181));
  EXPECT_EQ(error_of(preview()), "The game data is no longer current.");

  bj::object hidden = testing::snapshot_record("s1", 2);
  hidden["export_enabled"] = false;
  hidden.erase("character");
  play(hidden, /*record=*/false);
  EXPECT_EQ(error_of(preview()), "Enable Export in the game addon first.");

  api->shutdown();
  EXPECT_EQ(error_of(preview()), "The Companion is closing.");
}

// What the armory added to a public state: the character's id, the icons of items and talismans,
// and the abilities with metadata.
struct Enrichment {
  std::int64_t armory_id = 0;
  int icons = 0;
  std::size_t abilities = 0;
  bool operator==(const Enrichment&) const = default;
};

Enrichment enrichment_of(const bj::value& state) {
  Enrichment found;
  found.armory_id = value::to_int(value::member(value::member(&state, "character"), "armory_id"));
  const bj::value* slots = value::member(value::member(&state, "equipped_gear"), "slots");
  for (const bj::value& slot : slots && slots->is_array() ? slots->get_array() : bj::array()) {
    const bj::value* item = value::member(&slot, "item");
    found.icons += value::member(item, "armory_icon") != nullptr;
    const bj::value* talismans = value::member(item, "talisman_slots");
    for (const bj::value& t :
         talismans && talismans->is_array() ? talismans->get_array() : bj::array())
      found.icons += value::member(value::member(&t, "talisman"), "armory_icon") != nullptr;
  }
  const bj::value* abilities = value::member(value::member(&state, "build"), "abilities");
  found.abilities = abilities && abilities->is_object() ? abilities->get_object().size() : 0;
  return found;
}

// The preview shows what the watcher's resolvers learned, read from their caches: it sends the
// armory nothing.
TEST_F(OverlayPreview, ShowsTheArmorysDataFromTheCachesAndAsksTheArmoryNothing) {
  testing::ArmoryEmulatorProcess armory;
  api->shutdown();
  OperatorApiOptions options;
  options.armory = gamedata::ArmoryConnection{armory.graphql_url(), {}, nullptr};
  api = std::make_unique<OperatorApi>(paths, std::move(options));
  play(grimbold());
  ASSERT_EQ(dispatch(*api, "approve", bj::object{{"key", KEY}}).at("action"), "approved");
  dispatch(*api, "start_services", bj::object());

  std::optional<bj::value> served;
  for (int n = 0; n < 600; ++n) {
    served = paired->served();
    if (served) {
      const Enrichment now = enrichment_of(*served);
      if (now.armory_id && now.icons && now.abilities) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(served);
  const Enrichment published = enrichment_of(*served);
  ASSERT_EQ(published.armory_id, 21002) << "the relay never served the armory's data";
  EXPECT_GT(published.icons, 0);
  EXPECT_GT(published.abilities, 0u);

  // The watcher stops; the game now shows an item nobody has looked up. A lookup would ask for it.
  dispatch(*api, "stop_services", bj::object());
  bj::object changed = grimbold();
  changed["sequence"] = 2;
  bj::object& first_item =
      changed["equipped_gear"].as_object()["slots"].as_array()[0].as_object()["item"].as_object();
  const bool first_had_icon = value::member(
      value::member(&served->at("equipped_gear").at("slots").at(0), "item"), "armory_icon");
  first_item["item_id"] = 987654;
  play(changed);
  armory.reset();
  const bj::value result = preview();
  ASSERT_EQ(result.at("ok"), true) << json::canonical(result);
  const Enrichment previewed = enrichment_of(result.at("state"));
  EXPECT_EQ(previewed.armory_id, published.armory_id);
  EXPECT_EQ(previewed.abilities, published.abilities);
  EXPECT_GE(previewed.icons, published.icons - (first_had_icon ? 1 : 0));
  // A worker the preview had started would ask at once; give it a moment to show up.
  for (int n = 0; n < 20 && armory.requests().empty(); ++n)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(armory.requests().empty()) << json::canonical(armory.requests());
}

TEST_F(OverlayPreview, ThePreviewEntranceReachesOnlyThePreview) {
  for (const char* operation : {"get_state", "approve", "get_overlay_preview_document"})
    EXPECT_EQ(error_of(dispatch_preview(*api, operation, bj::object())),
              std::string("unknown operation ") + operation);
  EXPECT_EQ(error_of(dispatch_preview(*api, "get_preview_document", bj::object{{"x", 1}})),
            "unexpected argument x");
}

}  // namespace
}  // namespace velbrook::operator_service
