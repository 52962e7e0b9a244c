// The transport's redirect rules against a real TLS server on loopback: one hop for every call
// that does not ask otherwise, and for those that do only 307 and 308 to https, method and body
// kept, at most three hops.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <thread>

#include "companion/common/files.h"
#include "companion/common/http_transport.h"
#include "tests/support/fixtures.h"
#include "tools/emulator-support/certificates.h"

namespace velbrook::http {
namespace {

using testing::TempFolder;

// Serves /hop/N: N > 0 redirects with the status of the query (307 by default) to /hop/N-1;
// /hop/0 echoes the method and body. /to-http redirects to a plain-http address.
class RedirectServer {
 public:
  explicit RedirectServer(const TempFolder& folder) {
    std::filesystem::create_directories(folder.file("server"));
    std::filesystem::create_directories(folder.file("other"));
    auto mine = emulator_support::generate_certificates(folder.file("server"));
    // A second, unrelated authority first in the file: every certificate of it counts.
    auto other = emulator_support::generate_certificates(folder.file("other"));
    ca_file_ = folder.write("both.pem",
                            files::read_bytes(other.ca_file) + files::read_bytes(mine.ca_file));
    server_ = std::make_unique<httplib::SSLServer>(mine.cert_file.c_str(), mine.key_file.c_str());
    auto handler = [](const httplib::Request& request, httplib::Response& response) {
      if (request.path == "/to-http") {
        response.status = 307;
        response.set_header("Location", "http://127.0.0.1:9/hop/0");
        return;
      }
      int left = std::stoi(request.matches[1]);
      if (left == 0) {
        response.set_content(request.method + " " + request.body, "text/plain");
        return;
      }
      response.status =
          request.has_param("status") ? std::stoi(request.get_param_value("status")) : 307;
      // Relative, so the transport must resolve it against the hop's own address.
      response.set_header("Location", "/hop/" + std::to_string(left - 1));
    };
    server_->Get(R"(/hop/(\d+))", handler);
    server_->Post(R"(/hop/(\d+))", handler);
    server_->Post("/to-http", handler);
    // Bound sockets queue connections until the loop accepts them, so no wait is needed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~RedirectServer() {
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& ca_file() const { return ca_file_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string ca_file_;
};

TEST(HttpTransportRedirects, FollowOnlyWhatKeepsTheRequest) {
  TempFolder folder;
  RedirectServer server(folder);
  ::setenv(EXTRA_CA_FILE_VARIABLE, server.ca_file().c_str(), 1);
  CurlTransport transport;

  struct Case {
    const char* name;
    std::string path;
    Redirects redirects;
    int status;  // 0: the exchange fails with FailureKind::redirect
    std::string body;
  };
  const Case cases[] = {
      {"no redirect", "/hop/0", Redirects::follow_keeping_method, 200, "POST {\"q\":1}"},
      {"one hop by default: the 307 is the answer", "/hop/1", Redirects::answer, 307, ""},
      {"a 302 is an answer by default", "/hop/1?status=302", Redirects::answer, 302, ""},
      {"307 keeps method and body", "/hop/1", Redirects::follow_keeping_method, 200,
       "POST {\"q\":1}"},
      {"308 keeps them too", "/hop/2?status=308", Redirects::follow_keeping_method, 200,
       "POST {\"q\":1}"},
      {"three hops", "/hop/3", Redirects::follow_keeping_method, 200, "POST {\"q\":1}"},
      {"four hops are too many", "/hop/4", Redirects::follow_keeping_method, 0, ""},
      {"302 would turn the POST into a GET", "/hop/1?status=302", Redirects::follow_keeping_method,
       0, ""},
      {"301", "/hop/1?status=301", Redirects::follow_keeping_method, 0, ""},
      {"303", "/hop/1?status=303", Redirects::follow_keeping_method, 0, ""},
      {"to plain http", "/to-http", Redirects::follow_keeping_method, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = "POST";
    request.url = server.url(c.path);
    request.body = "{\"q\":1}";
    request.redirects = c.redirects;
    if (c.status == 0) {
      try {
        transport.send(request);
        ADD_FAILURE() << "the exchange did not fail";
      } catch (const TransportError& error) {
        EXPECT_EQ(error.failure(), FailureKind::redirect) << error.what();
      }
      continue;
    }
    Response response = transport.send(request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  ::unsetenv(EXTRA_CA_FILE_VARIABLE);
}

}  // namespace
}  // namespace velbrook::http
