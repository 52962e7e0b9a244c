// The relay emulator with one channel paired through the real pairing protocol, for suites that
// publish against it, and a reader for the JSON Lines files the watcher writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "companion/common/files.h"
#include "companion/common/json.h"
#include "companion/relay/pairing.h"
#include "tests/relay/emulator_process.h"

namespace velbrook::testing {

struct PairedRelay {
  std::unique_ptr<relay::testing::EmulatorProcess> emulator;
  std::string channel_id;
  std::string upload_token;

  // Starts the emulator and pairs the channel as the streamer would; nothing on failure.
  static std::optional<PairedRelay> start(const std::string& channel_id,
                                          const std::string& channel_login) {
    PairedRelay paired{std::make_unique<relay::testing::EmulatorProcess>(), channel_id, ""};
    relay::PairingSession session = relay::create_pairing(paired.emulator->base_url());
    paired.emulator->enter_code(session.user_code, channel_id, channel_login);
    relay::PollResult delivered = relay::poll_pairing(session);
    if (!delivered.delivered()) return std::nullopt;
    relay::commit_pairing(session, delivered.commit_token);
    paired.upload_token = delivered.upload_token;
    return paired;
  }

  // The document viewers are served now, or nothing.
  std::optional<boost::json::value> served() const {
    http::Response shown = emulator->control("GET", "/__emulator/state/" + channel_id);
    if (shown.status != 200) return std::nullopt;
    return json::parse(shown.body)->at("document");
  }
};

// The object records of a JSON Lines file, optionally only those whose `event` is the given one.
inline std::vector<boost::json::object> jsonl_records(const std::string& path,
                                                      const std::string& event = "") {
  std::vector<boost::json::object> records;
  auto bytes = files::read_bytes_if_exists(path);
  if (!bytes) return records;
  std::istringstream lines(*bytes);
  for (std::string line; std::getline(lines, line);) {
    auto record = json::parse(line);
    if (!record || !record->is_object()) continue;
    const boost::json::value* name = record->as_object().if_contains("event");
    if (!event.empty() && (!name || *name != boost::json::value(event))) continue;
    records.push_back(record->as_object());
  }
  return records;
}

}  // namespace velbrook::testing
