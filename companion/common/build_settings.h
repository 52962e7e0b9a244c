// Values fixed when the program is built (CMake cache variables): the outside addresses and the
// constants of the relay's contract. Later settings are added the same way, one function each.
//
// For the local emulators, a developer may replace the outside addresses (the `*_url` settings)
// and the allowed icon hosts, never a constant of the contract, at run time with a JSON file named
// by VELBROOK_DEV_SETTINGS. Nothing else redirects an outside call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"

namespace velbrook::build_settings {

// Origin of the relay a new pairing talks to; later calls use the origin stored in the credential.
const std::string& relay_base_url();
// Address of the Twitch extensions dashboard, where the streamer enters the pairing code.
const std::string& twitch_dashboard_url();
// The public text file that names the newest companion version.
const std::string& update_pointer_url();
// The companion's download page, opened from the update notice.
const std::string& download_page_url();
// The armory's GraphQL endpoint, asked for armory ids, icon ids and ability metadata.
const std::string& armory_graphql_url();
// The two host names (lower case) an icon address published to viewers may name: the armory's
// site and the killboard's.
const std::vector<std::string>& allowed_icon_hosts();
// The four characters that open every upload token.
const std::string& upload_token_prefix();
// The killboard's folder of career icons, which the icon tool compares extracted icons with.
const std::string& killboard_icons_url();

inline constexpr const char* DEV_SETTINGS_VARIABLE = "VELBROOK_DEV_SETTINGS";
// The name under which VELBROOK_EXTRA_CA_FILE is listed among the developer overrides.
inline constexpr const char* EXTRA_CA_FILE_OVERRIDE = "extra_ca_file";

// Applies the developer settings file, when VELBROOK_DEV_SETTINGS names one, and says once on
// standard error which overrides are in force (VELBROOK_EXTRA_CA_FILE included). Call it at the
// start of a program, before any other thread runs; later calls do nothing and repeat the first
// answer. Returns false, after writing why to standard error, when the file is refused: missing,
// not a JSON object, or naming an unknown or constant key, a value of another type, a URL that
// is not https:// or an icon host list that is not two distinct lower-case host names. The program
// then exits with code 2.
bool apply_developer_overrides(std::string_view program);

// The sorted keys a developer replaced, with "extra_ca_file" while VELBROOK_EXTRA_CA_FILE is set;
// empty normally.
std::vector<std::string> developer_overrides();

// Every setting in force as one object, keyed by the names above, and `developer_overrides`.
boost::json::object to_json();

}  // namespace velbrook::build_settings
