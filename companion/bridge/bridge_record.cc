#include "companion/bridge/bridge_record.h"

#include "companion/bridge/session.h"
#include "companion/bridge/snapshot_validation.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/name_map.h"

namespace velbrook::bridge {

namespace {

// Nesting deeper than this is no record the addon writes; the parser refuses it instead of
// walking it, so hostile lines cannot exhaust the stack.
constexpr std::size_t MAX_RECORD_DEPTH = 64;

bool text_equals(const bj::value* v, std::string_view expected) {
  return v && v->is_string() && v->get_string() == expected;
}

bool number_equals(const bj::value* v, std::int64_t expected) {
  return value::is_number(v) && value::number_of(*v) == static_cast<double>(expected);
}

// Copies leave the line's arena behind: roster entries outlive the decode cache's entries.
bj::value detached_or_null(const bj::value* v) {
  return v && !v->is_null() ? bj::value(*v, bj::storage_ptr()) : bj::value(nullptr);
}

std::optional<RosterEntry> roster_sample_of(const bj::value& snapshot) {
  const bj::value* character = value::member(snapshot, "character");
  if (!value::is_true(value::member(snapshot, "export_enabled")) || !character ||
      !character->is_object())
    return std::nullopt;
  RosterEntry sample;
  sample.key = value::as_text(value::member(character, "key"));
  if (sample.key.empty()) return std::nullopt;
  sample.name = detached_or_null(value::member(character, "name"));
  sample.server = detached_or_null(value::member(character, "server"));
  sample.realm = detached_or_null(value::member(character, "realm"));
  sample.level = detached_or_null(value::member(character, "level"));
  sample.renown_rank = detached_or_null(value::member(character, "renown_rank"));
  sample.career_id = value::to_int(value::member(character, "career_id"));
  sample.career_name = gamedata::career_name_for_id(
      sample.career_id, value::as_text(value::member(character, "career_name")));
  const bj::value* sequence = value::member(snapshot, "sequence");
  sample.latest_sequence = value::is_integer(sequence) ? value::integer_of(*sequence) : -1;
  sample.session_id = value::as_text(value::member(snapshot, "session_id"));
  return sample;
}

// A decoded record and the arena its nodes live in. The value refers to the arena without
// owning it, so freeing the record is one release of the arena's blocks instead of a walk over
// every node; the value is declared last so it goes first.
struct ArenaRecord {
  // The first block is ours and sized exactly (the arena would round its own up to a power of
  // two); the value is bound to the arena from the start, so moving the parsed value in is
  // constant time.
  explicit ArenaRecord(std::size_t initial_bytes)
      : block(new unsigned char[initial_bytes]),
        arena(block.get(), initial_bytes),
        value(bj::storage_ptr(&arena)) {}
  std::unique_ptr<unsigned char[]> block;
  bj::monotonic_resource arena;
  bj::value value;
};

}  // namespace

const char* line_status_text(LineStatus status) {
  switch (status) {
    case LineStatus::ignored:
      return "ignored";
    case LineStatus::malformed:
      return "malformed";
    case LineStatus::invalid:
      return "invalid";
    case LineStatus::valid:
      return "valid";
  }
  return "ignored";
}

bool passes_identity_rules(const bj::value& record) {
  if (!record.is_object()) return false;
  if (!number_equals(value::member(record, "schema_version"), SNAPSHOT_SCHEMA_VERSION))
    return false;
  if (!text_equals(value::member(record, "addon"), "Velbrook")) return false;
  if (!value::is_nonempty_text(value::member(record, "record_type"))) return false;
  if (!value::is_nonempty_text(value::member(record, "session_id"))) return false;
  const bj::value* sequence = value::member(record, "sequence");
  return value::is_integer(sequence) && value::integer_of(*sequence) >= 0;
}

bool is_addon_snapshot(const bj::value& record) {
  return number_equals(value::member(record, "schema_version"), SNAPSHOT_SCHEMA_VERSION) &&
         text_equals(value::member(record, "record_type"), "snapshot") &&
         text_equals(value::member(record, "addon"), "Velbrook");
}

std::shared_ptr<ParsedBridgeLine> decode_bridge_line(std::string_view raw) {
  auto parsed = std::make_shared<ParsedBridgeLine>();
  if (raw.size() > MAX_LINE_BYTES) {
    parsed->snapshot_status = LineStatus::malformed;
    return parsed;
  }
  std::string_view text = unicode::trim(raw);
  if (text.empty()) return parsed;  // ignored, nothing decoded
  if (auto brace = text.find('{'); brace != std::string_view::npos) text.remove_prefix(brace);

  // A parsed record takes about four times its text; one block of that size usually holds it.
  auto owned = std::make_shared<ArenaRecord>(text.size() * 17 / 4 + 512);
  // One parser per thread keeps its working stack between lines.
  thread_local json::Parser parser(MAX_RECORD_DEPTH);
  std::optional<bj::value> object = parser.parse(text, bj::storage_ptr(&owned->arena));
  if (!object || !object->is_object()) {
    parsed->snapshot_status = LineStatus::malformed;
    return parsed;
  }
  owned->value = std::move(*object);
  Record record(owned, &owned->value);
  parsed->decoded = record;
  parsed->is_bridge_record = passes_identity_rules(*record);
  parsed->session_id = value::as_text(value::member(*record, "session_id"));
  if (parsed->is_bridge_record) {
    parsed->is_goodbye = goodbye_record(record.get()) != nullptr;
    parsed->is_keepalive = text_equals(value::member(*record, "record_type"), "keepalive");
  }
  return parsed;
}

bool accept_snapshot(ParsedBridgeLine& line, const CompiledSchema& snapshot_schema) {
  Record candidate = line.decoded;
  bool renown_removed = false;
  if (build_renown_is_malformed(*candidate, snapshot_schema)) {
    // The snapshot is still worth using without its malformed renown.
    auto copy = std::make_shared<bj::value>(*candidate, bj::storage_ptr());
    copy->get_object()["build"].get_object().erase("renown");
    candidate = std::move(copy);
    renown_removed = true;
  }
  if (validate_addon_snapshot(*candidate, snapshot_schema).empty()) {
    line.snapshot_status = LineStatus::valid;
    if (const bj::value* character = value::member(*candidate, "character");
        character && character->is_object())
      line.character_key = value::as_text(value::member(character, "key"));
    line.roster_sample = roster_sample_of(*candidate);
    line.snapshot = std::move(candidate);
  } else {
    line.snapshot_status = LineStatus::invalid;
  }
  return renown_removed;
}

bj::object RosterEntry::to_json() const {
  bj::object out;
  out["key"] = key;
  out["name"] = name;
  out["server"] = server;
  out["realm"] = realm;
  out["career_id"] = career_id;
  out["career_name"] = career_name;
  out["level"] = level;
  out["renown_rank"] = renown_rank;
  out["seen"] = seen;
  out["last_seen"] = last_seen;
  out["latest_sequence"] = latest_sequence;
  out["session_id"] = session_id;
  return out;
}

}  // namespace velbrook::bridge
