// The relay emulator paired with a channel as the streamer would pair it, for the benchmarks that
// publish: the upload credential's token.
#pragma once

#include <string>

#include "companion/relay/pairing.h"
#include "tests/relay/emulator_process.h"

namespace velbrook::bench {

inline std::string paired_upload_token(relay::testing::EmulatorProcess& emulator,
                                       const std::string& channel_id, const std::string& login) {
  relay::PairingSession session = relay::create_pairing(emulator.base_url());
  emulator.enter_code(session.user_code, channel_id, login);
  relay::PollResult delivered = relay::poll_pairing(session);
  relay::commit_pairing(session, delivered.commit_token);
  return delivered.upload_token;
}

}  // namespace velbrook::bench
