// The armory GraphQL service's side of the companion's contract, in memory, from seeded data:
// exactly the four queries the resolvers send (character search by name, item icons by id,
// talismans by name, abilities by id with or without tooltip stats), recognised by their full
// text and variables; anything else is answered with a GraphQL error and status 400. Plus the
// local control endpoints under /__emulator/ that tests and the demo use.
//
// GraphQL: POST /graphql/ with Content-Type application/json and {"query", "variables"}.
//
// Seed (--data FILE, or POST /__emulator/data, which replaces the seed): an object with
//   "characters": [{"id", "name", "career", "level", "renownRank"}]  (Character nodes as served)
//   "items":      [{"id", "name", "iconUrl", "type"}]  ("type" "ENHANCEMENT" for talismans)
//   "abilities":  [{"id", "name", "iconUrl", "abilityType", "specialization", "minLevel",
//                   "actionPointCost", "moraleLevel", "moraleCost", "castTime", "cooldown",
//                   "range", "description"}]
// Each member is optional. Values are served exactly as seeded (so a test can seed an id
// "0123" or a fractional cost); lookups match "id" by its decimal text and "name" exactly.
// A description may hold {level}, {strength}, {ballisticSkill}, {intelligence} and
// {willpower}, replaced by the stats of the query; without stats no description is served.
//
// Control endpoints:
//   POST /__emulator/faults    the next `count` (default 1; 0 clears) GraphQL answers misbehave:
//       "status"          answer with this HTTP status and a GraphQL error body
//       "delay_ms"        wait this long before answering
//       "oversized"       a JSON object of this many bytes (true: 200000) in place of the body
//       "malformed"       true or "invalid_utf8", "not_json", "not_object": the body is that
//       "graphql_errors"  true or a message: an "errors" member is added to the answer
//       "data_null"       true: "data" is null
//       "body"            the exact body text
//       "redirect"        true (to /graphql/ itself) or a Location: answer 307 (or "status"
//                         when it is a 3xx)
//       "query_contains"  only queries holding this text misbehave; the others pass and do
//                         not count
//   DELETE /__emulator/faults  clears the pending fault
//   GET /__emulator/requests   {"requests": [{"method", "path", "headers", "body"}]}, the last
//                              200 GraphQL requests; DELETE clears them
//   GET /__emulator/data       the seed in force; POST replaces it (same format as --data)
#pragma once

#include <httplib.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "companion/common/json.h"

namespace velbrook::armory_emulator {

namespace bj = boost::json;

// The seed the emulator starts with when no --data file is given: the characters, gear and
// Ironbreaker abilities of the game-session scenario and the test fixtures.
const char* default_seed_text();

class ArmoryEmulator {
 public:
  // Raises velbrook::Error when the seed is not an object of arrays of objects.
  explicit ArmoryEmulator(const bj::value& seed);
  void install(httplib::Server& server);

  static constexpr const char* GRAPHQL_PATH = "/graphql/";
  static constexpr std::size_t REQUEST_LOG_SIZE = 200;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    httplib::Headers headers;
  };

  struct Fault {
    int remaining = 1;
    std::optional<int> status;
    std::optional<long> delay_ms;
    std::optional<std::size_t> oversized;
    std::optional<std::string> malformed;
    std::optional<std::string> graphql_errors;
    bool data_null = false;
    std::optional<std::string> body;
    std::optional<std::string> redirect;
    std::optional<std::string> query_contains;
  };

  void handle(const httplib::Request& request, httplib::Response& response);
  Answer control(const httplib::Request& request);
  Answer graphql(const httplib::Request& request, std::string* query_text);
  bj::value execute(const std::string& query, const bj::object& variables) const;
  void record(const httplib::Request& request);
  std::optional<Fault> take_fault(const std::string& query);
  Answer set_fault(const httplib::Request& request);
  static void apply(const Fault& fault, Answer& answer);
  static void check_seed(const bj::value& seed);

  mutable std::mutex mutex_;
  bj::object seed_;
  std::optional<Fault> fault_;
  std::deque<bj::object> requests_;
};

}  // namespace velbrook::armory_emulator
