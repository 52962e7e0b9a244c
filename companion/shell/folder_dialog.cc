/*
 * Asks for a folder in a native chooser on the UI thread while the calling thread waits in
 * await_on_ui. pick_folder shows the dialog and returns to the UI loop; on_response later stores
 * the choice and calls finish, which ends the wait. Both sides hold the Answer through a
 * shared_ptr, and the folder is written and read under its mutex.
 */
#include "companion/shell/folder_dialog.h"

#include <memory>
#include <mutex>
#include <stdexcept>

namespace velbrook::shell {

namespace {

constexpr const char* CLOSING = "the Companion is closing";

// What one dialog answered; shared with its response handler, which may outlive the wait when
// the window closes first.
struct Answer {
  std::mutex mutex;
  std::optional<std::string> folder;
  std::function<void()> finish;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* answer = static_cast<std::shared_ptr<Answer>*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    if (char* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      std::lock_guard lock((*answer)->mutex);
      (*answer)->folder = chosen;
      g_free(chosen);
    }
  }
  // finish is moved out first because deleting the handle may destroy the Answer holding it. It
  // runs last, so the folder is already stored when the waiter wakes.
  std::function<void()> finish = std::move((*answer)->finish);
  delete answer;
  g_object_unref(dialog);
  if (finish) finish();
}

}  // namespace

std::optional<std::string> WindowFolderDialog::pick_folder(std::string_view title,
                                                           std::string_view initial_folder) {
  auto answer = std::make_shared<Answer>();
  const std::string title_text(title), initial(initial_folder);
  const bool answered = ui_.await_on_ui([&, answer](std::function<void()> finish) {
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title_text.c_str(), parent_ ? parent_() : nullptr,
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!initial.empty() && g_file_test(initial.c_str(), G_FILE_TEST_IS_DIR))
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial.c_str());
    answer->finish = std::move(finish);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response),
                     new std::shared_ptr<Answer>(answer));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // Closing raises, whereas a cancelled dialog counts as answered and returns an empty optional.
  if (!answered) throw std::runtime_error(CLOSING);
  std::lock_guard lock(answer->mutex);
  return answer->folder;
}

}  // namespace velbrook::shell
