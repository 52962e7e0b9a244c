#include "companion/gamedata/armory_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "tests/gamedata/armory_fakes.h"
#include "tests/support/memory_env.h"

namespace velbrook::gamedata {
namespace {

using testing::ARMORY_HOST;
using testing::KILLBOARD_HOST;
using testing::ScriptedArmory;

TEST(IconAddress, IconIdIsTheLastBareNumberOfThePath) {
  struct Case {
    const char* address;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"https://armory.example.test/icon/12345", 12345},
      {"https://armory.example.test/icons/12345/", 12345},
      {"https://armory.example.test/icon/12345//?size=64#x", 12345},
      {"https://armory.example.test/icon/12345.png", std::nullopt},
      {"https://armory.example.test/icon/0", std::nullopt},
      {"https://armory.example.test/icon/2147483647", 2147483647},
      {"https://armory.example.test/icon/2147483648", std::nullopt},
      {"https://armory.example.test/icon/-5", std::nullopt},
      {"https://armory.example.test/", std::nullopt},
      {"https://armory.example.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(icon_id_from_address(c.address), c.id) << c.address;
}

TEST(IconAddress, OnlyHttpsOnAnAllowedHostWithoutPortOrUserIsAllowed) {
  const std::vector<std::string> hosts = {ARMORY_HOST, KILLBOARD_HOST};
  struct Case {
    const char* address;
    bool allowed;
    std::optional<std::string> host;
  } cases[] = {
      {"https://armory.example.test/icon/1", true, "armory.example.test"},
      {"https://KILLBOARD.Example.Test/images/icons/x.png", true, "killboard.example.test"},
      {"https://armory.example.test:443/icon/1", true, "armory.example.test"},
      {"http://armory.example.test/icon/1", false, "armory.example.test"},
      {"https://armory.example.test:8443/icon/1", false, "armory.example.test"},
      {"https://user@armory.example.test/icon/1", false, "armory.example.test"},
      {"https://user:secret@armory.example.test/icon/1", false, "armory.example.test"},
      {"https://elsewhere.example.test/icon/1", false, "elsewhere.example.test"},
      {"https://armory.example.test.evil.test/icon/1", false, "armory.example.test.evil.test"},
      {"https://armory.example.test:99999/icon/1", false, std::nullopt},
      {"not an address", false, std::nullopt},
  };
  for (const Case& c : cases) {
    IconAddressCheck check = check_icon_address(c.address, hosts);
    EXPECT_EQ(check.allowed, c.allowed) << c.address;
    EXPECT_EQ(check.host, c.host) << c.address;
  }
}

TEST(ArmoryQuery, PostsCompactJsonWithItsHeadersAndFollowsMethodKeepingRedirects) {
  ScriptedArmory armory;
  armory.answer_json(bj::object{{"data", bj::object{}}});
  ArmoryConnection connection{"https://armory.test/graphql/", {}, &armory};
  bj::value answer = post_armory_query("query { x }", bj::object{{"b", 1}, {"a", "é"}}, 0.001, 1000,
                                       "probe lookup", connection);
  EXPECT_EQ(answer, (bj::object{{"data", bj::object{}}}));
  const std::vector<http::Request> requests = armory.sent();
  ASSERT_EQ(requests.size(), 1u);
  const http::Request& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://armory.test/graphql/");
  EXPECT_EQ(sent.body, R"({"query":"query { x }","variables":{"a":"\u00e9","b":1}})");
  EXPECT_EQ(sent.max_body_bytes, 1000u);
  EXPECT_EQ(sent.timeout, std::chrono::milliseconds(50));  // raised to the smallest time-out
  EXPECT_EQ(sent.redirects, http::Redirects::follow_keeping_method);
  auto header = [&](std::string_view name) {
    for (const auto& [key, value] : sent.headers)
      if (key == name) return value;
    return std::string();
  };
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("Content-Type"), "application/json");
  EXPECT_TRUE(header("User-Agent").starts_with("Velbrook/")) << header("User-Agent");
}

TEST(ArmoryQuery, AnythingButAWholeJsonAnswerFailsWithoutOutsideText) {
  struct Case {
    int status;
    std::string body;
    bool exceeded;
    std::string message;
  } cases[] = {
      {0, "", false, "probe lookup failed: refused"},  // no answer scripted: refused
      {500, "{\"secret\": 1}", false, "probe lookup failed: HTTP 500"},
      {302, "", false, "probe lookup failed: HTTP 302"},
      {200, "{\"data\": {}}", true, "probe lookup response was too large"},
      {200, "\"\xff\"", false, "probe lookup failed: response was not UTF-8"},
      {200, "{\"data\": ", false, "probe lookup failed: response was not JSON"},
  };
  for (const Case& c : cases) {
    ScriptedArmory armory;
    if (c.status) armory.answer(c.status, c.body, c.exceeded);
    try {
      post_armory_query("query { x }", {}, 1, 100, "probe lookup",
                        ArmoryConnection{"https://armory.test/", {}, &armory});
      ADD_FAILURE() << c.message;
    } catch (const BridgeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(CacheDocument, AnUnusableFileIsSetAsideAndAMissingOneIsNot) {
  struct Case {
    std::optional<std::string> text;
    bool loads;
  } cases[] = {
      {std::nullopt, false},
      {"{\"schema_version\": 3, \"x\": 1}", true},
      {"{\"schema_version\": 2}", false},
      {"{\"schema_version\": 3.0}", false},
      {"[1, 2]", false},
      {"{\"schema_version\": 3", false},
      {"\"\xff\"", false},
  };
  for (const Case& c : cases) {
    testing::MemoryEnv env;
    env.create_folders("/state");
    if (c.text) env.write_file_synced("/state/cache.json", *c.text, 0644);
    std::optional<bj::object> document = load_cache_document("/state/cache.json", 3, env);
    EXPECT_EQ(document.has_value(), c.loads) << c.text.value_or("(missing)");
    const bool set_aside = c.text && !c.loads;
    EXPECT_EQ(files::read_bytes_if_exists("/state/cache.json.rejected", env),
              set_aside ? c.text : std::nullopt);
    EXPECT_EQ(files::read_bytes_if_exists("/state/cache.json", env),
              set_aside ? std::nullopt : c.text);
  }
}

TEST(CacheDocument, IsWrittenSortedIndentedAsciiIntoFoldersThatMayNotExistYet) {
  testing::MemoryEnv env;
  write_cache_document("/new/folder/cache.json", bj::object{{"b", "é"}, {"a", 1}}, env);
  EXPECT_EQ(files::read_bytes("/new/folder/cache.json", env),
            "{\n  \"a\": 1,\n  \"b\": \"\\u00e9\"\n}\n");
}

}  // namespace
}  // namespace velbrook::gamedata
