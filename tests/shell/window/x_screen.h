// The test's X display: windows found by their exact title, their pixels and place, and the
// close request a window manager sends when the user closes a window.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velbrook::testing {

using XWindow = unsigned long;

struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned long> pixels;  // 0xRRGGBB, row by row
  unsigned long at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
  std::size_t colours() const;
  std::size_t count(unsigned long colour) const;
};

class XScreen {
 public:
  XScreen();  // the display DISPLAY names
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  bool open() const { return display_ != nullptr; }

  // The shown windows with exactly this title.
  std::vector<XWindow> windows_titled(const std::string& title);
  // The one shown window with this title; none when there is none or more than one.
  std::optional<XWindow> window_titled(const std::string& title);
  std::optional<Shot> shot(XWindow window);
  // Left, top, width and height on the root window.
  std::array<int, 4> geometry(XWindow window);
  void request_close(XWindow window);
  // Where no window manager runs, any client may move a window.
  void move(XWindow window, int left, int top);

 private:
  void walk(XWindow window, const std::string& title, std::vector<XWindow>& found);
  void* display_;
};

}  // namespace velbrook::testing
