// The one entrance to the operator service for the page (through the window's bridge) and for
// the development host: an operation's name and a JSON object of named arguments in, JSON out.
// It never raises: every failure comes back as {"error": text}. The shell's own operations
// (application start and events, shutdown) are not reachable through it.
#pragma once

#include <string_view>

#include "companion/common/json.h"
#include "companion/operator/operator_api.h"

namespace velbrook::operator_service {

// Whether the page may call this operation by name.
bool is_page_operation(std::string_view operation);

// Checks the arguments against the operation's parameters ("<name> must be a non-empty string",
// "<name> must be a boolean", ...), runs it and returns its result or {"error": text}.
boost::json::value dispatch(OperatorApi& api, std::string_view operation,
                            const boost::json::value& arguments) noexcept;

// The preview window's entrance: only get_preview_document, which answers what the service's
// get_overlay_preview_document answers; every other name is refused.
boost::json::value dispatch_preview(OperatorApi& api, std::string_view operation,
                                    const boost::json::value& arguments) noexcept;

}  // namespace velbrook::operator_service
