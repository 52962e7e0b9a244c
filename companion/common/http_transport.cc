/*
 * Performs HTTPS exchanges with libcurl and turns each into a Response or a TransportError.
 * CurlTransport::send decides about redirects and the shared deadline, and send_once makes a
 * single hop with a fresh curl handle. During a hop curl calls on_header and on_body, which fill
 * the Exchange on send_once's stack, and add_extra_authorities when an extra CA file is named.
 * Curl's own failures pass through classify, so callers see a FailureKind and not a curl code.
 */
#include "companion/common/http_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "companion/common/files.h"
#include "companion/common/resources.h"

namespace velbrook::http {

namespace {

// Time allowed for the TCP and TLS set-up when the whole exchange may take longer.
constexpr std::chrono::milliseconds CONNECT_TIMEOUT{5000};

// Folds only the ASCII letters, so the result does not depend on the process's locale.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

// Curl hands over header lines with their line ending, so CR and LF are cut from the back as well.
// Text made of blanks alone becomes empty.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

void global_init() {
  // Handles may be created on several threads at once, and curl's global set-up must run once
  // before the first of them.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the curl callbacks share during one hop: the body bound they read and the answer they fill.
struct Exchange {
  std::size_t limit = 0;
  Response response;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  std::string& body = exchange->response.body;
  // Room is at least 1, because the transfer stops as soon as the body passes the limit. With a
  // limit of 10 and 8 bytes held, room is 3: a piece of 5 is cut to 3 and the body ends at 11
  // bytes.
  std::size_t room = exchange->limit + 1 - body.size();
  if (n > room) {
    // One byte past the bound is enough to know the body is too long; stop reading there.
    body.append(data, room);
    exchange->response.body_exceeded = true;
    return 0;
  }
  body.append(data, n);
  // Reached when the piece filled the room exactly, so the body is now one byte over the limit.
  // Returning a count other than n makes curl stop with CURLE_WRITE_ERROR, which send_once
  // expects.
  if (body.size() > exchange->limit) {
    exchange->response.body_exceeded = true;
    return 0;
  }
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx answer): only the final answer's headers count.
    exchange->response.headers.clear();
    return size * count;
  }
  auto colon = line.find(':');
  // The blank line that ends the headers has no colon. It is skipped but still counted as
  // consumed, since a smaller count would abort the transfer.
  if (colon == std::string_view::npos) return size * count;
  // Split at the first colon only, so "Age: 1:2" gives the name "Age" and the value "1:2".
  exchange->response.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                          std::string(trim_blanks(line.substr(colon + 1))));
  return size * count;
}

// Adds the certificates of the extra CA file (its bytes, read before the exchange) to the store
// curl already filled with the system's authorities, so the local emulators are trusted in
// addition to (never instead of) those. A file that could not be read or holds no certificate
// fails the handshake.
CURLcode add_extra_authorities(CURL*, void* ssl_ctx, void* user) {
  // This is send_once's extra_ca string. It is empty when the file could not be read; the loop
  // then finds no certificate and the function returns an error.
  const auto* pem = static_cast<const std::string*>(user);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
  if (!bio) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int read = 0;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    // A certificate the store already holds is refused with an error we can ignore.
    (void)X509_STORE_add_cert(store, certificate);
    // The store holds its own reference to a certificate it accepted, so ours is released in
    // either case.
    X509_free(certificate);
    ++read;
  }
  // Reading past the last certificate leaves an error in OpenSSL's queue, as does a refused
  // duplicate. It is cleared so that the handshake does not take it for its own.
  ERR_clear_error();
  return read > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Of the kinds returned here, invalid alone makes TransportError not retryable, so a code moved
// into or out of that group changes whether callers may try again. Codes not listed count as
// socket failures. The redirect kind does not come from here; send raises it itself.
FailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::resolve;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return FailureKind::tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return FailureKind::invalid;
    default:
      return FailureKind::socket;
  }
}

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return same_name(header.first, name); });
}

bool is_header_text(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

const char* failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::resolve:
      return "resolve";
    case FailureKind::connect:
      return "connect";
    case FailureKind::timeout:
      return "timeout";
    case FailureKind::tls:
      return "tls";
    case FailureKind::socket:
      return "socket";
    case FailureKind::invalid:
      return "invalid";
    case FailureKind::redirect:
      return "redirect";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "socket";
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) out.push_back(value);
  return out;
}

std::optional<std::string> Response::single_header(std::string_view name) const {
  auto values = header_values(name);
  // A repeated header is treated like a missing one, since neither value can be preferred.
  if (values.size() != 1) return std::nullopt;
  return values.front();
}

std::string user_agent() { return "VelbrookCompanion/" + resources::application_version(); }

// A plain request is a single hop with its full time-out. With follow_keeping_method the loop
// sends the request again to each address a 307 or 308 names, until an answer outside 300 to 399
// arrives or a rule raises TransportError.
Response CurlTransport::send(const Request& request) {
  if (request.redirects == Redirects::answer)
    return send_once(request, request.url, request.timeout);
  // Each hop gets what is left of the request's time, so the hops together keep its time-out.
  using steady = std::chrono::steady_clock;
  const steady::time_point deadline = steady::now() + request.timeout;
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    // With a 5000 ms time-out and a first hop that took 1800 ms, the second hop gets about 3200
    // ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    if (left.count() <= 0)
      throw TransportError(FailureKind::timeout, "the HTTPS exchange timed out");
    std::string next;
    Response response = send_once(request, url, left, &next);
    if (response.status < 300 || response.status > 399) return response;
    // In this mode every other 3xx status fails as well, 304 included.
    if (response.status != 307 && response.status != 308)
      throw TransportError(FailureKind::redirect, "the HTTPS exchange was redirected with status " +
                                                      std::to_string(response.status));
    // Hops count from 0, so with a maximum of 3 there can be four requests. The fourth may still
    // answer, but a redirect from it fails.
    if (hop == MAX_REDIRECT_HOPS)
      throw TransportError(FailureKind::redirect, "the HTTPS exchange was redirected too often");
    // A redirect without a usable Location leaves next empty, and it is refused here too.
    if (!next.starts_with("https://"))
      throw TransportError(FailureKind::redirect,
                           "the HTTPS exchange was redirected to an address that is not https");
    url = std::move(next);
  }
}

Response CurlTransport::send_once(const Request& request, const std::string& url,
                                  std::chrono::milliseconds timeout, std::string* redirect_url) {
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw TransportError(FailureKind::invalid, "the HTTPS client could not start");
  CURL* c = curl.get();

  Headers headers;
  // A default is added only when the request lacks that header, so the name is not sent twice.
  // Content-Type is added only when there is a body to describe.
  if (!has_header(request.headers, "User-Agent")) headers.emplace_back("User-Agent", user_agent());
  if (!has_header(request.headers, "Accept")) headers.emplace_back("Accept", "application/json");
  if (request.body && !has_header(request.headers, "Content-Type"))
    headers.emplace_back("Content-Type", "application/json");
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    // When appending fails, the old list is untouched and list still frees it. On success the
    // returned head normally is the old head, so ownership is released before the reset; otherwise
    // reset would free the list it is about to hold.
    if (!next) throw TransportError(FailureKind::invalid, "the request headers could not be built");
    (void)list.release();
    list.reset(next);
  };
  for (const auto& [name, value] : headers) {
    // A line break in a header would start a header (or a request) of its own.
    if (!is_header_text(name) || name.empty() || name.find(':') != std::string::npos ||
        !is_header_text(value))
      throw TransportError(FailureKind::invalid, "a request header holds a line break");
    append(name + ": " + value);
  }
  // No "Expect: 100-continue" round trip before a body.
  append("Expect:");

  Exchange exchange;
  exchange.limit = request.max_body_bytes;

  // Curl reads a time-out of 0 as its default, not as "at once", so the value is raised to at
  // least 1 ms. The connect share is the smaller of the two limits: 30000 ms gives 5000, and 2000
  // ms gives 2000.
  long timeout_ms = static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
  long connect_ms = std::min<long>(timeout_ms, static_cast<long>(CONNECT_TIMEOUT.count()));

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Curl does not follow redirects itself, so the rules in send apply to each hop.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);

  // Declared outside the block because curl keeps only its address and calls add_extra_authorities
  // later, during curl_easy_perform.
  std::string extra_ca;
  if (auto path = env_.variable(EXTRA_CA_FILE_VARIABLE); path && !path->empty()) {
    try {
      extra_ca = files::read_bytes(*path, env_);
    } catch (const FileError&) {
      // No certificates: the handshake fails as for a server nobody vouches for.
    }
    // The extra certificates are added to this handle's own store; a shared cached store must
    // not pick them up for other handles.
    curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_authorities);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &extra_ca);
  }

  // Without a body, GET uses curl's own mode. Other methods such as PUT replace only the method
  // word through CURLOPT_CUSTOMREQUEST, while a body makes curl send the request in its POST form.
  if (request.method == "GET" && !request.body) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
      // The explicit size lets a body hold zero bytes. Curl does not copy the data given as
      // CURLOPT_POSTFIELDS, so request.body must stay unchanged until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
      // A POST without a body is sent with length 0; without these fields curl would try to read a
      // body from its read callback.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
  }

  CURLcode code = curl_easy_perform(c);
  // A write error that on_body caused at the bound is still an answer: status and headers have
  // arrived, and body_exceeded tells the caller that the body was cut.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && exchange.response.body_exceeded))
    throw TransportError(classify(code),
                         std::string("the HTTPS exchange failed: ") + curl_easy_strerror(code));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  exchange.response.status = static_cast<int>(status);
  if (redirect_url) {
    // The Location resolved against this hop's address; curl has it without following it.
    char* location = nullptr;
    // The string belongs to the curl handle, so it is copied before the handle is cleaned up on
    // return.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
      *redirect_url = location;
  }
  return std::move(exchange.response);
}

HttpTransport& default_transport() {
  // Built on the first call and shared by all callers. Each hop has its own handle and Exchange,
  // so calls do not share transfer state.
  static CurlTransport transport;
  return transport;
}

std::string percent_encode_segment(std::string_view text) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. "a/b" gives
  // "a%2Fb", and "%" itself becomes "%25", so text that is already encoded would be encoded again.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

}  // namespace velbrook::http
