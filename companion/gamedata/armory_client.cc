#include "companion/gamedata/armory_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "companion/base/errors.h"
#include "companion/common/build_settings.h"
#include "companion/common/files.h"
#include "companion/common/resources.h"
#include "companion/common/unicode.h"
#include "companion/common/value.h"
#include "companion/gamedata/ror_data.h"
#include "companion/platform/process_control.h"

namespace velbrook::gamedata {

namespace {

constexpr std::string_view REJECTED_SUFFIX = ".rejected";

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One part of a parsed URL, or nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

ArmoryConnection ArmoryConnection::from_build_settings() {
  ArmoryConnection connection;
  connection.graphql_url = build_settings::armory_graphql_url();
  connection.allowed_icon_hosts = build_settings::allowed_icon_hosts();
  return connection;
}

const std::vector<std::string>& ArmoryConnection::icon_hosts() const {
  return allowed_icon_hosts.empty() ? build_settings::allowed_icon_hosts() : allowed_icon_hosts;
}

double enrichment_timeout(double seconds) {
  return std::isfinite(seconds) ? std::max(seconds, ENRICHMENT_REQUEST_TIMEOUT_MIN_SECONDS)
                                : ENRICHMENT_REQUEST_TIMEOUT_MIN_SECONDS;
}

bj::value post_armory_query(std::string_view query, const bj::object& variables,
                            double timeout_seconds, std::size_t max_body_bytes,
                            std::string_view label, const ArmoryConnection& connection) {
  auto failed = [&](std::string_view reason) {
    return BridgeError(ErrorCode::unavailable,
                       std::string(label) + " failed: " + std::string(reason), true);
  };
  http::Request request;
  request.method = "POST";
  request.url = connection.graphql_url;
  request.headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"User-Agent", "Velbrook/" + resources::application_version()}};
  request.body = json::canonical(bj::object{{"query", query}, {"variables", variables}});
  request.max_body_bytes = max_body_bytes;
  request.timeout = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::ceil(enrichment_timeout(timeout_seconds) * 1000)));
  request.redirects = http::Redirects::follow_keeping_method;

  http::Response response;
  try {
    response =
        (connection.transport ? *connection.transport : http::default_transport()).send(request);
  } catch (const http::TransportError& e) {
    throw failed(e.what());
  }
  if (response.body_exceeded)
    throw BridgeError(ErrorCode::unavailable, std::string(label) + " response was too large", true);
  if (response.status != 200) throw failed("HTTP " + std::to_string(response.status));
  if (!unicode::is_valid_utf8(response.body)) throw failed("response was not UTF-8");
  std::optional<bj::value> answer = json::parse(response.body);
  if (!answer) throw failed("response was not JSON");
  return std::move(*answer);
}

bool has_graphql_errors(const bj::object& answer) {
  const bj::value* errors = answer.if_contains("errors");
  if (!errors || errors->is_null()) return false;
  if (errors->is_array()) return !errors->get_array().empty();
  if (errors->is_object()) return !errors->get_object().empty();
  if (errors->is_string()) return !errors->get_string().empty();
  if (errors->is_bool()) return errors->get_bool();
  return value::number_of(*errors) != 0;
}

std::optional<std::int64_t> decimal_id(std::string_view text) {
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::nullopt;
  std::int64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  if (id > ARMORY_ICON_MAX) return std::nullopt;
  return id;
}

std::optional<std::int64_t> armory_id_value(const bj::value* v) {
  if (value::is_integer(v)) {
    std::int64_t id = value::integer_of(*v);
    if (id >= 1 && id <= ARMORY_ICON_MAX) return id;
    return std::nullopt;
  }
  if (v && v->is_string()) return decimal_id(v->get_string());
  return std::nullopt;
}

std::optional<std::int64_t> icon_id_from_address(std::string_view address) {
  std::string_view path = address.substr(0, address.find_first_of("?#"));
  if (std::size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    std::size_t start = path.find('/', scheme + 3);
    path = start == std::string_view::npos ? std::string_view() : path.substr(start);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string_view segment = path.substr(path.rfind('/') + 1);
  if (segment.empty() || segment.size() > 10) return std::nullopt;
  std::int64_t id = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + (c - '0');
  }
  if (id < 1 || id > ARMORY_ICON_MAX) return std::nullopt;
  return id;
}

IconAddressCheck check_icon_address(std::string_view address,
                                    const std::vector<std::string>& allowed_hosts) {
  IconAddressCheck check;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return check;
  const std::string text(address);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return check;
  if (auto host = url_part(url.get(), CURLUPART_HOST)) check.host = lower_ascii(*host);
  std::optional<std::string> scheme = url_part(url.get(), CURLUPART_SCHEME);
  std::optional<std::string> port = url_part(url.get(), CURLUPART_PORT);
  check.allowed =
      scheme && lower_ascii(*scheme) == "https" && check.host &&
      std::find(allowed_hosts.begin(), allowed_hosts.end(), *check.host) != allowed_hosts.end() &&
      (!port || *port == "443") && !url_part(url.get(), CURLUPART_USER) &&
      !url_part(url.get(), CURLUPART_PASSWORD);
  return check;
}

std::string enrichment_cache_path(const std::string& state_db, std::string_view filename) {
  std::error_code ignored;
  std::filesystem::path absolute = std::filesystem::absolute(state_db, ignored);
  if (absolute.empty()) absolute = state_db;
  return (absolute.parent_path() / filename).string();
}

std::optional<bj::object> load_cache_document(const std::string& path, std::int64_t schema_version,
                                              platform::Env& env) {
  try {
    std::optional<std::string> text = files::read_bytes_if_exists(path, env);
    if (!text) return std::nullopt;
    if (unicode::is_valid_utf8(*text)) {
      std::optional<bj::value> document = json::parse(*text);
      if (document && document->is_object()) {
        const bj::value* version = document->as_object().if_contains("schema_version");
        if (version && version->is_int64() && version->as_int64() == schema_version)
          return std::move(document->as_object());
      }
    }
  } catch (const std::exception&) {
    // An unreadable file is set aside like a malformed one.
  }
  try {
    env.replace_file(path, path + std::string(REJECTED_SUFFIX));
  } catch (const std::exception&) {
    // The next write replaces it anyway.
  }
  return std::nullopt;
}

void write_cache_document(const std::string& path, const bj::value& document, platform::Env& env) {
  try {
    files::atomic_replace_making_folder(path, json::indented_document(document), 0644, env);
  } catch (const std::exception&) {
    // Nothing is lost: the caller still holds the document's data.
  }
}

void ResolverWorker::start(std::string_view name, std::mutex& lock, std::function<bool()> pass,
                           std::function<void()> give_up) {
  if (alive_) return;
  try {
    std::thread([this, name = std::string(name), &lock, pass = std::move(pass),
                 give_up = std::move(give_up)] {
      platform::set_current_thread_name(name);
      try {
        while (pass()) {
        }
      } catch (...) {
        std::lock_guard held(lock);
        give_up();
        finished();
      }
    }).detach();
    alive_ = true;
  } catch (const std::system_error&) {
    // No thread now: the queued work waits for the next request.
  }
}

void ResolverWorker::finished() {
  alive_ = false;
  idle_.notify_all();
}

bool ResolverWorker::wait_idle(std::unique_lock<std::mutex>& lock, double seconds) {
  return idle_.wait_for(lock, std::chrono::duration<double>(std::max(seconds, 0.0)),
                        [this] { return !alive_; });
}

}  // namespace velbrook::gamedata
