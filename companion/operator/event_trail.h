// The event trail: the tail of the runtime event log turned into the short lines the operator
// window lists, oldest first, with runs of identical poll records and repeated failed clears
// collapsed to one line, plus two facts for the projection: the newest watcher poll record and
// whether a clear of the public state is still pending for the channel.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"

namespace velbrook::operator_service {

namespace bj = boost::json;

// The trail is read from this many lines at the end of the event log.
inline constexpr std::size_t EVENT_TRAIL_TAIL_LINES = 600;

struct EventTrail {
  std::optional<bj::object> latest_poll;    // the newest "companion_poll" record, of any channel
  bool clear_pending = false;               // a clear for this channel not yet seen to take effect
  std::vector<std::string> formatted_rows;  // oldest first
};

// One pass over the event log text (one record per line). Lines that are not JSON objects are
// shown as they are; records of another channel are shown but leave the clear intent alone.
EventTrail project_event_trail(std::string_view text, std::string_view channel_login = "");

// The trail of the event log's last EVENT_TRAIL_TAIL_LINES lines; an empty trail when the log does
// not exist. Raises FileError when it exists but cannot be read.
EventTrail read_event_trail(const std::string& event_log_path, std::string_view channel_login);

}  // namespace velbrook::operator_service
