/*
 * Gives ids, times and JSON columns one stored form, and reads unusable column text as an empty
 * object.
 */
#include "companion/state/state_store/conventions.h"

#include <fmt/format.h>

#include "companion/base/errors.h"
#include "companion/common/value.h"
#include "companion/platform/env.h"

namespace velbrook::state_store {

std::string new_id() {
  std::string bytes = platform::Env::system().random_bytes(16);
  // Only the high half changes, so the 13th digit is 4: 0xab becomes 0x4b.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so the 17th digit is 8, 9, a or b: 0xff becomes 0xbf.
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  // The unsigned type keeps the shift below from giving a negative index for bytes of 0x80 and
  // above.
  for (unsigned char b : bytes) {
    id.push_back(DIGITS[b >> 4]);
    id.push_back(DIGITS[b & 0x0f]);
  }
  return id;
}

std::string utc_now(const time::Clock& clock) { return time::utc_text(clock.now()); }

std::string stored_json(const bj::value& value) {
  // Sorting makes objects with equal members give the same text, whatever order they were added
  // in.
  return json::write(value, {.sort_keys = true,
                             .ensure_ascii = false,
                             .indent = -1,
                             .item_separator = ",",
                             .key_separator = ":"});
}

bj::object stored_object(std::string_view text) {
  if (text.empty()) return {};
  std::optional<bj::value> parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return {};
  return std::move(parsed->as_object());
}

const bj::value* member_of(const bj::object& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

std::string text_of(const bj::object& object, std::string_view key) {
  return value::as_text(member_of(object, key));
}

void require_nonempty(std::string_view text, const char* name) {
  if (text.empty())
    throw Error(ErrorCode::invalid_argument, fmt::format("{} must be non-empty", name));
}

}  // namespace velbrook::state_store
