// The desktop's default browser through GIO, which follows the user's choice of handler for
// https addresses (the same one xdg-open would use).
#include <gio/gio.h>

#include "companion/platform/browser.h"

namespace velbrook::platform {

bool open_in_default_browser(const std::string& url) noexcept {
  GError* error = nullptr;
  gboolean launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return launched != FALSE;
}

}  // namespace velbrook::platform
