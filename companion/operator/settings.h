// The per-user settings file companion-settings.json: the game install root, whether a Twitch
// disconnect is unfinished, and the first-run setup progress. Reading is lenient (what is not
// exactly usable is left out); writing replaces the file atomically in its one byte form:
// compact, keys sorted, non-ASCII escaped, one final line feed. No secret is ever kept here.
#pragma once

#include <optional>
#include <string>

#include "companion/common/json.h"

namespace velbrook::operator_service {

inline constexpr int FIRST_RUN_SETUP_SCHEMA_VERSION = 1;

// Setup progress: the game roots for which the addon was confirmed enabled and setup finished.
struct FirstRunSetup {
  std::optional<std::string> addon_enabled_game_root;
  std::optional<std::string> completed_game_root;

  bool operator==(const FirstRunSetup&) const = default;
  // schema_version and the roots that are set.
  boost::json::object to_json() const;
};

// Each member is set only when the file held a usable value for it.
struct OperatorSettings {
  std::optional<std::string> install_root;
  std::optional<bool> twitch_credential_disabled;
  std::optional<FirstRunSetup> first_run_setup;

  bool operator==(const OperatorSettings&) const = default;
};

// Never fails: a missing, unreadable or malformed file gives no settings.
OperatorSettings read_settings_file(const std::string& path);

// The file's exact bytes for the settings that are set.
std::string settings_file_text(const OperatorSettings& settings);

// Replaces the file atomically; reports only whether that worked.
bool write_settings_file(const std::string& path, const OperatorSettings& settings) noexcept;

}  // namespace velbrook::operator_service
