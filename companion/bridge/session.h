// Session rules of the bridge log: the goodbye that ends the shown session, and the hello of a
// new session that follows a goodbye (a UI reload).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "companion/bridge/bridge_record.h"
#include "companion/bridge/selection.h"

namespace velbrook::bridge {

inline constexpr int GOODBYE_CLOSE_GRACE_SECONDS = 20;

// (session_id, sequence, record_type): two bridge records with equal markers are the same record.
using BridgeRecordMarker = std::tuple<std::string, std::int64_t, std::string>;
std::optional<BridgeRecordMarker> bridge_record_marker(const bj::value& record);

// The record when it is a goodbye: a bridge record of exactly the six members addon, reason,
// sequence, session_id, record_type ("goodbye") and schema_version, with reason "ui_shutdown".
const bj::value* goodbye_record(const bj::value* record);
// The newest bridge record when it is a goodbye of the shown snapshot's session.
Record terminal_goodbye_for_snapshot(const SnapshotReadResult& result);
// A snapshot with snapshot_reason "hello" of a session other than previous_session_id, as
// decoded (a hello that failed validation still counts).
bool is_new_session_hello(const bj::value* record, std::string_view previous_session_id);
// The newest goodbye when the newest bridge record is a new session's hello after it.
Record goodbye_before_new_session_hello(const SnapshotReadResult& result);

}  // namespace velbrook::bridge
