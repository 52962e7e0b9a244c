// Selection: the walk over a log's lines in file order that picks the newest valid snapshot,
// counts lines by status, remembers the newest bridge record and goodbye, follows last-seen times
// and builds the roster of characters seen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "companion/bridge/bridge_record.h"

namespace velbrook::bridge {

struct SnapshotReadResult {
  Record snapshot;
  std::int64_t valid_count = 0;
  std::int64_t malformed_count = 0;
  std::int64_t invalid_count = 0;
  std::int64_t ignored_count = 0;
  bool newest_line_is_invalid = false;
  bool valid_after_newest_failure = false;
  Record latest_bridge_record;
  Record latest_goodbye_record;
  std::string latest_last_seen;
  std::string log_last_seen;
  std::string latest_bridge_last_seen;
  std::vector<RosterEntry> characters;  // in order of first appearance

  const RosterEntry* character(std::string_view key) const;
  // Every field under its own name; characters as an object keyed by character key.
  bj::object to_json() const;
};

// Empty or white space only: counted nowhere. A line too long to parse is never blank.
bool is_blank_line(std::string_view line);

// One walk. Lines may come in several batches (a file read in pieces); the walk holds on to the
// newest non-blank line until it knows whether another follows, because the log's last non-blank
// line takes the fallback last-seen time when it has no time prefix of its own.
class Selection {
 public:
  using Decode = std::function<std::shared_ptr<const ParsedBridgeLine>(std::string_view line)>;
  Selection(Decode decode, std::string fallback_last_seen);
  ~Selection();
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;

  // The next lines in file order; the views need to live only for the call.
  void add_lines(std::span<const std::string_view> lines);
  // The result once every line has been added.
  SnapshotReadResult finish();

 private:
  struct Walk;
  std::unique_ptr<Walk> walk_;
};

}  // namespace velbrook::bridge
