// The window's folder dialog for the setup's "browse": a native file chooser in folder mode over
// the operator window. The service asks from a page's worker thread; the dialog runs on the UI
// thread and the worker waits for its answer.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "companion/operator/folder_picker.h"
#include "companion/shell/ui_thread.h"

namespace velbrook::shell {

class WindowFolderDialog : public operator_service::FolderPicker {
 public:
  // parent gives the window to put the dialog over (none: a free-standing dialog); it is asked on
  // the UI thread.
  WindowFolderDialog(UiThread& ui, std::function<GtkWindow*()> parent)
      : ui_(ui), parent_(std::move(parent)) {}

  // The chosen folder, or none when the dialog was cancelled; raises when the window closes
  // before the dialog does.
  std::optional<std::string> pick_folder(std::string_view title,
                                         std::string_view initial_folder) override;

 private:
  UiThread& ui_;
  std::function<GtkWindow*()> parent_;
};

}  // namespace velbrook::shell
