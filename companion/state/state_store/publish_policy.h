// Publish categories and channel policy: the three layers of a sharing decision (built-in
// default, channel baseline, character exception), the channel's publishing switch, and the two
// policy views of the operator window.
//
// Argument errors are std::invalid_argument: an unknown category first ("unknown publish category
// 'x'; valid categories: ..."), then an empty login ("channel_login must be non-empty"), then a
// given key that names no character ("observed_key must identify a known character").
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "companion/bridge/publish_categories.h"
#include "companion/common/json.h"

namespace velbrook::state_store {

namespace bj = boost::json;

class ConnectionScopes;

// The effective sharing decision for one category: the character's exception, else the
// channel's baseline, else the built-in default (public).
struct CategoryDecision {
  std::string category;
  bool is_public = true;
  std::string source = "default";          // "character", "channel" or "default"
  std::optional<std::string> updated_utc;  // of the deciding row; none for the default

  bj::object to_json() const;
  bool operator==(const CategoryDecision&) const = default;
};

// The seven decisions in the order of bridge::PUBLISH_CATEGORIES.
using CategoryDecisions = std::array<CategoryDecision, bridge::PUBLISH_CATEGORIES.size()>;

class PublishPolicy {
 public:
  static constexpr std::size_t CHANNEL_POLICY_EXCEPTION_ENTRY_LIMIT = 50;

  explicit PublishPolicy(ConnectionScopes& scopes) : scopes_(scopes) {}

  // Stores a channel baseline (no key) or a character exception (key given, even empty: it must
  // name a known character) and returns the effective decision afterwards.
  CategoryDecision set_publish_category(
      std::string_view channel_login, std::string_view category, bool is_public,
      std::optional<std::string_view> observed_key = std::nullopt);
  // Removes that one baseline or exception; returns {"found": bool}. Never creates the channel.
  bj::object delete_publish_category(std::string_view channel_login, std::string_view category,
                                     std::optional<std::string_view> observed_key = std::nullopt);
  // The seven effective decisions, for the baseline or for one character.
  CategoryDecisions list_publish_categories(
      std::string_view channel_login, std::optional<std::string_view> observed_key = std::nullopt);
  // The seven effective decisions for a character id (empty: the baseline), read in one query:
  // what a watch cycle asks once instead of once per category.
  CategoryDecisions publish_category_decisions(std::string_view channel_login,
                                               std::string_view character_id = {});
  // The effective decision of one category for a character id (empty: the baseline).
  bool publish_category_is_public(std::string_view channel_login, std::string_view category,
                                  std::string_view character_id = {});
  // The channel switch; returns channel_login and publishing_enabled (the new value).
  bj::object set_channel_publishing(std::string_view channel_login, bool enabled);
  // True when the channel has no row.
  bool channel_publishing_enabled(std::string_view channel_login);
  // One row per category: category, baseline {is_public, source, updated_utc}, exceptions
  // {total, divergent, entries (at most 50)}.
  bj::array list_channel_policy(std::string_view channel_login);
  // How many characters a baseline change would affect; proposed_is_public must be a JSON
  // boolean ("proposed_is_public must be a boolean").
  bj::object preview_channel_policy_change(std::string_view channel_login,
                                           std::string_view category,
                                           const bj::value& proposed_is_public);

 private:
  ConnectionScopes& scopes_;
};

}  // namespace velbrook::state_store
