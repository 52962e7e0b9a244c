// One line of the bridge log decoded: the JSON record it holds, whether that record passes the
// identity rules of a bridge record, and for a snapshot of this addon the verdict of validation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "companion/common/json.h"

namespace velbrook::bridge {

namespace bj = boost::json;

struct CompiledSchema;

inline constexpr int SNAPSHOT_SCHEMA_VERSION = 2;
// A longer line is malformed without being parsed: the addon's lines are about 5 KB, and parsing
// a hostile line of hundreds of megabytes would take memory in proportion.
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

enum class LineStatus { ignored, malformed, invalid, valid };
const char* line_status_text(LineStatus status);

// Records are shared and immutable: the decode cache hands the same objects to every caller, so
// anything that changes a record works on a copy.
using Record = std::shared_ptr<const bj::value>;

// A character of the roster: what one snapshot tells of it, or what the roster holds.
struct RosterEntry {
  std::string key;
  bj::value name;
  bj::value server;
  bj::value realm;
  std::int64_t career_id = 0;
  std::string career_name;
  bj::value level;
  bj::value renown_rank;
  std::int64_t seen = 0;
  std::string last_seen;
  std::int64_t latest_sequence = 0;
  std::string session_id;

  bj::object to_json() const;
};

struct ParsedBridgeLine {
  Record decoded;                 // the decoded object, or null (empty or malformed line)
  bool is_bridge_record = false;  // decoded passes the identity rules
  Record snapshot;                // for a valid line the accepted snapshot, else null
  LineStatus snapshot_status = LineStatus::ignored;

  // What selection asks of every line, worked out once when the line is decoded so that a warm
  // re-read costs little more than reading the bytes.
  bool is_goodbye = false;
  bool is_keepalive = false;
  std::string session_id;                    // the record's session_id as text
  std::optional<std::string> character_key;  // character.key as text, when character is an object
  // For a valid, exported snapshot with a character key: what it tells the roster, with null for
  // the members it lacks (seen and last_seen unused).
  std::optional<RosterEntry> roster_sample;

  Record bridge_record() const { return is_bridge_record ? decoded : nullptr; }
};

bool passes_identity_rules(const bj::value& record);
// Schema version 2, record type "snapshot" and addon "Velbrook": a record that validation judges.
bool is_addon_snapshot(const bj::value& record);

// Decodes one raw line up to validation: a line that holds a snapshot of this addon comes back
// ignored until accept_snapshot has judged it.
std::shared_ptr<ParsedBridgeLine> decode_bridge_line(std::string_view raw);
// Validates the snapshot of a decoded line against the snapshot schema and sets its verdict. A
// snapshot whose renown is malformed is judged, and used, without it: returns whether that
// happened, so the caller can write the warning.
bool accept_snapshot(ParsedBridgeLine& line, const CompiledSchema& snapshot_schema);

}  // namespace velbrook::bridge
