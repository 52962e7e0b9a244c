/*
 * Checks the text and flags derived from a character's stats. Each case passes a small JSON stats
 * object to the derivation and compares the resulting label and value lines, or the set of flags,
 * with worked numbers. The battle level, taken from the stats or given separately, scales several
 * of the results, and input that cannot be used makes a line or flag disappear instead of raising
 * an error. The number formatting tests come first because the derived lines depend on the same
 * rounding.
 */
#include "companion/gamedata/stat_details.h"

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"

namespace velbrook::gamedata {
namespace {

using velbrook::testing::parse;

// "label=value; label=value" for compact comparisons.
std::string lines_text(const bj::value* lines) {
  // if_contains gives a null pointer for a key that is absent. The marker keeps that apart from a
  // key that is present with an empty list, which would give "".
  if (!lines) return "<none>";
  std::string out;
  for (const bj::value& line : lines->as_array()) {
    if (!out.empty()) out += "; ";
    out +=
        std::string(line.at("label").as_string()) + "=" + std::string(line.at("value").as_string());
  }
  return out;
}

TEST(NumberFormats, RoundCorrectlyFromTheExactDouble) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  } cases[] = {
      {1.25, 1, "1.2"},  {1.35, 1, "1.4"},
      {0.35, 1, "0.3"},  {0.25, 1, "0.2"},
      {2.675, 1, "2.7"}, {-1.25, 1, "-1.2"},
      {122.5, 0, "122"}, {123.5, 0, "124"},
      {0.05, 1, "0.1"},  {1e20, 0, "100000000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(fixed_text(c.value, c.decimals), c.text) << c.value;
  // Whole numbers are shown without a decimal and others with one; 12.25 is an exact tie and goes
  // to 12.2.
  EXPECT_EQ(compact_text(12), "12");
  EXPECT_EQ(compact_text(12.5), "12.5");
  EXPECT_EQ(compact_text(12.25), "12.2");
  // The flag adds a plus sign to positive values; a negative value keeps its own sign.
  EXPECT_EQ(dps_text(50, true), "+50.0 DPS");
  EXPECT_EQ(dps_text(-5, true), "-5.0 DPS");
}

// Percentages follow the rounding above: 250 strength is 1.25% block strikethrough, shown as 1.2%.
// Armor at level 40 fits value / 4400, so 1000 gives 22.7%, and it stops at 75%. Resistance
// reaches 40% at 672 and then grows more slowly, so the next 128 points add only 2.5. Armor
// penetration adds the stat's own value to the weapon skill share and stops at 100%. Without a
// level, lines that need one are left out and the others stay.
TEST(DeriveStatDetails, MatchesTheWorkedValues) {
  struct Case {
    const char* stats;
    const char* key;
    const char* lines;
  } cases[] = {
      {R"({"strength":{"value":250}})", "strength",
       "Ability Damage=+50.0 DPS; Auto Attack Damage=+25.0 DPS; Parry Strikethrough from "
       "Strength=2.5%; "
       "Block Strikethrough from Strength=1.2%"},
      {R"({"ballistic_skill":{"value":250}})", "ballistic_skill",
       "Ability Damage=+50.0 DPS; Auto Attack Damage=+25.0 DPS; Dodge Strikethrough from Ballistic "
       "Skill=2.5%; "
       "Block Strikethrough from Ballistic Skill=1.2%"},
      {R"({"intelligence":{"value":250}})", "intelligence",
       "Ability Damage=+50.0 DPS; Disrupt Strikethrough from Intelligence=2.5%; "
       "Block Strikethrough from Intelligence=1.2%"},
      {R"({"willpower":{"value":250}})", "willpower",
       "Ability Healing=+50.0 HPS; Disrupt chance from Willpower=7.5%"},
      {R"({"wounds":{"value":12.25}})", "wounds", "Increases Hit Points by=122"},
      {R"({"toughness":{"value":100},"fortitude":{"value":50}})", "toughness",
       "Damage Reduction from Toughness=-20.0 DPS; Damage Reduction from Fortitude=-10.0 DPS; "
       "Block chance from Toughness=0.5%"},
      {R"({"toughness":{"value":100},"fortitude":{"value":-1}})", "toughness",
       "Damage Reduction from Toughness=-20.0 DPS; Block chance from Toughness=0.5%"},
      {R"({"battle_level":40,"weapon_skill":{"value":500}})", "weapon_skill",
       "Armor Penetration=35.7%; Block Strikethrough from Weapon Skill=2.5%"},
      {R"({"battle_level":40,"weapon_skill":{"value":500},"armor_penetration":{"value":140}})",
       "weapon_skill", "Armor Penetration=100.0%; Block Strikethrough from Weapon Skill=2.5%"},
      {R"({"weapon_skill":{"value":500},"armor_penetration":{"value":20}})", "weapon_skill",
       "Armor Penetration=20.0%; Block Strikethrough from Weapon Skill=2.5%"},
      {R"({"weapon_skill":{"value":500}})", "weapon_skill",
       "Block Strikethrough from Weapon Skill=2.5%"},
      {R"({"battle_level":40,"initiative":{"value":500}})", "initiative",
       "Chance to be critically hit=-5.0%; Parry chance from Initiative=15.0%; Dodge chance from "
       "Initiative=15.0%"},
      {R"({"battle_level":40,"initiative":{"value":500},"crit_hit_rate_reduction":{"value":-3}})",
       "initiative",
       "Chance to be critically hit=-8.0%; Parry chance from Initiative=15.0%; Dodge chance from "
       "Initiative=15.0%"},
      {R"({"initiative":{"value":500}})", "initiative",
       "Parry chance from Initiative=15.0%; Dodge chance from Initiative=15.0%"},
      {R"({"battle_level":40,"armor":{"value":1000}})", "armor", "Physical Damage Reduced=22.7%"},
      {R"({"battle_level":40,"armor":{"value":3300}})", "armor", "Physical Damage Reduced=75.0%"},
      {R"({"battle_level":40,"armor":{"value":9000}})", "armor", "Physical Damage Reduced=75.0%"},
      {R"({"armor":{"value":1000}})", "armor", "<none>"},
      {R"({"battle_level":40,"spiritual_resistance":{"value":672}})", "spiritual_resistance",
       "Spirt Damage Reduced=40.0%"},
      {R"({"battle_level":40,"corporeal_resistance":{"value":800}})", "corporeal_resistance",
       "Corporeal Damage Reduced=42.5%"},
      {R"({"battle_level":40,"elemental_resistance":{"value":2000}})", "elemental_resistance",
       "Elemental Damage Reduced=66.3%"},
      {R"({"battle_level":0,"elemental_resistance":{"value":2000}})", "elemental_resistance",
       "<none>"},
      {R"({"outgoing_damage_bonus":{"value":12},"melee_power":{"value":100}})", "melee_power",
       "Outgoing Damage=+12"},
      {R"({"outgoing_damage_bonus":{"value":12.5},"magic_power":{"value":0}})", "magic_power",
       "Outgoing Damage=+12.5"},
      {R"({"outgoing_damage_bonus":{"value":12.5}})", "outgoing_damage_bonus", "<none>"},
      {R"({"outgoing_damage_bonus":{"value":"12"},"melee_power":{"value":100}})", "melee_power",
       "<none>"},
      {R"({"strength":{"value":true}})", "strength", "<none>"},
      {R"({"strength":{"value":"250"}})", "strength", "<none>"},
      {R"({"strength":{"value":-1}})", "strength", "<none>"},
      {R"({"strength":{"base":250}})", "strength", "<none>"},
      {R"({"strength":250})", "strength", "<none>"},
  };
  for (const Case& c : cases) {
    // Only the lines under one key are compared, so a case says nothing about other stats that its
    // input may also produce.
    bj::object details = derive_stat_details(parse(c.stats));
    EXPECT_EQ(lines_text(details.if_contains(c.key)), c.lines) << c.stats;
  }
}

// The stats are listed roughly backwards, so the expected order cannot come from the input.
// outgoing_damage_bonus gets no entry of its own; it supplies the line shown under melee_power and
// magic_power.
TEST(DeriveStatDetails, FixedOrderAndBattleLevelArgument) {
  bj::value stats =
      parse(R"({"battle_level":40,"spiritual_resistance":{"value":800},"armor":{"value":1000},
      "initiative":{"value":1},"weapon_skill":{"value":1},"toughness":{"value":1},"magic_power":{"value":1},
      "melee_power":{"value":1},"outgoing_damage_bonus":{"value":1},"wounds":{"value":1},"willpower":{"value":1},
      "intelligence":{"value":1},"ballistic_skill":{"value":1},"strength":{"value":1}})");
  // A copy to compare with afterwards, which shows that the derivation leaves its input alone.
  const bj::value before = stats;
  bj::object details = derive_stat_details(stats);
  std::vector<std::string> keys;
  for (const auto& entry : details) keys.emplace_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"strength", "ballistic_skill", "intelligence",
                                            "willpower", "wounds", "melee_power", "magic_power",
                                            "toughness", "weapon_skill", "initiative", "armor",
                                            "spiritual_resistance"}));
  EXPECT_EQ(stats, before);

  // An explicit level wins over the stats' own; a null one counts as not given.
  bj::value level_20 = 20, null_level = nullptr, bad_level = "40";
  // Half the level doubles the effect of the same armor: 1000 gives 45.5% at level 20 against
  // 22.7% at 40.
  EXPECT_EQ(lines_text(derive_stat_details(stats, &level_20).if_contains("armor")),
            "Physical Damage Reduced=45.5%");
  EXPECT_EQ(lines_text(derive_stat_details(stats, &null_level).if_contains("armor")),
            "Physical Damage Reduced=22.7%");
  // Text is not a usable level, and unlike null it does not fall back to the 40 in the stats, so
  // the armor line is lost.
  EXPECT_FALSE(derive_stat_details(stats, &bad_level).contains("armor"));
}

TEST(CapDetails, CutsToSixFreshLines) {
  // Eight lines, more than the limit, so that something has to be cut.
  DetailLines lines(8, DetailLine{"l", "v"});
  DetailLines capped = cap_details(lines);
  EXPECT_EQ(capped.size(), MAX_DETAILS_PER_STAT);
  // Changing the result must not reach back into the list it was cut from.
  capped[0].label = "changed";
  EXPECT_EQ(lines[0].label, "l");
}

// A value on the cap is not flagged, only one above it: at level 40 that is 1050 against 1051 for
// a stat, and 672 against 672.5 for a resistance. The cap falls with the level, so 76 is already
// too much at level 1. Armor and block get no flag even at 99999, and a missing, negative or
// boolean level gives no flags at all.
TEST(SoftcapFlags, SwitchStrictlyAboveTheCaps) {
  struct Case {
    const char* stats;
    const char* flags;
  } cases[] = {
      {R"({"battle_level":40,"strength":{"value":1050},"wounds":{"value":1051}})",
       R"({"wounds":true})"},
      {R"({"battle_level":40,"spiritual_resistance":{"value":672},"elemental_resistance":{"value":672.5}})",
       R"({"elemental_resistance":true})"},
      {R"({"battle_level":40,"corporeal_resistance":{"value":800},"willpower":{"value":5000}})",
       R"({"corporeal_resistance":true,"willpower":true})"},
      {R"({"battle_level":1,"initiative":{"value":76},"armor":{"value":99999},"block":{"value":99999}})",
       R"({"initiative":true})"},
      {R"({"strength":{"value":99999}})", "{}"},
      {R"({"battle_level":-40,"strength":{"value":99999}})", "{}"},
      {R"({"battle_level":true,"strength":{"value":99999}})", "{}"},
      {R"({"battle_level":40,"strength":{"value":"99999"},"toughness":{"value":false}})", "{}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::canonical(softcap_flags(parse(c.stats))), c.flags) << c.stats;

  // The same 1051 at level 40 as in the table, now passed directly. An infinite value is not
  // flagged although it exceeds any cap, and a null level gives false.
  bj::value level = 40, value = 1051, inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(is_stat_diminished(&value, &level));
  EXPECT_FALSE(is_stat_diminished(&inf, &level));
  EXPECT_FALSE(is_resist_diminished(&value, nullptr));
}

TEST(PublicStatLists, DescriptionsCoverTheDescribedStats) {
  // A description for a key outside the public list fails here, with the key printed.
  for (const StatDescription& d : STAT_DESCRIPTIONS)
    EXPECT_TRUE(is_public_stat_key(d.key)) << d.key;
  EXPECT_EQ(stat_description("wounds"), "Increases the amount of Health you have.");
  // block has no description, so the lookup comes back empty instead of returning some default
  // text.
  EXPECT_FALSE(stat_description("block"));
  EXPECT_TRUE(is_value_only_stat_key("outgoing_damage_bonus"));
  EXPECT_FALSE(is_value_only_stat_key("strength"));
}

}  // namespace
}  // namespace velbrook::gamedata
