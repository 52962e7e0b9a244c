// Which addresses count as our page, what the content filter blocks, and how a page's message
// is read.
#include "companion/shell/page_policy.h"

#include <gtest/gtest.h>

#include "companion/common/build_settings.h"

namespace velbrook::shell {
namespace {

namespace bj = boost::json;

TEST(PagePolicy, OnlyThePagesOwnAddressIsOurPage) {
  const std::string page = file_url("/opt/velbrook share/companion/ui/index.html");
  EXPECT_EQ(page, "file:///opt/velbrook%20share/companion/ui/index.html");
  const std::pair<std::string, bool> cases[] = {
      {page, true},
      {page + "#roster", true},
      {page + "?x=1", false},
      {page + ".evil", false},
      {"file:///opt/velbrook%20share/companion/ui/overlay-preview.html", false},
      {"file:///etc/passwd", false},
      {"http://127.0.0.1:8080/companion/ui/index.html", false},
      {"data:text/html,<p>hi</p>", false},
      {"", false},
  };
  for (const auto& [uri, ours] : cases) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(is_page_address(uri, page), ours);
  }
}

TEST(PagePolicy, ThePanelFoldersReachThePageAsFolderUrlsInOrder) {
  // A quote or a script end in a folder name stays inside its JSON text.
  EXPECT_EQ(panel_folders_script({"/home/a b/generated/frontend/panel", "/opt/x\"</script>/"}),
            "window.velbrookPanelFolders = Object.freeze([\"file:///home/a%20b/generated/frontend/"
            "panel/\",\"file:///opt/x%22%3C/script%3E/\"]);");
}

TEST(PagePolicy, TheFilterBlocksTheNetworkAndLetsOnlyTheImageHostsImagesThrough) {
  const bj::array rules = json::parse(content_filter_rules({})).value().as_array();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].at("trigger").at("url-filter"), "^https?:");
  EXPECT_EQ(rules[1].at("trigger").at("url-filter"), "^wss?:");
  for (const bj::value& rule : rules) EXPECT_EQ(rule.at("action").at("type"), "block");

  const bj::array preview =
      json::parse(content_filter_rules(build_settings::allowed_icon_hosts())).value().as_array();
  ASSERT_EQ(preview.size(), 4u);
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_EQ(preview[i].at("action").at("type"), "ignore-previous-rules");
    EXPECT_EQ(preview[i].at("trigger").at("resource-type"), bj::array{"image"});
  }
  EXPECT_EQ(preview[2].at("trigger").at("url-filter"), "^https://armory\\.returnofreckoning\\.com/")
      << "the host's dots are literal, and only HTTPS";
  EXPECT_EQ(preview[3].at("trigger").at("url-filter"),
            "^https://killboard\\.returnofreckoning\\.com/");
}

TEST(PagePolicy, AMessageNamesAnOperationAndItsArguments) {
  auto call = read_bridge_message(R"({"operation": "approve", "arguments": {"key": "k1"}})");
  ASSERT_TRUE(std::holds_alternative<BridgeCall>(call));
  EXPECT_EQ(std::get<BridgeCall>(call).operation, "approve");
  EXPECT_EQ(std::get<BridgeCall>(call).arguments, bj::value({{"key", "k1"}}));
  auto bare = read_bridge_message(R"({"operation": "get_state"})");
  ASSERT_TRUE(std::holds_alternative<BridgeCall>(bare));
  EXPECT_EQ(std::get<BridgeCall>(bare).arguments, bj::object());

  const std::pair<const char*, const char*> refused[] = {
      {"get_state", "the page sent a message that is not a JSON object"},
      {R"(["get_state"])", "the page sent a message that is not a JSON object"},
      {R"({"arguments": {}})", "operation must be a non-empty string"},
      {R"({"operation": ""})", "operation must be a non-empty string"},
      {R"({"operation": 7})", "operation must be a non-empty string"},
      {R"({"operation": "approve", "arguments": ["k1"]})", "arguments must be an object"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    auto answer = read_bridge_message(text);
    ASSERT_TRUE(std::holds_alternative<bj::value>(answer));
    EXPECT_EQ(std::get<bj::value>(answer), bj::value({{"error", error}}));
  }
}

}  // namespace
}  // namespace velbrook::shell
