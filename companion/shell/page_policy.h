// What the window lets its pages do: which address a page may be at (and so call the bridge
// from), which loads the content filter refuses, and how a page's message becomes a call of
// the operator service. Kept apart from GTK so the rules can be checked without a display.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "companion/common/json.h"

namespace velbrook::shell {

// The handler name both pages post to: window.webkit.messageHandlers.velbrook.postMessage(text).
inline constexpr const char* BRIDGE_HANDLER_NAME = "velbrook";

// The file URL of a page file (an absolute path).
std::string file_url(const std::filesystem::path& page);
// Whether uri is the page's own address, with or without a fragment. Everything else (another
// file, a query, another scheme) is not our page: no navigation there, no bridge from there.
bool is_page_address(std::string_view uri, std::string_view page_url);

// The script run before each page of the window: it names the folders the page takes panel
// images from, in the order tried, as window.velbrookPanelFolders (file URLs ending in "/").
std::string panel_folders_script(const std::vector<std::filesystem::path>& folders);

// The content filter's rules (WebKit's content-blocker JSON): every http, https, ws and wss load
// blocked; the preview's filter then lets HTTPS images from image_hosts through.
std::string content_filter_rules(const std::vector<std::string>& image_hosts);

// A page's message: {"operation": name, "arguments": {...}} as JSON text (arguments optional).
struct BridgeCall {
  std::string operation;
  boost::json::value arguments;
};
// The call a message asks for, or {"error": text} as the answer to give when it is malformed.
std::variant<BridgeCall, boost::json::value> read_bridge_message(std::string_view text);

}  // namespace velbrook::shell
