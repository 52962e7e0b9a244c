/*
 * Builds the strings and makes the decisions that keep a page to its own address, its own folders
 * and a narrow set of loads. It holds no state and makes no GTK calls: each function works from
 * its arguments alone. file_url() gives the form that is_page_address() later compares against
 * byte for byte, so both sides must be encoded the same way. read_bridge_message() turns untrusted
 * text into either a call or a ready error answer.
 */
#include "companion/shell/page_policy.h"

#include <variant>

namespace velbrook::shell {

namespace bj = boost::json;

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

// A host name as a literal inside a regular expression.
std::string escaped_host(std::string_view host) {
  // Everything but letters, digits and hyphens gets a backslash, so a dot matches only a dot:
  // "a.b" becomes "a\.b" and does not match "axb".
  std::string out;
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string file_url(const std::filesystem::path& page) {
  std::string url = "file://";
  static const char* const HEX = "0123456789ABCDEF";
  for (unsigned char c : page.lexically_normal().string()) {
    if (unreserved(c)) {
      url += char(c);
    } else {
      // Works byte by byte, high half first: a space (0x20) becomes "%20", and a two-byte UTF-8
      // letter becomes two escapes. A literal '%' or '#' in a file name is escaped too, so it
      // cannot pass for an escape or a fragment.
      url += '%';
      url += HEX[c >> 4];
      url += HEX[c & 15];
    }
  }
  return url;
}

bool is_page_address(std::string_view uri, std::string_view page_url) {
  if (uri.substr(0, page_url.size()) != page_url) return false;
  // A longer address passes only if '#' follows the prefix at once: "page.html#top" passes,
  // "page.html?x" and "page.html2" do not.
  return uri.size() == page_url.size() || uri[page_url.size()] == '#';
}

std::string panel_folders_script(const std::vector<std::filesystem::path>& folders) {
  bj::array urls;
  for (const std::filesystem::path& folder : folders) {
    std::string url = file_url(folder);
    // The page can then append a file name directly.
    if (!url.ends_with('/')) url += '/';
    urls.emplace_back(url);
  }
  return "window.velbrookPanelFolders = Object.freeze(" + json::canonical(urls) + ");";
}

std::string content_filter_rules(const std::vector<std::string>& image_hosts) {
  bj::array rules;
  // Order matters: ignore-previous-rules lifts only rules listed before it, so the blocks must
  // come first.
  for (const char* pattern : {"^https?:", "^wss?:"})
    rules.push_back({{"trigger", {{"url-filter", pattern}}}, {"action", {{"type", "block"}}}});
  for (const std::string& host : image_hosts)
    rules.push_back({{"trigger",
                      {{"url-filter", "^https://" + escaped_host(host) + "/"},
                       {"resource-type", bj::array{"image"}}}},
                     {"action", {{"type", "ignore-previous-rules"}}}});
  return json::canonical(rules);
}

std::variant<BridgeCall, bj::value> read_bridge_message(std::string_view text) {
  const auto refused = [](std::string_view why) -> bj::value { return bj::object{{"error", why}}; };
  std::optional<bj::value> message = json::parse(text);
  if (!message || !message->is_object())
    return refused("the page sent a message that is not a JSON object");
  const bj::object& object = message->as_object();
  const bj::value* operation = object.if_contains("operation");
  if (!operation || !operation->is_string() || operation->as_string().empty())
    return refused("operation must be a non-empty string");
  const bj::value* arguments = object.if_contains("arguments");
  if (arguments && !arguments->is_object() && !arguments->is_null())
    return refused("arguments must be an object");
  // Absent and null arguments both become an empty object, so the receiver always finds an object.
  return BridgeCall{std::string(operation->as_string()),
                    arguments && arguments->is_object() ? *arguments : bj::value(bj::object())};
}

}  // namespace velbrook::shell
