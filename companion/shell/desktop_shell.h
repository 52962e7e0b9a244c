// The desktop shell: what a launch without arguments runs. It keeps to one operator window per
// session, builds the operator service, shows the operator page with its bridge, the tray icon
// and, on request, the overlay preview, keeps the window's size and place between runs, and
// shuts the service down when the window goes (closed, Quit in the tray, SIGTERM or SIGINT).
#pragma once

namespace velbrook::shell {

inline constexpr const char* APPLICATION_ID = "org.quorvane.velbrook.companion";
inline constexpr const char* MAIN_TITLE_PREFIX = "Quorvane Velbrook Companion ";
inline constexpr const char* PREVIEW_TITLE_PREFIX = "Quorvane Overlay Preview ";

// Runs the window until it closes. Returns 0 after a normal end or when another instance is
// already open (its window is brought up), 2 when there is no display or no usable web view
// (after one line on standard error), 1 when the service cannot start.
int run();

}  // namespace velbrook::shell
