// Building blocks the parts of the repository share, internal to this folder: each runs on the
// caller's connection inside the caller's scope. Code outside the store uses the parts' own
// operations (tests and benchmarks may reach in to set a scene).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "companion/common/json.h"
#include "companion/state/state_store/sqlite.h"

namespace velbrook::state_store {

namespace bj = boost::json;

// What a name, server, realm or career reads as when nothing better is known.
inline constexpr std::string_view UNKNOWN = "unknown";

// The first candidate that is not empty, or empty.
std::string first_nonempty(std::initializer_list<std::string_view> candidates);

// An operator event's key: observed_key, else character_key, else key (the names events recorded
// from outside may use).
std::string event_key(const bj::object& event);

// The channel's id without creating or touching it.
std::optional<std::string> find_channel(Connection& connection, std::string_view channel_login);
// The channel's id, created when the login is new; touches updated_utc either way.
std::string resolve_channel(Connection& connection, std::string_view channel_login,
                            const std::string& now);

// Stores one operator event; channel and character columns are optional references.
std::string insert_operator_event(Connection& connection,
                                  const std::optional<std::string>& channel_id,
                                  const std::optional<std::string>& character_id,
                                  std::string_view event_type, const bj::object& event,
                                  const std::string& now);

}  // namespace velbrook::state_store
