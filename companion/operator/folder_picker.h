// The native folder dialog the operator service opens when the streamer browses for the game
// folder. The desktop shell implements it once its window exists and binds it to the service;
// until then (and in the development host) the service has none, says that browsing is
// unavailable and asks for a typed path instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velbrook::operator_service {

class FolderPicker {
 public:
  virtual ~FolderPicker() = default;
  // Shows a modal folder dialog titled title, opened in initial_folder (empty: wherever the
  // dialog chooses), and blocks until it closes. Returns the chosen folder (the first, when the
  // dialog allows several), or nothing when it was closed without a choice; raises when the
  // dialog cannot be shown. Called from the page's threads, never the window's own: an
  // implementation hands the dialog to the window's thread and waits for it.
  virtual std::optional<std::string> pick_folder(std::string_view title,
                                                 std::string_view initial_folder) = 0;
};

}  // namespace velbrook::operator_service
