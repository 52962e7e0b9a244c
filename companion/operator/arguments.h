// The checks every named argument from the page passes before an operation uses it. Each raises
// ArgumentError with the text the page shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "companion/base/errors.h"
#include "companion/common/json.h"

namespace velbrook::operator_service {

VELBROOK_ERROR_KIND_WITH_CODE(ArgumentError, ErrorCode::invalid_argument, false);

// Text with something besides blanks, trimmed; else "<name> must be a non-empty string".
std::string required_text(const boost::json::value* value, std::string_view name);
// A true boolean; else "<name> must be a boolean".
bool required_boolean(const boost::json::value* value, std::string_view name);
// Text as given, or nothing for a missing or null value; else "<name> must be a string or null".
std::optional<std::string> optional_text(const boost::json::value* value, std::string_view name);

}  // namespace velbrook::operator_service
