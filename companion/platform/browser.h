// The user's default web browser, for the few addresses the companion opens for the streamer
// (the download page, the Twitch extensions dashboard).
#pragma once

#include <string>

namespace velbrook::platform {

// Asks the desktop to open url in the default browser; false when it refused or has no browser.
bool open_in_default_browser(const std::string& url) noexcept;

}  // namespace velbrook::platform
