// Lenient readers of values that come from outside (snapshots, stored documents).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "companion/common/json.h"

namespace velbrook::value {

namespace bj = boost::json;

// Member of an object, or nullptr when v is not an object or has no such member.
const bj::value* member(const bj::value& v, std::string_view key);
const bj::value* member(const bj::value* v, std::string_view key);
// An object holds its members directly, so the answer points into the caller's object; without
// this overload an object would be copied into a temporary value and the answer would dangle.
const bj::value* member(const bj::object& o, std::string_view key);
// A temporary dies at the end of the full expression, taking the member with it.
const bj::value* member(bj::value&& v, std::string_view key) = delete;
const bj::value* member(bj::object&& o, std::string_view key) = delete;

// Flags count only when exactly true: missing, null, 1 and "true" are all off.
bool is_true(const bj::value* v);

// An integer that is not a boolean (bj keeps bools apart already) and has no fraction in its text.
bool is_integer(const bj::value* v);
// A number (integer or fraction), never a boolean.
bool is_number(const bj::value* v);
std::int64_t integer_of(const bj::value& v);  // precondition: is_integer
double number_of(const bj::value& v);         // precondition: is_number

// Lenient integer: a boolean gives the default; an integer itself; a finite number truncated
// toward zero; text holding a decimal integer (sign and blanks around allowed) that integer;
// anything else (other text, null, objects, arrays, non-finite numbers) the default.
std::int64_t to_int(const bj::value* v, std::int64_t fallback = 0);
inline std::int64_t to_int(const bj::value& v, std::int64_t fallback = 0) {
  return to_int(&v, fallback);
}

// A value "as text": text itself, absent or null as empty, anything else in its literal form.
std::string as_text(const bj::value* v);

// Non-empty text.
bool is_nonempty_text(const bj::value* v);

}  // namespace velbrook::value
