// A native window showing one of our page files in a locked-down web view: only the page's own
// address may load (links, scripted navigation, frames and new windows are refused), the content
// filter blocks every network load but the image hosts it is given, and the bridge handler
// answers only while the view is at the page. Each call the page posts is answered on a worker
// thread; the answer resolves the page's promise through the GTK loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "companion/common/json.h"
#include "companion/shell/page_policy.h"
#include "companion/shell/ui_thread.h"

namespace velbrook::shell {

// The web context both windows share: persistent storage under storage_folder, the web process
// sandboxed. Developer extras are a setting of each view (on only in builds with assertions).
WebKitWebContext* new_web_context(const std::filesystem::path& storage_folder);

struct PageWindowOptions {
  std::string title;
  std::filesystem::path page;
  int width = 0, height = 0, min_width = 0, min_height = 0;
  std::string background;      // "#rrggbb"
  std::filesystem::path icon;  // none when empty or unreadable
  std::vector<std::string> image_hosts;
  // The folders the page's panel images come from, in the order tried (panel_folders_script).
  std::vector<std::filesystem::path> panel_folders;
  std::filesystem::path filter_store;  // where compiled content filters are kept
  // Answers one call of the page; runs on a worker thread and must not throw.
  std::function<boost::json::value(const BridgeCall& call)> answer;
  // The web view could not show the page at all (its process died before the first load, or
  // the content filter could not be built): a short reason.
  std::function<void(const std::string& reason)> on_unusable;
  // The page finished its first load.
  std::function<void()> on_loaded;
  // The window system asked to close the window; the owner decides (the window stays until the
  // PageWindow goes).
  std::function<void()> on_close_request;
};

class PageWindow {
 public:
  PageWindow(GtkApplication* application, WebKitWebContext* context, PageWindowOptions options,
             UiThread& ui);
  ~PageWindow();  // destroys the window
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  GtkWindow* window() const { return window_; }
  // Restore, show, activate and bring to the front.
  void bring_up();

 private:
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static void on_filter_saved(GObject* store, GAsyncResult* result, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                    gpointer self);

  PageWindowOptions options_;
  UiThread& ui_;
  const std::string page_url_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitUserContentFilterStore* filter_store_ = nullptr;
  GCancellable* cancellable_ = nullptr;
  bool loaded_ = false;
};

}  // namespace velbrook::shell
