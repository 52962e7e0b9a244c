// The tray icon: an AppIndicator with the quick actions' menu. Where no tray host runs (no
// StatusNotifier watcher on the session bus) nothing fails and nothing shows; the window stays
// the way in. What happened is told once through on_settled.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace velbrook::shell {

inline constexpr const char* TRAY_TEXT = "Quorvane Velbrook Companion";

struct TrayActions {
  std::function<void()> open_companion;
  std::function<void()> reset_window_position;
  std::function<void()> start_services;
  std::function<void()> stop_services;
  std::function<void()> backup_database;
  std::function<void()> export_content;
  std::function<void()> quit;
};

// What the tray came to: created when a tray host shows the icon; error says why not otherwise.
struct TrayOutcome {
  bool created = false;
  std::string error;
};

class Tray {
 public:
  // Builds the indicator on the UI thread. on_settled is called once, on the UI thread, when the
  // tray host answered or could not be found (or at once when the icon file is missing).
  Tray(const std::filesystem::path& icon, TrayActions actions,
       std::function<void(const TrayOutcome&)> on_settled);
  ~Tray();  // hides and disposes of the indicator
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velbrook::shell
