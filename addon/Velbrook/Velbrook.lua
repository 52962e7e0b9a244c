-- Velbrook: reports the played character to the companion through a text log.
--
-- Each UI load is one session with its own id. The session opens with a hello snapshot, writes a
-- snapshot whenever the character's state changes and a heartbeat snapshot at a fixed interval,
-- keepalives in between, and a goodbye when the UI shuts down. Every record is one TextLog entry
-- holding one JSON object; the client appends each entry to logs/Velbrook.log as it is added.

Velbrook = Velbrook or {}
local Json = Velbrook.Json
local Collect = Velbrook.Collect

Velbrook.VERSION = "0.1.0"
Velbrook.SCHEMA_VERSION = 2
Velbrook.LOG_NAME = "Velbrook"
Velbrook.LOG_PATH = "logs/Velbrook.log"

local HEARTBEAT_SECONDS = 60
local KEEPALIVE_SECONDS = 15
local CHANGE_CHECK_SECONDS = 5     -- state read even without a game event, to catch silent changes
local CHANGE_SETTLE_SECONDS = 1    -- events come in bursts; read once they have settled
local MIN_SNAPSHOT_GAP_SECONDS = 2 -- bound on the write rate when the state keeps changing
local LOG_ENTRY_LIMIT = 64
local MAX_PROBLEMS = 8

Velbrook.CATEGORY_NAMES = { "character_identity", "progression", "stats", "activity", "currencies",
                            "equipped_gear", "build", "live_events" }
local PAYLOAD_SECTIONS = {
    { "progression", "Progression" }, { "stats", "Stats" }, { "activity", "Activity" },
    { "currencies", "Currencies" }, { "equipped_gear", "EquippedGear" }, { "build", "Build" },
    { "live_events", "LiveEvents" },
}

-- Velbrook.Settings holds the player's export switches; the client saves it per character (see
-- Velbrook.mod) and restores it before Initialize runs.

local state = nil

local function new_state()
    return {
        session_id = nil,
        sequence = 0,
        log_ready = false,
        clock = 0,
        since_record = 0,
        since_heartbeat = 0,
        since_check = 0,
        dirty_for = nil,
        since_snapshot = 0,
        last_hash = nil,
        goodbye_written = false,
        problems = {},
    }
end

-- Problems never stop the addon; the last few are kept for the window and the debug log.
function Velbrook.NoteProblem(message)
    if state == nil then
        return
    end
    local problems = state.problems
    problems[#problems + 1] = message
    if #problems > MAX_PROBLEMS then
        table.remove(problems, 1)
    end
    if type(DEBUG) == "function" then
        pcall(DEBUG, Velbrook.Wide("Velbrook: " .. message))
    end
end

function Velbrook.Problems()
    return state and state.problems or {}
end

local function guarded(name, fn, ...)
    local ok, err = pcall(fn, ...)
    if not ok then
        Velbrook.NoteProblem(name .. ": " .. Velbrook.Text(err))
    end
    return ok
end

-- Settings -----------------------------------------------------------------------------------

local function normalised_settings(saved)
    local settings = { export_enabled = true, categories = {} }
    if type(saved) == "table" then
        if type(saved.export_enabled) == "boolean" then
            settings.export_enabled = saved.export_enabled
        end
        if type(saved.categories) == "table" then
            for _, name in ipairs(Velbrook.CATEGORY_NAMES) do
                local value = saved.categories[name]
                if type(value) == "boolean" then
                    settings.categories[name] = value
                end
            end
        end
    end
    for _, name in ipairs(Velbrook.CATEGORY_NAMES) do
        if settings.categories[name] == nil then
            settings.categories[name] = true
        end
    end
    return settings
end

function Velbrook.ExportEnabled()
    return Velbrook.Settings.export_enabled == true
end

function Velbrook.CategoryEnabled(name)
    return Velbrook.Settings.categories[name] == true
end

-- A switch changed in the window: the next snapshot carries it at once.
function Velbrook.SetExportEnabled(enabled)
    Velbrook.Settings.export_enabled = enabled == true
    Velbrook.MarkDirty()
end

function Velbrook.SetCategoryEnabled(name, enabled)
    if Velbrook.Settings.categories[name] ~= nil then
        Velbrook.Settings.categories[name] = enabled == true
        Velbrook.MarkDirty()
    end
end

-- Text log -----------------------------------------------------------------------------------

local wide = Velbrook.Wide

-- A log left over from before a UI reload may no longer save to disk, so it is made afresh.
local function open_log()
    local name = Velbrook.LOG_NAME
    if type(TextLogDestroy) == "function" then
        pcall(TextLogDestroy, name)
    end
    if type(TextLogCreate) ~= "function" or not pcall(TextLogCreate, name, LOG_ENTRY_LIMIT) then
        Velbrook.NoteProblem("the text log could not be created")
        return false
    end
    if type(TextLogSetEnabled) == "function" then
        pcall(TextLogSetEnabled, name, true)
    end
    if type(TextLogSetIncrementalSaving) ~= "function"
        or not pcall(TextLogSetIncrementalSaving, name, true, wide(Velbrook.LOG_PATH)) then
        Velbrook.NoteProblem("the text log cannot save to " .. Velbrook.LOG_PATH)
        return false
    end
    return true
end

local function write_entry(text)
    if not state.log_ready then
        return false
    end
    local ok = false
    if type(TextLogAddEntry) == "function" then
        ok = pcall(TextLogAddEntry, Velbrook.LOG_NAME, 0, wide(text))
    end
    if not ok and type(TextLogAddSingleByteEntry) == "function" then
        ok = pcall(TextLogAddSingleByteEntry, Velbrook.LOG_NAME, 0, text)
    end
    if not ok then
        Velbrook.NoteProblem("a record could not be written")
    end
    state.since_record = 0
    return ok
end

-- Records ------------------------------------------------------------------------------------

local function next_sequence()
    state.sequence = state.sequence + 1
    return state.sequence
end

local function record_head(record_type)
    local record = Json.Object()
    Json.Set(record, "schema_version", Velbrook.SCHEMA_VERSION)
    Json.Set(record, "addon", "Velbrook")
    Json.Set(record, "record_type", record_type)
    Json.Set(record, "session_id", state.session_id)
    Json.Set(record, "sequence", next_sequence())
    return record
end

local function epoch_time()
    local now = nil
    if type(GetEpochTime) == "function" then
        local ok, value = pcall(GetEpochTime)
        if ok and type(value) == "number" and value == value then
            now = math.floor(value)
        end
    end
    return now
end

-- The report without its transient members: what the content hash covers, so two snapshots
-- of the same state carry the same hash whatever their reason, sequence or time.
local function build_payload()
    local payload = Json.Object()
    local export = Velbrook.ExportEnabled()
    Json.Set(payload, "addon_version", Velbrook.VERSION)
    Json.Set(payload, "export_enabled", export)
    local categories = Json.Object()
    for _, name in ipairs(Velbrook.CATEGORY_NAMES) do
        Json.Set(categories, name, Velbrook.CategoryEnabled(name))
    end
    Json.Set(payload, "categories", categories)
    local server = Collect.ServerName()
    if server ~= "" then
        Json.Set(payload, "server", server)
    end
    -- With export off nothing about the character leaves the game.
    if not export then
        return payload
    end
    local character = Collect.Section("Character")
    Json.Set(payload, "character", character)
    if character == nil then
        return payload
    end
    for _, section in ipairs(PAYLOAD_SECTIONS) do
        if Velbrook.CategoryEnabled(section[1]) then
            Json.Set(payload, section[1], Collect.Section(section[2]))
        end
    end
    return payload
end

local function write_snapshot(reason, payload, hash)
    local record = record_head("snapshot")
    Json.Set(record, "snapshot_reason", reason)
    Json.Set(record, "content_hash", hash)
    local epoch = epoch_time()
    if epoch then
        Json.Set(record, "snapshot_time_epoch", epoch)
        Json.Set(record, "snapshot_time_source", "GetEpochTime")
    end
    for _, key in ipairs(payload.keys) do
        Json.Set(record, key, payload.values[key])
    end
    if write_entry(Json.Encode(record)) then
        state.last_hash = hash
    end
    state.since_heartbeat = 0
    state.since_snapshot = 0
    state.since_check = 0
    state.dirty_for = nil
end

local function current_payload()
    local payload = build_payload()
    return payload, Velbrook.Hash.HexDigest(Json.Encode(payload))
end

function Velbrook.WriteSnapshot(reason)
    local payload, hash = current_payload()
    write_snapshot(reason, payload, hash)
end

local function write_keepalive()
    write_entry(Json.Encode(record_head("keepalive")))
end

local function write_goodbye()
    if state == nil or state.goodbye_written or state.session_id == nil then
        return
    end
    state.goodbye_written = true
    local record = record_head("goodbye")
    Json.Set(record, "reason", "ui_shutdown")
    write_entry(Json.Encode(record))
end

-- A snapshot only when the state really differs from the last one written.
local function check_for_change()
    local payload, hash = current_payload()
    state.since_check = 0
    state.dirty_for = nil
    if hash ~= state.last_hash then
        write_snapshot("state_change", payload, hash)
    end
end

-- Session id ---------------------------------------------------------------------------------

-- Unique per UI load: the wall clock, the time of day, the game clock, a fresh table's address
-- and the random generator, mixed through two hashes.
local function new_session_id()
    local parts = { Velbrook.Text(epoch_time() or 0) }
    if type(GetComputerTime) == "function" then
        local ok, value = pcall(GetComputerTime)
        if ok then
            parts[#parts + 1] = Velbrook.Text(value)
        end
    end
    if type(GetGameTime) == "function" then
        local ok, value = pcall(GetGameTime)
        if ok then
            parts[#parts + 1] = Velbrook.Text(value)
        end
    end
    parts[#parts + 1] = tostring({})
    if math and type(math.random) == "function" then
        local ok, value = pcall(math.random, 1, 1073741823)
        if ok then
            parts[#parts + 1] = Velbrook.Text(value)
        end
    end
    parts[#parts + 1] = Collect.ServerName()
    local seed = table.concat(parts, "|")
    local first = Velbrook.Hash.Fnv1a32(seed)
    local second = Velbrook.Hash.Fnv1a32(seed .. "|" .. Velbrook.Hash.Hex32(first), 2166136261 + 104729)
    return "vb-" .. Velbrook.Hash.Hex32(first) .. Velbrook.Hash.Hex32(second)
end

-- Events -------------------------------------------------------------------------------------

local CHANGE_EVENTS = {
    "PLAYER_STATS_UPDATED", "PLAYER_EQUIPMENT_SLOT_UPDATED", "PLAYER_CAREER_RANK_UPDATED",
    "PLAYER_RENOWN_RANK_UPDATED", "PLAYER_MONEY_UPDATED", "PLAYER_CURRENCY_SLOT_UPDATED",
    "PLAYER_ZONE_CHANGED", "PLAYER_AREA_CHANGED", "PLAYER_ACTIVE_TACTICS_UPDATED",
    "PLAYER_CAREER_CATEGORY_UPDATED", "PLAYER_MORALE_BAR_UPDATED", "PLAYER_INFO_CHANGED",
    "SCENARIO_BEGIN", "SCENARIO_END", "SCENARIO_PLAYERS_LIST_UPDATED", "LOADING_END",
    "TOME_LIVE_EVENT_LOADED", "TOME_LIVE_EVENT_REMOVED", "TOME_LIVE_EVENT_ENDED",
    "TOME_LIVE_EVENT_TASKS_UPDATED", "TOME_LIVE_EVENT_OVERALL_COUNTER_UPDATED",
}
local SHUTDOWN_EVENTS = { "PRE_MODULE_SHUTDOWNS" }

local function for_each_event(names, fn)
    local events = SystemData and type(SystemData) == "table" and SystemData.Events
    if type(events) ~= "table" then
        return
    end
    for _, name in ipairs(names) do
        local id = events[name]
        if id ~= nil then
            fn(id)
        end
    end
end

local function each_handler(fn)
    for_each_event(CHANGE_EVENTS, function(id) fn(id, "Velbrook.OnStateEvent") end)
    for_each_event(SHUTDOWN_EVENTS, function(id) fn(id, "Velbrook.OnShutdownEvent") end)
end

local function register_events()
    if type(RegisterEventHandler) ~= "function" then
        Velbrook.NoteProblem("no event registration; relying on the periodic check")
        return
    end
    each_handler(function(id, name) pcall(RegisterEventHandler, id, name) end)
end

local function unregister_events()
    if type(UnregisterEventHandler) == "function" then
        each_handler(function(id, name) pcall(UnregisterEventHandler, id, name) end)
    end
end

function Velbrook.MarkDirty()
    if state ~= nil and state.dirty_for == nil then
        state.dirty_for = 0
    end
end

function Velbrook.OnStateEvent()
    guarded("state event", Velbrook.MarkDirty)
end

function Velbrook.OnShutdownEvent()
    guarded("goodbye", write_goodbye)
end

-- Lifecycle ----------------------------------------------------------------------------------

local function initialize()
    state = new_state()
    Velbrook.Settings = normalised_settings(Velbrook.Settings)
    state.session_id = new_session_id()
    state.log_ready = open_log()
    register_events()
    Velbrook.WriteSnapshot("hello")
    if VelbrookWindow and type(VelbrookWindow.Create) == "function" then
        guarded("window", VelbrookWindow.Create)
    end
end

function Velbrook.Initialize()
    local ok, err = pcall(initialize)
    if not ok then
        if state == nil then
            state = new_state()
        end
        Velbrook.NoteProblem("initialize: " .. Velbrook.Text(err))
    end
end

local function update(elapsed)
    if state == nil or state.session_id == nil or state.goodbye_written then
        return
    end
    if type(elapsed) ~= "number" or elapsed ~= elapsed or elapsed < 0 then
        return
    end
    elapsed = math.min(elapsed, 60)
    state.clock = state.clock + elapsed
    state.since_record = state.since_record + elapsed
    state.since_heartbeat = state.since_heartbeat + elapsed
    state.since_check = state.since_check + elapsed
    state.since_snapshot = state.since_snapshot + elapsed
    if state.dirty_for ~= nil then
        state.dirty_for = state.dirty_for + elapsed
    end

    if state.since_heartbeat >= HEARTBEAT_SECONDS then
        Velbrook.WriteSnapshot("heartbeat")
    elseif state.since_snapshot >= MIN_SNAPSHOT_GAP_SECONDS
        and ((state.dirty_for ~= nil and state.dirty_for >= CHANGE_SETTLE_SECONDS)
             or state.since_check >= CHANGE_CHECK_SECONDS) then
        check_for_change()
    end
    if state.since_record >= KEEPALIVE_SECONDS then
        write_keepalive()
    end
    if VelbrookWindow and type(VelbrookWindow.Update) == "function" then
        guarded("window update", VelbrookWindow.Update, elapsed)
    end
end

function Velbrook.OnUpdate(elapsed)
    guarded("update", update, elapsed)
end

function Velbrook.Shutdown()
    guarded("goodbye", write_goodbye)
    guarded("shutdown", unregister_events)
end

-- For the window: what this session has told the companion.
function Velbrook.SessionInfo()
    if state == nil then
        return nil
    end
    return { session_id = state.session_id, sequence = state.sequence, log_ready = state.log_ready }
end
