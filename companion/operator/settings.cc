/*
 * Converts between the settings file and OperatorSettings. Reading judges each member on its own,
 * so one unusable value costs only that member. Writing leaves out what is unset, and keys not
 * known here are lost when settings are read and written back.
 */
#include "companion/operator/settings.h"

#include "companion/common/files.h"
#include "companion/common/unicode.h"

namespace velbrook::operator_service {

namespace bj = boost::json;

namespace {

// Text with something besides blanks, trimmed; nothing otherwise.
std::optional<std::string> usable_text(const bj::value* value) {
  // A null pointer means the key is missing, which counts the same as a value of the wrong type.
  if (!value || !value->is_string()) return std::nullopt;
  std::string_view trimmed = unicode::trim(value->get_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<FirstRunSetup> first_run_setup_of(const bj::value* value) {
  if (!value || !value->is_object()) return std::nullopt;
  const bj::object& record = value->get_object();
  const bj::value* version = record.if_contains("schema_version");
  // The version must be an integer: a double or the string "1" drops the whole setup record, but
  // not the other settings.
  if (!version || !version->is_int64() || version->get_int64() != FIRST_RUN_SETUP_SCHEMA_VERSION)
    return std::nullopt;
  // From here the result is set even if neither root is usable, which differs from having no setup
  // record.
  FirstRunSetup setup;
  auto root = [&](std::string_view name) -> std::optional<std::string> {
    const bj::value* text = record.if_contains(name);
    // Roots are not trimmed, unlike install_root; only an empty string counts as unset.
    if (!text || !text->is_string() || text->get_string().empty()) return std::nullopt;
    return std::string(text->get_string());
  };
  setup.addon_enabled_game_root = root("addon_enabled_game_root");
  setup.completed_game_root = root("completed_game_root");
  return setup;
}

}  // namespace

bj::object FirstRunSetup::to_json() const {
  // Written even when no root is set, since first_run_setup_of rejects a record without it.
  bj::object out{{"schema_version", FIRST_RUN_SETUP_SCHEMA_VERSION}};
  if (addon_enabled_game_root) out["addon_enabled_game_root"] = *addon_enabled_game_root;
  if (completed_game_root) out["completed_game_root"] = *completed_game_root;
  return out;
}

OperatorSettings read_settings_file(const std::string& path) {
  OperatorSettings settings;
  std::optional<bj::value> document;
  try {
    document = json::load_file(path);
  } catch (const std::exception&) {
    return settings;
  }
  if (!document || !document->is_object()) return settings;
  const bj::object& record = document->get_object();
  settings.install_root = usable_text(record.if_contains("install_root"));
  // Only a real boolean counts: 1 or "true" leaves the member unset, not false.
  if (const bj::value* disabled = record.if_contains("twitch_credential_disabled");
      disabled && disabled->is_bool())
    settings.twitch_credential_disabled = disabled->get_bool();
  settings.first_run_setup = first_run_setup_of(record.if_contains("first_run_setup"));
  return settings;
}

std::string settings_file_text(const OperatorSettings& settings) {
  bj::object record;
  if (settings.install_root) record["install_root"] = *settings.install_root;
  // Tests whether the member is set, not its value, so a set false is written as false.
  if (settings.twitch_credential_disabled)
    record["twitch_credential_disabled"] = *settings.twitch_credential_disabled;
  if (settings.first_run_setup) record["first_run_setup"] = settings.first_run_setup->to_json();
  return json::canonical(record) + "\n";
}

bool write_settings_file(const std::string& path, const OperatorSettings& settings) noexcept {
  try {
    // The text is complete before the replacement starts, so a failure while building it leaves
    // the old file untouched.
    files::atomic_replace(path, settings_file_text(settings));
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velbrook::operator_service
