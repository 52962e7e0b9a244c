// Explanatory lines shown to viewers beside each stat (what a point of strength is worth, how
// much damage the armour takes off), the soft-cap flags, and the fixed lists of which stats are
// public and how each is described. Pure computation: nothing here reads files or raises.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/common/json.h"

namespace velbrook::gamedata {

namespace bj = boost::json;

inline constexpr std::size_t MAX_DETAILS_PER_STAT = 6;

// The order of the public stats object.
inline constexpr std::string_view PUBLIC_STAT_KEYS[] = {
    "strength",
    "ballistic_skill",
    "intelligence",
    "toughness",
    "weapon_skill",
    "initiative",
    "willpower",
    "wounds",
    "armor",
    "spiritual_resistance",
    "corporeal_resistance",
    "elemental_resistance",
    "fortitude",
    "crit_hit_rate_reduction",
    "block",
    "parry",
    "evade",
    "disrupt",
    "melee_dps_main",
    "melee_dps_off",
    "melee_power",
    "outgoing_damage_bonus",
    "armor_penetration",
    "melee_speed",
    "melee_crit",
    "ranged_dps",
    "ranged_speed",
    "ranged_power",
    "ranged_crit",
    "magic_power",
    "magic_crit",
    "healing_power",
    "heal_crit",
};
// Public with their value only (no base).
inline constexpr std::string_view PUBLIC_VALUE_ONLY_STAT_KEYS[] = {
    "fortitude", "crit_hit_rate_reduction", "outgoing_damage_bonus"};
inline constexpr std::string_view SOFTCAP_STAT_KEYS[] = {
    "strength",     "ballistic_skill", "intelligence", "toughness",
    "weapon_skill", "initiative",      "willpower",    "wounds"};
inline constexpr std::string_view SOFTCAP_RESIST_KEYS[] = {
    "spiritual_resistance", "corporeal_resistance", "elemental_resistance"};

struct StatDescription {
  std::string_view key;
  std::string_view description;
};
extern const StatDescription STAT_DESCRIPTIONS[14];
// The viewer-facing description of a stat, or nothing for stats without one.
std::optional<std::string_view> stat_description(std::string_view key);

bool is_public_stat_key(std::string_view key);
bool is_value_only_stat_key(std::string_view key);

struct DetailLine {
  std::string label;
  std::string value;
  bj::object to_json() const;
  bool operator==(const DetailLine&) const = default;
};
using DetailLines = std::vector<DetailLine>;

// The number forms of the lines, correctly rounded from the exact double with ties to even.
std::string fixed_text(double value, int decimals);
std::string percent_text(double value);              // 2.5%
std::string dps_text(double value, bool is_signed);  // +50.0 DPS
std::string compact_text(double value);              // 12, 12.5

// A usable stat value: a finite, non-negative number (negative allowed where signed is true).
std::optional<double> usable_number(const bj::value* v, bool allow_negative = false);
// A usable battle level: a finite number above 0.
std::optional<double> usable_battle_level(const bj::value* v);

// Fresh copies of the first MAX_DETAILS_PER_STAT lines.
DetailLines cap_details(const DetailLines& lines);

DetailLines strength_details(double value);
DetailLines ballistic_skill_details(double value);
DetailLines intelligence_details(double value);
DetailLines willpower_details(double value);
DetailLines wounds_details(double value);
DetailLines toughness_details(double value, std::optional<double> fortitude);
DetailLines weapon_skill_details(double value, std::optional<double> battle_level,
                                 std::optional<double> armor_penetration);
DetailLines initiative_details(double value, std::optional<double> battle_level,
                               double crit_hit_rate_reduction);
DetailLines armor_details(double value, std::optional<double> battle_level);
DetailLines resistance_details(double value, std::optional<double> battle_level,
                               std::string_view damage_type);
DetailLines power_details(double outgoing_damage_bonus);

// Stat key to its detail lines (arrays of {label, value}), for the stats that have any, in a
// fixed order. battle_level absent (or null): the stats object's own battle_level.
bj::object derive_stat_details(const bj::value& stats, const bj::value* battle_level = nullptr);
// Stat key to true for each stat past its soft cap; empty without a usable battle level.
bj::object softcap_flags(const bj::value& stats, const bj::value* battle_level = nullptr);

bool is_stat_diminished(const bj::value* value, const bj::value* battle_level);
bool is_resist_diminished(const bj::value* value, const bj::value* battle_level);
bool is_stat_diminished(std::optional<double> value, std::optional<double> battle_level);
bool is_resist_diminished(std::optional<double> value, std::optional<double> battle_level);

bj::array details_to_json(const DetailLines& lines);

}  // namespace velbrook::gamedata
