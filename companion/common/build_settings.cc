/*
 * Holds the addresses, icon hosts and token prefix the program runs with: values fixed at compile
 * time, some of which a JSON file named by an environment variable may replace. One process-wide
 * state starts from the compiled table, and the accessors hand out references into it. Applying
 * the overrides reads and checks the whole file first, then changes the state, then writes one
 * JSON notice to standard error if anything is overridden. That step takes no lock, so it belongs
 * at startup, before other threads read a setting.
 */
#include "companion/common/build_settings.h"
#include "companion/platform/env.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "companion/base/errors.h"
#include "companion/common/files.h"
#include "companion/common/http_transport.h"
#include "companion/common/time.h"

#ifndef VELBROOK_RELAY_BASE_URL
#error "build_settings.cc is compiled with its values from build_settings.cmake"
#endif

namespace velbrook::build_settings {

namespace {

namespace bj = boost::json;

// Positions in SETTINGS, in InForce::values and in the array of overrides. The order must match
// the rows of SETTINGS, since nothing else ties a name here to its row; COUNT stays last because
// it sizes all three.
enum Index {
  ALLOWED_ICON_HOSTS,
  ARMORY_GRAPHQL,
  DOWNLOAD_PAGE,
  KILLBOARD_ICONS,
  RELAY_BASE,
  TWITCH_DASHBOARD,
  UPDATE_POINTER,
  UPLOAD_TOKEN_PREFIX,
  COUNT
};

// An outside address and the icon hosts may be replaced by a developer; a constant of the
// relay's contract may not.
enum class Kind { address, host_list, constant };

struct Setting {
  std::string_view key;
  Kind kind;
  const char* built;  // a host list as its names joined by commas
};

// Sorted by key, so the replaced keys come out sorted.
constexpr std::array<Setting, COUNT> SETTINGS = {{
    {"allowed_icon_hosts", Kind::host_list, VELBROOK_ALLOWED_ICON_HOSTS},
    {"armory_graphql_url", Kind::address, VELBROOK_ARMORY_GRAPHQL_URL},
    {"download_page_url", Kind::address, VELBROOK_DOWNLOAD_PAGE_URL},
    {"killboard_icons_url", Kind::address, VELBROOK_KILLBOARD_ICONS_URL},
    {"relay_base_url", Kind::address, VELBROOK_RELAY_BASE_URL},
    {"twitch_dashboard_url", Kind::address, VELBROOK_TWITCH_DASHBOARD_URL},
    {"update_pointer_url", Kind::address, VELBROOK_UPDATE_POINTER_URL},
    {"upload_token_prefix", Kind::constant, VELBROOK_UPLOAD_TOKEN_PREFIX},
}};

// How many icon hosts there are: the armory's site and the killboard's.
constexpr std::size_t ICON_HOST_COUNT = 2;

// Splits "a,b" into "a" and "b". Empty text gives an empty list, and a trailing comma adds no
// empty name, because the loop ends once nothing is left.
std::vector<std::string> split_hosts(std::string_view joined) {
  std::vector<std::string> out;
  while (!joined.empty()) {
    std::size_t comma = joined.find(',');
    out.emplace_back(joined.substr(0, comma));
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
  return out;
}

// The values after any replacement. icon_hosts is derived from the joined text in values and must
// be rebuilt whenever that text changes; replaced holds the keys taken from the developer file.
struct InForce {
  std::array<std::string, COUNT> values;
  std::vector<std::string> icon_hosts;
  std::vector<std::string> replaced;
};

// Built on first use, so an accessor called before the overrides are applied sees the compiled
// values.
InForce& in_force() {
  static InForce state = [] {
    InForce built;
    for (std::size_t i = 0; i < COUNT; ++i) built.values[i] = SETTINGS[i].built;
    built.icon_hosts = split_hosts(built.values[ALLOWED_ICON_HOSTS]);
    return built;
  }();
  return state;
}

// A host name as a URL carries it, lower case: letters, digits, dots and hyphens.
bool is_host_name(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.') return false;
  // A comma is not accepted, which lets host_list join names with one and split_hosts take them
  // apart again unchanged.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// The names joined by commas when value is a list of two distinct host names, else nothing.
std::optional<std::string> host_list(const bj::value& value) {
  if (!value.is_array() || value.get_array().size() != ICON_HOST_COUNT) return std::nullopt;
  std::vector<std::string> names;
  for (const bj::value& item : value.get_array()) {
    if (!item.is_string() || !is_host_name(item.get_string())) return std::nullopt;
    names.emplace_back(item.get_string());
  }
  // The size check above guarantees both elements exist here.
  if (names[0] == names[1]) return std::nullopt;
  return names[0] + "," + names[1];
}

bool is_https_url(std::string_view text) {
  constexpr std::string_view SCHEME = "https://";
  if (!text.starts_with(SCHEME)) return false;
  std::string_view rest = text.substr(SCHEME.size());
  if (rest.empty() || rest.find_first_of("/?#") == 0) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Compared as unsigned, since a byte of 0x80 or more could be negative as a plain char and
    // would then count as a control character.
    return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
}

std::optional<std::string> environment(const char* name) {
  std::optional<std::string> value = platform::Env::system().variable(name);
  // A variable set to empty text counts as unset.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The replacement values of a developer settings file, all checked; raises StartupError with the
// reason of the first fault.
std::array<std::optional<std::string>, COUNT> read_overrides(const std::string& path) {
  auto fault = [&](const std::string& reason) {
    return StartupError(ErrorCode::usage,
                        std::string(DEV_SETTINGS_VARIABLE) + " file " + path + ": " + reason);
  };
  std::optional<std::string> bytes;
  try {
    bytes = files::read_bytes_if_exists(path);
  } catch (const FileError& error) {
    throw fault(std::string("cannot be read: ") + error.what());
  }
  if (!bytes) throw fault("does not exist");
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) throw fault("is not a JSON object");

  std::array<std::optional<std::string>, COUNT> out;
  for (const bj::key_value_pair& member : parsed->get_object()) {
    const std::string_view key = member.key();
    const bj::value& value = member.value();
    auto setting = std::find_if(SETTINGS.begin(), SETTINGS.end(),
                                [&](const Setting& s) { return s.key == key; });
    std::string name = json::literal(key);
    if (setting == SETTINGS.end()) throw fault(name + " is not a build setting");
    if (setting->kind == Kind::constant)
      throw fault(name + " is a constant of the relay's contract and cannot be overridden");
    if (setting->kind == Kind::host_list) {
      auto joined = host_list(value);
      if (!joined)
        throw fault(name + " must be a list of two host names, not " + json::literal(value));
      // The distance from the start of SETTINGS is the setting's Index. An entry left empty means
      // the file did not name that key.
      out[setting - SETTINGS.begin()] = std::move(*joined);
      continue;
    }
    if (!value.is_string()) throw fault(name + " must be a str, not " + json::kind_name(value));
    if (!is_https_url(value.get_string()))
      throw fault(name + " must be an https:// URL, not " + json::literal(value));
    out[setting - SETTINGS.begin()] = std::string(value.get_string());
  }
  return out;
}

bool apply_once(std::string_view program) {
  if (auto path = environment(DEV_SETTINGS_VARIABLE)) {
    std::array<std::optional<std::string>, COUNT> overrides;
    try {
      overrides = read_overrides(*path);
    } catch (const StartupError& error) {
      std::cerr << program << ": " << error.what() << std::endl;
      return false;
    }
    // Reached only when the whole file passed, so a fault in its last member leaves every compiled
    // value in place.
    InForce& state = in_force();
    for (std::size_t i = 0; i < COUNT; ++i) {
      if (!overrides[i]) continue;
      state.values[i] = *overrides[i];
      // Recorded because the file names it, even if the new value equals the compiled one.
      state.replaced.emplace_back(SETTINGS[i].key);
    }
    state.icon_hosts = split_hosts(state.values[ALLOWED_ICON_HOSTS]);
  }
  std::vector<std::string> keys = developer_overrides();
  // An extra CA file alone also brings the notice, without any settings file.
  if (!keys.empty()) {
    bj::object notice;
    notice["event"] = "developer_overrides_applied";
    notice["logged_utc"] = time::utc_text(time::system_clock().now());
    notice["program"] = program;
    notice["developer_overrides"] = bj::value_from(keys);
    std::cerr << json::sorted_line(notice) << std::endl;
  }
  return true;
}

}  // namespace

const std::string& armory_graphql_url() { return in_force().values[ARMORY_GRAPHQL]; }
const std::vector<std::string>& allowed_icon_hosts() { return in_force().icon_hosts; }
const std::string& relay_base_url() { return in_force().values[RELAY_BASE]; }
const std::string& twitch_dashboard_url() { return in_force().values[TWITCH_DASHBOARD]; }
const std::string& update_pointer_url() { return in_force().values[UPDATE_POINTER]; }
const std::string& download_page_url() { return in_force().values[DOWNLOAD_PAGE]; }
const std::string& upload_token_prefix() { return in_force().values[UPLOAD_TOKEN_PREFIX]; }
const std::string& killboard_icons_url() { return in_force().values[KILLBOARD_ICONS]; }

bool apply_developer_overrides(std::string_view program) {
  // Only the first call does the work. Later calls return its result, failure included, and ignore
  // their program argument.
  static const bool applied = apply_once(program);
  return applied;
}

std::vector<std::string> developer_overrides() {
  std::vector<std::string> keys = in_force().replaced;
  if (environment(http::EXTRA_CA_FILE_VARIABLE)) keys.emplace_back(EXTRA_CA_FILE_OVERRIDE);
  // The replaced keys are already sorted, but the CA entry was appended after them.
  std::sort(keys.begin(), keys.end());
  return keys;
}

boost::json::object to_json() {
  boost::json::object out;
  for (std::size_t i = 0; i < COUNT; ++i) out[SETTINGS[i].key] = in_force().values[i];
  // Overwrites the comma-joined text the loop stored under this key, so the hosts appear as an
  // array.
  out["allowed_icon_hosts"] = bj::value_from(in_force().icon_hosts);
  out["developer_overrides"] = bj::value_from(developer_overrides());
  return out;
}

}  // namespace velbrook::build_settings
