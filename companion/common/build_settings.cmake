# Outside addresses and contract constants fixed at build time. Each is a cache variable so a
# packaged build can point at its own services (-DVELBROOK_RELAY_BASE_URL=...). The relay's
# address is a placeholder on a reserved name that resolves nowhere until the service exists; the
# Twitch extensions dashboard is Twitch's real page.
set(VELBROOK_RELAY_BASE_URL "https://relay.velbrook.invalid" CACHE STRING
    "Relay origin a new pairing talks to")
set(VELBROOK_TWITCH_DASHBOARD_URL "https://dashboard.twitch.tv/extensions" CACHE STRING
    "Twitch extensions dashboard address, the verification_uri the relay must name")
# A build folder configured before the real address was known keeps the old placeholder in its
# cache; it must not go on sending streamers nowhere.
if(VELBROOK_TWITCH_DASHBOARD_URL STREQUAL "https://dashboard.twitch.invalid/extensions")
  set_property(CACHE VELBROOK_TWITCH_DASHBOARD_URL PROPERTY VALUE
               "https://dashboard.twitch.tv/extensions")
endif()
set(VELBROOK_UPLOAD_TOKEN_PREFIX "vbc1" CACHE STRING
    "Four-character product-and-version prefix of relay upload tokens")
set(VELBROOK_UPDATE_POINTER_URL "https://www.velbrook.invalid/velbrook/latest-companion-version.txt"
    CACHE STRING "Public text file on the relay operator's site naming the newest companion version")
set(VELBROOK_DOWNLOAD_PAGE_URL "https://www.velbrook.invalid/velbrook/#download" CACHE STRING
    "Companion download page on the relay operator's site, opened by the update notice")
set(VELBROOK_KILLBOARD_ICONS_URL "https://killboard.returnofreckoning.com/images/icons/" CACHE STRING
    "The game server's killboard folder of career icons, compared with the extracted ones")
# The game server's public GraphQL service, and the two hosts its icon addresses point at (the
# armory's site and the killboard's).
set(VELBROOK_ARMORY_GRAPHQL_URL "https://production-api.waremu.com/graphql/" CACHE STRING
    "Armory GraphQL endpoint asked for armory ids, icons and ability metadata")
set(VELBROOK_ALLOWED_ICON_HOSTS "armory.returnofreckoning.com;killboard.returnofreckoning.com"
    CACHE STRING "The two host names an icon address shown to viewers may name")

list(LENGTH VELBROOK_ALLOWED_ICON_HOSTS _velbrook_icon_host_count)
if(NOT _velbrook_icon_host_count EQUAL 2)
  message(FATAL_ERROR "VELBROOK_ALLOWED_ICON_HOSTS must name exactly two hosts")
endif()
string(REPLACE ";" "," _velbrook_icon_hosts_joined "${VELBROOK_ALLOWED_ICON_HOSTS}")

string(LENGTH "${VELBROOK_UPLOAD_TOKEN_PREFIX}" _velbrook_prefix_length)
if(NOT _velbrook_prefix_length EQUAL 4)
  message(FATAL_ERROR "VELBROOK_UPLOAD_TOKEN_PREFIX must be exactly four characters")
endif()

# A "#" (the download page's fragment) cannot pass through a compile definition as it is; the
# octal escape of a C string literal carries it.
string(REPLACE "#" "\\043" _velbrook_download_page_literal "${VELBROOK_DOWNLOAD_PAGE_URL}")

set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/build_settings.cc APPEND PROPERTY COMPILE_DEFINITIONS
  "VELBROOK_ARMORY_GRAPHQL_URL=\"${VELBROOK_ARMORY_GRAPHQL_URL}\""
  "VELBROOK_ALLOWED_ICON_HOSTS=\"${_velbrook_icon_hosts_joined}\""
  "VELBROOK_RELAY_BASE_URL=\"${VELBROOK_RELAY_BASE_URL}\""
  "VELBROOK_TWITCH_DASHBOARD_URL=\"${VELBROOK_TWITCH_DASHBOARD_URL}\""
  "VELBROOK_UPLOAD_TOKEN_PREFIX=\"${VELBROOK_UPLOAD_TOKEN_PREFIX}\""
  "VELBROOK_UPDATE_POINTER_URL=\"${VELBROOK_UPDATE_POINTER_URL}\""
  "VELBROOK_DOWNLOAD_PAGE_URL=\"${_velbrook_download_page_literal}\""
  "VELBROOK_KILLBOARD_ICONS_URL=\"${VELBROOK_KILLBOARD_ICONS_URL}\"")
