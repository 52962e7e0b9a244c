// velbrook-operator-host as a child process, installed-style: its resource root is a
// share/velbrook folder, so its event log goes to the per-user runtime folder. Calls go over
// plain loopback HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "companion/addon_setup/addon_source.h"
#include "companion/addon_setup/addon_sync.h"
#include "companion/common/files.h"
#include "companion/common/resources.h"
#include "tests/operator/service_fixture.h"
#include "tools/emulator-support/certificates.h"

// Starts the operator host on an install tree and per-user folders built in a temporary folder,
// then judges it by its HTTP answers, exit code, standard error, event log and the files it
// leaves. The fixture prepares the tree and the environment; a test adds its own variables before
// starting a host, because the child gets a copy at that moment. Starting waits for the port file
// and then reads the port and token that later requests use. The relay is the suite's emulator,
// and the public site is an HTTPS server on a thread of the test process, so its answers and
// counter sit behind a mutex.
extern char** environ;

namespace velbrook::operator_service {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::TempFolder;

// How a host ended: its exit code, or 128 plus the signal number when a signal killed it, with
// everything it wrote to standard error. The code stays -1 as long as no exit has been collected.
struct Exit {
  int code = -1;
  std::string err;
};

// One host process with its own files; stopped with SIGTERM when still running at the end.
class HostProcess {
 public:
  // Builds the complete argument and variable lists before the fork, so the child only has to turn
  // them into pointers. If the fork fails, pid_ is -1 and the object acts like a process that is
  // not running.
  HostProcess(const std::map<std::string, std::string>& environment,
              const std::vector<std::string>& arguments, const fs::path& folder)
      : err_file_(folder / ("host-" + std::to_string(counter()++) + ".err")) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
      std::string variable = *entry;
      // Drops an inherited variable that the test sets itself, so no name appears twice. With HOME
      // in the map, the inherited "HOME=/home/me" is cut at '=' to "HOME", found and left out, and
      // the test's value is added below.
      if (!environment.count(variable.substr(0, variable.find('=')))) variables.push_back(variable);
    }
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<std::string> argv{VELBROOK_OPERATOR_HOST};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = ::fork();
    // The child never gets back to the test code: execve replaces it and returns only on failure,
    // and then _exit ends it with 127, which wait() reports as the exit code.
    if (pid_ == 0) {
      // execve wants arrays of pointers that end in a null pointer. They point into argv and
      // variables, which must therefore outlive this block.
      std::vector<char*> args, envp;
      for (auto& a : argv) args.push_back(a.data());
      for (auto& v : variables) envp.push_back(v.data());
      args.push_back(nullptr);
      envp.push_back(nullptr);
      // A file, not a pipe: the host cannot block on a full buffer that nobody reads, and wait()
      // can still read the text after the process has ended.
      FILE* err = std::fopen(err_file_.c_str(), "w");
      if (err) ::dup2(::fileno(err), STDERR_FILENO);
      FILE* out = std::fopen("/dev/null", "w");
      if (out) ::dup2(::fileno(out), STDOUT_FILENO);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~HostProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Collects the exit too, so no zombie stays behind and the host has stopped using the
      // temporary folder before the fixture removes it.
      wait();
    }
  }

  // Waits for the process to end; returns its exit code and standard error.
  Exit wait() {
    // Blocks until the child ends. Once the exit is collected, further calls skip this and return
    // the same saved code.
    if (pid_ > 0) reap(0);
    return {code_, files::read_bytes_if_exists(err_file_.string()).value_or("")};
  }

  // Call it before wait() or running() has collected the exit, since pid_ no longer names the
  // child after that.
  void signal(int number) { ::kill(pid_, number); }
  // Asks without blocking. When the child has just ended, this call also collects its exit code
  // and keeps it for a later wait().
  bool running() {
    if (pid_ > 0) reap(WNOHANG);
    return pid_ > 0;
  }

 private:
  // Shared by all hosts of the test program, so two hosts in one folder write to different files,
  // such as host-0.err and host-1.err.
  static int& counter() {
    static int value = 0;
    return value;
  }
  void reap(int options) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, and -1 on an error; either way
    // the saved state stays as it is.
    if (::waitpid(pid_, &status, options) != pid_) return;
    // An exit with 2 gives 2, while a death by SIGTERM (15) gives 143. A test that sends SIGTERM
    // and expects 0 thus proves that the host handled the signal and left in an orderly way.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Marks the child as collected: from here on running() is false and the destructor sends no
    // signal to a number the system may have given to another process.
    pid_ = -1;
  }

  fs::path err_file_;
  pid_t pid_ = -1;
  int code_ = -1;
};

// Every file below a folder by its '/'-separated relative path, with its bytes.
std::map<std::string, std::string> files_below(const fs::path& root) {
  // Folders get no entry of their own, so an empty folder does not show up in a comparison. A
  // missing root throws.
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      found[entry.path().lexically_relative(root).generic_string()] =
          files::read_bytes(entry.path().string());
  return found;
}

// The public site's version pointer on a loopback HTTPS server with an authority of its own,
// answering what the test sets and counting the requests.
class PointerSite {
 public:
  explicit PointerSite(const fs::path& folder)
      : certificates_(emulator_support::generate_certificates(folder.string())),
        server_(certificates_.cert_file.c_str(), certificates_.key_file.c_str()) {
    // Runs on the server's threads. One lock covers the count and the reply, so a request sees the
    // status, type and body of one answer() call and never a mixture.
    server_.Get(PATH, [this](const httplib::Request&, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      ++requests_;
      response.status = status_;
      response.set_content(body_, content_type_);
    });
    // The port is taken before the thread starts, so url() is right as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PointerSite() {
    // Stopping has to come first, because the join waits for listen_after_bind() to return, and
    // destroying a thread that was not joined would end the whole test program.
    server_.stop();
    serving_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + PATH; }
  const std::string& ca_file() const { return certificates_.ca_file; }
  // Also sets the counter back to zero, so requests() counts from the latest answer() call.
  void answer(int status, std::string content_type, std::string body) {
    std::lock_guard lock(mutex_);
    status_ = status;
    content_type_ = std::move(content_type);
    body_ = std::move(body);
    requests_ = 0;
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static constexpr const char* PATH = "/velbrook/latest-companion-version.txt";
  // Declared before server_ because members are built in that order and the server's constructor
  // needs these certificate files.
  emulator_support::CertificateFiles certificates_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread serving_;
  std::mutex mutex_;
  int status_ = 200;
  std::string content_type_, body_;
  int requests_ = 0;
};

// Gives each test its own folders and environment but starts no host, so that a test can still
// change both.
class OperatorHost : public testing::PairedRelaySuite {
 protected:
  void SetUp() override {
    emulator().reset();
    // An install tree: the resource root is share/velbrook.
    resources = folder.path() / "install" / "share" / "velbrook";
    fs::create_directories(resources / "frontend" / "panel");
    // Linked to the source tree, so the host works with the real version, schemas and addon. The
    // frontend folder is a real one because the tests put files of their own into it.
    for (const char* name : {"VERSION", "companion", "schemas", "data", "addon"})
      fs::create_symlink(fs::path(VELBROOK_SOURCE_ROOT) / name, resources / name);
    folder.write("install/share/velbrook/frontend/panel/panel.js", "// panel\n");
    // Panel files generated from the game client live beside the state database and come first.
    folder.write("roaming/Velbrook/generated/frontend/panel/assets/slayer.png", "generated png\n");
    // The same name exists in both panel folders with different text, so the answer shows which
    // copy was used.
    folder.write("roaming/Velbrook/generated/frontend/panel/both.js", "// generated\n");
    folder.write("install/share/velbrook/frontend/panel/both.js", "// shipped\n");
    folder.write("ui/index.html", "<!doctype html><title>operator</title>\n");
    folder.write("ui/css/page.css", "body {}\n");
    folder.write("private.txt", "not for the page\n");
    // Two links inside the served folder: this one leads out to private.txt and must not be
    // served, the next one stays inside and must be.
    fs::create_symlink(folder.path() / "private.txt", folder.path() / "ui" / "link-out.txt");
    fs::create_symlink(folder.path() / "ui" / "index.html", folder.path() / "ui" / "link-in.html");

    // The home, application data and Wine folders all lead into the temporary folder, which keeps
    // a run away from the files of the user who starts the tests.
    environment = {{"HOME", folder.path().string()},
                   {"APPDATA", folder.file("roaming")},
                   {"LOCALAPPDATA", folder.file("local")},
                   {"WINEPREFIX", folder.file("prefix")},
                   {"VELBROOK_RESOURCE_ROOT", resources.string()}};
    // These two paths follow from APPDATA and LOCALAPPDATA above and have to change along with
    // them.
    state_folder = folder.path() / "roaming" / "Velbrook";
    event_log = folder.file("local/Velbrook/runtime/companion-events.jsonl");
  }

  // The name keeps the token and port files of several starts apart. Reusing one in the same test
  // would let the wait below find the port file of the earlier host and take its old port and
  // token.
  std::unique_ptr<HostProcess> start_host(const std::string& name = "host") {
    auto host = std::make_unique<HostProcess>(
        environment,
        std::vector<std::string>{"--token-file", folder.file(name + ".token"), "--port-file",
                                 folder.file(name + ".port"), "--ui", folder.file("ui")},
        folder.path());
    // Ready once the port file appears (it is written after the token file, atomically).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends on whichever comes first: the port file, the end of the host or the deadline. Asking
    // running() means that a host that refuses to start does not cost the full minute.
    while (!fs::exists(folder.file(name + ".port")) && host->running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto port_text = files::read_bytes_if_exists(folder.file(name + ".port"));
    if (!port_text) {
      // Records the failure without stopping the test, so the caller still gets the host, with
      // port and host_token left as they were.
      ADD_FAILURE() << "the host did not get ready: " << host->wait().err;
      return host;
    }
    // Reading stops at the line feed, so "40123\n" gives 40123.
    port = std::stoi(*port_text);
    std::string token_text = files::read_bytes(folder.file(name + ".token"));
    // Cuts off the line feed that ends the token file; it must not get into the Authorization
    // header.
    host_token = token_text.substr(0, token_text.size() - 1);
    return host;
  }

  // Makes a new client for each call and only reads the fixture, so several threads may call it at
  // once. Without the token, a case can bring an Authorization header of its own. A method other
  // than GET goes out as a POST.
  httplib::Result request(const std::string& method, const std::string& path,
                          httplib::Headers headers = {}, const std::string& body = "",
                          bool with_token = true) {
    httplib::Client client("127.0.0.1", port);
    if (with_token) headers.emplace("Authorization", "Bearer " + host_token);
    if (method == "GET") return client.Get(path, headers);
    return client.Post(path, headers, body, "application/json");
  }

  TempFolder folder;
  fs::path resources;
  fs::path state_folder;
  std::string event_log;
  std::map<std::string, std::string> environment;
  // The port and token of the host started last; each successful start_host() replaces them.
  int port = 0;
  std::string host_token;
};

TEST_F(OperatorHost, EveryRequestNeedsTheTokenAndTheListenAddress) {
  auto host = start_host();
  const std::string token_text = files::read_bytes(folder.file("host.token"));
  EXPECT_EQ(token_text.size(), 65u);
  // The first character that is no hexadecimal digit is at index 64, so 64 digits come before the
  // line feed.
  EXPECT_EQ(token_text.find_first_not_of("0123456789abcdef"), 64u);
  EXPECT_EQ(token_text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(folder.file("host.token").c_str(), &st), 0);
  // Only the owner may read the file, since whoever has the token can call the service.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files::read_bytes(folder.file("host.port")), std::to_string(port) + "\n");

  // The expected status tells who refused: 401 for the token, 421 for a Host other than the listen
  // address, even localhost with the right port, 400 for a body that is no JSON object and 404 for
  // an unknown name. A refusal by the operation itself is a 200 with the error in the body.
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    bool with_token;
    int status;
    std::string body_has;
  } cases[] = {
      {"a call", "POST", "/call/get_state_revision", {}, "{}", true, 200, "\"revision\":"},
      {"an empty body is no arguments",
       "POST",
       "/call/get_state",
       {},
       "",
       true,
       200,
       "\"twitch_pairing\""},
      {"the dispatcher's refusal",
       "POST",
       "/call/watcher_set",
       {},
       R"({"enabled":"yes"})",
       true,
       200,
       "enabled must be a boolean"},
      {"no token", "POST", "/call/get_state", {}, "{}", false, 401, ""},
      {"another token",
       "POST",
       "/call/get_state",
       {{"Authorization", "Bearer " + std::string(64, '0')}},
       "{}",
       false,
       401,
       ""},
      {"a name for the host",
       "POST",
       "/call/get_state",
       {{"Host", "localhost:" + std::to_string(port)}},
       "{}",
       true,
       421,
       ""},
      {"another port", "POST", "/call/get_state", {{"Host", "127.0.0.1:1"}}, "{}", true, 421, ""},
      {"a body that is no object", "POST", "/call/get_state", {}, "[]", true, 400, ""},
      {"a body that is no JSON", "POST", "/call/get_state", {}, "{", true, 400, ""},
      {"an unknown operation", "POST", "/call/format_disk", {}, "{}", true, 404, ""},
      {"an operation of the shell", "POST", "/call/shutdown", {}, "{}", true, 404, ""},
      // The preview window's one call, and nothing else through its entrance.
      {"the preview", "POST", "/preview/call/get_preview_document", {}, "{}", true, 200, "error"},
      {"preview token", "POST", "/preview/call/get_preview_document", {}, "{}", false, 401, ""},
      {"preview only", "POST", "/preview/call/get_state", {}, "{}", true, 200, "unknown operation"},
      {"a page file", "GET", "/ui/css/page.css", {}, "", true, 200, "body {}"},
      {"the page's index", "GET", "/ui/", {}, "", true, 200, "<title>operator</title>"},
      {"a link that stays inside", "GET", "/ui/link-in.html", {}, "", true, 200, "operator"},
      {"a panel file", "GET", "/frontend/panel/panel.js", {}, "", true, 200, "// panel"},
      {"a generated panel file",
       "GET",
       "/frontend/panel/assets/slayer.png",
       {},
       "",
       true,
       200,
       "generated png"},
      {"the generated copy first",
       "GET",
       "/frontend/panel/both.js",
       {},
       "",
       true,
       200,
       "// generated"},
      {"a page file needs the token too", "GET", "/ui/index.html", {}, "", false, 401, ""},
      {"a missing file", "GET", "/ui/absent.html", {}, "", true, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = request(c.method, c.path, c.headers, c.body, c.with_token);
    // A result without a response means that the connection failed, and reading the status would
    // then be invalid.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_NE(answer->body.find(c.body_has), std::string::npos) << answer->body;
    // No answer may give the token back, whatever the request was.
    EXPECT_EQ(answer->body.find(host_token), std::string::npos);
  }

  // Nothing outside the served folders is reachable, however the path is spelled.
  for (const char* path :
       {"/ui/../private.txt", "/ui/%2e%2e/private.txt", "/ui/css/../../private.txt",
        "/ui/link-out.txt", "/ui//etc/passwd", "/ui/..%2fprivate.txt",
        "/frontend/panel/../../../../private.txt", "/ui/.%2e/private.txt"}) {
    SCOPED_TRACE(path);
    auto answer = request("GET", path);
    ASSERT_TRUE(answer);
    // The exact refusal is left open, because the spellings may be stopped at different points;
    // what counts is that the private text does not come back.
    EXPECT_NE(answer->status, 200);
    EXPECT_EQ(answer->body.find("not for the page"), std::string::npos);
  }
  EXPECT_EQ(request("POST", "/ui/index.html")->status, 404) << "the files are read-only";

  // One service per state folder: a second host refuses to start.
  HostProcess second(environment, {"--token-file", folder.file("second.token")}, folder.path());
  // The second host has the same environment and so the same state folder. It has to end by
  // itself, as this call blocks until it does.
  Exit refused = second.wait();
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.err.find("already running"), std::string::npos) << refused.err;
  // The refused start must not have disturbed the host that owns the folder.
  EXPECT_TRUE(host->running());
}

TEST_F(OperatorHost, ATerminationRequestShutsTheServiceDownAndClearsTheRelay) {
  // Stored before the start, so that the host finds the credential when it decides whether to
  // start the watcher; the start record is checked for that below.
  store_credential((state_folder / "twitch-upload-credential.json").string());
  auto host = start_host();
  // The watcher started with the service; stopped, it cannot clear the relay itself.
  auto stopped = request("POST", "/call/stop_services", {}, "{}");
  ASSERT_TRUE(stopped);
  ASSERT_NE(stopped->body.find("\"ok\":true"), std::string::npos) << stopped->body;
  // The relay gets its state only after the watcher has stopped, so the one DELETE counted below
  // has to come from the shutdown.
  serve_public_state();
  emulator().reset();

  host->signal(SIGTERM);
  Exit ended = host->wait();
  EXPECT_EQ(ended.code, 0) << ended.err;
  EXPECT_FALSE(relay_serves());
  EXPECT_EQ(relay_state_calls("DELETE"), 1);
  std::vector<bj::object> closes = testing::jsonl_records(event_log, "operator_app_close");
  // One record and no more: the close is logged once, with the relay's clearing confirmed.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].at("relay_clear_confirmed"), true);
  EXPECT_EQ(testing::jsonl_records(event_log, "operator_app_start").at(0).at("watcher_autostarted"),
            true);
  // This is the suite's upload token, not host_token; the log must not contain it.
  EXPECT_EQ(files::read_bytes(event_log).find(token()), std::string::npos);
}

TEST_F(OperatorHost, ListensOnLoopbackOnly) {
  // Each address is wrong in its own way: all interfaces, a name instead of an address, an address
  // of another network, a port that is no number, and a port above 65535.
  for (const char* listen :
       {"0.0.0.0:0", "localhost:0", "192.168.1.2", "127.0.0.1:http", "[::1]:99999"}) {
    SCOPED_TRACE(listen);
    HostProcess host(environment, {"--token-file", folder.file("t"), "--listen", listen},
                     folder.path());
    Exit refused = host.wait();
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("--listen"), std::string::npos) << refused.err;
    // The address is checked before the token file is written. The cases share this file name, so
    // a file left by one of them would fail the next ones as well.
    EXPECT_FALSE(fs::exists(folder.file("t")));
  }
}

// The update check of the real service, pointed at a stand-in for the public site the way a
// developer points it: an overrides file and an extra authority. One request per run however
// many ask at once; anything but a newer version exactly written is no notice.
TEST_F(OperatorHost, TheUpdateCheckAsksThePublicSiteOncePerRun) {
  // The folder has to exist first, because the site's certificates are written into it.
  fs::create_directories(folder.path() / "site");
  PointerSite site(folder.path() / "site");
  // Written here and not in the table because the site's port is known only once it runs.
  folder.write("dev-settings.json", "{\"update_pointer_url\": \"" + site.url() + "\"}");
  environment["VELBROOK_DEV_SETTINGS"] = folder.file("dev-settings.json");
  environment["VELBROOK_EXTRA_CA_FILE"] = site.ca_file();
  const std::string TEXT = "text/plain; charset=utf-8";
  struct Case {
    const char* name;
    int status;
    std::string content_type, body;
    // The version the page should be offered; nullptr stands for JSON null, no notice. "99.0.0\n"
    // gives "99.0.0", while the same version with "\r\n", with a bare text/plain or with status
    // 404 gives null.
    bj::value available;
  } cases[] = {
      {"a newer version", 200, TEXT, "99.0.0\n", "99.0.0"},
      {"the current version", 200, TEXT, resources::application_version() + "\n", nullptr},
      {"a carriage return", 200, TEXT, "99.0.0\r\n", nullptr},
      {"another content type", 200, "text/plain", "99.0.0\n", nullptr},
      {"not found", 404, TEXT, "99.0.0\n", nullptr},
  };
  // Numbers the hosts, update-0 to update-4, so that no case reads the port file of the one
  // before.
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.answer(c.status, c.content_type, c.body);
    // The event log carries on through all cases, so the check below looks at the growth and not
    // at the total.
    const std::size_t overrides_before =
        testing::jsonl_records(event_log, "developer_overrides_applied").size();
    // A new host for each case, since one that has already asked would not ask the site again.
    auto host = start_host("update-" + std::to_string(run++));
    // Sized before the threads start and never changed after that: each thread writes to its own
    // element, and the references stay valid. The answers are read only after all the joins.
    std::vector<std::string> answers(6);
    std::vector<std::thread> callers;
    for (auto& answer : answers)
      callers.emplace_back([&] {
        auto called = request("POST", "/call/get_update_status", {}, "{}");
        answer = called ? called->body : "no answer";
      });
    for (auto& caller : callers) caller.join();
    for (const auto& answer : answers)
      EXPECT_EQ(testing::parse(answer), bj::value({{"available_version", c.available}}));
    // Six callers at once, but a single request to the site.
    EXPECT_EQ(site.requests(), 1);

    // The page can say which addresses a developer moved; the trail says it once per run.
    auto state = request("POST", "/call/get_state", {}, "{}");
    ASSERT_TRUE(state);
    EXPECT_EQ(testing::parse(state->body).at("developer_overrides"),
              bj::value({"extra_ca_file", "update_pointer_url"}));
    EXPECT_EQ(testing::jsonl_records(event_log, "developer_overrides_applied").size(),
              overrides_before + 1);
    // The host has to end before the next case starts one, because only one may use the state
    // folder.
    host->signal(SIGTERM);
    Exit ended = host->wait();
    EXPECT_EQ(ended.code, 0) << ended.err;
    EXPECT_NE(ended.err.find("\"developer_overrides_applied\""), std::string::npos) << ended.err;
  }
}

// What a streamer does on a fresh machine, through the service the window runs: from an empty
// per-user folder and a game folder with only the install markers, the setup steps one by one,
// the pairing code entered at the relay, and a setup that ends complete with exactly the shipped
// addon (read from the install tree), its manifest and the starter feedback file in the game.
TEST_F(OperatorHost, AFreshSetupEndsCompleteWithTheShippedAddonInTheGame) {
  folder.write("dev-settings.json", "{\"relay_base_url\": \"" + emulator().base_url() + "\"}");
  environment["VELBROOK_DEV_SETTINGS"] = folder.file("dev-settings.json");
  const std::string game = folder.file("game");
  for (const char* marker : {"interface.myp", "data.myp", "RoRLauncher.exe"})
    folder.write("game/" + std::string(marker), "stand-in\n");
  const fs::path addon = fs::path(game) / "Interface" / "AddOns" / "Velbrook";
  auto host = start_host();
  // Posts one operation and returns its parsed answer. It uses EXPECT because a failed ASSERT
  // returns without a value, which a lambda with a result cannot do. If the connection fails, the
  // answer is null and the next at() on it throws.
  auto call = [&](const std::string& operation, const bj::value& arguments = bj::object()) {
    auto answer = request("POST", "/call/" + operation, {}, json::canonical(arguments));
    EXPECT_TRUE(answer && answer->status == 200) << operation;
    return answer ? testing::parse(answer->body) : bj::value();
  };
  auto step_of = [](const bj::value& setup) {
    return value::as_text(value::member(setup, "step"));
  };

  // The steps are expected in this order: locate, addon, enable, pair, finish, complete. Each
  // successful setup call answers with the step that follows it.
  bj::value status = call("get_setup_status");
  EXPECT_EQ(step_of(status), "locate");
  EXPECT_EQ(status.at("browse_supported"), false);

  bj::value chosen = call("setup_set_game_root", {{"path", game}});
  ASSERT_EQ(chosen.at("ok"), true) << chosen;
  EXPECT_EQ(step_of(chosen.at("setup")), "addon");

  bj::value synced = call("setup_sync_addon");
  ASSERT_EQ(synced.at("ok"), true) << synced;
  EXPECT_EQ(synced.at("outcome"), "installed");
  EXPECT_EQ(step_of(synced.at("setup")), "enable");

  // The addon in the game is exactly the shipped one, its manifest and the starter feedback.
  const addon_setup::AddonSourceCheck shipped =
      addon_setup::validate_addon_source((resources / "addon" / "Velbrook").string());
  // Has to hold before the version is dereferenced below; a failed check may have none.
  ASSERT_TRUE(shipped.ok()) << shipped.message;
  // The complete content expected in the game folder. Comparing whole maps catches a missing file,
  // a changed one and an extra one alike.
  std::map<std::string, std::string> expected;
  for (const addon_setup::ManagedFile& file : shipped.files)
    expected[file.relative_path] = files::read_bytes(shipped.path + "/" + file.relative_path);
  expected[std::string(addon_setup::MANIFEST_FILE_NAME)] =
      addon_setup::canonical_manifest_bytes(*shipped.addon_version, shipped.files);
  expected[std::string(addon_setup::FEEDBACK_FILE_NAME)] = addon_setup::feedback_starter_bytes();
  EXPECT_EQ(files_below(addon), expected);

  bj::value enabled = call("setup_acknowledge_addon_enabled");
  ASSERT_EQ(enabled.at("ok"), true) << enabled;
  EXPECT_EQ(step_of(enabled.at("setup")), "pair");
  // Asked too early on purpose: the refusal must leave the setup at the pairing step, which then
  // goes on as usual.
  EXPECT_EQ(call("setup_finish").at("error"),
            "Complete the remaining setup steps before finishing.");

  bj::value pairing = call("start_twitch_pairing");
  ASSERT_EQ(pairing.at("status"), "pending") << pairing;
  // Plays the streamer's part at the relay. The login given here has to come back later as
  // paired_channel_login.
  emulator().enter_code(value::as_text(value::member(pairing, "user_code")), "5151", "newstreamer");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // A failed pairing stops the test at once instead of being polled until the deadline. Running
  // out of time ends the loop quietly, and the check after it reports that.
  while (pairing.at("status") != "connected" && std::chrono::steady_clock::now() < deadline) {
    ASSERT_NE(pairing.at("status"), "failed") << pairing;
    // Keeps to the pause the service asks for, or one second when the answer has no whole number
    // there.
    const bj::value* wait = value::member(pairing, "retry_after_seconds");
    std::this_thread::sleep_for(
        std::chrono::seconds(wait && wait->is_int64() ? wait->get_int64() : 1));
    pairing = call("poll_twitch_pairing");
  }
  ASSERT_EQ(pairing.at("status"), "connected") << pairing;
  EXPECT_EQ(step_of(call("get_setup_status")), "finish");

  bj::value finished = call("setup_finish");
  ASSERT_EQ(finished.at("ok"), true) << finished;
  EXPECT_EQ(step_of(finished.at("setup")), "complete");
  // Asked once more on its own, to see that the completed state is kept and not just part of the
  // answer to setup_finish.
  status = call("get_setup_status");
  EXPECT_EQ(step_of(status), "complete");
  EXPECT_EQ(status.at("paired_channel_login"), "newstreamer");
  EXPECT_EQ(status.at("install_root"), game.c_str());

  // The game link now writes the feedback file; everything else is as the sync left it.
  std::map<std::string, std::string> now = files_below(addon);
  ASSERT_EQ(now.count(std::string(addon_setup::FEEDBACK_FILE_NAME)), 1u);
  // Taken out on both sides because its content changes from here on; only its presence is
  // checked.
  now.erase(std::string(addon_setup::FEEDBACK_FILE_NAME));
  expected.erase(std::string(addon_setup::FEEDBACK_FILE_NAME));
  EXPECT_EQ(now, expected);
  std::vector<std::string> add_ons;
  for (const auto& entry : fs::directory_iterator(addon.parent_path()))
    add_ons.push_back(entry.path().filename().string());
  EXPECT_EQ(add_ons, std::vector<std::string>{"Velbrook"}) << "no transaction leftovers";
  const bj::value settings =
      testing::parse(files::read_bytes((state_folder / "companion-settings.json").string()));
  EXPECT_EQ(settings.at("install_root"), game.c_str());
  // Both steps are saved with the game folder they were done for, and the whole object has to
  // match, so an extra key fails too.
  EXPECT_EQ(settings.at("first_run_setup"), bj::value({{"schema_version", 1},
                                                       {"addon_enabled_game_root", game},
                                                       {"completed_game_root", game}}));
  // Once each: the early setup_finish that was refused must not have left a completion record.
  for (const char* event : {"first_run_game_root_selected", "first_run_addon_synced",
                            "first_run_addon_enabled_confirmed", "first_run_setup_completed"})
    EXPECT_EQ(testing::jsonl_records(event_log, event).size(), 1u) << event;

  host->signal(SIGTERM);
  EXPECT_EQ(host->wait().code, 0);
}

}  // namespace
}  // namespace velbrook::operator_service
