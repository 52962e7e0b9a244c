-- A stand-in for the game's UI API, enough of it for the Velbrook addon to run unchanged:
-- GameData and SystemData from a scenario, events, windows, text logs and CSV loading. The host
-- program (velbrook-game-session) installs the natives in __VelbrookHarness before this runs:
-- log_append, read_file, now_epoch, game_time, seconds_of_day, date_parts, report_error, wide,
-- traceback. Every call the addon makes goes through here, so an API misuse the real client
-- would refuse (a Lua string where a wide string belongs, an unknown window) raises here too.

local H = __VelbrookHarness
local wide = H.wide

-- Calling addon code ---------------------------------------------------------------------------

local function resolve(dotted)
    local value = _G
    for part in string.gmatch(dotted, "[^%.]+") do
        if type(value) ~= "table" then
            return nil
        end
        value = value[part]
    end
    return value
end

local function assign(dotted, new_value)
    local parts = {}
    for part in string.gmatch(dotted, "[^%.]+") do
        parts[#parts + 1] = part
    end
    local target = _G
    for i = 1, #parts - 1 do
        if type(target[parts[i]]) ~= "table" then
            target[parts[i]] = {}
        end
        target = target[parts[i]]
    end
    target[parts[#parts]] = new_value
end

H.assign_variable = function(name, value) assign(name, value) end

-- Runs an addon function by its global name; a Lua error in it is reported, never passed on.
function H.call(dotted, ...)
    local fn = resolve(dotted)
    if type(fn) ~= "function" then
        H.report_error("no function named " .. dotted)
        return
    end
    local args = { n = select("#", ...), ... }
    local ok, err = xpcall(function() return fn(unpack(args, 1, args.n)) end, H.traceback)
    if not ok then
        H.report_error(dotted .. ": " .. tostring(err))
    end
end

-- Wide strings -------------------------------------------------------------------------------

local function is_wide(value)
    return type(value) == "wstring"
end

local function to_text(value)
    return tostring(value)
end

wstring = {
    len = function(w) return string.len(to_text(w)) end,
    sub = function(w, i, j) return wide(string.sub(to_text(w), i, j)) end,
    lower = function(w) return wide(string.lower(to_text(w))) end,
    upper = function(w) return wide(string.upper(to_text(w))) end,
    find = function(w, pattern, init, plain) return string.find(to_text(w), to_text(pattern), init, plain) end,
    match = function(w, pattern, init) return string.match(to_text(w), to_text(pattern), init) end,
    gsub = function(w, pattern, repl, n)
        local out, count = string.gsub(to_text(w), to_text(pattern), repl, n)
        return wide(out), count
    end,
    format = function(fmt, ...)
        local args = { ... }
        for i = 1, select("#", ...) do
            if is_wide(args[i]) then
                args[i] = to_text(args[i])
            end
        end
        return wide(string.format(to_text(fmt), unpack(args, 1, select("#", ...))))
    end,
}
H.set_wide_methods(wstring)

function WStringsCompare(a, b)
    local x, y = to_text(a), to_text(b)
    if x == y then
        return 0
    end
    return x < y and -1 or 1
end

function WStringsRemoveGrammar(w)
    return wide((string.gsub(to_text(w), "%^.*$", "")))
end

-- Debug output goes nowhere, as with UI logging off.
function d() end
function DEBUG() end
function ERROR() end
function DUMP_TABLE() end

-- Events -------------------------------------------------------------------------------------

local EVENT_NAMES = {
    "ALL_MODULES_INITIALIZED", "ENTER_WORLD", "LOADING_BEGIN", "LOADING_END", "RELOAD_INTERFACE",
    "INTERFACE_RELOADED", "PRE_MODULE_SHUTDOWNS", "LOG_OUT", "EXIT_GAME", "QUIT", "UPDATE_PROCESSED",
    "PLAYER_STATS_UPDATED", "PLAYER_EQUIPMENT_SLOT_UPDATED", "PLAYER_TROPHY_SLOT_UPDATED",
    "PLAYER_CAREER_RANK_UPDATED", "PLAYER_RENOWN_RANK_UPDATED", "PLAYER_MONEY_UPDATED",
    "PLAYER_CURRENCY_SLOT_UPDATED", "PLAYER_ZONE_CHANGED", "PLAYER_AREA_CHANGED",
    "PLAYER_ACTIVE_TACTICS_UPDATED", "PLAYER_NUM_TACTIC_SLOTS_UPDATED", "PLAYER_CAREER_CATEGORY_UPDATED",
    "PLAYER_MORALE_BAR_UPDATED", "PLAYER_INFO_CHANGED", "SCENARIO_BEGIN", "SCENARIO_END",
    "SCENARIO_POST_MODE", "CITY_SCENARIO_BEGIN", "CITY_SCENARIO_END", "SCENARIO_PLAYERS_LIST_UPDATED",
    "SCENARIO_PLAYERS_LIST_STATS_UPDATED", "SCENARIO_PLAYERS_LIST_GROUPS_UPDATED",
    "TOME_LIVE_EVENT_LOADED", "TOME_LIVE_EVENT_REMOVED", "TOME_LIVE_EVENT_ENDED",
    "TOME_LIVE_EVENT_TASKS_UPDATED", "TOME_LIVE_EVENT_TASK_COUNTER_UPDATED",
    "TOME_LIVE_EVENT_OVERALL_COUNTER_UPDATED",
}

SystemData = { Events = {}, ActiveWindow = { name = "" }, TextLogUpdate = { ADDED = 1 } }
for index, name in ipairs(EVENT_NAMES) do
    SystemData.Events[name] = 1000 + index
end

local handlers = {}  -- event id -> list of function names

local function check_event(id)
    if type(id) ~= "number" then
        error("event id must be a number, got " .. type(id), 3)
    end
end

function RegisterEventHandler(id, name)
    check_event(id)
    if type(name) ~= "string" then
        error("event handlers are registered by function name", 2)
    end
    handlers[id] = handlers[id] or {}
    for _, existing in ipairs(handlers[id]) do
        if existing == name then
            return
        end
    end
    table.insert(handlers[id], name)
end

function UnregisterEventHandler(id, name)
    check_event(id)
    local list = handlers[id] or {}
    for i = #list, 1, -1 do
        if list[i] == name then
            table.remove(list, i)
        end
    end
end

function H.broadcast(name, ...)
    local id = SystemData.Events[name]
    local list = {}
    for _, handler in ipairs(handlers[id] or {}) do
        list[#list + 1] = handler
    end
    for _, handler in ipairs(list) do
        H.call(handler, ...)
    end
end

BroadcastEvent = function(id)
    check_event(id)
    for name, known in pairs(SystemData.Events) do
        if known == id then
            H.broadcast(name)
        end
    end
end

-- Time ---------------------------------------------------------------------------------------

function GetEpochTime() return math.floor(H.now_epoch()) end
function GetGameTime() return H.game_time() end
function GetComputerTime() return H.seconds_of_day() end
function GetTodaysDate()
    local year, month, day = H.date_parts()
    return { todaysYear = year, todaysMonth = month, todaysDay = day }
end

-- Windows ------------------------------------------------------------------------------------

local definitions = {}  -- top-level window name -> definition from the XML files
local windows = {}      -- created windows (and their children) by name

function H.define_window(definition)
    definitions[definition.name] = definition
end

local function window(name, caller)
    if type(name) ~= "string" then
        error(caller .. ": window name must be a string", 3)
    end
    local w = windows[name]
    if w == nil then
        error(caller .. ": no window named " .. name, 3)
    end
    return w
end

local function run_handler(w, event)
    local handler = w.handlers and w.handlers[event]
    if handler then
        local previous = SystemData.ActiveWindow.name
        SystemData.ActiveWindow.name = w.name
        H.call(handler)
        SystemData.ActiveWindow.name = previous
    end
end

local function instantiate(definition, showing, list)
    local w = { name = definition.name, showing = showing, handlers = definition.handlers, text = nil,
                root = list == nil }
    windows[definition.name] = w
    list = list or {}
    list[#list + 1] = w
    for _, child in ipairs(definition.children or {}) do
        instantiate(child, true, list)
    end
    return list
end

function CreateWindow(name, show)
    if type(name) ~= "string" then
        error("CreateWindow: window name must be a string", 2)
    end
    local definition = definitions[name]
    if definition == nil then
        error("CreateWindow: no window template named " .. name, 2)
    end
    if windows[name] then
        error("CreateWindow: window " .. name .. " already exists", 2)
    end
    local created = instantiate(definition, show ~= false, nil)
    for i = #created, 1, -1 do
        run_handler(created[i], "OnInitialize")
    end
end

function DestroyWindow(name)
    local w = window(name, "DestroyWindow")
    run_handler(w, "OnShutdown")
    local prefix = w.name
    for other in pairs(windows) do
        if other == prefix or string.sub(other, 1, string.len(prefix)) == prefix then
            windows[other] = nil
        end
    end
end

function DoesWindowExist(name) return windows[name] ~= nil end
function WindowSetShowing(name, showing) window(name, "WindowSetShowing").showing = showing == true end
function WindowGetShowing(name) return window(name, "WindowGetShowing").showing end
function WindowSetDimensions(name) window(name, "WindowSetDimensions") end
function WindowClearAnchors(name) window(name, "WindowClearAnchors") end
function WindowAddAnchor(name) window(name, "WindowAddAnchor") end
function WindowSetAlpha(name) window(name, "WindowSetAlpha") end
function WindowRegisterEventHandler(name, id, fn) window(name, "WindowRegisterEventHandler") RegisterEventHandler(id, fn) end
function WindowUnregisterEventHandler(name, id) window(name, "WindowUnregisterEventHandler") end

local function set_text(caller)
    return function(name, text)
        local w = window(name, caller)
        if not is_wide(text) then
            error(caller .. " needs a wide string, got " .. type(text), 2)
        end
        w.text = tostring(text)
    end
end
LabelSetText = set_text("LabelSetText")
ButtonSetText = set_text("ButtonSetText")
function LabelGetText(name) return wide(window(name, "LabelGetText").text or "") end
function LabelSetTextColor(name) window(name, "LabelSetTextColor") end
function ButtonSetPressedFlag(name) window(name, "ButtonSetPressedFlag") end

-- A mouse click on a window: its OnLButtonUp handler runs with the window active.
function H.click(name)
    local w = windows[name]
    if w ~= nil and w.showing then
        run_handler(w, "OnLButtonUp")
    end
end

function H.window_texts()
    local out = {}
    for name, w in pairs(windows) do
        if w.text ~= nil then
            out[name] = { text = w.text, showing = w.showing }
        end
    end
    return out
end

function H.destroy_windows()
    for name, w in pairs(windows) do
        if w.root then
            run_handler(w, "OnShutdown")
        end
    end
    windows = {}
end

-- Text logs ----------------------------------------------------------------------------------

local logs = {}

local function text_log(name, caller)
    if type(name) ~= "string" then
        error(caller .. ": log name must be a string", 3)
    end
    local log = logs[name]
    if log == nil then
        error(caller .. ": no text log named " .. name, 3)
    end
    return log
end

function TextLogCreate(name, limit)
    if type(name) ~= "string" or type(limit) ~= "number" then
        error("TextLogCreate(name, entryLimit)", 2)
    end
    if logs[name] then
        error("TextLogCreate: log " .. name .. " already exists", 2)
    end
    logs[name] = { limit = math.max(1, math.floor(limit)), entries = {}, enabled = true, path = nil }
end

function TextLogDestroy(name)
    text_log(name, "TextLogDestroy")
    logs[name] = nil
end

function TextLogClear(name) text_log(name, "TextLogClear").entries = {} end
function TextLogSetEnabled(name, on) text_log(name, "TextLogSetEnabled").enabled = on == true end
function TextLogGetEnabled(name) return text_log(name, "TextLogGetEnabled").enabled end
function TextLogSetEntryLimit(name, n) text_log(name, "TextLogSetEntryLimit").limit = math.max(1, math.floor(n)) end
function TextLogAddFilterType(name) text_log(name, "TextLogAddFilterType") end
function TextLogGetNumEntries(name) return #text_log(name, "TextLogGetNumEntries").entries end
function TextLogGetIncrementalSaving(name) return text_log(name, "TextLogGetIncrementalSaving").path ~= nil end

function TextLogGetEntry(name, index)
    local entry = text_log(name, "TextLogGetEntry").entries[index + 1]
    if entry == nil then
        return nil
    end
    return entry.time, entry.filter, wide(entry.text)
end

function TextLogSetIncrementalSaving(name, on, path)
    local log = text_log(name, "TextLogSetIncrementalSaving")
    if on then
        if not is_wide(path) and type(path) ~= "string" then
            error("TextLogSetIncrementalSaving: path must be text", 2)
        end
        log.path = tostring(path)
        H.check_path(log.path)
    else
        log.path = nil
    end
end

local function add_entry(log, filter, text)
    if not log.enabled then
        return
    end
    table.insert(log.entries, { time = H.game_time(), filter = filter, text = text })
    while #log.entries > log.limit do
        table.remove(log.entries, 1)
    end
    if log.path then
        H.log_append(log.path, text)
    end
end

function TextLogAddEntry(name, filter, text)
    local log = text_log(name, "TextLogAddEntry")
    if type(filter) ~= "number" then
        error("TextLogAddEntry: filter id must be a number", 2)
    end
    if not is_wide(text) then
        error("TextLogAddEntry needs a wide string, got " .. type(text), 2)
    end
    add_entry(log, filter, tostring(text))
end

function TextLogAddSingleByteEntry(name, filter, text)
    local log = text_log(name, "TextLogAddSingleByteEntry")
    if type(text) ~= "string" then
        error("TextLogAddSingleByteEntry needs a string", 2)
    end
    add_entry(log, filter, text)
end

-- CSV ----------------------------------------------------------------------------------------

-- Fields of a CSV text: commas between fields, double quotes around fields that need them,
-- doubled quotes inside; CR LF or LF between records.
local function csv_records(text)
    local records, record, field = {}, {}, {}
    local i, len, quoted = 1, string.len(text), false
    while i <= len do
        local c = string.sub(text, i, i)
        if quoted then
            if c == "\"" then
                if string.sub(text, i + 1, i + 1) == "\"" then
                    field[#field + 1] = "\""
                    i = i + 1
                else
                    quoted = false
                end
            else
                field[#field + 1] = c
            end
        elseif c == "\"" then
            quoted = true
        elseif c == "," then
            record[#record + 1] = table.concat(field)
            field = {}
        elseif c == "\n" or c == "\r" then
            record[#record + 1] = table.concat(field)
            field = {}
            records[#records + 1] = record
            record = {}
            if c == "\r" and string.sub(text, i + 1, i + 1) == "\n" then
                i = i + 1
            end
        else
            field[#field + 1] = c
        end
        i = i + 1
    end
    if #field > 0 or #record > 0 then
        record[#record + 1] = table.concat(field)
        records[#records + 1] = record
    end
    return records
end

-- Skips the first line, names the columns from the second, and fills the named global with one
-- table per further row; numeric cells become numbers, other cells strings.
function BuildTableFromCSV(path, target)
    if type(path) ~= "string" or type(target) ~= "string" then
        error("BuildTableFromCSV(path, globalName)", 2)
    end
    local text = H.read_file(path)
    if text == nil then
        return false
    end
    local records = csv_records(text)
    local header = records[2] or {}
    local rows = {}
    for r = 3, #records do
        local row = {}
        for c, name in ipairs(header) do
            local cell = records[r][c]
            if cell ~= nil and name ~= "" then
                row[name] = tonumber(cell) or cell
            end
        end
        rows[#rows + 1] = row
    end
    assign(target, rows)
    return true
end

-- The world, from the scenario ------------------------------------------------------------------

local STAT_NAMES = { "STRENGTH", "BALLISTICSKILL", "INTELLIGENCE", "TOUGHNESS", "WEAPONSKILL",
                     "INITIATIVE", "WILLPOWER", "WOUNDS", "SPIRITRESIST", "CORPOREALRESIST",
                     "ELEMENTALRESIST", "BLOCKSKILL", "PARRYSKILL", "EVADESKILL", "DISRUPTSKILL" }
local BONUS_NAMES = { "EBONUS_STRENGTH", "EBONUS_BALLISTICSKILL", "EBONUS_INTELLIGENCE",
                      "EBONUS_TOUGHNESS", "EBONUS_WEAPONSKILL", "EBONUS_INITIATIVE", "EBONUS_WILLPOWER",
                      "EBONUS_WOUNDS", "EBONUS_SPIRIT_RESIST", "EBONUS_CORPOREAL_RESIST",
                      "EBONUS_ELEMENTAL_RESIST", "EBONUS_BLOCK", "EBONUS_PARRY", "EBONUS_EVADE",
                      "EBONUS_DISRUPT", "EBONUS_CRITICAL_HIT_RATE", "EBONUS_CRITICAL_HIT_RATE_MELEE",
                      "EBONUS_CRITICAL_HIT_RATE_RANGED", "EBONUS_CRITICAL_HIT_RATE_MAGIC",
                      "EBONUS_CRITICAL_HIT_RATE_HEALING", "EBONUS_DAMAGE_MELEE", "EBONUS_DAMAGE_RANGED",
                      "EBONUS_DAMAGE_MAGIC", "EBONUS_HEALING_POWER", "EBONUS_OUT_DAMAGE",
                      "EBONUS_AUTO_ATTACK_SPEED", "EBONUS_ARMOR_PENETRATION", "EBONUS_CRITICAL_DAMAGE" }
local EQUIP_SLOTS = { RIGHT_HAND = 1, LEFT_HAND = 2, RANGED = 3, BANNER = 5, BODY = 6, GLOVES = 7,
                      BOOTS = 8, HELM = 9, SHOULDERS = 10, POCKET1 = 11, POCKET2 = 12, BACK = 13, BELT = 14,
                      EVENT = 15, ACCESSORY1 = 17, ACCESSORY2 = 18, ACCESSORY3 = 19, ACCESSORY4 = 20 }
local CAREER_CATEGORIES = { CAREER_ABILITY = 1, CAREER_TACTIC = 2, CAREER_MORALE = 3, SPECIALIZATION = 4,
                            RACE_TACTIC = 5, RACE_MORALE = 6, ARCHTYPE_TACTIC = 7, ARCHTYPE_MORALE = 8,
                            RENOWN_STATS_A = 9, RENOWN_STATS_B = 10, RENOWN_STATS_C = 11,
                            RENOWN_OFFENSIVE = 12, RENOWN_DEFENSIVE = 13, RENOWN_RESISTS = 14,
                            RENOWN_REALM = 15, TOME_CC_A = 16, TOME_CC_B = 17, AUTOMATIC = 18 }
local PATH_IDS = { 301, 302, 303 }

local world = {}

local function list(value)
    if type(value) == "table" then
        return value
    end
    return {}
end

local function number(value, default)
    if type(value) == "number" then
        return value
    end
    return default
end

local function suffixed(name, gender)
    if name == "" then
        return wide("")
    end
    return wide(name .. "^" .. (gender == "F" and "F" or "M"))
end

local function item_data(item)
    if type(item) ~= "table" then
        return { uniqueID = 0, id = 0, name = wide(""), iconNum = 0, numEnhancementSlots = 0, enhSlot = {} }
    end
    local talismans = list(item.talismans)
    local enh = {}
    for i, talisman in ipairs(talismans) do
        if type(talisman) == "table" and talisman.name then
            enh[i] = { name = wide(tostring(talisman.name)), iconNum = number(talisman.icon_num, 0), bonus = {} }
        end
    end
    return {
        uniqueID = number(item.unique_id, 0), id = number(item.unique_id, 0) + 1000000,
        name = wide(tostring(item.name or "")), iconNum = number(item.icon_num, 0),
        rarity = number(item.rarity, 1), level = number(item.level, 1), iLevel = number(item.level, 1),
        dps = number(item.dps, 0), speed = number(item.speed, 0), blockRating = number(item.block_rating, 0),
        armor = number(item.armor, 0), numEnhancementSlots = number(item.talisman_slots, #talismans),
        enhSlot = enh, bonus = {},
    }
end

local function apply_zone(zone)
    if type(zone) ~= "table" then
        return
    end
    world.zone_id = number(zone.id, world.zone_id)
    if zone.name then
        world.zone_names[world.zone_id] = tostring(zone.name)
    end
    world.area = tostring(zone.area or "")
end

local function roster(players)
    local out = {}
    for _, group in ipairs(list(players)) do
        if type(group) == "table" then
            local realm = number(group.realm, 1)
            local career = number(group.career_id, 0)
            local digit = number(group.digit, 0)
            for n = 1, math.max(1, number(group.count, 1)) do
                local name = group.name or string.format("Player%d_%d_%d", career, digit, n)
                out[#out + 1] = { name = suffixed(tostring(name), "M"), career = wide(""), careerId = career,
                                  rank = 40, realm = realm, renown = 0, deaths = 0, deathblows = 0,
                                  damagedealt = 0, healingdealt = 0, groupkills = 0, solokills = 0,
                                  experience = 0, experiencebonus = 1230 + digit, renownbonus = 0,
                                  isplayer = group.is_player == true }
            end
        end
    end
    return out
end

-- One timeline step; with quiet set (re-applying the past after a UI reload) no event is sent.
local function apply_step(step, quiet)
    local send = quiet and function() end or H.broadcast
    if step.zone then
        send("LOADING_BEGIN")
        apply_zone(step.zone)
        send("LOADING_END")
        send("PLAYER_ZONE_CHANGED")
    end
    if step.scenario_begin then
        local scenario = step.scenario_begin
        world.outside_zone = { id = world.zone_id, area = world.area }
        world.scenario_id = number(scenario.id, 0)
        world.scenario_names[world.scenario_id] = tostring(scenario.name or "")
        world.players = roster(scenario.players)
        send("LOADING_BEGIN")
        apply_zone(scenario.zone)
        world.in_scenario = true
        send("LOADING_END")
        send("SCENARIO_BEGIN")
        send("PLAYER_ZONE_CHANGED")
        send("SCENARIO_PLAYERS_LIST_UPDATED")
    end
    if step.scenario_end then
        send("SCENARIO_END")
        world.in_scenario = false
        world.scenario_id = 0
        world.players = {}
        send("LOADING_BEGIN")
        if world.outside_zone then
            world.zone_id = world.outside_zone.id
            world.area = world.outside_zone.area
        end
        send("LOADING_END")
        send("PLAYER_ZONE_CHANGED")
    end
    if step.money then
        world.money = number(step.money, world.money)
        send("PLAYER_MONEY_UPDATED")
    end
    if step.currency then
        local id = number(step.currency.unique_id, 0)
        local found = false
        for _, row in ipairs(world.currencies) do
            if row.uniqueID == id then
                row.stackCount = number(step.currency.count, row.stackCount)
                found = true
            end
        end
        if not found then
            table.insert(world.currencies, { uniqueID = id, name = wide(tostring(step.currency.name or "")),
                                             stackCount = number(step.currency.count, 0),
                                             iconNum = number(step.currency.icon_num, 0) })
        end
        send("PLAYER_CURRENCY_SLOT_UPDATED")
    end
    if step.renown_rank then
        world.renown_rank = number(step.renown_rank, world.renown_rank)
        send("PLAYER_RENOWN_RANK_UPDATED")
    end
    if step.stats then
        for name, value in pairs(step.stats) do
            world.stats[name] = number(value, world.stats[name])
        end
        send("PLAYER_STATS_UPDATED")
    end
    if step.click and not quiet then
        H.click(tostring(step.click))
    end
end

local function build_game_data()
    local c = world.character
    local stat_ids, bonus_ids = {}, {}
    for index, name in ipairs(STAT_NAMES) do
        stat_ids[name] = index
    end
    for index, name in ipairs(BONUS_NAMES) do
        bonus_ids[name] = index
    end
    for name in pairs(world.bonuses) do
        if bonus_ids[name] == nil then
            BONUS_NAMES[#BONUS_NAMES + 1] = name
            bonus_ids[name] = #BONUS_NAMES
        end
    end

    local player = setmetatable({}, { __index = function(_, key)
        if key == "zone" then return world.zone_id end
        if key == "isInScenario" then return world.in_scenario end
        if key == "money" then return world.money end
        if key == "Stats" then
            local current = {}
            for index, name in ipairs(STAT_NAMES) do
                current[index] = { baseValue = number(world.stats[name], 0) }
            end
            return current
        end
        if key == "Renown" then
            return { curRank = world.renown_rank, curRenownEarned = number(c.renown_current, 0),
                     curRenownNeeded = number(c.renown_needed, 0), curTitle = 0 }
        end
        if key == "area" then return { name = wide(world.area or "") } end
        -- Until the character has loaded the client reports an empty name.
        if key == "name" then
            if H.game_time() < number(c.loaded_at, 0) then
                return wide("")
            end
            return suffixed(tostring(c.name or ""), c.gender)
        end
        return nil
    end })
    player.career = { line = number(c.career_line, 0), name = wide(tostring(c.career_name or "")) }
    player.level = number(c.level, 1)
    player.battleLevel = number(c.battle_level, number(c.level, 1))
    player.battleLevelWithRenown = player.battleLevel
    player.Experience = { curXpEarned = number(c.xp_current, 0), curXpNeeded = number(c.xp_needed, 0),
                          restXp = number(c.xp_rested, 0) }
    player.realm = number(c.realm, 0)
    player.race = { id = number(c.race_id, 0) }
    player.gender = c.gender == "F" and 2 or 1
    player.worldObjNum = 4242
    player.armorValue = number(world.armor, 0)
    player.SPECIALIZATION_PATH_1, player.SPECIALIZATION_PATH_2, player.SPECIALIZATION_PATH_3 =
        PATH_IDS[1], PATH_IDS[2], PATH_IDS[3]
    player.GetAdvanceData = function() return world.advances end
    player.GetAdvancePointsAvailable = function() return {} end
    player.GetAdvancePointsSpent = function() return {} end

    GameData = {
        Player = player,
        Account = { ServerName = wide(tostring(c.server or "")) },
        Realm = { NONE = 0, ORDER = 1, DESTRUCTION = 2 },
        EquipSlots = EQUIP_SLOTS,
        Stats = stat_ids,
        BonusTypes = bonus_ids,
        CareerCategory = CAREER_CATEGORIES,
        ScenarioMode = { PRE_MODE = 1, RUNNING = 2, POST_MODE = 3, ENDED = 4 },
        AbilityType = { STANDARD = 1, MORALE = 2, TACTIC = 3, PASSIVE = 4, GRANTED = 5, PET = 6, GUILD = 7 },
        GetScenarioPlayers = function() return world.in_scenario and world.players or {} end,
        GetScenarioPlayerGroups = function() return {} end,
    }
    GameData.ScenarioData = setmetatable({}, { __index = function(_, key)
        if key == "id" then return world.scenario_id end
        if key == "mode" then return world.in_scenario and 2 or 4 end
        return 0
    end })

    function GetBonus(id, base)
        local name = BONUS_NAMES[id]
        if name == nil then
            error("GetBonus: unknown bonus type " .. tostring(id), 2)
        end
        return number(base, 0) + number(world.bonuses[name], 0)
    end
end

local function build_advances(scenario)
    local advances = {}
    local mastery = type(scenario.mastery) == "table" and scenario.mastery or {}
    for path, entry in ipairs(list(mastery.paths)) do
        table.insert(advances, { category = CAREER_CATEGORIES.SPECIALIZATION, packageId = path,
                                 timesPurchased = number(entry.points, 0), maximumPurchaseCount = 15,
                                 pointCost = 1, advanceName = wide(tostring(entry.name or "")) })
        local bought = {}
        for _, id in ipairs(list(entry.purchased)) do
            bought[id] = true
        end
        for position, id in ipairs(list(entry.abilities)) do
            table.insert(advances, { category = CAREER_CATEGORIES.SPECIALIZATION, packageId = 10 + path,
                                     tier = 1 + 2 * position, pointCost = 1, advanceID = id,
                                     timesPurchased = bought[id] and 1 or 0, maximumPurchaseCount = 1,
                                     advanceName = wide("Mastery " .. id),
                                     abilityInfo = { id = id, specialization = path, name = wide("Mastery " .. id) } })
        end
    end
    for _, entry in ipairs(list(scenario.renown_advances)) do
        table.insert(advances, { category = CAREER_CATEGORIES[entry.category] or 0, packageId = 0,
                                 advanceID = number(entry.id, 0), advanceName = wide(tostring(entry.name or "")),
                                 timesPurchased = number(entry.purchased, 0), pointCost = 1 })
    end
    return advances
end

local function install_calls(scenario)
    function GetZoneName(id) return wide(world.zone_names[id] or "") end
    function GetScenarioName(id) return wide(world.scenario_names[id] or "") end
    function GetCareerLine(line) return wide("") end
    function GetSpecializationPathName(id)
        for path, known in ipairs(PATH_IDS) do
            if known == id then
                local entry = list(type(scenario.mastery) == "table" and scenario.mastery.paths or nil)[path]
                return wide(tostring(entry and entry.name or ""))
            end
        end
        return wide("")
    end
    function GetEquipmentData()
        local out = {}
        for slot = 1, 20 do
            out[slot] = item_data(nil)
        end
        for _, item in ipairs(list(scenario.equipment)) do
            local slot = EQUIP_SLOTS[item.slot]
            if slot then
                out[slot] = item_data(item)
            end
        end
        return out
    end
    function GetCurrencyItemData()
        local out = {}
        for i, row in ipairs(world.currencies) do
            out[i] = row
        end
        return out
    end
    function GetActiveTactics()
        local out = {}
        for i, id in ipairs(list(scenario.tactics)) do
            out[i] = id
        end
        return out
    end
    function GetNumTacticsSlots() return { 4 } end
    function GetMoraleBarData(level)
        return {}, number(list(scenario.morale)[level], 0)
    end
    function GetPlayerMoraleLevel() return 0 end
    function GetLiveEventList()
        local out = {}
        for i, event in ipairs(list(scenario.live_events)) do
            out[i] = { id = number(event.id, 0), title = wide(tostring(event.title or "")),
                       ended = event.ended == true, eligible = true }
        end
        return out
    end
    function GetLiveEventTasks(id)
        for _, event in ipairs(list(scenario.live_events)) do
            if number(event.id, 0) == id then
                local function tasks(rows)
                    local out = {}
                    for i, task in ipairs(list(rows)) do
                        out[i] = { taskId = number(task.id, i), name = wide(tostring(task.name or "")),
                                   currentValue = number(task.current, 0), maxValue = number(task.max, 0),
                                   isOnlyText = false, subtasks = tasks(task.subtasks) }
                    end
                    return out
                end
                local out = tasks(event.tasks)
                out.rewards = {}
                for level, threshold in ipairs(list(event.rewards)) do
                    out.rewards[level] = { threshold = threshold, items = {} }
                end
                out.overallCurrentValue = number(event.overall, 0)
                out.eligible = true
                return out
            end
        end
        return {}
    end
    function GetLiveEventData(id) return { title = wide(""), subTitle = wide(""), description = wide(""), loreText = wide("") } end
end

-- Builds the world as it stands at game time now: the scenario's start, then every timeline
-- step up to now, silently (the UI was not there to see them).
function H.setup(scenario, now)
    local c = type(scenario.character) == "table" and scenario.character or {}
    world = {
        character = c, zone_id = 0, area = "", zone_names = {}, scenario_names = {}, in_scenario = false,
        scenario_id = 0, players = {}, money = number(c.money, 0), renown_rank = number(c.renown_rank, 0),
        stats = {}, bonuses = {}, armor = number(scenario.armor, 0), currencies = {},
    }
    for name, value in pairs(type(scenario.stats) == "table" and scenario.stats or {}) do
        world.stats[name] = value
    end
    for name, value in pairs(type(scenario.bonuses) == "table" and scenario.bonuses or {}) do
        world.bonuses[name] = value
    end
    for _, row in ipairs(list(scenario.currencies)) do
        table.insert(world.currencies, { uniqueID = number(row.unique_id, 0), name = wide(tostring(row.name or "")),
                                         stackCount = number(row.count, 0), iconNum = number(row.icon_num, 0) })
    end
    apply_zone(scenario.zone)
    world.advances = build_advances(scenario)
    build_game_data()
    install_calls(scenario)
    H.timeline = {}
    for _, step in ipairs(list(scenario.timeline)) do
        if type(step) == "table" and type(step.at) == "number" then
            H.timeline[#H.timeline + 1] = step
        end
    end
    table.sort(H.timeline, function(a, b) return a.at < b.at end)
    -- Calls and tables the client may lack: gone, to show the addon does without them.
    for _, name in ipairs(list(scenario.missing_api)) do
        if type(name) == "string" then
            assign(name, nil)
        end
    end
    H.next_step = 1
    while H.timeline[H.next_step] and H.timeline[H.next_step].at <= now do
        apply_step(H.timeline[H.next_step], true)
        H.next_step = H.next_step + 1
    end
end

function H.frame(now, elapsed, update_functions)
    while H.timeline[H.next_step] and H.timeline[H.next_step].at <= now do
        local step = H.timeline[H.next_step]
        H.next_step = H.next_step + 1
        apply_step(step, false)
    end
    for _, name in ipairs(update_functions) do
        H.call(name, elapsed)
    end
end

-- Saved variables ----------------------------------------------------------------------------

local function serialize(value, depth)
    local kind = type(value)
    if kind == "number" then
        if value ~= value or value == math.huge or value == -math.huge then
            return "nil"
        end
        return string.format("%.17g", value)
    elseif kind == "boolean" then
        return value and "true" or "false"
    elseif kind == "string" then
        return string.format("%q", value)
    elseif kind == "table" and depth < 16 then
        local parts = {}
        for k, v in pairs(value) do
            local key_kind = type(k)
            if key_kind == "string" or key_kind == "number" then
                parts[#parts + 1] = "[" .. serialize(k, depth + 1) .. "]=" .. serialize(v, depth + 1)
            end
        end
        return "{" .. table.concat(parts, ",") .. "}"
    end
    return "nil"
end

function H.save_variables(names)
    local out = {}
    for _, name in ipairs(names) do
        out[#out + 1] = { name = name, text = "return " .. serialize(resolve(name), 0) }
    end
    return out
end

function H.restore_variable(name, text)
    local chunk = loadstring(text, "=SavedVariables")
    if chunk == nil then
        return
    end
    setfenv(chunk, {})
    local ok, value = pcall(chunk)
    if ok then
        assign(name, value)
    end
end
