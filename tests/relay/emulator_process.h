// The relay emulator for the length of a test suite, with the one control call only the relay
// has: entering a pairing code as the streamer would.
#pragma once

#include <stdexcept>
#include <string>

#include "tests/support/emulator_process.h"

namespace velbrook::relay::testing {

class EmulatorProcess : public velbrook::testing::EmulatorProcess {
 public:
  EmulatorProcess() : velbrook::testing::EmulatorProcess(VELBROOK_RELAY_EMULATOR) {}

  void enter_code(const std::string& user_code, const std::string& channel_id,
                  const std::string& channel_login) {
    boost::json::value body = {
        {"user_code", user_code}, {"channel_id", channel_id}, {"channel_login", channel_login}};
    auto answer = control("POST", "/__emulator/pairings/enter", &body);
    if (answer.status != 200) throw std::runtime_error("the code was not entered: " + answer.body);
  }
};

}  // namespace velbrook::relay::testing
