/*
 * Decides from decoded records alone whether a session has ended and whether a new one has begun.
 * goodbye_record is the strict test that both functions taking a SnapshotReadResult start from;
 * they then compare session ids, and return the result's own record or null when a condition
 * fails.
 */
#include "companion/bridge/session.h"

#include "companion/common/value.h"

namespace velbrook::bridge {

namespace {

bool text_equals(const bj::value* v, std::string_view expected) {
  return v && v->is_string() && v->get_string() == expected;
}

}  // namespace

// A missing or unusable member gives nullopt. Two nullopts also compare equal, so check for a
// value before taking equal markers as the same record.
std::optional<BridgeRecordMarker> bridge_record_marker(const bj::value& record) {
  const bj::value* session = value::member(record, "session_id");
  const bj::value* sequence = value::member(record, "sequence");
  const bj::value* type = value::member(record, "record_type");
  if (!value::is_nonempty_text(session) || !value::is_integer(sequence) ||
      !value::is_nonempty_text(type))
    return std::nullopt;
  return BridgeRecordMarker{std::string(session->get_string()), value::integer_of(*sequence),
                            std::string(type->get_string())};
}

const bj::value* goodbye_record(const bj::value* record) {
  if (!record || !passes_identity_rules(*record)) return nullptr;
  const auto& object = record->get_object();
  // Together with the six name checks below this means exactly these members: a seventh one is
  // refused here.
  if (object.size() != 6) return nullptr;
  for (std::string_view name :
       {"addon", "reason", "sequence", "session_id", "record_type", "schema_version"})
    if (!object.contains(name)) return nullptr;
  if (!text_equals(object.if_contains("record_type"), "goodbye") ||
      !text_equals(object.if_contains("reason"), "ui_shutdown"))
    return nullptr;
  return record;
}

// Looks only at the newest bridge record, so anything the session writes after its goodbye cancels
// it.
Record terminal_goodbye_for_snapshot(const SnapshotReadResult& result) {
  if (!result.latest_bridge_record || !result.snapshot) return nullptr;
  if (!goodbye_record(result.latest_bridge_record.get())) return nullptr;
  if (value::as_text(value::member(*result.latest_bridge_record, "session_id")) !=
      value::as_text(value::member(*result.snapshot, "session_id")))
    return nullptr;
  return result.latest_bridge_record;
}

bool is_new_session_hello(const bj::value* record, std::string_view previous_session_id) {
  if (!record || !record->is_object()) return false;
  const bj::value* session = value::member(*record, "session_id");
  return text_equals(value::member(*record, "record_type"), "snapshot") &&
         text_equals(value::member(*record, "snapshot_reason"), "hello") &&
         value::is_nonempty_text(session) && session->get_string() != previous_session_id;
}

// latest_goodbye_record stays set while later records arrive. A goodbye of session A followed by a
// hello of B returns A's goodbye; a hello of A itself, or a newest record that is still the
// goodbye, returns null.
Record goodbye_before_new_session_hello(const SnapshotReadResult& result) {
  if (!goodbye_record(result.latest_goodbye_record.get())) return nullptr;
  std::string goodbye_session =
      value::as_text(value::member(*result.latest_goodbye_record, "session_id"));
  if (!is_new_session_hello(result.latest_bridge_record.get(), goodbye_session)) return nullptr;
  return result.latest_goodbye_record;
}

}  // namespace velbrook::bridge
