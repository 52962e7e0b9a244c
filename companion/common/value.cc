/*
 * Reads JSON values of unknown shape, turning an absent one into nullptr, false, a fallback or
 * empty text. The pointer from a member lookup can go straight into the checks and lenient
 * conversions, since they accept nullptr; integer_of and number_of rely on a check made
 * beforehand.
 */
#include "companion/common/value.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "companion/common/unicode.h"

namespace velbrook::value {

const bj::value* member(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

const bj::value* member(const bj::value* v, std::string_view key) {
  return v ? member(*v, key) : nullptr;
}

const bj::value* member(const bj::object& o, std::string_view key) { return o.if_contains(key); }

bool is_true(const bj::value* v) { return v && v->is_bool() && v->get_bool(); }

bool is_integer(const bj::value* v) {
  if (!v) return false;
  if (v->is_int64()) return true;
  // Unsigned values above 2^63 - 1 are refused, so the cast in integer_of cannot overflow.
  return v->is_uint64() &&
         v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

bool is_number(const bj::value* v) {
  return v && (v->is_int64() || v->is_uint64() || v->is_double());
}

std::int64_t integer_of(const bj::value& v) {
  return v.is_int64() ? v.get_int64() : static_cast<std::int64_t>(v.get_uint64());
}

double number_of(const bj::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  return static_cast<double>(v.get_uint64());
}

std::int64_t to_int(const bj::value* v, std::int64_t fallback) {
  if (!v) return fallback;
  if (is_integer(v)) return integer_of(*v);
  if (v->is_double()) {
    double d = v->get_double();
    if (!std::isfinite(d)) return fallback;
    double t = std::trunc(d);
    // Both bounds are exact doubles: -2^63 fits and passes, while 2^63 is one too many and casting
    // it would be undefined.
    if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return fallback;
    return static_cast<std::int64_t>(t);
  }
  if (v->is_string()) {
    std::string_view text = unicode::trim(std::string_view(v->get_string()));
    if (!text.empty() && text.front() == '+') {
      text.remove_prefix(1);
      // from_chars takes a minus but no plus, so the plus is dropped by hand; without this check
      // +-5 would read as -5.
      if (!text.empty() && text.front() == '-') return fallback;
    }
    if (text.empty()) return fallback;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // An overflowing number sets ec, and leftover text such as the .5 of 1.5 leaves end short;
    // both give the fallback.
    if (ec != std::errc() || end != text.data() + text.size()) return fallback;
    return out;
  }
  return fallback;
}

std::string as_text(const bj::value* v) {
  if (!v || v->is_null()) return "";
  // Strings are returned bare, because literal would add quotes.
  if (v->is_string()) return std::string(v->get_string());
  return json::literal(*v);
}

bool is_nonempty_text(const bj::value* v) {
  return v && v->is_string() && !v->get_string().empty();
}

}  // namespace velbrook::value
