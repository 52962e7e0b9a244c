-- Reading the character from the game's UI API into the snapshot's sections.
--
-- Much of the API is known only from other UI code, so every read goes through guarded helpers:
-- a missing table, a missing function or a call that raises gives "no value" and the section is
-- written with what is known. Nothing here raises.

Velbrook = Velbrook or {}
Velbrook.Collect = {}
local Collect = Velbrook.Collect
local Json = Velbrook.Json

local MAX_NAME = 48
local MAX_LABEL = 64
local MAX_ZONE_NAME = 80
local MAX_EVENT_TEXT = 96
local MAX_CURRENCIES = 32
local MAX_TALISMANS = 6
local MAX_TACTICS = 16
local MAX_PURCHASED = 64
local MAX_RENOWN_LINES = 64
local MAX_LIVE_EVENTS = 4
local MAX_TASK_ROWS = 40
local MAX_TASK_DEPTH = 3
local MAX_SCENARIO_ROWS = 48
local MAX_SCENARIO_PLAYERS = 48

Collect.MAX_NAME = MAX_NAME

-- Guarded access ------------------------------------------------------------------------------

local function index(value, key)
    local kind = type(value)
    if kind ~= "table" and kind ~= "userdata" then
        return nil
    end
    local ok, result = pcall(function() return value[key] end)
    if ok then
        return result
    end
    return nil
end

-- dig(root, "a", "b") is root.a.b, or nil when any step is missing.
local function dig(root, ...)
    local value = root
    for i = 1, select("#", ...) do
        value = index(value, (select(i, ...)))
        if value == nil then
            return nil
        end
    end
    return value
end

-- Calls fn when it is a function; returns its results, or nothing when it is missing or raises.
local function call(fn, ...)
    if type(fn) ~= "function" then
        return nil
    end
    local result = { pcall(fn, ...) }
    if not result[1] then
        return nil
    end
    return unpack(result, 2, table.maxn(result))
end

local function finite(value)
    return type(value) == "number" and value == value and value ~= math.huge and value ~= -math.huge
end

local function integer(value)
    if not finite(value) then
        return nil
    end
    if value >= 0 then
        return math.floor(value)
    end
    return -math.floor(-value)
end

local function positive_integer(value)
    local n = integer(value)
    if n and n > 0 and n <= 2147483647 then
        return n
    end
    return nil
end

local MAX_SAFE_INTEGER = 9007199254740991

-- A whole number of at least 0 that JSON readers keep exact; anything else is no value.
local function count(value)
    local n = integer(value)
    if n and n >= 0 and n <= MAX_SAFE_INTEGER then
        return n
    end
    return nil
end

-- Levels, ranks and career lines: 0 to 255.
local function rank(value)
    local n = count(value)
    if n and n <= 255 then
        return n
    end
    return nil
end

local function id_or_zero(value)
    return positive_integer(value) or 0
end

-- Two decimals are plenty for a stat and keep the content hash from moving on rounding noise.
local MAX_STAT = 1000000000

local function rounded(value)
    if not finite(value) or value > MAX_STAT or value < -MAX_STAT then
        return nil
    end
    return math.floor(value * 100 + 0.5) / 100
end

local function text(value, bound)
    return Velbrook.BoundedText(value, bound)
end

-- The game writes names with a grammar suffix ("^M", "^F"); viewers see the name without it.
local function plain_name(value)
    local name = Velbrook.Text(value)
    local caret = string.find(name, "^", 1, true)
    if caret then
        name = string.sub(name, 1, caret - 1)
    end
    return Velbrook.BoundedText(name, MAX_NAME)
end

Collect.PlainName = plain_name

local function sorted_unique(ids, limit)
    local seen, list = {}, {}
    for _, id in ipairs(ids) do
        if not seen[id] then
            seen[id] = true
            list[#list + 1] = id
        end
    end
    table.sort(list)
    local out = Json.Array()
    for i = 1, math.min(#list, limit) do
        Json.Push(out, list[i])
    end
    return out
end

local function player()
    return dig(GameData, "Player")
end

-- Character identity -------------------------------------------------------------------------

local REALM_NAMES = { [1] = "Order", [2] = "Destruction" }

function Collect.ServerName()
    return text(dig(GameData, "Account", "ServerName"), MAX_NAME)
end

function Collect.Character()
    local p = player()
    local name = plain_name(dig(p, "name"))
    if name == "" then
        return nil
    end
    local server = Collect.ServerName()
    local character = Json.Object()
    Json.Set(character, "key", server .. "/" .. name)
    Json.Set(character, "name", name)
    Json.Set(character, "server", server)
    Json.Set(character, "realm", REALM_NAMES[integer(dig(p, "realm"))])
    Json.Set(character, "career_id", rank(dig(p, "career", "line")) or 0)
    local career_name = plain_name(dig(p, "career", "name"))
    if career_name == "" then
        career_name = plain_name(call(GetCareerLine, dig(p, "career", "line")))
    end
    Json.Set(character, "career_name", career_name)
    Json.Set(character, "level", rank(dig(p, "level")) or 0)
    Json.Set(character, "renown_rank", rank(dig(p, "Renown", "curRank")) or 0)
    return character
end

-- Progression --------------------------------------------------------------------------------

function Collect.Progression()
    local p = player()
    local progression = Json.Object()
    Json.Set(progression, "level", rank(dig(p, "level")))
    Json.Set(progression, "battle_level", rank(dig(p, "battleLevel")))
    Json.Set(progression, "renown_rank", rank(dig(p, "Renown", "curRank")))
    Json.Set(progression, "xp_current", count(dig(p, "Experience", "curXpEarned")))
    Json.Set(progression, "xp_needed", count(dig(p, "Experience", "curXpNeeded")))
    Json.Set(progression, "renown_current", count(dig(p, "Renown", "curRenownEarned")))
    Json.Set(progression, "renown_needed", count(dig(p, "Renown", "curRenownNeeded")))
    return progression
end

-- Stats --------------------------------------------------------------------------------------

local function bonus(type_name, base)
    local id = dig(GameData, "BonusTypes", type_name)
    if id == nil then
        return nil
    end
    local value = call(GetBonus, id, base)
    if finite(value) then
        return value
    end
    return nil
end

local function with_bonus(type_name, base)
    return bonus(type_name, base) or base
end

local function base_stat(stat_name)
    local id = dig(GameData, "Stats", stat_name)
    if id == nil then
        return nil
    end
    local base = dig(player(), "Stats", id, "baseValue")
    if finite(base) then
        return base
    end
    return nil
end

local PRIMARY_STATS = {
    { "strength", "STRENGTH", "EBONUS_STRENGTH" },
    { "ballistic_skill", "BALLISTICSKILL", "EBONUS_BALLISTICSKILL" },
    { "intelligence", "INTELLIGENCE", "EBONUS_INTELLIGENCE" },
    { "toughness", "TOUGHNESS", "EBONUS_TOUGHNESS" },
    { "weapon_skill", "WEAPONSKILL", "EBONUS_WEAPONSKILL" },
    { "initiative", "INITIATIVE", "EBONUS_INITIATIVE" },
    { "willpower", "WILLPOWER", "EBONUS_WILLPOWER" },
    { "wounds", "WOUNDS", "EBONUS_WOUNDS" },
    { "spiritual_resistance", "SPIRITRESIST", "EBONUS_SPIRIT_RESIST" },
    { "corporeal_resistance", "CORPOREALRESIST", "EBONUS_CORPOREAL_RESIST" },
    { "elemental_resistance", "ELEMENTALRESIST", "EBONUS_ELEMENTAL_RESIST" },
}

local function stat_row(value, base)
    value = rounded(value)
    if value == nil then
        return nil
    end
    local row = Json.Object()
    Json.Set(row, "value", value)
    Json.Set(row, "base", rounded(base))
    return row
end

local function equipped_item(slot_name)
    local slots = dig(GameData, "EquipSlots")
    local slot = dig(slots, slot_name)
    if slot == nil then
        return nil
    end
    local equipment = Collect.EquipmentData()
    return index(equipment, slot)
end

local function percent_cap(value)
    if value == nil then
        return nil
    end
    return math.min(100, math.max(0, value))
end

function Collect.Stats()
    local stats = Json.Object()
    local values = {}
    for _, entry in ipairs(PRIMARY_STATS) do
        local base = base_stat(entry[2])
        if base ~= nil then
            local value = with_bonus(entry[3], base)
            values[entry[1]] = value
            Json.Set(stats, entry[1], stat_row(value, base))
        end
    end

    local armor = dig(player(), "armorValue")
    if finite(armor) then
        Json.Set(stats, "armor", stat_row(armor, armor))
    end
    local fortitude = bonus("EBONUS_FORTITUDE", 0)
    if fortitude ~= nil then
        local row = Json.Object()
        Json.Set(row, "value", rounded(fortitude))
        Json.Set(stats, "fortitude", row)
    end
    local crit_reduction = bonus("EBONUS_CRITICAL_HIT_RATE_REDUCTION", 0)
    if crit_reduction ~= nil then
        local row = Json.Object()
        Json.Set(row, "value", rounded(crit_reduction))
        Json.Set(stats, "crit_hit_rate_reduction", row)
    end

    -- Avoidance as the character window computes it: a skill part with its bonus, plus the
    -- share of the governing primary stat.
    local left = equipped_item("LEFT_HAND")
    local block_rating = dig(left, "blockRating")
    if finite(block_rating) and values.toughness then
        local base = block_rating / 100 * 3
        local value = with_bonus("EBONUS_BLOCK", base) + values.toughness / 200
        Json.Set(stats, "block", stat_row(percent_cap(value), percent_cap(base + values.toughness / 200)))
    end
    local avoidance = {
        { "parry", "PARRYSKILL", "EBONUS_PARRY", values.initiative },
        { "evade", "EVADESKILL", "EBONUS_EVADE", values.initiative },
        { "disrupt", "DISRUPTSKILL", "EBONUS_DISRUPT", values.willpower },
    }
    for _, entry in ipairs(avoidance) do
        local skill = base_stat(entry[2])
        if skill ~= nil and entry[4] ~= nil then
            local base = skill / 100
            local share = entry[4] / 100 * 3
            local value = with_bonus(entry[3], base) + share
            Json.Set(stats, entry[1], stat_row(percent_cap(value), percent_cap(base + share)))
        end
    end

    local weapons = {
        { "melee_dps_main", "melee_speed", "RIGHT_HAND" },
        { "melee_dps_off", nil, "LEFT_HAND" },
        { "ranged_dps", "ranged_speed", "RANGED" },
    }
    for _, entry in ipairs(weapons) do
        local item = equipped_item(entry[3])
        local dps = dig(item, "dps")
        if finite(dps) and dps > 0 then
            Json.Set(stats, entry[1], stat_row(dps, dps))
        end
        local speed = dig(item, "speed")
        if entry[2] and finite(speed) and speed > 0 then
            Json.Set(stats, entry[2], stat_row(with_bonus("EBONUS_AUTO_ATTACK_SPEED", speed), speed))
        end
    end

    local powers = {
        { "melee_power", "strength", "EBONUS_DAMAGE_MELEE" },
        { "ranged_power", "ballistic_skill", "EBONUS_DAMAGE_RANGED" },
        { "magic_power", "intelligence", "EBONUS_DAMAGE_MAGIC" },
        { "healing_power", "willpower", "EBONUS_HEALING_POWER" },
    }
    for _, entry in ipairs(powers) do
        local primary = values[entry[2]]
        if primary ~= nil then
            local base = primary / 5
            Json.Set(stats, entry[1], stat_row(base + (bonus(entry[3], 0) or 0) / 5, base))
        end
    end
    local out_damage = bonus("EBONUS_OUT_DAMAGE", 0)
    if out_damage ~= nil then
        local row = Json.Object()
        Json.Set(row, "value", rounded(out_damage))
        Json.Set(stats, "outgoing_damage_bonus", row)
    end

    local crits = {
        { "melee_crit", "EBONUS_CRITICAL_HIT_RATE_MELEE" },
        { "ranged_crit", "EBONUS_CRITICAL_HIT_RATE_RANGED" },
        { "magic_crit", "EBONUS_CRITICAL_HIT_RATE_MAGIC" },
        { "heal_crit", "EBONUS_CRITICAL_HIT_RATE_HEALING" },
    }
    for _, entry in ipairs(crits) do
        local specific = bonus(entry[2], 0)
        if specific ~= nil then
            Json.Set(stats, entry[1], stat_row(with_bonus("EBONUS_CRITICAL_HIT_RATE", specific), specific))
        end
    end

    Json.Set(stats, "battle_level", rank(dig(player(), "battleLevel")))
    return stats
end

-- Activity -----------------------------------------------------------------------------------

local ORDER_REALM = 1
local DESTRUCTION_REALM = 2

-- Players of the running scenario as rows (count, digit, career_id) per realm. The spec digit is
-- the last digit of the roster's experiencebonus, which the server re-uses for the archetype.
function Collect.ScenarioComposition()
    local players = call(dig(GameData, "GetScenarioPlayers"))
    if type(players) ~= "table" then
        return nil
    end
    local realms = { [ORDER_REALM] = { rows = {}, by_key = {}, total = 0 },
                     [DESTRUCTION_REALM] = { rows = {}, by_key = {}, total = 0 } }
    local any = false
    for _, entry in ipairs(players) do
        local name = Velbrook.Text(index(entry, "name"))
        local realm = realms[integer(index(entry, "realm"))]
        local career_id = positive_integer(index(entry, "careerId"))
        if name ~= "" and realm and career_id and career_id <= 127 then
            local digit = count(index(entry, "experiencebonus"))
            digit = digit and (digit % 10) or 0
            local key = career_id * 10 + digit
            local row = realm.by_key[key]
            if row == nil then
                row = { count = 0, digit = digit, career_id = career_id }
                realm.by_key[key] = row
                realm.rows[#realm.rows + 1] = row
            end
            row.count = row.count + 1
            realm.total = realm.total + 1
            any = true
        end
    end
    if not any then
        return nil
    end
    local composition = Json.Object()
    for _, side in ipairs({ { "order", ORDER_REALM }, { "destruction", DESTRUCTION_REALM } }) do
        local realm = realms[side[2]]
        -- A roster larger than any scenario holds is a misread: send no composition at all.
        if realm.total > MAX_SCENARIO_PLAYERS or #realm.rows > MAX_SCENARIO_ROWS then
            return nil
        end
        table.sort(realm.rows, function(a, b)
            if a.career_id ~= b.career_id then
                return a.career_id < b.career_id
            end
            return a.digit < b.digit
        end)
        local rows = Json.Array()
        for _, row in ipairs(realm.rows) do
            local out = Json.Object()
            Json.Set(out, "count", row.count)
            Json.Set(out, "digit", row.digit)
            Json.Set(out, "career_id", row.career_id)
            Json.Push(rows, out)
        end
        Json.Set(composition, side[1], rows)
    end
    return composition
end

function Collect.Activity()
    local p = player()
    local activity = Json.Object()
    local zone_id = id_or_zero(dig(p, "zone"))
    Json.Set(activity, "zone_id", zone_id)
    local zone_name = ""
    if zone_id > 0 then
        zone_name = text(call(GetZoneName, zone_id), MAX_ZONE_NAME)
    end
    Json.Set(activity, "zone_name", zone_name)
    local area = text(dig(p, "area", "name"), MAX_ZONE_NAME)
    if area ~= "" then
        Json.Set(activity, "area_name", area)
    end
    local scenario_id = id_or_zero(dig(GameData, "ScenarioData", "id"))
    local in_scenario = dig(p, "isInScenario") == true and scenario_id > 0
    Json.Set(activity, "in_scenario", in_scenario)
    Json.Set(activity, "scenario_id", in_scenario and scenario_id or 0)
    if in_scenario then
        local scenario_name = text(call(GetScenarioName, scenario_id), MAX_ZONE_NAME)
        if scenario_name ~= "" then
            Json.Set(activity, "scenario_name", scenario_name)
        end
        Json.Set(activity, "scenario_composition", Collect.ScenarioComposition())
    end
    return activity
end

-- Currencies ---------------------------------------------------------------------------------

function Collect.Currencies()
    local values = Json.Array()
    local money = count(dig(player(), "money"))
    if money ~= nil then
        local row = Json.Object()
        Json.Set(row, "key", "money")
        Json.Set(row, "label", "Money")
        Json.Set(row, "amount", money)
        Json.Set(row, "seen_this_session", true)
        Json.Set(row, "unit", "brass")
        Json.Push(values, row)
    end
    local items = call(GetCurrencyItemData)
    if type(items) == "table" then
        -- The currency tab may hold several stacks of one item; the amount is their sum.
        local order, totals, labels, icons = {}, {}, {}, {}
        for _, item in pairs(items) do
            local id = positive_integer(index(item, "uniqueID"))
            local stack = count(index(item, "stackCount"))
            if id and stack then
                if totals[id] == nil then
                    order[#order + 1] = id
                    totals[id] = 0
                    labels[id] = text(index(item, "name"), MAX_LABEL)
                    icons[id] = positive_integer(index(item, "iconNum"))
                end
                totals[id] = totals[id] + stack
            end
        end
        table.sort(order)
        for _, id in ipairs(order) do
            if Json.Size(values) >= MAX_CURRENCIES then
                break
            end
            local row = Json.Object()
            Json.Set(row, "key", "currency:" .. id)
            Json.Set(row, "label", labels[id] ~= "" and labels[id] or ("Currency " .. id))
            Json.Set(row, "amount", totals[id])
            Json.Set(row, "seen_this_session", true)
            Json.Set(row, "unit", "item")
            Json.Set(row, "item_id", id)
            Json.Set(row, "icon_num", icons[id])
            Json.Push(values, row)
        end
    end
    local currencies = Json.Object()
    Json.Set(currencies, "values", values)
    return currencies
end

-- Equipped gear ------------------------------------------------------------------------------

-- Canonical slot order with the game's slot names; the numbers stand in where the client does
-- not expose GameData.EquipSlots.
local GEAR_SLOTS = {
    { "helm", "HELM", 9 }, { "right_hand", "RIGHT_HAND", 1 }, { "shoulders", "SHOULDERS", 10 },
    { "left_hand", "LEFT_HAND", 2 }, { "back", "BACK", 13 }, { "ranged", "RANGED", 3 },
    { "body", "BODY", 6 }, { "accessory_1", "ACCESSORY1", 17 }, { "gloves", "GLOVES", 7 },
    { "accessory_2", "ACCESSORY2", 18 }, { "belt", "BELT", 14 }, { "accessory_3", "ACCESSORY3", 19 },
    { "boots", "BOOTS", 8 }, { "accessory_4", "ACCESSORY4", 20 }, { "pocket_1", "POCKET1", 11 },
    { "pocket_2", "POCKET2", 12 }, { "event", "EVENT", 15 },
}
Collect.GEAR_SLOTS = GEAR_SLOTS

function Collect.EquipmentData()
    local data = call(GetEquipmentData)
    if type(data) == "table" then
        return data
    end
    return nil
end

local function talisman_rows(item)
    local rows = Json.Array()
    local slots = count(index(item, "numEnhancementSlots")) or 0
    local enh = index(item, "enhSlot")
    for i = 1, math.min(slots, MAX_TALISMANS) do
        local talisman = index(enh, i)
        local name = text(index(talisman, "name"), MAX_LABEL)
        if name ~= "" then
            local out = Json.Object()
            Json.Set(out, "name", name)
            Json.Set(out, "icon_num", positive_integer(index(talisman, "iconNum")))
            local row = Json.Object()
            Json.Set(row, "slot", i)
            Json.Set(row, "talisman", out)
            Json.Push(rows, row)
        end
    end
    return rows
end

local function gear_item(item)
    local item_id = positive_integer(index(item, "uniqueID"))
    if item_id == nil then
        return nil
    end
    local out = Json.Object()
    Json.Set(out, "item_id", item_id)
    local name = text(index(item, "name"), MAX_LABEL)
    if name ~= "" then
        Json.Set(out, "name", name)
    end
    Json.Set(out, "icon_num", positive_integer(index(item, "iconNum")))
    local rarity = count(index(item, "rarity"))
    if rarity and rarity <= 16 then
        Json.Set(out, "rarity", rarity)
    end
    local item_level = count(index(item, "iLevel")) or count(index(item, "level"))
    if item_level and item_level <= 1000 then
        Json.Set(out, "item_level", item_level)
    end
    Json.Set(out, "talisman_slots", talisman_rows(item))
    return out
end

function Collect.EquippedGear()
    local equipment = Collect.EquipmentData()
    local slot_ids = dig(GameData, "EquipSlots")
    local slots = Json.Array()
    for _, entry in ipairs(GEAR_SLOTS) do
        local slot_id = index(slot_ids, entry[2])
        if type(slot_id) ~= "number" then
            slot_id = entry[3]
        end
        local row = Json.Object()
        Json.Set(row, "slot", entry[1])
        -- An empty slot has no item member at all.
        Json.Set(row, "item", gear_item(index(equipment, slot_id)))
        Json.Push(slots, row)
    end
    local gear = Json.Object()
    Json.Set(gear, "slots", slots)
    return gear
end

-- Build --------------------------------------------------------------------------------------

-- Renown advance categories in the order the companion expects the lines.
local RENOWN_CATEGORIES = {
    { "RENOWN_STATS_A", "basic" }, { "RENOWN_STATS_B", "advanced" }, { "RENOWN_STATS_C", "advanced" },
    { "RENOWN_OFFENSIVE", "abilities" }, { "RENOWN_DEFENSIVE", "defensive" },
    { "RENOWN_RESISTS", "defensive" },
}
local RENOWN_RANK = { basic = 0, advanced = 1, abilities = 2, defensive = 3 }

local function renown_category_of(category)
    local categories = dig(GameData, "CareerCategory")
    for _, entry in ipairs(RENOWN_CATEGORIES) do
        local id = index(categories, entry[1])
        if id ~= nil and id == category then
            return entry[2]
        end
    end
    return nil
end

local function advance_list()
    local data = call(dig(GameData, "Player", "GetAdvanceData"))
    if type(data) == "table" then
        return data
    end
    return {}
end

-- Live mastery: the three paths' seven purchasable mastery abilities, as the trainer lists them.
-- It is sent only when all three paths are complete and no id repeats; a partial read would be
-- refused by the companion anyway.
local function live_mastery(advances)
    local per_path = { {}, {}, {} }
    local specialization = dig(GameData, "CareerCategory", "SPECIALIZATION")
    for _, advance in ipairs(advances) do
        local info = index(advance, "abilityInfo")
        local path = integer(index(info, "specialization"))
        local ability = positive_integer(index(info, "id")) or positive_integer(index(advance, "advanceID"))
        local cost = count(index(advance, "pointCost")) or 0
        local category = index(advance, "category")
        if path and per_path[path] and ability and cost > 0
            and (specialization == nil or category == specialization) then
            local list = per_path[path]
            list[#list + 1] = { id = ability, tier = count(index(advance, "tier")) or 0,
                                bought = (count(index(advance, "timesPurchased")) or 0) > 0 }
        end
    end
    local seen, purchased = {}, {}
    for path = 1, 3 do
        local list = per_path[path]
        table.sort(list, function(a, b)
            if a.tier ~= b.tier then
                return a.tier < b.tier
            end
            return a.id < b.id
        end)
        for _, entry in ipairs(list) do
            if entry.bought then
                purchased[#purchased + 1] = entry.id
            end
        end
    end
    for path = 1, 3 do
        if #per_path[path] ~= 7 then
            return nil, purchased
        end
        for _, entry in ipairs(per_path[path]) do
            if seen[entry.id] then
                return nil, purchased
            end
            seen[entry.id] = true
        end
    end
    return per_path, purchased
end

local function path_points(advances)
    local points = {}
    local specialization = dig(GameData, "CareerCategory", "SPECIALIZATION")
    for _, advance in ipairs(advances) do
        local package = integer(index(advance, "packageId"))
        if specialization ~= nil and index(advance, "category") == specialization
            and index(advance, "abilityInfo") == nil and package and package >= 1 and package <= 3 then
            points[package] = count(index(advance, "timesPurchased")) or 0
        end
    end
    return points
end

local function renown_lines(advances)
    local lines = {}
    for position, advance in ipairs(advances) do
        local category = renown_category_of(index(advance, "category"))
        local bought = count(index(advance, "timesPurchased")) or 0
        if category and bought > 0 then
            lines[#lines + 1] = { category = category, position = position,
                                  name = text(index(advance, "advanceName"), MAX_LABEL),
                                  rank = math.min(bought, 100) }
        end
    end
    table.sort(lines, function(a, b)
        if RENOWN_RANK[a.category] ~= RENOWN_RANK[b.category] then
            return RENOWN_RANK[a.category] < RENOWN_RANK[b.category]
        end
        return a.position < b.position
    end)
    local out = Json.Array()
    for i = 1, math.min(#lines, MAX_RENOWN_LINES) do
        local line = lines[i]
        local row = Json.Object()
        Json.Set(row, "category", line.category)
        if line.name ~= "" then
            Json.Set(row, "name", line.name)
        end
        Json.Set(row, "rank", line.rank)
        Json.Push(out, row)
    end
    return out
end

local function active_tactics()
    local ids = {}
    local tactics = call(GetActiveTactics)
    if type(tactics) == "table" then
        for _, id in pairs(tactics) do
            local n = positive_integer(id)
            if n then
                ids[#ids + 1] = n
            end
        end
    end
    return sorted_unique(ids, MAX_TACTICS)
end

local function morale_slots()
    local slots = Json.Array()
    for level = 1, 4 do
        local _, ability = call(GetMoraleBarData, level)
        Json.Push(slots, positive_integer(ability) or 0)
    end
    return slots
end

function Collect.Build()
    local p = player()
    local career_line = rank(dig(p, "career", "line"))
    if career_line == 0 then
        career_line = nil
    end
    if career_line == nil then
        return nil
    end
    local advances = advance_list()
    local mastery, purchased = live_mastery(advances)
    local points = path_points(advances)
    local build = Json.Object()
    Json.Set(build, "career_line", career_line)
    local paths = Json.Array()
    for path = 1, 3 do
        local row = Json.Object()
        Json.Set(row, "index", path)
        local path_id = dig(p, "SPECIALIZATION_PATH_" .. path)
        local path_name = path_id and text(call(GetSpecializationPathName, path_id), MAX_NAME) or ""
        if path_name ~= "" then
            Json.Set(row, "name", path_name)
        end
        Json.Set(row, "points", math.min(points[path] or 0, 255))
        if mastery then
            local ids = Json.Array()
            for _, entry in ipairs(mastery[path]) do
                Json.Push(ids, entry.id)
            end
            Json.Set(row, "mastery", ids)
        end
        Json.Push(paths, row)
    end
    Json.Set(build, "paths", paths)
    Json.Set(build, "purchased_abilities", sorted_unique(purchased, MAX_PURCHASED))
    Json.Set(build, "slotted_tactics", active_tactics())
    Json.Set(build, "morale_slots", morale_slots())
    local renown = Json.Object()
    Json.Set(renown, "lines", renown_lines(advances))
    Json.Set(build, "renown", renown)
    return build
end

-- Live events --------------------------------------------------------------------------------

local REWARD_TIERS = { "basic", "advanced", "elite" }
local MAX_PROGRESS = 1000000000000

local function bounded_progress(value)
    local n = count(value)
    if n and n <= MAX_PROGRESS then
        return n
    end
    return 0
end

local function task_rows(tasks, budget, depth)
    local rows = Json.Array()
    if type(tasks) ~= "table" then
        return rows
    end
    for _, task in ipairs(tasks) do
        if budget.left <= 0 then
            break
        end
        local id = count(index(task, "taskId"))
        if id and id > 2147483647 then
            id = nil
        end
        if id ~= nil and id ~= 0 then
            budget.left = budget.left - 1
            local row = Json.Object()
            Json.Set(row, "task_id", id)
            Json.Set(row, "name", text(index(task, "name"), MAX_EVENT_TEXT))
            Json.Set(row, "current", bounded_progress(index(task, "currentValue")))
            Json.Set(row, "max", bounded_progress(index(task, "maxValue")))
            local subtasks = index(task, "subtasks")
            if depth < MAX_TASK_DEPTH and type(subtasks) == "table" and #subtasks > 0 and budget.left > 0 then
                Json.Set(row, "subtasks", task_rows(subtasks, budget, depth + 1))
            end
            Json.Push(rows, row)
        end
    end
    return rows
end

local function overall(tasks)
    local out = Json.Object()
    local current = count(index(tasks, "overallCurrentValue"))
    if current == nil and type(tasks) == "table" then
        for _, task in ipairs(tasks) do
            if count(index(task, "taskId")) == 0 then
                current = count(index(task, "currentValue"))
            end
        end
    end
    Json.Set(out, "current", bounded_progress(current))
    -- Tiers go out only when their thresholds rise strictly, as the companion requires.
    local tiers, last = Json.Array(), nil
    local rewards = index(tasks, "rewards")
    for level = 1, 3 do
        local threshold = count(index(index(rewards, level), "threshold"))
        if threshold == nil or (last ~= nil and threshold <= last) then
            tiers = Json.Array()
            break
        end
        last = threshold
        local tier = Json.Object()
        Json.Set(tier, "tier", REWARD_TIERS[level])
        Json.Set(tier, "threshold", threshold)
        Json.Push(tiers, tier)
    end
    Json.Set(out, "reward_tiers", tiers)
    return out
end

function Collect.LiveEvents()
    local events = Json.Array()
    local list = call(GetLiveEventList)
    if type(list) == "table" then
        for _, event in ipairs(list) do
            if Json.Size(events) >= MAX_LIVE_EVENTS then
                break
            end
            local id = positive_integer(index(event, "id"))
            if id and index(event, "ended") ~= true then
                local tasks = call(GetLiveEventTasks, id)
                local row = Json.Object()
                Json.Set(row, "id", id)
                Json.Set(row, "title", text(index(event, "title"), MAX_EVENT_TEXT))
                Json.Set(row, "overall", overall(tasks))
                Json.Set(row, "tasks", task_rows(tasks, { left = MAX_TASK_ROWS }, 1))
                Json.Push(events, row)
            end
        end
    end
    local live = Json.Object()
    Json.Set(live, "active_events", events)
    return live
end

-- Guarded section reads: a section whose reader fails is left out of the snapshot.
function Collect.Section(name)
    local reader = Collect[name]
    local ok, result = pcall(reader)
    if ok then
        return result
    end
    Velbrook.NoteProblem("read " .. name .. ": " .. Velbrook.Text(result))
    return nil
end
