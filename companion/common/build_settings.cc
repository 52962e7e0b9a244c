#include "companion/common/build_settings.h"

#ifndef VELBROOK_RELAY_BASE_URL
#error "build_settings.cc is compiled with its values from build_settings.cmake"
#endif

namespace velbrook::build_settings {

const std::string& relay_base_url() {
  static const std::string value = VELBROOK_RELAY_BASE_URL;
  return value;
}

const std::string& twitch_dashboard_url() {
  static const std::string value = VELBROOK_TWITCH_DASHBOARD_URL;
  return value;
}

// A fixed address until the download page becomes a setting of the build like the others.
const std::string& download_page_url() {
  static const std::string value = "https://velbrook.quorvane.invalid/download";
  return value;
}

const std::string& upload_token_prefix() {
  static const std::string value = VELBROOK_UPLOAD_TOKEN_PREFIX;
  return value;
}

boost::json::object to_json() {
  boost::json::object out;
  out["relay_base_url"] = relay_base_url();
  out["twitch_dashboard_url"] = twitch_dashboard_url();
  out["upload_token_prefix"] = upload_token_prefix();
  return out;
}

}  // namespace velbrook::build_settings
