// The armory emulator answers the four queries of the contract, refuses any drift from their
// texts, and its fault switches misbehave as the resolvers' tests rely on.
#include <gtest/gtest.h>

#include "companion/common/http_transport.h"
#include "tests/support/armory_emulator_process.h"
#include "tests/support/fixtures.h"

namespace velbrook::testing {
namespace {

const char* CHARACTER_QUERY =
    "query($name: String!) { characters(where: {name: {eq: $name}}, first: 5) { totalCount nodes "
    "{ id name level renownRank career } } }";

class ArmoryEmulatorTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() { emulator = new ArmoryEmulatorProcess(); }
  static void TearDownTestSuite() {
    delete emulator;
    emulator = nullptr;
  }
  void SetUp() override { emulator->reset(); }

  http::Response ask(const std::string& query, const bj::object& variables) {
    http::Request request;
    request.method = "POST";
    request.url = emulator->graphql_url();
    request.body = json::canonical(bj::object{{"query", query}, {"variables", variables}});
    request.redirects = http::Redirects::follow_keeping_method;
    request.max_body_bytes = 1 << 20;
    return transport.send(request);
  }

  static inline ArmoryEmulatorProcess* emulator = nullptr;
  http::CurlTransport transport;
};

TEST_F(ArmoryEmulatorTest, AnswersTheContractsQueriesAndRefusesOthers) {
  struct Case {
    const char* name;
    std::string query;
    bj::object variables;
    int status;
    std::string body;  // empty: only the status is checked
  };
  const Case cases[] = {
      {"character by name",
       CHARACTER_QUERY,
       {{"name", "Brondrik"}},
       200,
       R"({"data":{"characters":{"nodes":[{"career":"IRON_BREAKER","id":"21001","level":40,"name":"Brondrik","renownRank":62}],"totalCount":1}}})"},
      {"no such character",
       CHARACTER_QUERY,
       {{"name", "Nobody"}},
       200,
       R"({"data":{"characters":{"nodes":[],"totalCount":0}}})"},
      {"items",
       "query($id_0: ID!, $id_1: ID!) { item_0: item(id: $id_0) { iconUrl } item_1: item(id: "
       "$id_1) { iconUrl } }",
       {{"id_0", "432801"}, {"id_1", "5"}},
       200,
       R"({"data":{"item_0":{"iconUrl":"https://armory.returnofreckoning.com/icon/10412"},"item_1":null}})"},
      {"talisman",
       "query($where_0: ItemFilterInput!) { talisman_0: items(where: $where_0, first: 20) { nodes "
       "{ id name iconUrl } pageInfo { hasNextPage } } }",
       {{"where_0", {{"name", {{"eq", "Talisman of Wounds"}}}, {"type", {{"eq", "ENHANCEMENT"}}}}}},
       200,
       R"({"data":{"talisman_0":{"nodes":[{"iconUrl":"https://armory.returnofreckoning.com/icon/8807","id":"920008","name":"Talisman of Wounds"}],"pageInfo":{"hasNextPage":false}}}})"},
      {"ability without stats",
       "query($id_0: ID!) { ability_0: ability(id: $id_0) { id name iconUrl abilityType "
       "specialization minLevel actionPointCost moraleLevel moraleCost castTime cooldown range } "
       "}",
       {{"id_0", "1418"}},
       200,
       R"({"data":{"ability_0":{"abilityType":"MORALE","actionPointCost":0,"castTime":0,"cooldown":60000,"iconUrl":"https://armory.returnofreckoning.com/icon/21418","id":"1418","minLevel":8,"moraleCost":100,"moraleLevel":1,"name":"Ironbreaker morale 1418","range":0,"specialization":0}}})"},
      {"character query with a blank more",
       std::string(CHARACTER_QUERY) + " ",
       {{"name", "Brondrik"}},
       400,
       ""},
      {"character query with a variable more",
       CHARACTER_QUERY,
       {{"name", "Brondrik"}, {"x", 1}},
       400,
       ""},
      {"item id as a number",
       "query($id_0: ID!) { item_0: item(id: $id_0) { iconUrl } }",
       {{"id_0", 432801}},
       400,
       ""},
      {"another field",
       "query($id_0: ID!) { item_0: item(id: $id_0) { iconUrl name } }",
       {{"id_0", "432801"}},
       400,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response answer = ask(c.query, c.variables);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
  // Every GraphQL request is in the log, headers and body as sent.
  bj::array log = emulator->requests();
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0].at("headers").at("Content-Type"), "application/json");
  EXPECT_EQ(
      testing::parse(std::string_view(log[0].at("body").as_string())).at("variables").at("name"),
      "Brondrik");
}

TEST_F(ArmoryEmulatorTest, FaultsMisbehaveOnlyForTheQueriesTheyName) {
  const bj::object brondrik = {{"name", "Brondrik"}};
  struct Case {
    const char* name;
    bj::object fault;
    int status;
    std::string body_start;
  };
  const Case cases[] = {
      {"HTTP error", {{"status", 503}}, 503, R"({"errors":)"},
      {"GraphQL errors beside the data",
       {{"graphql_errors", "nope"}},
       200,
       R"({"data":{"characters")"},
      {"oversized", {{"oversized", 40000}}, 200, R"({"padding":"xxx)"},
      {"not JSON", {{"malformed", "not_json"}}, 200, R"({"data": {)"},
      {"followed redirect", {{"redirect", true}, {"status", 308}}, 200, R"({"data":)"},
      {"a fault for other queries",
       {{"status", 500}, {"query_contains", "talisman_"}},
       200,
       R"({"data":)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator->reset();
    emulator->fault(c.fault);
    http::Response answer = ask(CHARACTER_QUERY, brondrik);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body.substr(0, c.body_start.size()), c.body_start);
    // A fault is used up by one answer unless it named other queries.
    EXPECT_EQ(ask(CHARACTER_QUERY, brondrik).status, 200);
  }
  emulator->reset();
  emulator->fault({{"status", 500}, {"query_contains", "talisman_"}});
  EXPECT_EQ(ask("query($where_0: ItemFilterInput!) { talisman_0: items(where: $where_0, first: "
                "20) { nodes { id name iconUrl } pageInfo { hasNextPage } } }",
                {{"where_0", {{"name", {{"eq", "x"}}}, {"type", {{"eq", "ENHANCEMENT"}}}}}})
                .status,
            500);
}

}  // namespace
}  // namespace velbrook::testing
