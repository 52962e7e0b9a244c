/*
 * Turns a JSON object of stats into the text lines, soft-cap flags and descriptions shown beside
 * each stat. derive_stat_details reads values through stat_value, hands them to the builder for
 * that stat and stores the resulting lines as JSON; softcap_flags reads values the same way and
 * compares them with limits that grow with battle level. Both settle the level first through
 * effective_battle_level, and lines that need a level are left out when there is none. The
 * builders do not check their input, so numbers must pass usable_number before they get there.
 */
#include "companion/gamedata/stat_details.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "companion/common/value.h"

namespace velbrook::gamedata {

// Both fields are views of string literals, which last for the whole program, so a description can
// be handed out without a copy. The size is also fixed in the header's declaration: a longer list
// needs both changed, and a shorter one would leave entries with empty keys at the end.
const StatDescription STAT_DESCRIPTIONS[14] = {
    {"strength",
     "Increases Melee Damage and reduces your opponent's chance to block or parry melee attacks."},
    {"ballistic_skill",
     "Increases Ranged Damage and reduces your opponent's chance to block or evade ranged "
     "attacks."},
    {"intelligence",
     "Increases Magic Damage and reduces your opponent's chance to block or disrupt magical "
     "attacks."},
    {"toughness",
     "Reduces damage dealt to you by opponents and increases your chance to block attacks when "
     "holding a shield."},
    {"weapon_skill",
     "Increases your ability to penetrate an opponent's armor and avoid being blocked."},
    {"initiative",
     "Increases your chance to Dodge and Parry attacks, detect stealthed enemies, and lowers your "
     "chance to be "
     "critically hit."},
    {"willpower",
     "Increases your chance to Disrupt attacks and increases healing dealt to allies."},
    {"wounds", "Increases the amount of Health you have."},
    {"armor", "Reduces Physical damage dealt to you by enemies."},
    {"spiritual_resistance", "Reduces Spiritual damage dealt to you by enemies."},
    {"corporeal_resistance", "Reduces Corporeal damage dealt to you by enemies."},
    {"elemental_resistance", "Reduces Elemental damage dealt to you by enemies."},
    {"fortitude", "Reduces damage dealt to you by enemies."},
    {"crit_hit_rate_reduction", "Reduces your chance to be critically hit."},
};

// Looks for an exact, case-sensitive match; public keys such as block or melee_speed have no entry
// and give nullopt.
std::optional<std::string_view> stat_description(std::string_view key) {
  for (const StatDescription& d : STAT_DESCRIPTIONS)
    if (d.key == key) return d.description;
  return std::nullopt;
}

bool is_public_stat_key(std::string_view key) {
  return std::find(std::begin(PUBLIC_STAT_KEYS), std::end(PUBLIC_STAT_KEYS), key) !=
         std::end(PUBLIC_STAT_KEYS);
}

// The value-only keys are listed in PUBLIC_STAT_KEYS too, so for fortitude both this and
// is_public_stat_key are true.
bool is_value_only_stat_key(std::string_view key) {
  return std::find(std::begin(PUBLIC_VALUE_ONLY_STAT_KEYS), std::end(PUBLIC_VALUE_ONLY_STAT_KEYS),
                   key) != std::end(PUBLIC_VALUE_ONLY_STAT_KEYS);
}

bj::object DetailLine::to_json() const {
  bj::object out;
  out["label"] = label;
  out["value"] = value;
  return out;
}

bj::array details_to_json(const DetailLines& lines) {
  bj::array out;
  for (const DetailLine& line : lines) out.push_back(line.to_json());
  return out;
}

// Fixed-point conversion from the exact binary value, exact ties to the even digit (as printf
// does), which is the rounding viewers' sheets are checked against (1.25 -> 1.2, 122.5 -> 122).
// to_chars gives the same digits as printf without its format parsing and locale.
std::string fixed_text(double value, int decimals) {
  // The largest double has 309 digits before the point, so with sign, point and one decimal the
  // text takes at most 312 characters. A caller asking for hundreds of decimals would need a
  // larger buffer.
  char buffer[512];
  auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  // to_chars writes no terminating zero, so the end of the text comes from result.ptr.
  return std::string(buffer, result.ptr);
}

namespace {

// sign, number, unit. Built by appending only: a text glued in front of a temporary string
// ("+" + text) makes g++ 12 warn -Wrestrict about the copy it inlines, wrongly.
std::string signed_text(std::string_view sign, std::string_view number, std::string_view unit) {
  std::string out(sign);
  out += number;
  out += unit;
  return out;
}

}  // namespace

std::string percent_text(double value) { return fixed_text(value, 1) + "%"; }

std::string dps_text(double value, bool is_signed) {
  std::string number = fixed_text(value, 1);
  // The sign test looks at the rounded text, not the value: -0.04 becomes -0.0, which already has
  // its minus and gets no plus.
  return signed_text(is_signed && !number.starts_with("-") ? "+" : "", number, " DPS");
}

std::string compact_text(double value) {
  // Wholeness is tested before rounding, so 12 gives 12 but 12.04 gives 12.0.
  if (std::isfinite(value) && value == std::trunc(value)) return fixed_text(value, 0);
  return fixed_text(value, 1);
}

std::optional<double> usable_number(const bj::value* v, bool allow_negative) {
  if (!value::is_number(v)) return std::nullopt;
  double d = value::number_of(*v);
  // NaN needs the isfinite test, since d < 0 is false for it and it would pass as a number.
  if (!std::isfinite(d) || (!allow_negative && d < 0)) return std::nullopt;
  return d;
}

std::optional<double> usable_battle_level(const bj::value* v) {
  std::optional<double> level = usable_number(v);
  // Zero is refused along with negatives because the armor and resistance formulas divide by a
  // multiple of the level.
  if (!level || *level <= 0) return std::nullopt;
  return level;
}

DetailLines cap_details(const DetailLines& lines) {
  return DetailLines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                        lines.size(), MAX_DETAILS_PER_STAT)));
}

namespace {

// Shared by strength, ballistic skill and intelligence; the last passes auto_attack false and so
// has one line fewer. For strength 250 the lines read +50.0 DPS, +25.0 DPS, 2.5% and 1.2%, the
// last being 1.25 rounded to the even digit.
DetailLines primary_damage_details(double v, bool auto_attack, std::string_view first_avoid,
                                   std::string_view stat_name) {
  DetailLines lines{{"Ability Damage", dps_text(v / 5, true)}};
  if (auto_attack) lines.push_back({"Auto Attack Damage", dps_text(v / 10, true)});
  lines.push_back({std::string(first_avoid) + " Strikethrough from " + std::string(stat_name),
                   percent_text(v / 100)});
  lines.push_back({"Block Strikethrough from " + std::string(stat_name), percent_text(v / 200)});
  return cap_details(lines);
}

double clamp(double v, double low, double high) { return std::min(std::max(v, low), high); }

}  // namespace

DetailLines strength_details(double v) {
  return primary_damage_details(v, true, "Parry", "Strength");
}
DetailLines ballistic_skill_details(double v) {
  return primary_damage_details(v, true, "Dodge", "Ballistic Skill");
}
DetailLines intelligence_details(double v) {
  return primary_damage_details(v, false, "Disrupt", "Intelligence");
}

// 250 willpower gives +50.0 HPS and a 7.5% disrupt chance. The plus is fixed text, so the value
// must not be negative.
DetailLines willpower_details(double v) {
  return cap_details({{"Ability Healing", signed_text("+", fixed_text(v / 5, 1), " HPS")},
                      {"Disrupt chance from Willpower", percent_text(v / 100 * 3)}});
}

DetailLines wounds_details(double v) {
  // Ten hit points for each point, shown without decimals: 800 gives 8000.
  return cap_details({{"Increases Hit Points by", fixed_text(v * 10, 0)}});
}

DetailLines toughness_details(double v, std::optional<double> fortitude) {
  DetailLines lines{
      {"Damage Reduction from Toughness", signed_text("-", fixed_text(v / 5, 1), " DPS")}};
  if (fortitude)
    lines.push_back({"Damage Reduction from Fortitude",
                     signed_text("-", fixed_text(*fortitude / 5, 1), " DPS")});
  lines.push_back({"Block chance from Toughness", percent_text(v / 200)});
  return cap_details(lines);
}

DetailLines weapon_skill_details(double v, std::optional<double> battle_level,
                                 std::optional<double> armor_penetration) {
  DetailLines lines;
  std::optional<double> penetration = armor_penetration;
  // A given armor_penetration wins and the formula is only the fallback. At level 40 the divisor
  // is 7.5 * 40 + 50 = 350, so 700 weapon skill gives 2 * 0.25 * 100 = 50.0%. With neither a given
  // figure nor a level the line is left out.
  if (!penetration && battle_level) penetration = v / (7.5 * *battle_level + 50) * 0.25 * 100;
  if (penetration)
    lines.push_back({"Armor Penetration", percent_text(std::min(100.0, *penetration))});
  lines.push_back({"Block Strikethrough from Weapon Skill", percent_text(v / 200)});
  return cap_details(lines);
}

DetailLines initiative_details(double v, std::optional<double> battle_level,
                               double crit_hit_rate_reduction) {
  DetailLines lines;
  if (battle_level) {
    // At level 40 with 200 initiative, c is 10 + 10 - 10 = 10. The reduction is added, not
    // subtracted, so it lowers the chance only when negative: -3 gives 7.0%.
    double c = 10 + *battle_level / 4 - v / 100 * 5;
    double chance = (c + 100 + crit_hit_rate_reduction) - 100;
    lines.push_back({"Chance to be critically hit", percent_text(chance)});
  }
  lines.push_back({"Parry chance from Initiative", percent_text(v / 100 * 3)});
  lines.push_back({"Dodge chance from Initiative", percent_text(v / 100 * 3)});
  return cap_details(lines);
}

DetailLines armor_details(double v, std::optional<double> battle_level) {
  if (!battle_level) return {};
  // At level 40 the divisor is 1760, so 2200 armor gives 1.25 * 0.4 = 0.5, shown as 50.0%. The
  // upper bound of 75% is reached at 3300.
  double reduced = clamp(v / (44 * *battle_level) * 0.4, 0, 0.75);
  return cap_details({{"Physical Damage Reduced", percent_text(100 * reduced)}});
}

DetailLines resistance_details(double v, std::optional<double> battle_level,
                               std::string_view damage_type) {
  if (!battle_level) return {};
  // Beyond s, a point counts for a third. At level 40, a is 336 and s is 672: a resistance of 672
  // gives 40.0%, while 1176 counts as 504 / 3 + 672 = 840 and gives 50.0%. The bend lies at 16.8
  // times the level, the limit is_resist_diminished uses, so the two must change together.
  double a = 8.4 * *battle_level;
  double s = 2 * a;
  double e = v <= s ? v : (v - s) / 3 + s;
  double r = clamp(0.2 * e / a, 0, 1);
  return cap_details({{std::string(damage_type) + " Damage Reduced", percent_text(100 * r)}});
}

DetailLines power_details(double outgoing_damage_bonus) {
  return cap_details(
      {{"Outgoing Damage", signed_text("+", compact_text(outgoing_damage_bonus), "")}});
}

namespace {

// Each stat is read as an object holding its number under "value", as in {"strength": {"value":
// 250}}. Absent and unusable numbers both come back as nullopt, so callers treat them alike.
std::optional<double> stat_value(const bj::value& stats, std::string_view key,
                                 bool allow_negative = false) {
  return usable_number(value::member(value::member(stats, key), "value"), allow_negative);
}

std::optional<double> effective_battle_level(const bj::value& stats,
                                             const bj::value* battle_level) {
  // The stats object's own level stands in only when the argument is absent or null. An argument
  // that is present but unusable, such as 0, gives no level and does not fall back. Unlike the
  // stats, battle_level is read as a bare number.
  if (!battle_level || battle_level->is_null()) battle_level = value::member(stats, "battle_level");
  return usable_battle_level(battle_level);
}

}  // namespace

bj::object derive_stat_details(const bj::value& stats, const bj::value* battle_level) {
  bj::object out;
  // A builder that returns no lines, as armor does without a level, leaves its key out instead of
  // storing an empty array.
  auto put = [&](std::string_view key, const DetailLines& lines) {
    if (!lines.empty()) out[key] = details_to_json(lines);
  };
  std::optional<double> level = effective_battle_level(stats, battle_level);
  using Builder = DetailLines (*)(double);
  const std::pair<std::string_view, Builder> simple[] = {
      {"strength", strength_details},
      {"ballistic_skill", ballistic_skill_details},
      {"intelligence", intelligence_details},
      {"willpower", willpower_details},
      {"wounds", wounds_details},
  };
  // The if tests whether a value exists, not whether it is nonzero, so a stat of 0 still gets its
  // lines. Boost.JSON objects keep insertion order, so the order of these blocks is the order of
  // the output.
  for (const auto& [key, build] : simple)
    if (auto v = stat_value(stats, key)) put(key, build(*v));
  // The three power stats show the same outgoing damage bonus; their own numbers only decide
  // whether the key appears.
  if (auto bonus = stat_value(stats, "outgoing_damage_bonus"))
    for (std::string_view key : {"melee_power", "ranged_power", "magic_power"})
      if (stat_value(stats, key)) put(key, power_details(*bonus));
  if (auto v = stat_value(stats, "toughness"))
    put("toughness", toughness_details(*v, stat_value(stats, "fortitude")));
  if (auto v = stat_value(stats, "weapon_skill"))
    put("weapon_skill", weapon_skill_details(*v, level, stat_value(stats, "armor_penetration")));
  // crit_hit_rate_reduction is the one stat read here with negatives allowed; when missing it
  // counts as 0.
  if (auto v = stat_value(stats, "initiative"))
    put("initiative",
        initiative_details(*v, level,
                           stat_value(stats, "crit_hit_rate_reduction", true).value_or(0)));
  if (auto v = stat_value(stats, "armor")) put("armor", armor_details(*v, level));
  const std::pair<std::string_view, std::string_view> resistances[] = {
      {"spiritual_resistance", "Spirt"},
      {"corporeal_resistance", "Corporeal"},
      {"elemental_resistance", "Elemental"}};
  for (const auto& [key, damage_type] : resistances)
    if (auto v = stat_value(stats, key)) put(key, resistance_details(*v, level, damage_type));
  return out;
}

bool is_stat_diminished(std::optional<double> value, std::optional<double> battle_level) {
  // The limit itself is not past the cap: at level 40 it is 1050, so 1050 gives false and 1051
  // gives true. A missing value or level gives false.
  return value && battle_level && *value > 25 * *battle_level + 50;
}

bool is_resist_diminished(std::optional<double> value, std::optional<double> battle_level) {
  return value && battle_level && *value > 16.8 * *battle_level;
}

bool is_stat_diminished(const bj::value* value, const bj::value* battle_level) {
  // Unusable JSON becomes nullopt here, which the overload above answers with false.
  return is_stat_diminished(usable_number(value), usable_battle_level(battle_level));
}

bool is_resist_diminished(const bj::value* value, const bj::value* battle_level) {
  return is_resist_diminished(usable_number(value), usable_battle_level(battle_level));
}

bj::object softcap_flags(const bj::value& stats, const bj::value* battle_level) {
  bj::object out;
  std::optional<double> level = effective_battle_level(stats, battle_level);
  if (!level) return out;
  // Only true is ever stored, so a key that is absent means not past the cap or no usable value.
  for (std::string_view key : SOFTCAP_STAT_KEYS)
    if (is_stat_diminished(stat_value(stats, key), level)) out[key] = true;
  for (std::string_view key : SOFTCAP_RESIST_KEYS)
    if (is_resist_diminished(stat_value(stats, key), level)) out[key] = true;
  return out;
}

}  // namespace velbrook::gamedata
