#include "tests/shell/window/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <set>

namespace velbrook::testing {

namespace {
Display* of(void* display) { return static_cast<Display*>(display); }

bool viewable(Display* display, XWindow window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}
}  // namespace

std::size_t Shot::colours() const {
  return std::set<unsigned long>(pixels.begin(), pixels.end()).size();
}

std::size_t Shot::count(unsigned long colour) const {
  return std::size_t(std::count(pixels.begin(), pixels.end(), colour));
}

XScreen::XScreen() : display_(XOpenDisplay(nullptr)) {
  // A window that went away between finding and asking is an answer, not a reason to exit.
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
}

XScreen::~XScreen() {
  if (display_) XCloseDisplay(of(display_));
}

std::vector<XWindow> XScreen::windows_titled(const std::string& title) {
  std::vector<XWindow> found;
  walk(DefaultRootWindow(of(display_)), title, found);
  return found;
}

std::optional<XWindow> XScreen::window_titled(const std::string& title) {
  std::vector<XWindow> found = windows_titled(title);
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

std::optional<Shot> XScreen::shot(XWindow window) {
  Display* display = of(display_);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
    return std::nullopt;
  XImage* image =
      XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  Shot shot{attributes.width, attributes.height, {}};
  shot.pixels.reserve(std::size_t(shot.width) * shot.height);
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) shot.pixels.push_back(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return shot;
}

std::array<int, 4> XScreen::geometry(XWindow window) {
  Display* display = of(display_);
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return {x, y, attributes.width, attributes.height};
}

void XScreen::request_close(XWindow window) {
  Display* display = of(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

void XScreen::move(XWindow window, int left, int top) {
  XMoveWindow(of(display_), window, left, top);
  XFlush(of(display_));
}

void XScreen::walk(XWindow window, const std::string& title, std::vector<XWindow>& found) {
  Display* display = of(display_);
  char* name = nullptr;
  if (XFetchName(display, window, &name) && name) {
    if (title == name && viewable(display, window)) found.push_back(window);
    XFree(name);
  }
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return;
  for (unsigned i = 0; i < count; ++i) walk(children[i], title, found);
  if (children) XFree(children);
}

}  // namespace velbrook::testing
