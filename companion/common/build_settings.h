// Values fixed when the program is built (CMake cache variables): the outside addresses and the
// constants of the relay's contract. Later settings are added the same way, one function each.
#pragma once

#include <string>

#include "companion/common/json.h"

namespace velbrook::build_settings {

// Origin of the relay a new pairing talks to; later calls use the origin stored in the credential.
const std::string& relay_base_url();
// Address of the Twitch extensions dashboard, where the streamer enters the pairing code.
const std::string& twitch_dashboard_url();
// Address of the page where the streamer downloads a newer Companion.
const std::string& download_page_url();
// The four characters that open every upload token.
const std::string& upload_token_prefix();

// Every setting as one object, keyed by the names above.
boost::json::object to_json();

}  // namespace velbrook::build_settings
