// The main window's saved place and size (window-geometry.json in the state folder), and where
// "Reset window position" puts the window. Positions and sizes are logical units: GTK 3 already
// reports them so, which makes its scale factor 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velbrook::shell {

inline constexpr const char* GEOMETRY_FILE_NAME = "window-geometry.json";
inline constexpr int MAIN_WIDTH = 1220, MAIN_HEIGHT = 820;
inline constexpr int MIN_WIDTH = 980, MIN_HEIGHT = 680;

struct WindowGeometry {
  std::int64_t width = 0, height = 0, x = 0, y = 0;
  bool operator==(const WindowGeometry&) const = default;
};

struct WorkArea {
  int left = 0, top = 0, width = 0, height = 0;
};

// The geometry a file's text holds when it is one to restore: an object whose four members are
// whole numbers or convert to one (a missing member counts as 0), at least 980 by 680, with x and
// y strictly between -10000 and 20000. Anything else gives none.
std::optional<WindowGeometry> parse_geometry(std::string_view text);
// The file's text: {"width": .., "height": .., "x": .., "y": ..}, members in that order; without
// the position only the size.
std::string geometry_text(const WindowGeometry& geometry, bool with_position = true);

// The saved geometry of path, or none when the file is missing, unreadable or not valid.
std::optional<WindowGeometry> load_geometry(const std::string& path);
struct WindowPosition {
  int left = 0, top = 0;
};

// Writes the window's geometry: left and top divided by the scale factor (1 when it is not a
// finite number above 0) and rounded half to even, the size as given. A window system that tells
// programs no position (Wayland) gives none, and only the size is written, which a later load
// reads as the place 0, 0 and a window system without positions ignores. Nothing is written for
// a window under 980 by 680; that and every failure answer false.
bool save_geometry(const std::string& path, int width, int height,
                   std::optional<WindowPosition> position, double scale_factor = 1.0);

// The window's size (1220 by 820 when unknown, i.e. not above 0), raised to the smallest size
// and cut to the work area, centred in it; none when the area is empty.
std::optional<WindowGeometry> centred_in(const WorkArea& area, int width, int height);

}  // namespace velbrook::shell
