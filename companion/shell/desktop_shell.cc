#include "companion/shell/desktop_shell.h"

#include <gtk/gtk.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "companion/base/errors.h"
#include "companion/common/build_settings.h"
#include "companion/common/resources.h"
#include "companion/operator/dispatcher.h"
#include "companion/operator/operator_api.h"
#include "companion/operator/operator_paths.h"
#include "companion/operator/overlay_preview.h"
#include "companion/platform/instance_lock.h"
#include "companion/platform/process_control.h"
#include "companion/shell/folder_dialog.h"
#include "companion/shell/geometry.h"
#include "companion/shell/page_window.h"
#include "companion/shell/tray.h"
#include "companion/shell/ui_thread.h"

namespace velbrook::shell {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace op = operator_service;

namespace {

constexpr const char* PROGRAM = "velbrook-companion";
constexpr const char* MAIN_BACKGROUND = "#14161a";
constexpr const char* PREVIEW_BACKGROUND = "#090b0e";
constexpr int PREVIEW_WIDTH = 1320, PREVIEW_HEIGHT = 850;
// A web view's remote inspector would serve the page to anyone who reaches its port, developer
// extras or not.
constexpr const char* INSPECTOR_VARIABLES[] = {"WEBKIT_INSPECTOR_SERVER",
                                               "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Panel images extracted from the game client live in the per-user generated folder beside the
// state database; the program's own (the placeholders) in the resource root. Pages try them in
// this order.
std::vector<fs::path> panel_folders(const op::OperatorPaths& paths) {
  std::error_code ignored;
  fs::path generated = fs::absolute(paths.generated_folder(), ignored);
  if (generated.empty()) generated = paths.generated_folder();
  return {generated.lexically_normal() / "frontend" / "panel",
          resources::resource_path("frontend/panel")};
}

fs::path application_icon() {
  std::error_code ec;
  const fs::path ico = resources::resource_path("assets/velbrook-companion-icon.ico");
  if (fs::is_regular_file(ico, ec)) return ico;
  const fs::path png = resources::resource_path("assets/velbrook-companion-icon.png");
  return fs::is_regular_file(png, ec) ? png : fs::path();
}

// Where no position is given to programs (Wayland) only the size is kept.
bool positions_are_known() {
  GdkDisplay* display = gdk_display_get_default();
  return display && std::string_view(G_OBJECT_TYPE_NAME(display)) != "GdkWaylandDisplay";
}

// Everything one run of the window owns, built on the UI thread inside the application's
// first activation.
class Shell {
 public:
  Shell(GtkApplication* application, op::OperatorApi& api, const op::OperatorPaths& paths)
      : application_(application),
        api_(api),
        paths_(paths),
        geometry_file_((fs::path(paths.state_folder()) / GEOMETRY_FILE_NAME).string()),
        icon_(application_icon()) {}

  ~Shell() {
    close_preview();
    tray_.reset();
    main_.reset();
    if (context_) g_object_unref(context_);
  }

  int exit_code() const { return exit_code_; }
  UiThread& ui() { return ui_; }

  // The first activation builds the window; every later one (a second launch) brings it up.
  void activate() {
    if (main_) {
      main_->bring_up();
      return;
    }
    if (closing_) return;
    const fs::path storage = fs::path(paths_.state_folder()) / "webview";
    context_ = new_web_context(storage);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    PageWindowOptions options;
    options.title = MAIN_TITLE_PREFIX + resources::application_version();
    options.page = resources::resource_path("companion/ui/index.html");
    options.width = MAIN_WIDTH;
    options.height = MAIN_HEIGHT;
    options.min_width = MIN_WIDTH;
    options.min_height = MIN_HEIGHT;
    options.background = MAIN_BACKGROUND;
    options.icon = icon_;
    options.filter_store = storage / "content-filters";
    options.panel_folders = panel_folders(paths_);
    options.answer = [&api = api_](const BridgeCall& call) {
      return op::dispatch(api, call.operation, call.arguments);
    };
    options.on_unusable = [this](const std::string& reason) { unusable(reason); };
    options.on_close_request = [this] { close_application(); };
    main_ = std::make_unique<PageWindow>(application_, context_, std::move(options), ui_);
    if (std::optional<WindowGeometry> saved = load_geometry(geometry_file_)) {
      gtk_window_set_default_size(main_->window(), int(saved->width), int(saved->height));
      if (positions_are_known()) gtk_window_move(main_->window(), int(saved->x), int(saved->y));
    }
    g_signal_connect(main_->window(), "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Shell*>(self)->shown();
                       return FALSE;
                     }),
                     this);

    api_.bind_preview_opener([this] { return open_preview(); });
    api_.bind_folder_picker(std::make_shared<WindowFolderDialog>(
        ui_, [this]() -> GtkWindow* { return main_ ? main_->window() : nullptr; }));
    main_->bring_up();
    api_.log_application_start();
  }

  // Closing the window, Quit and a stop signal all end here: save the geometry, close the
  // preview, shut the service down, then let the window go (which ends the application).
  void close_application() {
    if (closing_) return;
    closing_ = true;
    save_current_geometry();
    close_preview();
    ui_.begin_closing();
    api_.shutdown();
    tray_.reset();
    main_.reset();
    g_application_quit(G_APPLICATION(application_));
  }

 private:
  void unusable(const std::string& reason) {
    if (exit_code_ == 0)
      std::cerr << PROGRAM << ": the operator window needs a working web view: " << reason
                << std::endl;
    exit_code_ = 2;
    close_application();
  }

  void shown() {
    if (tray_ || closing_) return;
    const bool native_present = gtk_widget_get_window(GTK_WIDGET(main_->window())) != nullptr;
    TrayActions actions;
    actions.open_companion = [this] {
      if (main_) main_->bring_up();
    };
    actions.reset_window_position = [this] { reset_window_position(); };
    actions.start_services = [this] { run_service_action("start_services"); };
    actions.stop_services = [this] { run_service_action("stop_services"); };
    actions.backup_database = [this] { run_service_action("backup_now"); };
    actions.export_content = [this] { run_service_action("export_content"); };
    actions.quit = [this] { close_application(); };
    const fs::path tray_icon = resources::resource_path("assets/velbrook-companion-icon.png");
    tray_ = std::make_unique<Tray>(
        tray_icon, std::move(actions), [this, native_present](const TrayOutcome& outcome) {
          api_.log_application_event("tray_icon", {{"created", outcome.created},
                                                   {"ui_thread", true},
                                                   {"native_present", native_present},
                                                   {"error", outcome.error}});
        });
  }

  // A tray action's result is not shown; it runs off the UI thread like a page's call, so a
  // backup or a stopping watcher never freezes the window.
  void run_service_action(const char* operation) {
    if (closing_) return;
    ui_.run_on_worker([&api = api_, operation] { op::dispatch(api, operation, bj::object()); });
  }

  bool save_current_geometry() {
    if (!main_) return false;
    int width = 0, height = 0;
    gtk_window_get_size(main_->window(), &width, &height);
    std::optional<WindowPosition> position;
    if (positions_are_known()) {
      position.emplace();
      gtk_window_get_position(main_->window(), &position->left, &position->top);
    }
    // GTK 3 reports logical units: the scale factor is 1.
    return save_geometry(geometry_file_, width, height, position, 1.0);
  }

  bool reset_window_position() {
    if (!main_) return false;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
      monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return false;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    main_->bring_up();
    int width = 0, height = 0;
    gtk_window_get_size(main_->window(), &width, &height);
    std::optional<WindowGeometry> place =
        centred_in({area.x, area.y, area.width, area.height}, width, height);
    if (!place) return false;
    gtk_window_resize(main_->window(), int(place->width), int(place->height));
    if (positions_are_known()) gtk_window_move(main_->window(), int(place->x), int(place->y));
    std::optional<WindowPosition> position;
    if (positions_are_known()) position = WindowPosition{int(place->x), int(place->y)};
    const bool saved =
        save_geometry(geometry_file_, int(place->width), int(place->height), position);
    main_->bring_up();
    return saved;
  }

  // Called on a page's worker thread; the window is made on the UI thread.
  bj::object open_preview() {
    std::lock_guard lock(preview_lock_);
    bool reused = false;
    const bool done = ui_.await_on_ui([&](std::function<void()> finish) {
      if (closing_) return finish();
      if (preview_) {
        reused = true;
        preview_->bring_up();
        return finish();
      }
      make_preview();
      finish();
    });
    if (!done) return {{"error", op::PREVIEW_CLOSING_ERROR}};
    return {{"ok", true}, {"reused", reused}};
  }

  void make_preview() {
    PageWindowOptions options;
    options.title = PREVIEW_TITLE_PREFIX + resources::application_version();
    options.page = resources::resource_path("companion/ui/overlay-preview.html");
    options.width = PREVIEW_WIDTH;
    options.height = PREVIEW_HEIGHT;
    options.min_width = MIN_WIDTH;
    options.min_height = MIN_HEIGHT;
    options.background = PREVIEW_BACKGROUND;
    options.icon = icon_;
    // The hosts the preview may load images from over HTTPS, and nothing else. A developer
    // override can only narrow them: the page's own policy names the built hosts.
    options.image_hosts = build_settings::allowed_icon_hosts();
    options.filter_store = fs::path(paths_.state_folder()) / "webview" / "content-filters";
    options.panel_folders = panel_folders(paths_);
    options.answer = [&api = api_](const BridgeCall& call) {
      return op::dispatch_preview(api, call.operation, call.arguments);
    };
    // A preview that cannot show its page is simply closed; the operator window stays.
    options.on_unusable = [this](const std::string&) { post_to_ui([this] { close_preview(); }); };
    options.on_close_request = [this] { close_preview(); };
    preview_ = std::make_unique<PageWindow>(application_, context_, std::move(options), ui_);
    preview_->bring_up();
  }

  // On the UI thread only: the preview is made and dropped there.
  void close_preview() { preview_.reset(); }

  GtkApplication* application_;
  op::OperatorApi& api_;
  const op::OperatorPaths& paths_;
  const std::string geometry_file_;
  const fs::path icon_;
  UiThread ui_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<PageWindow> main_;
  std::unique_ptr<Tray> tray_;
  // Keeps at most one preview being made at a time.
  std::mutex preview_lock_;
  std::unique_ptr<PageWindow> preview_;
  bool closing_ = false;
  int exit_code_ = 0;
};

}  // namespace

int run() {
  for (const char* variable : INSPECTOR_VARIABLES) platform::unset_environment_variable(variable);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << PROGRAM
              << ": the operator window needs a graphical display, and none was found (is "
                 "DISPLAY or WAYLAND_DISPLAY set?)"
              << std::endl;
    return 2;
  }

  GtkApplication* application = gtk_application_new(APPLICATION_ID, G_APPLICATION_DEFAULT_FLAGS);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    std::cerr << PROGRAM << ": the session bus refused the application id ("
              << (error ? error->message : "no reason given") << ")" << std::endl;
    if (error) g_error_free(error);
  }
  if (g_application_get_is_remote(G_APPLICATION(application))) {
    // Another window runs in this session: running a remote application asks the first one to
    // activate (which brings its window up) and ends here, without a service.
    g_application_run(G_APPLICATION(application), 0, nullptr);
    std::cerr << PROGRAM << ": the Companion is already open; its window was brought up"
              << std::endl;
    g_object_unref(application);
    return 0;
  }
  if (!g_application_get_dbus_connection(G_APPLICATION(application))) {
    std::cerr << PROGRAM
              << ": no session bus answered, so a second launch cannot bring this window up; "
                 "the state folder's lock still keeps a second window out"
              << std::endl;
    // The web process's sandbox would try to pass a bus that does not answer through to the
    // page and fail to start at all.
    platform::unset_environment_variable("DBUS_SESSION_BUS_ADDRESS");
  }

  const op::OperatorPaths paths = op::operator_paths_of_this_process();
  fs::create_directories(paths.state_folder());
  std::optional<platform::InstanceLock> instance =
      platform::InstanceLock::try_acquire(paths.instance_lock_file());
  if (!instance) {
    std::cerr << PROGRAM << ": another Companion is already running for the state folder "
              << paths.state_folder() << "; this launch ends" << std::endl;
    g_object_unref(application);
    return 0;
  }

  std::optional<op::OperatorApi> api_holder;
  try {
    api_holder.emplace(paths);
  } catch (const std::exception& failure) {
    std::cerr << PROGRAM << ": " << error_kind(failure) << ": " << failure.what() << std::endl;
    g_object_unref(application);
    return 1;
  }
  op::OperatorApi& api = *api_holder;
  int code = 0;
  {
    Shell shell(application, api, paths);
    g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<Shell*>(self)->activate();
                     }),
                     &shell);
    // A stop signal closes the window the way Quit does.
    platform::StopSignals signals(
        [&shell](int) { post_to_ui([&shell] { shell.close_application(); }); });
    g_application_run(G_APPLICATION(application), 0, nullptr);
    // However the loop ended, the service shuts down (a second shutdown does nothing), and no
    // page call is left running against it.
    shell.ui().begin_closing();
    api.shutdown();
    shell.ui().drain();
    code = shell.exit_code();
    g_signal_handlers_disconnect_by_data(application, &shell);
  }
  g_object_unref(application);
  return code;
}

}  // namespace velbrook::shell
