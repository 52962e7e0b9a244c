// The real operator window, as a child process on the test's display (Xvfb) and session bus:
// it draws its page and answers the page's calls, keeps to one window per session (with the
// state folder's lock where no bus answers), shuts the service down when it closes or is told to
// stop, and keeps its geometry by the file's rules. The pages it shows are stand-ins
// (tests/shell/window/pages) that paint what their bridge calls answered.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "companion/assets/png.h"
#include "companion/common/files.h"
#include "companion/common/resources.h"
#include "companion/operator/setup_flow.h"
#include "companion/shell/desktop_shell.h"
#include "companion/shell/geometry.h"
#include "tests/operator/service_fixture.h"
#include "tests/shell/window/x_screen.h"

extern char** environ;

namespace velbrook::shell {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using operator_service::FOLDER_DIALOG_TITLE;
using testing::TempFolder;

// Long enough for a sanitizer build on a slow machine; only ever a bound on waiting.
constexpr auto PATIENCE = std::chrono::seconds(90);

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

struct Exit {
  int code = -1;
  std::string err;
};

// One run of velbrook-companion with its own environment.
class WindowProcess {
 public:
  WindowProcess(std::map<std::string, std::string> environment, const fs::path& err_file)
      : err_file_(err_file) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      std::string variable = *entry;
      const std::string name = variable.substr(0, variable.find('='));
      if (!environment.count(name)) variables.push_back(variable);
    }
    for (const auto& [name, value] : environment)
      if (value != UNSET) variables.push_back(name + "=" + value);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> envp;
      for (auto& v : variables) envp.push_back(v.data());
      envp.push_back(nullptr);
      FILE* err = std::fopen(err_file_.c_str(), "w");
      if (err) ::dup2(::fileno(err), STDERR_FILENO);
      FILE* out = std::fopen("/dev/null", "w");
      if (out) ::dup2(::fileno(out), STDOUT_FILENO);
      char* const argv[] = {const_cast<char*>(VELBROOK_COMPANION), nullptr};
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
  }
  ~WindowProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  static constexpr const char* UNSET = "\x01unset";

  void signal(int number) { ::kill(pid_, number); }
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  Exit wait() {
    wait_until([&] { return !running(); });
    return {code_, files::read_bytes_if_exists(err_file_.string()).value_or("")};
  }
  std::string err() const { return files::read_bytes_if_exists(err_file_.string()).value_or(""); }

 private:
  fs::path err_file_;
  pid_t pid_ = -1;
  int code_ = -1;
};

constexpr unsigned long PASSED = 0x00c000, FAILED = 0xc00000;

// A shot of the window as a PNG in the build's window-artifacts folder.
void keep_screenshot(const testing::Shot& shot, const std::string& name) {
  assets::Image image{std::uint32_t(shot.width), std::uint32_t(shot.height), "RGB", {}};
  image.pixels.reserve(shot.pixels.size() * 3);
  for (unsigned long pixel : shot.pixels)
    for (int shift : {16, 8, 0}) image.pixels.push_back(char((pixel >> shift) & 0xff));
  fs::create_directories(VELBROOK_WINDOW_ARTIFACTS);
  files::atomic_replace((fs::path(VELBROOK_WINDOW_ARTIFACTS) / name).string(),
                        assets::encode_png(image));
}

// Loopback requests the page must never manage to make.
class ProbeServer {
 public:
  ProbeServer() {
    server_.Get(".*", [this](const httplib::Request&, httplib::Response& response) {
      ++hits_;
      response.set_content("reached", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ProbeServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int hits() const { return hits_; }

 private:
  httplib::Server server_;
  std::atomic<int> hits_{0};
  int port_ = 0;
  std::thread thread_;
};

class DesktopWindow : public testing::PairedRelaySuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(screen.open()) << "the window tests run on a display: xvfb-run";
    emulator().reset();
    // A resource root of the program's own data with the stand-in pages in place of the real.
    const fs::path source = VELBROOK_SOURCE_ROOT;
    resource_root = folder.path() / "resources";
    fs::create_directories(resource_root / "companion");
    for (const char* entry : {"VERSION", "schemas", "data", "addon", "assets"})
      fs::create_symlink(source / entry, resource_root / entry);
    fs::create_symlink(source / "companion/state", resource_root / "companion/state");
    fs::copy(source / "tests/shell/window/pages", resource_root / "companion/ui");
    folder.write("resources/companion/ui/probe.js",
                 "const PROBE = 'http://127.0.0.1:" + std::to_string(probe.port()) + "';\n");
    paths = paths_inside(folder);
    // A 2x2 panel image where the startup refresh puts what it extracts from the game client:
    // the preview page must find it through the first panel folder the window names.
    static const char TWO_BY_TWO_PNG[] =
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x02"
        "\x00\x00\x00\x02\x08\x06\x00\x00\x00\x72\xb6\x0d\x24\x00\x00\x00\x11\x49\x44\x41"
        "\x54\x78\x9c\x63\xf8\xcf\xc0\xf0\x1f\x84\x19\x60\x0c\x00\x47\xca\x07\xf9\x67\x59"
        "\x6e\xb7\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
    const fs::path image =
        fs::path(paths.generated_folder()) / "frontend/panel/assets/generated-check.png";
    fs::create_directories(image.parent_path());
    files::atomic_replace(image.string(), std::string(TWO_BY_TWO_PNG, sizeof TWO_BY_TWO_PNG - 1));
    // The web process's sandbox makes sockets below the cache folder, whose paths must stay
    // within the 108 bytes a socket address holds.
    char short_folder[] = "/tmp/vbw-XXXXXX";
    ASSERT_TRUE(::mkdtemp(short_folder));
    cache = short_folder;
    title = std::string(MAIN_TITLE_PREFIX) + resources::read_version_file(source / "VERSION");
    preview_title =
        std::string(PREVIEW_TITLE_PREFIX) + resources::read_version_file(source / "VERSION");
  }

  void TearDown() override { fs::remove_all(cache); }

  std::map<std::string, std::string> environment() const {
    const std::string home = folder.path().string();
    return {{"HOME", home},
            {"APPDATA", home + "/roaming"},
            {"WINEPREFIX", home + "/prefix"},
            {"XDG_CACHE_HOME", cache.string()},
            {"XDG_CONFIG_HOME", home + "/config"},
            {"XDG_DATA_HOME", home + "/data"},
            {"VELBROOK_RESOURCE_ROOT", resource_root.string()},
            {"VELBROOK_STATE_DB", paths.state_db_path},
            {"NO_AT_BRIDGE", "1"},
            // The folder dialog keeps its own settings; in a test they stay in memory.
            {"GSETTINGS_BACKEND", "memory"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
  }

  std::unique_ptr<WindowProcess> launch(std::map<std::string, std::string> changes = {}) {
    std::map<std::string, std::string> variables = environment();
    for (auto& [name, value] : changes) variables[name] = value;
    return std::make_unique<WindowProcess>(
        variables, folder.path() / ("window-" + std::to_string(launches++) + ".err"));
  }

  std::string event_log() const { return (resource_root / ".tmp/companion-events.jsonl").string(); }
  std::vector<bj::object> events(const std::string& name) const {
    return testing::jsonl_records(event_log(), name);
  }
  std::string geometry_file() const {
    return (fs::path(paths.state_folder()) / GEOMETRY_FILE_NAME).string();
  }

  // The colour the page settles on (PASSED or FAILED), once it painted one.
  std::optional<unsigned long> verdict(const std::string& window_title) {
    std::optional<unsigned long> colour;
    wait_until([&] {
      std::optional<testing::XWindow> window = screen.window_titled(window_title);
      if (!window) return false;
      std::optional<testing::Shot> shot = screen.shot(*window);
      if (!shot) return false;
      const unsigned long corner = shot->at(4, shot->height - 4);
      if (corner == PASSED || corner == FAILED) colour = corner;
      return colour.has_value();
    });
    return colour;
  }

  TempFolder folder;
  ProbeServer probe;
  testing::XScreen screen;
  fs::path resource_root, cache;
  operator_service::OperatorPaths paths;
  std::string title, preview_title;
  int launches = 0;
};

TEST_F(DesktopWindow, DrawsItsPageAnswersItsCallsAndShutsDownWhenClosed) {
  store_credential(paths.credential_file());
  serve_public_state();
  auto window = launch();

  // The page's checks (calls in flight together, refusals, the preview opened and reused, the
  // network and every way away from the page tried) paint it green only when all held.
  // The preview opens over the main window; beside it, both can be seen.
  ASSERT_TRUE(wait_until([&] { return screen.window_titled(preview_title).has_value(); }))
      << window->err();
  screen.move(*screen.window_titled(preview_title), MAIN_WIDTH + 20, 0);
  // Last the page asks for the game folder: the dialog shows while its call waits, and closing
  // it answers the call as cancelled.
  ASSERT_TRUE(wait_until([&] {
    return screen.window_titled(std::string(FOLDER_DIALOG_TITLE)).has_value();
  })) << window->err();
  screen.request_close(*screen.window_titled(std::string(FOLDER_DIALOG_TITLE)));
  ASSERT_EQ(verdict(title), PASSED) << window->err();
  std::optional<testing::Shot> drawn = screen.shot(*screen.window_titled(title));
  ASSERT_TRUE(drawn);
  EXPECT_GT(drawn->colours(), 2u) << "the page's text is drawn, not only its background";
  EXPECT_EQ(drawn->count(FAILED), 0u) << "a frame showed the page it must not reach";
  EXPECT_EQ(verdict(preview_title), PASSED) << "the preview's bridge reaches only its document";
  EXPECT_EQ(probe.hits(), 0) << "a load reached the network past the content filter";
  EXPECT_EQ(screen.windows_titled(title).size(), 1u);

  // A second launch brings the first window up and ends; still one window.
  Exit second = launch()->wait();
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.err.find("already open"), std::string::npos) << second.err;
  EXPECT_EQ(screen.windows_titled(title).size(), 1u);

  const std::array<int, 4> place = screen.geometry(*screen.window_titled(title));
  screen.request_close(*screen.window_titled(title));
  Exit closed = window->wait();
  EXPECT_EQ(closed.code, 0) << closed.err;
  EXPECT_TRUE(screen.windows_titled(preview_title).empty()) << "the preview closes with it";

  // The shutdown ran: the watcher stopped and the relay no longer serves the channel.
  std::vector<bj::object> close = events("operator_app_close");
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].at("relay_clear_confirmed"), true) << bj::serialize(close[0]);
  EXPECT_FALSE(relay_serves());
  EXPECT_EQ(events("operator_app_start").size(), 1u) << "the second launch made no service";

  // No tray host runs here: the window said so and stayed the way in.
  std::vector<bj::object> tray = events("tray_icon");
  ASSERT_EQ(tray.size(), 1u);
  EXPECT_EQ(tray[0].at("created"), false);
  EXPECT_EQ(tray[0].at("ui_thread"), true);
  EXPECT_EQ(tray[0].at("native_present"), true);
  EXPECT_NE(tray[0].at("error"), "");

  // The geometry it closed with: the default size where it stood, in the file's own order.
  EXPECT_EQ(files::read_bytes(geometry_file()),
            geometry_text({MAIN_WIDTH, MAIN_HEIGHT, place[0], place[1]}));
}

TEST_F(DesktopWindow, DrawsTheOperatorPage) {
  // The shipped page in place of the stand-ins.
  fs::remove_all(resource_root / "companion/ui");
  fs::create_directory_symlink(fs::path(VELBROOK_SOURCE_ROOT) / "companion/ui",
                               resource_root / "companion/ui");
  auto window = launch();
  // Drawn: the page's cards and words, far more than a background and a frame.
  // The screenshot kept is the page once it stayed the same for a second.
  std::optional<testing::Shot> shot;
  std::vector<unsigned long> before;
  int unchanged = 0;
  EXPECT_TRUE(wait_until([&] {
    std::optional<testing::XWindow> shown = screen.window_titled(title);
    shot = shown ? screen.shot(*shown) : std::nullopt;
    if (!shot || shot->colours() <= 50) return false;
    unchanged = shot->pixels == before ? unchanged + 1 : 0;
    before = shot->pixels;
    return unchanged >= 10;
  })) << window->err();
  if (shot) keep_screenshot(*shot, "operator-page.png");
  window->signal(SIGTERM);
  EXPECT_EQ(window->wait().code, 0);
}

TEST_F(DesktopWindow, TheSavedGeometryDecidesWhereItOpensAndAStopSignalClosesItAsQuitDoes) {
  struct Case {
    WindowGeometry saved;
    std::array<int, 4> opened;  // left, top, width, height
    int signal_number;
  };
  const Case cases[] = {
      {{1300, 900, -9999, 40}, {-9999, 40, 1300, 900}, SIGTERM},
      {{979, 820, 200, 100}, {-1, -1, MAIN_WIDTH, MAIN_HEIGHT}, SIGINT},  // too narrow: ignored
      {{1220, 820, -10000, 100}, {-1, -1, MAIN_WIDTH, MAIN_HEIGHT}, SIGTERM},  // off the range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(geometry_text(c.saved));
    files::atomic_replace(geometry_file(), geometry_text(c.saved));
    auto window = launch();
    ASSERT_TRUE(wait_until([&] { return screen.window_titled(title).has_value(); }))
        << window->err();
    const std::array<int, 4> opened = screen.geometry(*screen.window_titled(title));
    EXPECT_EQ(opened[2], c.opened[2]);
    EXPECT_EQ(opened[3], c.opened[3]);
    if (c.opened[0] != -1) {
      EXPECT_EQ(opened[0], c.opened[0]);
      EXPECT_EQ(opened[1], c.opened[1]);
    }
    window->signal(c.signal_number);
    Exit stopped = window->wait();
    EXPECT_EQ(stopped.code, 0) << stopped.err;
    EXPECT_EQ(files::read_bytes(geometry_file()),
              geometry_text({opened[2], opened[3], opened[0], opened[1]}))
        << "saved on the way out, as closing does";
  }
  EXPECT_EQ(events("operator_app_close").size(), std::size(cases));
}

TEST_F(DesktopWindow, WithoutASessionBusTheStateFoldersLockKeepsASecondWindowOut) {
  const std::map<std::string, std::string> no_bus{
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder.file("no-bus-here")}};
  auto first = launch(no_bus);
  ASSERT_TRUE(wait_until([&] { return screen.window_titled(title).has_value(); })) << first->err();
  EXPECT_NE(first->err().find("no session bus answered"), std::string::npos) << first->err();

  Exit second = launch(no_bus)->wait();
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_NE(second.err.find("another Companion is already running"), std::string::npos)
      << second.err;
  EXPECT_EQ(screen.windows_titled(title).size(), 1u);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait().code, 0);
}

TEST_F(DesktopWindow, WithoutADisplayItSaysSoInOneLineAndExits2) {
  Exit refused =
      launch({{"DISPLAY", WindowProcess::UNSET},
              {"WAYLAND_DISPLAY", WindowProcess::UNSET},
              {"VELBROOK_EXTRA_CA_FILE", WindowProcess::UNSET}})  // it would be said on a line too
          ->wait();
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_NE(refused.err.find("needs a graphical display"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(paths.state_db_path)) << "nothing of the service started";
}

}  // namespace
}  // namespace velbrook::shell
