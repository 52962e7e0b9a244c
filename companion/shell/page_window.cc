/*
 * Builds a web view inside a GTK window, loads one page into it and carries messages between that
 * page and a callback. The constructor wires every signal first and then starts saving the content
 * filter; on_filter_saved() attaches the filter and only then starts the load. A page message goes
 * from on_message() on the UI thread to a worker, and its answer comes back through post_to_ui()
 * to deliver(). Signal handlers receive the PageWindow as a raw pointer, so the destructor must
 * cut those links before the object goes.
 */
#include "companion/shell/page_window.h"

#include <variant>

namespace velbrook::shell {

namespace bj = boost::json;

namespace {

constexpr const char* NOT_OUR_PAGE = "the bridge answers only the Companion's own page";

// An answer for a reply that waits on the page, delivered on the UI thread.
void deliver(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  // Consumes the references on_message() took on the reply and the context, so it must run exactly
  // once for each message: never running leaks both and leaves the page waiting, running twice
  // releases them too often.
  JSCValue* value = jsc_value_new_from_json(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

std::string answer_text(const bj::value& answer) {
  // This runs on a worker thread, where an exception that escapes would end the whole process; a
  // value that cannot be written out becomes an error answer instead.
  try {
    return json::canonical(answer);
  } catch (const std::exception& error) {
    return json::canonical(bj::object{{"error", error.what()}});
  }
}

}  // namespace

WebKitWebContext* new_web_context(const std::filesystem::path& storage_folder) {
  const std::string data = (storage_folder / "data").string();
  const std::string cache = (storage_folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds its own reference to the manager, so ours can go.
  g_object_unref(manager);
  // Before any web process starts: the page's process runs in its own sandbox.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// page_url_ is built from the member options_, not the parameter, which has been moved from by
// then. This relies on options_ being declared before page_url_ in the class.
PageWindow::PageWindow(GtkApplication* application, WebKitWebContext* context,
                       PageWindowOptions options, UiThread& ui)
    : options_(std::move(options)), ui_(ui), page_url_(file_url(options_.page)) {
  window_ = GTK_WINDOW(gtk_application_window_new(application));
  // GTK owns a toplevel window itself; this extra reference keeps window_ valid through
  // gtk_widget_destroy() until the destructor releases it.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.min_width;
  hints.min_height = options_.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (!options_.icon.empty())
    gtk_window_set_icon_from_file(window_, options_.icon.c_str(), nullptr);

  // The same colour goes to the window's CSS and to the web view, so no other colour shows around
  // the page or before it paints.
  GdkRGBA background{};
  gdk_rgba_parse(&background, options_.background.c_str());
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + options_.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)),
                                 GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  content_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, BRIDGE_HANDLER_NAME, nullptr);
  // The detail after "::" must equal BRIDGE_HANDLER_NAME. If the two differ, the page can still
  // post, but on_message() is never called.
  g_signal_connect(content_, "script-message-with-reply-received::velbrook", G_CALLBACK(on_message),
                   this);
  if (!options_.panel_folders.empty()) {
    const std::string source = panel_folders_script(options_.panel_folders);
    // Injected at document start, so the page's own scripts already find the folder list. Only the
    // top frame gets it.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_top_navigation_to_data_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // The pages are plain documents: software drawing keeps a GL stack (and its memory) out of
  // the web process, and needs no graphics driver at all.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The context and the content manager can be given to a view only while it is constructed, hence
  // g_object_new() with properties. The manager must be the one that on_filter_saved() adds the
  // filter to.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
  // No context menu, no new views, no permission granted, no file chooser.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // With no widget returned, a request such as window.open() gets no view.
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(
      view_, "permission-request",
      G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
        webkit_permission_request_deny(request);
        // TRUE marks the request as handled, so WebKit's default handling does not run after the
        // denial.
        return TRUE;
      }),
      nullptr);
  g_signal_connect(
      view_, "run-file-chooser",
      G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer) -> gboolean {
        webkit_file_chooser_request_cancel(request);
        return TRUE;
      }),
      nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  // The page loads only once the filter is in place, so not one load goes unfiltered.
  cancellable_ = g_cancellable_new();
  filter_store_ = webkit_user_content_filter_store_new(options_.filter_store.c_str());
  const std::string rules = content_filter_rules(options_.image_hosts);
  GBytes* source = g_bytes_new(rules.data(), rules.size());
  // A window with image hosts and one without save under different names, so they can share a
  // filter_store folder without one replacing the other's rules.
  const std::string identifier =
      options_.image_hosts.empty() ? "velbrook-no-network" : "velbrook-preview-images";
  webkit_user_content_filter_store_save(filter_store_, identifier.c_str(), source, cancellable_,
                                        on_filter_saved, this);
  g_bytes_unref(source);
}

PageWindow::~PageWindow() {
  // A save still under way then ends with the cancelled error, which tells on_filter_saved() not
  // to use its data pointer.
  g_cancellable_cancel(cancellable_);
  // Handlers go before the window is destroyed, since destruction can itself emit signals that
  // would reach a half-destroyed object. The view must also be dealt with while it still exists:
  // the window holds it, and view_ has no reference of its own.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  g_object_unref(content_);
  g_object_unref(filter_store_);
  g_object_unref(cancellable_);
}

void PageWindow::bring_up() {
  gtk_window_deiconify(window_);
  // The constructor never shows the window, and show_all is needed so that the web view inside it
  // appears too.
  gtk_widget_show_all(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void PageWindow::on_filter_saved(GObject* store, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  // This check must stay ahead of the first use of data: after a cancel, the PageWindow it points
  // to may already be freed.
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // The window went before the filter was ready: nothing of it is left to touch.
    g_error_free(error);
    return;
  }
  auto* self = static_cast<PageWindow*>(data);
  if (!filter) {
    const std::string reason = std::string("the page's content filter could not be built (") +
                               (error ? error->message : "no reason given") + ")";
    if (error) g_error_free(error);
    // A copy: the owner may drop this window from inside the call.
    if (auto unusable = self->options_.on_unusable) unusable(reason);
    return;
  }
  // The manager keeps its own reference to the filter. If the load came before this line, the
  // page's first requests would run without the rules.
  webkit_user_content_manager_add_filter(self->content_, filter);
  webkit_user_content_filter_unref(filter);
  webkit_web_view_load_uri(self->view_, self->page_url_.c_str());
}

gboolean PageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // A missing address counts as foreign and is refused. A jump to a fragment of the page
      // passes; the same file with a query does not.
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_page_address(uri, self->page_url_))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      // TRUE says the decision was made here; otherwise WebKit's default handler would decide as
      // well.
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Nothing is ever saved as a download.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      // FALSE leaves a type the view can display to WebKit's default handling.
      return FALSE;
  }
  return FALSE;
}

gboolean PageWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  // The message does not say which frame sent it; with every navigation away refused, the view
  // being at our page means our page sent it.
  const char* uri = webkit_web_view_get_uri(self->view_);
  // The reply and the context are needed after this handler returns, so each gets a reference of
  // its own; deliver() releases both on either path below.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  if (!uri || !is_page_address(uri, self->page_url_)) {
    // Refused at once on the UI thread: the text is not read and no worker starts.
    deliver(reply, context, json::canonical(bj::object{{"error", NOT_OUR_PAGE}}));
    return TRUE;
  }
  // A posted string is taken as JSON text already, while any other value is serialized first, so
  // the page may post either form. A value with no JSON form, such as undefined, leaves the text
  // empty, and read_bridge_message() then answers with an error.
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string text = raw ? raw : "";
  g_free(raw);
  // The worker gets a copy of the answer callback and no pointer to this window, because the
  // window may be destroyed while the call is still running.
  self->ui_.run_on_worker([answer = self->options_.answer, text = std::move(text), reply, context] {
    std::variant<BridgeCall, bj::value> call = read_bridge_message(text);
    // For a malformed message the variant already holds the error object, which is sent as the
    // answer without calling the callback.
    bj::value result = std::holds_alternative<BridgeCall>(call)
                           ? answer(std::get<BridgeCall>(call))
                           : std::get<bj::value>(std::move(call));
    // The answer is turned into text here on the worker; only the finished string crosses over,
    // because the reply and its context must be used on the UI thread.
    post_to_ui([reply, context, out = answer_text(result)] { deliver(reply, context, out); });
  });
  return TRUE;
}

void PageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  // Only the first finished load counts: the reload after a crash and later loads do not call
  // on_loaded again.
  if (event != WEBKIT_LOAD_FINISHED || self->loaded_) return;
  self->loaded_ = true;
  // Calls a copy, so the callback survives if the owner destroys this window from inside it.
  if (auto loaded = self->options_.on_loaded) loaded();
}

void PageWindow::on_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                       gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  // A process that dies before the first load is reported and not restarted, so one that cannot
  // start does not loop. Once loaded_ is set, the page is loaded again; the filter and the script
  // stay on the content manager and need no new setup.
  if (!self->loaded_) {
    if (auto unusable = self->options_.on_unusable) unusable("the web view's process ended");
    return;
  }
  // A page that was up comes back as it would after a reload.
  webkit_web_view_load_uri(view, self->page_url_.c_str());
}

gboolean PageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<PageWindow*>(data);
  if (auto close_request = self->options_.on_close_request) close_request();
  // TRUE stops GTK's default handler, which would destroy the window behind the owner's back.
  return TRUE;
}

}  // namespace velbrook::shell
