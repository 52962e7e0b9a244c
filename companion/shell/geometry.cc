/*
 * Turns the window's size and place into JSON text and back, and works out a centred place in a
 * work area. Loading reads each member leniently but then accepts or rejects the geometry as a
 * whole, so a caller never gets a half-restored window. Saving applies the same minimum size as
 * loading. File errors end as an empty result or false and do not reach the caller as exceptions.
 */
#include "companion/shell/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "companion/common/files.h"
#include "companion/common/json.h"

namespace velbrook::shell {

namespace bj = boost::json;

namespace {

constexpr std::int64_t POSITION_LOW = -10000, POSITION_HIGH = 20000;

// A member as a whole number the way a lenient reader takes one: integers, finite numbers cut
// toward zero, booleans as 0 and 1, text holding a decimal integer; anything else is none.
std::optional<std::int64_t> whole_number(const bj::value* member) {
  // A missing member passes here as 0, so a file with only a size loads at 0, 0, while one without
  // a width fails the minimum size in restorable.
  if (!member) return 0;
  if (member->is_int64()) return member->as_int64();
  if (member->is_uint64()) {
    if (member->as_uint64() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return std::int64_t(member->as_uint64());
  }
  if (member->is_bool()) return member->as_bool() ? 1 : 0;
  if (member->is_double()) {
    const double value = member->as_double();
    // The bound lies just under the int64 limit of about 9.223e18, because converting a double
    // outside the integer's range is undefined.
    if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return std::nullopt;
    return std::int64_t(std::trunc(value));
  }
  if (member->is_string()) {
    std::string_view text = member->as_string();
    const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // Eighteen digits always fit in an int64, so the loop below cannot overflow. Leading zeros
    // count towards the limit, and a lone sign leaves empty text and is refused.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
  }
  return std::nullopt;
}

bool restorable(const WindowGeometry& g) {
  return g.width >= MIN_WIDTH && g.height >= MIN_HEIGHT && g.x > POSITION_LOW &&
         g.x < POSITION_HIGH && g.y > POSITION_LOW && g.y < POSITION_HIGH;
}

// Ties go to the even neighbour: at scale 2, position 101 gives 50.5 and becomes 50, while 103
// gives 51.5 and becomes 52.
std::int64_t unscaled(int position, double scale_factor) {
  if (!std::isfinite(scale_factor) || scale_factor <= 0) scale_factor = 1.0;
  // nearbyint rounds as the current mode says, which is to nearest with ties to even.
  return std::int64_t(std::nearbyint(position / scale_factor));
}

}  // namespace

std::optional<WindowGeometry> parse_geometry(std::string_view text) {
  std::optional<bj::value> document = json::parse(text);
  if (!document || !document->is_object()) return std::nullopt;
  const bj::object& object = document->as_object();
  WindowGeometry geometry;
  // Members and names are paired by index, so both arrays must keep the same order.
  std::int64_t WindowGeometry::*const members[] = {&WindowGeometry::width, &WindowGeometry::height,
                                                   &WindowGeometry::x, &WindowGeometry::y};
  const char* const names[] = {"width", "height", "x", "y"};
  for (int i = 0; i < 4; ++i) {
    std::optional<std::int64_t> value = whole_number(object.if_contains(names[i]));
    if (!value) return std::nullopt;
    geometry.*members[i] = *value;
  }
  if (!restorable(geometry)) return std::nullopt;
  return geometry;
}

std::string geometry_text(const WindowGeometry& geometry, bool with_position) {
  bj::object document{{"width", geometry.width}, {"height", geometry.height}};
  if (with_position) {
    document["x"] = geometry.x;
    document["y"] = geometry.y;
  }
  json::WriteOptions plain;
  // Without sorting, the members stay in the order they were inserted, width first.
  plain.sort_keys = false;
  return json::write(document, plain);
}

std::optional<WindowGeometry> load_geometry(const std::string& path) {
  try {
    std::optional<std::string> text = files::read_bytes_if_exists(path);
    if (!text) return std::nullopt;
    return parse_geometry(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool save_geometry(const std::string& path, int width, int height,
                   std::optional<WindowPosition> position, double scale_factor) {
  // A smaller window would be refused on loading, so returning here keeps the geometry saved
  // earlier.
  if (width < MIN_WIDTH || height < MIN_HEIGHT) return false;
  WindowGeometry geometry{width, height, 0, 0};
  if (position) {
    geometry.x = unscaled(position->left, scale_factor);
    geometry.y = unscaled(position->top, scale_factor);
  }
  try {
    files::atomic_replace(path, geometry_text(geometry, position.has_value()));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<WindowGeometry> centred_in(const WorkArea& area, int width, int height) {
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  // If either side is unknown, both are replaced, so the default proportions stay together.
  if (width <= 0 || height <= 0) width = MAIN_WIDTH, height = MAIN_HEIGHT;
  // The work area is applied last and wins over the minimum: in an area 900 wide, a width of 1220
  // becomes 900, although MIN_WIDTH is 980.
  const int w = std::min(std::max(width, MIN_WIDTH), area.width);
  const int h = std::min(std::max(height, MIN_HEIGHT), area.height);
  // Floor division: the spare room is never negative here, but keep the rule exact anyway.
  const auto half_down = [](int spare) { return spare >= 0 ? spare / 2 : -((-spare + 1) / 2); };
  // The area's own offset is added, which keeps the window clear of panels: 1220 by 820 in a 1920
  // by 1050 area at 0, 30 lands at x 350 and y 30 + 115 = 145.
  return WindowGeometry{w, h, area.left + half_down(area.width - w),
                        area.top + half_down(area.height - h)};
}

}  // namespace velbrook::shell
