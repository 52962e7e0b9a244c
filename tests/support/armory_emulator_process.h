// The armory emulator for the length of a test suite: its GraphQL address, and the seed it
// answers from, replaced at will.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/emulator_process.h"

namespace velbrook::testing {

class ArmoryEmulatorProcess : public EmulatorProcess {
 public:
  // The built-in seed, or the one in data_file.
  explicit ArmoryEmulatorProcess(const std::string& data_file = "")
      : EmulatorProcess(VELBROOK_ARMORY_EMULATOR,
                        data_file.empty() ? std::vector<std::string>{}
                                          : std::vector<std::string>{"--data", data_file}) {}

  std::string graphql_url() const { return std::string(ready().at("graphql_url").as_string()); }

  void seed(const boost::json::object& data) {
    boost::json::value body = data;
    auto answer = control("POST", "/__emulator/data", &body);
    if (answer.status != 204) throw std::runtime_error("the seed was refused: " + answer.body);
  }
};

}  // namespace velbrook::testing
