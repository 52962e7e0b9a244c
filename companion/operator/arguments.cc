/*
 * Checks JSON arguments by type and returns them as plain C++ values, or throws ArgumentError
 * naming the argument. Each check tests the pointer before the type, so a missing argument is
 * handled like a null one.
 */
#include "companion/operator/arguments.h"

#include "companion/common/unicode.h"

namespace velbrook::operator_service {

std::string required_text(const boost::json::value* value, std::string_view name) {
  if (value && value->is_string()) {
    std::string_view trimmed = unicode::trim(value->get_string());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  throw ArgumentError(std::string(name) + " must be a non-empty string");
}

bool required_boolean(const boost::json::value* value, std::string_view name) {
  if (value && value->is_bool()) return value->get_bool();
  throw ArgumentError(std::string(name) + " must be a boolean");
}

std::optional<std::string> optional_text(const boost::json::value* value, std::string_view name) {
  if (!value || value->is_null()) return std::nullopt;
  // Not trimmed, unlike required_text: an empty or blank string comes back unchanged.
  if (value->is_string()) return std::string(value->get_string());
  throw ArgumentError(std::string(name) + " must be a string or null");
}

}  // namespace velbrook::operator_service
