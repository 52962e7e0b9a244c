/*
 * Serves the operator page's files and its JSON calls over HTTP on a loopback address. bind must
 * succeed first: it takes the port, then installs the checks and routes, and listen serves on that
 * socket until stop. Each request first passes the Host and bearer token checks, then goes either
 * to call, which hands a JSON object to the operator dispatcher, or to serve_file, which looks a
 * path up in a list of folders. The handlers share one Impl, which owns the settings and the
 * server but only refers to the OperatorApi.
 */
#include "tools/operator-host/host_server.h"

#include <openssl/crypto.h>

#include <httplib.h>

#include <algorithm>
#include <charconv>

#include "companion/common/files.h"
#include "companion/common/json.h"
#include "companion/operator/dispatcher.h"

namespace velbrook::operator_host {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// 1 << 20 is 1,048,576 bytes; bind hands it to the server as the limit for request bodies.
constexpr std::size_t MAX_CALL_BODY_BYTES = 1 << 20;

// The whole text must be consumed: 80x stops early and fails, as do an empty text and 65536. The
// length check keeps the number well within an int.
std::optional<int> port_of(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port > 65535) return std::nullopt;
  return port;
}

// The comparison is case-sensitive, so .PNG falls through to the general binary type.
const char* content_type_of(const fs::path& file) {
  static const std::pair<std::string_view, const char*> TYPES[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"}};
  const std::string extension = file.extension().string();
  for (const auto& [suffix, type] : TYPES)
    if (extension == suffix) return type;
  return "application/octet-stream";
}

void answer_json(httplib::Response& response, int status, const bj::value& body) {
  response.status = status;
  response.set_content(json::canonical(body), "application/json");
}

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  for (auto [host, header] :
       {std::pair<std::string_view, std::string_view>{"127.0.0.1", "127.0.0.1"},
        {"::1", "[::1]"}}) {
    if (text.rfind(header, 0) != 0) continue;
    std::string_view rest = text.substr(header.size());
    ListenAddress address{std::string(host), std::string(header), 0};
    if (rest.empty()) return address;
    if (rest.front() != ':') return std::nullopt;
    std::optional<int> port = port_of(rest.substr(1));
    if (!port) return std::nullopt;
    address.port = *port;
    return address;
  }
  return std::nullopt;
}

// Checks the request path as text first, then on disk after links are resolved. Every refusal,
// like a missing file, gives an empty result, so the caller cannot tell them apart.
std::optional<fs::path> resolve_static_file(const fs::path& root, std::string_view relative) {
  std::string wanted(relative);
  // An empty path becomes index.html and docs/ becomes docs/index.html.
  if (wanted.empty() || wanted.back() == '/') wanted += "index.html";
  // Joining a path with a leading slash to the root would replace the root, and a NUL would cut
  // the name short in system calls.
  if (wanted.front() == '/' || wanted.find('\\') != std::string::npos ||
      wanted.find('\0') != std::string::npos)
    return std::nullopt;
  // Walks the segments between slashes: a/b.js gives a, then b.js, and start moves past the end.
  // a//b has an empty segment and is refused.
  for (std::size_t start = 0; start <= wanted.size();) {
    std::size_t end = std::min(wanted.find('/', start), wanted.size());
    std::string_view segment(wanted.data() + start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    start = end + 1;
  }
  std::error_code ec;
  // canonical needs an existing path, so a missing root or file ends here. The root is resolved as
  // well, so that both sides are compared in the same form.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(real_root / wanted, ec);
  if (ec) return std::nullopt;
  // Links are followed, so the file must still be inside the folder once they are.
  auto [root_end, ignored] =
      std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  // The comparison goes by path component, not by character, so a sibling folder ui-old does not
  // pass for ui.
  if (root_end != real_root.end()) return std::nullopt;
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

// Holds the state the handlers share. The OperatorApi is held by reference and must outlive the
// server. config must stay declared before expected_authorization: members are initialised in
// declaration order, and the token is read from config after the move.
struct HostServer::Impl {
  operator_service::OperatorApi& api;
  HostConfig config;
  httplib::Server server;
  std::string expected_authorization;
  std::vector<fs::path> ui_dirs;  // the one ui folder, when there is one

  Impl(operator_service::OperatorApi& service, HostConfig host_config)
      : api(service),
        config(std::move(host_config)),
        expected_authorization("Bearer " + config.token) {
    if (config.ui_dir) ui_dirs.push_back(*config.ui_dir);
  }

  // The port is the one actually bound, because the configured one may be 0. A missing or repeated
  // Host header fails, and the value must match exactly, port included.
  bool host_allowed(const httplib::Request& request, int port) const {
    if (request.get_header_value_count("Host") != 1) return false;
    return request.get_header_value("Host") ==
           config.listen.host_header + ":" + std::to_string(port);
  }

  // Lengths are compared first so that CRYPTO_memcmp reads within both strings; its running time
  // does not depend on where the bytes differ.
  bool authorised(const httplib::Request& request) const {
    if (request.get_header_value_count("Authorization") != 1) return false;
    const std::string given = request.get_header_value("Authorization");
    return given.size() == expected_authorization.size() &&
           CRYPTO_memcmp(given.data(), expected_authorization.data(), given.size()) == 0;
  }

  // The operator page's calls, or with preview set the preview page's one call.
  void call(const httplib::Request& request, httplib::Response& response, bool preview) {
    const std::string operation = request.matches[1];
    // Only page calls are checked against the operation list here; for a preview the name goes to
    // dispatch_preview as it is.
    if (!preview && !operator_service::is_page_operation(operation))
      return answer_json(response, 404, bj::object{{"error", "no such operation"}});
    // An empty body counts as an empty object, while a body such as [] gets a 400.
    bj::value arguments = bj::object();
    if (!request.body.empty()) {
      std::optional<bj::value> parsed = json::parse(request.body);
      if (!parsed || !parsed->is_object())
        return answer_json(response, 400, bj::object{{"error", "the body must be a JSON object"}});
      arguments = std::move(*parsed);
    }
    answer_json(response, 200,
                preview ? operator_service::dispatch_preview(api, operation, arguments)
                        : operator_service::dispatch(api, operation, arguments));
  }

  // Tries the folders in order, and the first one that yields bytes wins. A read that throws
  // counts as not found there, so the next folder is tried.
  void serve_file(const std::vector<fs::path>& roots, const httplib::Request& request,
                  httplib::Response& response) {
    std::optional<fs::path> file;
    std::optional<std::string> bytes;
    for (const fs::path& root : roots) {
      file = resolve_static_file(root, request.matches[1].str());
      try {
        if (file) bytes = files::read_bytes_if_exists(file->string());
      } catch (const std::exception&) {
      }
      if (bytes) break;
    }
    if (!bytes) {
      response.status = 404;
      response.set_content("not found\n", "text/plain; charset=utf-8");
      return;
    }
    response.status = 200;
    // file still names the entry whose bytes ended the loop, so the content type fits what is
    // sent.
    response.set_content(std::move(*bytes), content_type_of(*file));
  }
};

HostServer::HostServer(operator_service::OperatorApi& api, HostConfig config)
    : impl_(std::make_unique<Impl>(api, std::move(config))) {}

// Defined here because Impl must be a complete type where the unique_ptr destroys it.
HostServer::~HostServer() = default;

// Returns the port in use, which the caller needs when the configured one is 0, or nothing if the
// address could not be bound. No route exists until this has succeeded.
std::optional<int> HostServer::bind() {
  Impl& impl = *impl_;
  int port = impl.config.listen.port == 0
                 ? impl.server.bind_to_any_port(impl.config.listen.host)
                 : (impl.server.bind_to_port(impl.config.listen.host, impl.config.listen.port)
                        ? impl.config.listen.port
                        : -1);
  if (port <= 0) return std::nullopt;

  impl.server.set_payload_max_length(MAX_CALL_BODY_BYTES);
  // Runs before routing, so both checks cover every route below, unknown paths included. Handled
  // ends the request with the response set here. The lambdas refer to the Impl, which this object
  // owns, and copy the port.
  impl.server.set_pre_routing_handler(
      [&impl, port](const httplib::Request& request, httplib::Response& response) {
        if (!impl.host_allowed(request, port)) {
          response.status = 421;
          response.set_content("misdirected request\n", "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }
        if (!impl.authorised(request)) {
          response.status = 401;
          response.set_header("WWW-Authenticate", "Bearer");
          response.set_content("unauthorized\n", "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  // The pattern takes a single segment, so /call/a/b does not match. The captured name reaches
  // call as matches[1].
  impl.server.Post(R"(/call/([^/]*))",
                   [&impl](const httplib::Request& request, httplib::Response& response) {
                     impl.call(request, response, false);
                   });
  impl.server.Post(R"(/preview/call/([^/]*))",
                   [&impl](const httplib::Request& request, httplib::Response& response) {
                     impl.call(request, response, true);
                   });
  // Both file routes depend on ui_dir: without it the panel folders are not served either, and
  // only the POST calls remain.
  if (impl.config.ui_dir) {
    impl.server.Get(R"(/ui/(.*))",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                      impl.serve_file(impl.ui_dirs, request, response);
                    });
    impl.server.Get(R"(/frontend/panel/(.*))",
                    [&impl](const httplib::Request& request, httplib::Response& response) {
                      impl.serve_file(impl.config.panel_dirs, request, response);
                    });
  }
  return port;
}

// Blocks while serving, so stop has to come from another thread or a handler. It needs a
// successful bind before it.
bool HostServer::listen() { return impl_->server.listen_after_bind(); }

void HostServer::stop() { impl_->server.stop(); }

}  // namespace velbrook::operator_host
