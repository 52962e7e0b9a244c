// Conventions shared by every table: generated identifiers, stored times and JSON text columns.
#pragma once

#include <string>
#include <string_view>

#include "companion/base/errors.h"
#include "companion/common/json.h"
#include "companion/common/time.h"

namespace velbrook::state_store {

namespace bj = boost::json;

// A random version-4 UUID as 32 lowercase hexadecimal digits without hyphens, from the
// operating system's cryptographic random source.
std::string new_id();

// The current UTC time to the whole second: 2025-06-14T19:03:07Z.
std::string utc_now(const time::Clock& clock);

// The text a JSON column holds: sorted keys, no blanks, non-ASCII characters as UTF-8.
std::string stored_json(const bj::value& value);

// A JSON column read back leniently: an empty value, text that does not parse, or a value that
// is not an object reads as an empty object.
bj::object stored_object(std::string_view text);

// A member of a stored or given document, or nullptr; its value as text ("" when absent).
const bj::value* member_of(const bj::object& object, std::string_view key);
std::string text_of(const bj::object& object, std::string_view key);

// Argument check of the operations: an invalid argument "<name> must be non-empty".
void require_nonempty(std::string_view text, const char* name);

}  // namespace velbrook::state_store
