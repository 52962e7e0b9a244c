// Stand-ins for the armory in the resolver tests: a transport that answers from a script and
// keeps what was sent, and a gate a fetcher can wait on so a test holds the worker mid-lookup.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "companion/common/http_transport.h"
#include "companion/common/json.h"

namespace velbrook::testing {

namespace bj = boost::json;

inline constexpr const char* ARMORY_HOST = "armory.example.test";
inline constexpr const char* KILLBOARD_HOST = "killboard.example.test";

class ScriptedArmory final : public http::HttpTransport {
 public:
  // The answers, in order; with none left, the request fails as a refused connection.
  void answer(int status, std::string body, bool exceeded = false) {
    std::lock_guard lock(mutex_);
    http::Response response;
    response.status = status;
    response.body = std::move(body);
    response.body_exceeded = exceeded;
    answers_.push_back(std::move(response));
  }
  void answer_json(const bj::value& body) { answer(200, json::canonical(body)); }

  http::Response send(const http::Request& request) override {
    std::lock_guard lock(mutex_);
    sent_.push_back(request);
    if (answers_.empty()) throw http::TransportError(http::FailureKind::connect, "refused");
    http::Response response = std::move(answers_.front());
    answers_.pop_front();
    return response;
  }

  std::vector<http::Request> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<http::Response> answers_;
  std::vector<http::Request> sent_;
};

// Closed until open(); wait() blocks until then.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Answers every query the resolvers send from the query's own variables, as the armory would if
// every item, talisman and ability asked for existed: item N's icon is N + 1, talisman N is item
// 900000 + N, ability N is named "Ability N". Misshapen, every answer breaks a rule (icon
// addresses with a file name or on another host, foreign talisman names, ids with a leading
// zero). Refusing, no answer comes. Nothing is answered before the gate opens.
class EchoArmory final : public http::HttpTransport {
 public:
  enum class Mode { well_formed, misshapen, refusing };
  EchoArmory(std::string icon_host, Mode mode) : host_(std::move(icon_host)), mode_(mode) {}

  Gate gate;

  int answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

  http::Response send(const http::Request& request) override {
    gate.wait();
    struct Count {
      EchoArmory& armory;
      ~Count() {
        std::lock_guard lock(armory.mutex_);
        ++armory.answered_;
      }
    } count{*this};
    if (mode_ == Mode::refusing) throw http::TransportError(http::FailureKind::connect, "refused");
    const bj::value body = json::parse(request.body.value_or("")).value_or(bj::value());
    const std::string query(body.at("query").as_string());
    const bj::object& variables = body.at("variables").as_object();
    const bool bad = mode_ == Mode::misshapen;
    bj::object data;
    for (std::size_t n = 0;; ++n) {
      const std::string index = std::to_string(n);
      if (const bj::value* where = variables.if_contains("where_" + index)) {
        const bj::value& name = where->at("name").at("eq");
        data["talisman_" + index] = bj::object{
            {"nodes",
             bj::array{bj::object{
                 {"id", bad ? bj::value("0900") : bj::value(900000 + n)},
                 {"name", bad ? bj::value("Another " + std::string(name.as_string())) : name},
                 {"iconUrl", icon(900000 + static_cast<std::int64_t>(n), bad)}}}},
            {"pageInfo", bj::object{{"hasNextPage", false}}}};
        continue;
      }
      const bj::value* id = variables.if_contains("id_" + index);
      if (!id) break;
      const std::int64_t number = std::stoll(std::string(id->as_string()));
      if (query.find("item_" + index + ": item(") != std::string::npos)
        data["item_" + index] = bj::object{{"iconUrl", icon(number + 1, bad)}};
      else
        data["ability_" + index] = bj::object{
            {"id", *id},
            {"name", "Ability " + std::string(id->as_string())},
            {"iconUrl", bad ? "https://elsewhere.example.test/icon/1" : icon(number, false)},
            {"abilityType", "Spell"},
            {"specialization", bad ? 9 : 1},
            {"minLevel", 1},
            {"actionPointCost", 25},
            {"moraleLevel", 0},
            {"moraleCost", 0},
            {"castTime", 1000},
            {"cooldown", 10000},
            {"range", 780},
            {"description", "Hits hard."}};
    }
    http::Response response;
    response.status = 200;
    response.body = json::canonical(bj::object{{"data", std::move(data)}});
    return response;
  }

 private:
  std::string icon(std::int64_t id, bool bad) const {
    return "https://" + host_ + "/icon/" + std::to_string(id) + (bad ? ".png" : "");
  }

  const std::string host_;
  const Mode mode_;
  mutable std::mutex mutex_;
  int answered_ = 0;
};

}  // namespace velbrook::testing
