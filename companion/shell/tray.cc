/*
 * Builds a menu and an indicator on the GTK loop and reports a single outcome. Three things can
 * settle it: a missing icon file, a connection change reported by the indicator, or the timer
 * running out. All of them go through Impl::settle(), which lets only the first one through. The
 * menu items, the signal handler and the timer all hold raw pointers into Impl, so the destructor
 * must undo them before Impl is freed.
 */
#include "companion/shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <system_error>

namespace velbrook::shell {

namespace {

constexpr const char* INDICATOR_ID = "org.quorvane.velbrook.companion";
// How long a tray host has to answer before the tray counts as absent. The indicator itself
// says so within a fraction of a second when nobody watches for it; this only bounds a bus that
// never answers.
constexpr guint SETTLE_SECONDS = 5;

}  // namespace

struct Tray::Impl {
  TrayActions actions;
  std::function<void(const TrayOutcome&)> on_settled;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  guint settle_timer = 0;
  bool settled = false;

  void settle(const TrayOutcome& outcome) {
    // The first outcome stands. If the timer has already reported failure, a tray host that
    // connects at second six changes nothing here.
    if (settled) return;
    settled = true;
    if (settle_timer) g_source_remove(settle_timer);
    settle_timer = 0;
    if (on_settled) on_settled(outcome);
  }

  void add_item(const char* label, std::function<void()> TrayActions::*action) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    // Stores the address of the callback inside this Impl, not a copy. It stays valid because Impl
    // lives on the heap and never moves, and ~Tray() destroys the menu first.
    g_object_set_data(G_OBJECT(item), "velbrook-action", &(actions.*action));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer) {
                       auto* run = static_cast<std::function<void()>*>(
                           g_object_get_data(G_OBJECT(item), "velbrook-action"));
                       // An action left unset makes its item do nothing; calling an empty
                       // std::function would throw.
                       if (run && *run) (*run)();
                     }),
                     nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  void add_separator() {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  }
};

Tray::Tray(const std::filesystem::path& icon, TrayActions actions,
           std::function<void(const TrayOutcome&)> on_settled)
    : impl_(std::make_unique<Impl>()) {
  impl_->actions = std::move(actions);
  impl_->on_settled = std::move(on_settled);
  std::error_code ec;
  if (icon.empty() || !std::filesystem::is_regular_file(icon, ec)) {
    // on_settled runs here before the constructor has returned, so the callback must not rely on
    // the owner's Tray being assigned yet. The indicator and menu stay null, which the destructor
    // checks for.
    impl_->settle({false, "the tray needs the application icon " + icon.string()});
    return;
  }
  impl_->menu = gtk_menu_new();
  // A new menu is a floating object with no owner; this takes the reference that the destructor
  // gives back.
  g_object_ref_sink(impl_->menu);
  impl_->add_item("Open companion", &TrayActions::open_companion);
  impl_->add_item("Reset window position", &TrayActions::reset_window_position);
  impl_->add_separator();
  impl_->add_item("Start services", &TrayActions::start_services);
  impl_->add_item("Stop services", &TrayActions::stop_services);
  impl_->add_separator();
  impl_->add_item("Backup database", &TrayActions::backup_database);
  impl_->add_item("Export streamer content", &TrayActions::export_content);
  impl_->add_separator();
  impl_->add_item("Quit", &TrayActions::quit);
  gtk_widget_show_all(impl_->menu);

  impl_->indicator =
      app_indicator_new(INDICATOR_ID, icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(impl_->indicator, TRAY_TEXT);
  app_indicator_set_icon_full(impl_->indicator, icon.c_str(), TRAY_TEXT);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  // A tray host that takes a click on the icon itself gets the first item: the window.
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  if (children)
    app_indicator_set_secondary_activate_target(impl_->indicator, GTK_WIDGET(children->data));
  // Frees only the list; the items still belong to the menu.
  g_list_free(children);
  g_signal_connect(
      impl_->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
      G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
        static_cast<Impl*>(data)->settle(
            {bool(connected), connected ? "" : "no tray host is running; the window stays open"});
      }),
      impl_.get());
  impl_->settle_timer = g_timeout_add_seconds(
      SETTLE_SECONDS,
      +[](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        // Cleared first, so that settle() does not try to remove the source that is running now;
        // the return value ends it.
        impl->settle_timer = 0;
        impl->settle({false, "no tray host answered; the window stays open"});
        return G_SOURCE_REMOVE;
      },
      impl_.get());
  // A new indicator is passive, which means hidden, until its status is set.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  // Left running, the timer would call back with a pointer to a freed Impl.
  if (impl_->settle_timer) g_source_remove(impl_->settle_timer);
  if (impl_->indicator) {
    // Disconnected before the status change and the release, so a late connection signal cannot
    // reach Impl or call on_settled during teardown.
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  if (impl_->menu) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
}

}  // namespace velbrook::shell
