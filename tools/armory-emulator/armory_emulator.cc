/*
 * Answers GraphQL requests over HTTP from a seeded JSON document, accepting a small set of exact
 * query texts and refusing others. handle() splits traffic by path: control requests read or
 * change the seed, the request log and the pending fault, while the rest are logged, answered from
 * the seed and then altered by a matching fault. graphql() checks the HTTP envelope and execute()
 * the query and its variables, throwing a Refusal that turns into status 400. Seed, log and fault
 * share one mutex, which is not held during an injected delay.
 */
#include "tools/armory-emulator/armory_emulator.h"

#include <algorithm>
#include <thread>

#include "companion/base/errors.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "tools/emulator-support/https_server.h"

namespace velbrook::armory_emulator {

namespace {

// Requests under this prefix are neither logged nor touched by faults, so a test can inspect and
// reset the emulator without disturbing what it measures.
constexpr std::string_view CONTROL_PREFIX = "/__emulator/";
constexpr std::size_t DEFAULT_OVERSIZED_BYTES = 200000;
// These page sizes repeat the `first: 5` and `first: 20` inside the query texts. They have to
// change together, or the pages stop matching what the queries ask for.
constexpr int CHARACTER_PAGE = 5;
constexpr int TALISMAN_PAGE = 20;

// The query texts as the service's clients send them. They are written out here again, apart
// from the companion's own builders, so that a builder that drifts from the contract is refused
// instead of agreed with.
const std::string CHARACTER_QUERY =
    "query($name: String!) { characters(where: {name: {eq: $name}}, first: 5) { totalCount nodes "
    "{ id name level renownRank career } } }";
// Queries are compared as whole strings, so the order and spacing of these names count. execute()
// lists the same fields again when it picks an ability's row, and the two lists must stay equal.
const std::string ABILITY_FIELDS =
    "id name iconUrl abilityType specialization minLevel actionPointCost moraleLevel moraleCost "
    "castTime cooldown range";
const std::string DESCRIPTION_FIELD =
    "description(stats: {level: $stat_level, strength: $stat_strength, ballisticSkill: "
    "$stat_ballistic, intelligence: $stat_intelligence, willpower: $stat_willpower})";
const std::string STAT_DEFINITIONS =
    "$stat_level: UnsignedByte!, $stat_strength: Int!, $stat_ballistic: Int!, "
    "$stat_intelligence: Int!, $stat_willpower: Int!";
// Query variable and the placeholder it fills in a seeded description.
const std::pair<const char*, const char*> STATS[] = {{"stat_level", "{level}"},
                                                     {"stat_strength", "{strength}"},
                                                     {"stat_ballistic", "{ballisticSkill}"},
                                                     {"stat_intelligence", "{intelligence}"},
                                                     {"stat_willpower", "{willpower}"}};

enum class Kind { items, talismans, abilities };

// Builds the one text accepted for `count` aliases. Two items give "query($id_0: ID!, $id_1: ID!)
// { item_0: item(id: $id_0) { iconUrl } item_1: item(id: $id_1) { iconUrl } }". `stats` adds its
// definitions for whichever kind is given but the description field only for abilities, so callers
// pass false for the others.
std::string aliased_query(Kind kind, std::size_t count, bool stats) {
  std::string definitions, fields;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) {
      definitions += ", ";
      fields += " ";
    }
    switch (kind) {
      case Kind::items:
        definitions += "$id_" + n + ": ID!";
        fields += "item_" + n + ": item(id: $id_" + n + ") { iconUrl }";
        break;
      case Kind::talismans:
        definitions += "$where_" + n + ": ItemFilterInput!";
        fields += "talisman_" + n + ": items(where: $where_" + n +
                  ", first: 20) { nodes { id name iconUrl } pageInfo { hasNextPage } }";
        break;
      case Kind::abilities:
        definitions += "$id_" + n + ": ID!";
        fields += "ability_" + n + ": ability(id: $id_" + n + ") { " + ABILITY_FIELDS +
                  (stats ? " " + DESCRIPTION_FIELD : "") + " }";
        break;
    }
  }
  if (stats) definitions += ", " + STAT_DEFINITIONS;
  return "query(" + definitions + ") { " + fields + " }";
}

// Not derived from std::exception, so the catch in handle() would not take it. Whoever calls
// execute() has to catch it, as graphql() does.
struct Refusal {
  std::string message;
};

// Empty text, signs and spaces are refused. Leading zeros pass, but ids are later compared as
// text, so "007" does not find a row seeded with 7.
bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The decimal text of a seeded id, whether seeded as a number or as text.
std::string id_text(const bj::value* id) {
  // A missing or unusable id becomes empty text, which matches no request because execute()
  // refuses empty ids.
  if (!id) return "";
  if (id->is_string()) return std::string(id->get_string());
  if (value::is_integer(id)) return std::to_string(value::integer_of(*id));
  return "";
}

bool name_is(const bj::object& row, const bj::string& name) {
  const bj::value* v = row.if_contains("name");
  return v && v->is_string() && v->get_string() == name;
}

// A field the seed lacks comes out as null instead of being left out, so a row has the requested
// members whatever was seeded.
bj::object pick(const bj::object& row, std::initializer_list<const char*> fields) {
  bj::object out;
  for (const char* field : fields) {
    const bj::value* v = row.if_contains(field);
    out[field] = v ? *v : bj::value(nullptr);
  }
  return out;
}

const bj::array& rows(const bj::object& seed, const char* name) {
  // The function returns a reference, so a list missing from the seed needs an empty array that
  // outlives the call.
  static const bj::array NONE;
  const bj::value* v = seed.if_contains(name);
  return v ? v->get_array() : NONE;
}

// How many aliased variables named prefix0, prefix1, ... there are; refuses gaps.
std::size_t alias_count(const bj::object& variables, const std::string& prefix) {
  // Counting stops at the first missing number. With where_0 and where_2 the result is 1, and the
  // caller's comparison with the total number of variables then refuses the request.
  std::size_t n = 0;
  while (variables.contains(prefix + std::to_string(n))) ++n;
  return n;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains `from` is
  // not replaced again. `from` must not be empty, as it would then match without end.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Gives nothing for invalid UTF-8, for text that is not JSON and for JSON that is not an object;
// callers do not learn which it was.
std::optional<bj::object> object_body(const std::string& body) {
  if (!unicode::is_valid_utf8(body)) return std::nullopt;
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(parsed->get_object());
}

// HTTP refusals and control errors use the GraphQL error shape too, so a client finds the message
// in the same place in each case.
std::string graphql_error(const std::string& message) {
  bj::object error;
  error["message"] = message;
  bj::object body;
  body["errors"] = bj::array{error};
  return json::canonical(body);
}

}  // namespace

ArmoryEmulator::ArmoryEmulator(const bj::value& seed) {
  // Has to come before the seed is kept: execute() takes rows as objects and lists as arrays
  // without checking them again.
  check_seed(seed);
  seed_ = seed.get_object();
}

// Members may be absent, but unknown or mistyped ones are refused. The fields inside a row are not
// examined, which is why the code reading them copes with missing or oddly typed values.
void ArmoryEmulator::check_seed(const bj::value& seed) {
  if (!seed.is_object()) throw Error(ErrorCode::invalid_argument, "the seed must be an object");
  for (const auto& [key, member] : seed.get_object()) {
    if (key != "characters" && key != "items" && key != "abilities")
      throw Error(ErrorCode::invalid_argument, "unknown seed member: " + std::string(key));
    if (!member.is_array() || std::any_of(member.get_array().begin(), member.get_array().end(),
                                          [](const bj::value& row) { return !row.is_object(); }))
      throw Error(ErrorCode::invalid_argument,
                  "seed member " + std::string(key) + " must be a list of objects");
  }
}

void ArmoryEmulator::install(httplib::Server& server) {
  // The handler captures `this`, so the emulator has to outlive the server's use of it.
  emulator_support::route_every_request(
      server, [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
      });
}

void ArmoryEmulator::handle(const httplib::Request& request, httplib::Response& response) {
  Answer answer;
  try {
    if (request.path.rfind(CONTROL_PREFIX, 0) == 0) {
      if (request.remote_addr != "127.0.0.1") {
        answer.status = 403;
        answer.body = graphql_error("control endpoints answer local callers only");
      } else {
        answer = control(request);
      }
    } else {
      // Logged before anything is checked, so refused and failing requests show up in the log as
      // well.
      record(request);
      // Stays empty when the envelope is refused before the query is read. A fault without
      // query_contains still applies to such a request and uses up one of its count.
      std::string query;
      Answer served = graphql(request, &query);
      // Taken after the answer is made, because the match needs the query text that graphql()
      // hands out.
      std::optional<Fault> fault = take_fault(query);
      if (fault && fault->delay_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(*fault->delay_ms));
      answer = std::move(served);
      // Works on whatever was answered, a refusal included.
      if (fault) apply(*fault, answer);
    }
  } catch (const std::exception&) {
    answer.status = 500;
    answer.body = graphql_error("the emulator failed");
  }
  response.status = answer.status;
  for (const auto& [name, value] : answer.headers) response.set_header(name, value);
  // Answers without a body, such as a 204 or a redirect, get no content type either.
  if (!answer.body.empty()) response.set_content(answer.body, answer.content_type);
}

// The first failing check decides the status, so a GET to an unknown path gives 404 and not 405.
ArmoryEmulator::Answer ArmoryEmulator::graphql(const httplib::Request& request,
                                               std::string* query_text) {
  Answer answer;
  auto refuse = [&](int status, const std::string& message) {
    answer.status = status;
    answer.body = graphql_error(message);
    return answer;
  };
  if (request.path != GRAPHQL_PATH) return refuse(404, "no such endpoint");
  if (request.method != "POST") return refuse(405, "the endpoint takes POST");
  // An exact comparison: a value with a charset parameter is refused as well.
  if (request.get_header_value("Content-Type") != "application/json")
    return refuse(415, "the body must be application/json");
  auto body = object_body(request.body);
  if (!body) return refuse(400, "the body must be a JSON object");
  const bj::value* query = body->if_contains("query");
  const bj::value* variables = body->if_contains("variables");
  // Size 2 with both members present leaves no room for a third, such as operationName.
  if (body->size() != 2 || !query || !query->is_string() || !variables || !variables->is_object())
    return refuse(400, "the body must hold exactly query (text) and variables (an object)");
  *query_text = std::string(query->get_string());
  // The query text has been handed out by now, so a fault can match even a query that is refused
  // here.
  try {
    bj::object out;
    out["data"] = execute(*query_text, variables->get_object());
    answer.body = json::canonical(out);
    return answer;
  } catch (const Refusal& refusal) {
    return refuse(400, refusal.message);
  }
}

// The variables choose the kind of request, looking for name, then where_0, then id_0; the whole
// query text must then equal the one built for that kind. The lock is held throughout, so a new
// seed cannot replace the rows while references into them are in use.
bj::value ArmoryEmulator::execute(const std::string& query, const bj::object& variables) const {
  std::lock_guard lock(mutex_);
  bj::object data;

  if (variables.contains("name")) {
    const bj::value& name = variables.at("name");
    if (query != CHARACTER_QUERY || variables.size() != 1 || !name.is_string())
      throw Refusal{"not the character search this service answers"};
    bj::array nodes;
    std::int64_t total = 0;
    for (const bj::value& row : rows(seed_, "characters")) {
      if (!name_is(row.get_object(), name.get_string())) continue;
      // `total` goes on counting past the page: seven matching characters give totalCount 7 with
      // five nodes.
      if (total++ < CHARACTER_PAGE)
        nodes.push_back(pick(row.get_object(), {"id", "name", "level", "renownRank", "career"}));
    }
    bj::object characters;
    characters["totalCount"] = total;
    characters["nodes"] = std::move(nodes);
    data["characters"] = std::move(characters);
    return data;
  }

  if (std::size_t n = alias_count(variables, "where_"); n > 0) {
    // Comparing the number of variables with n refuses gaps in the numbering and variables the
    // query does not use.
    if (variables.size() != n || query != aliased_query(Kind::talismans, n, false))
      throw Refusal{"not the talisman search this service answers"};
    for (std::size_t i = 0; i < n; ++i) {
      const bj::value& where = variables.at("where_" + std::to_string(i));
      const bj::value* name = value::member(where, "name");
      const bj::value* type = value::member(where, "type");
      const bj::value* name_eq = name ? value::member(*name, "eq") : nullptr;
      const bj::value* type_eq = type ? value::member(*type, "eq") : nullptr;
      // The size checks refuse further filters and operators, since the search below would
      // silently ignore them.
      if (!where.is_object() || where.get_object().size() != 2 || !name_eq ||
          !name_eq->is_string() || name->get_object().size() != 1 || !type_eq ||
          !type_eq->is_string() || type->get_object().size() != 1)
        throw Refusal{"where_" + std::to_string(i) + " must be {name: {eq}, type: {eq}}"};
      bj::array nodes;
      int matched = 0;
      for (const bj::value& row : rows(seed_, "items")) {
        const bj::object& item = row.get_object();
        const bj::value* item_type = item.if_contains("type");
        if (!name_is(item, name_eq->get_string()) || !item_type || *item_type != *type_eq) continue;
        // Counting past the page is what tells whether another one follows: 20 matches give
        // hasNextPage false, 21 give the same 20 nodes and true.
        if (matched++ < TALISMAN_PAGE) nodes.push_back(pick(item, {"id", "name", "iconUrl"}));
      }
      bj::object page;
      page["nodes"] = std::move(nodes);
      page["pageInfo"] = bj::object{{"hasNextPage", matched > TALISMAN_PAGE}};
      data["talisman_" + std::to_string(i)] = std::move(page);
    }
    return data;
  }

  // Items and abilities both use id_ variables, so only the query text can tell them apart further
  // down.
  std::size_t n = alias_count(variables, "id_");
  if (n == 0) throw Refusal{"not a query this service answers"};
  for (std::size_t i = 0; i < n; ++i) {
    const bj::value& id = variables.at("id_" + std::to_string(i));
    if (!id.is_string() || !is_digits(id.get_string()))
      throw Refusal{"id_" + std::to_string(i) + " must be an ID in decimal text"};
  }
  // True only when all five are present. With two ids and four stats it is false, the expected
  // size is then 2 instead of 6, and the request is refused.
  const bool stats = std::all_of(std::begin(STATS), std::end(STATS),
                                 [&](const auto& stat) { return variables.contains(stat.first); });
  const bool items = query == aliased_query(Kind::items, n, false) && variables.size() == n;
  const bool abilities = query == aliased_query(Kind::abilities, n, stats) &&
                         variables.size() == n + (stats ? std::size(STATS) : 0);
  if (!items && !abilities) throw Refusal{"not an item or ability query this service answers"};
  if (stats) {
    for (const auto& [variable, placeholder] : STATS) {
      const bj::value& v = variables.at(variable);
      // The upper ends of the declared types: 255 for an UnsignedByte and the largest signed
      // 32-bit number for an Int. Negative values are refused for both.
      std::int64_t bound = std::string_view(variable) == "stat_level" ? 255 : 2147483647;
      if (!value::is_integer(&v) || value::integer_of(v) < 0 || value::integer_of(v) > bound)
        throw Refusal{std::string(variable) + " is out of range"};
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string wanted(variables.at("id_" + std::to_string(i)).get_string());
    const bj::object* found = nullptr;
    // The search does not stop at a match, so the last of several rows with the same id is used.
    for (const bj::value& row : rows(seed_, items ? "items" : "abilities"))
      if (id_text(row.get_object().if_contains("id")) == wanted) found = &row.get_object();
    const std::string alias = (items ? "item_" : "ability_") + std::to_string(i);
    if (!found) {
      // An unknown id is answered with null under its alias and does not spoil the other ids of
      // the request.
      data[alias] = nullptr;
    } else if (items) {
      data[alias] = pick(*found, {"iconUrl"});
    } else {
      bj::object row = pick(*found, {"id", "name", "iconUrl", "abilityType", "specialization",
                                     "minLevel", "actionPointCost", "moraleLevel", "moraleCost",
                                     "castTime", "cooldown", "range"});
      if (stats) {
        const bj::value* text = found->if_contains("description");
        // Only text is filled in: "{level} hits" with stat_level 40 becomes "40 hits". Another
        // JSON value is passed on as seeded, and a missing description becomes null.
        if (text && text->is_string()) {
          std::string filled(text->get_string());
          for (const auto& [variable, placeholder] : STATS)
            filled = replace_all(filled, placeholder,
                                 std::to_string(value::integer_of(variables.at(variable))));
          row["description"] = filled;
        } else {
          row["description"] = text ? *text : bj::value(nullptr);
        }
      }
      data[alias] = std::move(row);
    }
  }
  return data;
}

void ArmoryEmulator::record(const httplib::Request& request) {
  bj::object entry;
  entry["method"] = request.method;
  entry["path"] = request.path;
  bj::object headers;
  // Assigning by name keeps a single value for a header that was sent more than once.
  for (const auto& [name, value] : request.headers) headers[name] = value;
  entry["headers"] = std::move(headers);
  // The log is served as JSON, which has to be valid UTF-8, so a body that is not is logged as
  // empty text.
  entry["body"] = unicode::is_valid_utf8(request.body) ? request.body : std::string();
  std::lock_guard lock(mutex_);
  // The entry is built before the lock is taken and only moved in under it. The loop below then
  // drops the oldest entries beyond the limit.
  requests_.push_back(std::move(entry));
  while (requests_.size() > REQUEST_LOG_SIZE) requests_.pop_front();
}

std::optional<ArmoryEmulator::Fault> ArmoryEmulator::take_fault(const std::string& query) {
  std::lock_guard lock(mutex_);
  if (!fault_) return std::nullopt;
  // A query that does not match leaves the fault pending and its count unchanged.
  if (fault_->query_contains && query.find(*fault_->query_contains) == std::string::npos)
    return std::nullopt;
  // Copied first, because the reset below destroys the stored fault. With a count of 2, the first
  // match leaves 1 and the second reaches 0 and clears it.
  Fault out = *fault_;
  if (--fault_->remaining <= 0) fault_.reset();
  return out;
}

// A status or redirect replaces the answer and ends the work. Otherwise the members apply in order
// and later ones overwrite the body: `body` wins over GraphQL errors, `oversized` over `body`, and
// `malformed` over them all.
void ArmoryEmulator::apply(const Fault& fault, Answer& answer) {
  if (fault.status || fault.redirect) {
    int status = fault.status.value_or(307);
    // A redirect needs a 3xx status: 302 is kept, while 500 becomes 307. Without a redirect, a
    // given status is used as it is.
    if (fault.redirect && (status < 300 || status > 399)) status = 307;
    answer.status = status;
    answer.body = status >= 400 ? graphql_error("an injected fault") : std::string();
    if (fault.redirect) answer.headers.emplace("Location", *fault.redirect);
    return;
  }
  if (fault.graphql_errors || fault.data_null) {
    // The answer is parsed and extended so that injected errors can stand beside real data. If it
    // is not a JSON object, the result starts from an empty one.
    auto parsed = json::parse(answer.body);
    bj::object object = parsed && parsed->is_object() ? parsed->get_object() : bj::object();
    if (fault.data_null) object["data"] = nullptr;
    if (fault.graphql_errors)
      object["errors"] = bj::array{bj::object{{"message", *fault.graphql_errors}}};
    answer.body = json::canonical(object);
  }
  if (fault.body) answer.body = *fault.body;
  if (fault.oversized) {
    // The wrapping text takes 14 bytes, so 200000 gives 199986 times 'x' and a body of exactly the
    // requested size. The minimum of 32 keeps the subtraction from wrapping below zero.
    std::size_t size = std::max<std::size_t>(*fault.oversized, 32);
    // Still a JSON object, so only the size can be what a client refuses.
    answer.body = "{\"padding\":\"" + std::string(size - 14, 'x') + "\"}";
  }
  if (fault.malformed) {
    if (*fault.malformed == "not_json") {
      answer.body = "{\"data\": {";
    } else if (*fault.malformed == "not_object") {
      answer.body = "[3]";
    } else {
      // Reached for any name other than the two above. The bytes 0xff and 0xfe never occur in
      // UTF-8, while the rest of the text is well-formed JSON.
      answer.body = "{\"data\":\"\xff\xfe\"}";
    }
  }
}

// Path and method are matched as a pair, so a known path with the wrong method ends in the 404 at
// the bottom, not in a 405.
ArmoryEmulator::Answer ArmoryEmulator::control(const httplib::Request& request) {
  const std::string& path = request.path;
  const std::string& method = request.method;
  Answer answer;
  auto empty = [&](int status) {
    answer.status = status;
    return answer;
  };
  auto refuse = [&](const std::string& message) {
    answer.status = 400;
    answer.body = graphql_error(message);
    return answer;
  };
  if (path == "/__emulator/faults" && method == "POST") return set_fault(request);
  if (path == "/__emulator/faults" && method == "DELETE") {
    std::lock_guard lock(mutex_);
    fault_.reset();
    return empty(204);
  }
  if (path == "/__emulator/requests" && method == "GET") {
    std::lock_guard lock(mutex_);
    bj::array list;
    for (const auto& entry : requests_) list.push_back(entry);
    answer.body = json::canonical(bj::object{{"requests", std::move(list)}});
    return answer;
  }
  if (path == "/__emulator/requests" && method == "DELETE") {
    std::lock_guard lock(mutex_);
    requests_.clear();
    return empty(204);
  }
  if (path == "/__emulator/data" && method == "GET") {
    std::lock_guard lock(mutex_);
    answer.body = json::canonical(seed_);
    return answer;
  }
  if (path == "/__emulator/data" && method == "POST") {
    auto seed = json::parse(request.body);
    // Parsing and checking happen before the lock and before the assignment, so a refused seed
    // leaves the current one in force.
    try {
      if (!seed) throw Error(ErrorCode::invalid_argument, "the seed is not JSON");
      check_seed(*seed);
    } catch (const Error& error) {
      return refuse(error.what());
    }
    std::lock_guard lock(mutex_);
    seed_ = seed->get_object();
    return empty(204);
  }
  answer.status = 404;
  answer.body = graphql_error("no such control endpoint");
  return answer;
}

// The whole fault is read into a local before the stored one is touched. A refused request
// therefore leaves an earlier fault pending, and an accepted one replaces it entirely instead of
// merging with it.
ArmoryEmulator::Answer ArmoryEmulator::set_fault(const httplib::Request& request) {
  Answer answer;
  auto body = object_body(request.body);
  auto refuse = [&](const std::string& message) {
    answer.status = 400;
    answer.body = graphql_error(message);
    return answer;
  };
  if (!body) return refuse("the fault must be a JSON object");
  Fault fault;
  for (const auto& [key, v] : *body) {
    // True only for a JSON true. For members that also take a number or text, false is accepted
    // but leaves the fault member unset, as if it had not been sent.
    const bool flag = v.is_bool() && v.get_bool();
    // The type is part of each condition, so a known name with a value of the wrong type falls
    // through to the refusal at the end.
    if (key == "count" && value::is_integer(&v)) {
      fault.remaining = static_cast<int>(value::integer_of(v));
    } else if (key == "status" && value::is_integer(&v)) {
      fault.status = static_cast<int>(value::integer_of(v));
    } else if (key == "delay_ms" && value::is_integer(&v)) {
      fault.delay_ms = static_cast<long>(value::integer_of(v));
    } else if (key == "oversized" && (v.is_bool() || value::is_integer(&v))) {
      if (value::is_integer(&v))
        fault.oversized = static_cast<std::size_t>(value::integer_of(v));
      else if (flag)
        fault.oversized = DEFAULT_OVERSIZED_BYTES;
    } else if (key == "malformed" && (v.is_bool() || v.is_string())) {
      if (v.is_string())
        fault.malformed = std::string(v.get_string());
      else if (flag)
        fault.malformed = "invalid_utf8";
    } else if (key == "graphql_errors" && (v.is_bool() || v.is_string())) {
      if (v.is_string())
        fault.graphql_errors = std::string(v.get_string());
      else if (flag)
        fault.graphql_errors = "an injected GraphQL error";
    } else if (key == "data_null" && v.is_bool()) {
      fault.data_null = flag;
    } else if (key == "body" && v.is_string()) {
      fault.body = std::string(v.get_string());
    } else if (key == "redirect" && (v.is_bool() || v.is_string())) {
      // Text gives the target itself, while true sends the client back to the GraphQL endpoint.
      if (v.is_string())
        fault.redirect = std::string(v.get_string());
      else if (flag)
        fault.redirect = GRAPHQL_PATH;
    } else if (key == "query_contains" && v.is_string()) {
      fault.query_contains = std::string(v.get_string());
    } else {
      return refuse("unknown or mistyped fault member: " + std::string(key));
    }
  }
  std::lock_guard lock(mutex_);
  // A count of zero or less stores nothing and clears a pending fault, much like the DELETE
  // request.
  if (fault.remaining > 0)
    fault_ = fault;
  else
    fault_.reset();
  answer.status = 204;
  return answer;
}

}  // namespace velbrook::armory_emulator
