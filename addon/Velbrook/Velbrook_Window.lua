-- The Velbrook window: shows what the companion last reported through its feedback file and
-- lets the player switch the export on and off, in whole and per category.
--
-- The companion rewrites Velbrook_Feedback.csv in this folder after every pass; the game loads it
-- with BuildTableFromCSV (first line skipped, second line naming the columns ID, key, value).
-- The file may be missing (companion never ran), half-known or garbled; every field that cannot
-- be read shows as unknown.

VelbrookWindow = VelbrookWindow or {}
local Window = VelbrookWindow

Window.NAME = "VelbrookWindow"
Window.FEEDBACK_PATH = "Interface/AddOns/Velbrook/Velbrook_Feedback.csv"
Window.FEEDBACK_TABLE = "VelbrookFeedbackTable"
local FEEDBACK_RELOAD_SECONDS = 10
local MAX_ERROR_TEXT = 200
local MAX_FEEDBACK_ROWS = 64

local CATEGORY_LABELS = {
    character_identity = "Character name", progression = "Progression", stats = "Stats",
    activity = "Zone and scenario", currencies = "Currencies", equipped_gear = "Equipped gear",
    build = "Build and masteries", live_events = "Live events",
}

Window.created = false
Window.expanded = false
Window.since_reload = 0
Window.feedback = nil

local wide = Velbrook.Wide

local function set_label(suffix, text)
    if type(LabelSetText) == "function" then
        pcall(LabelSetText, Window.NAME .. suffix, wide(text))
    end
end

local function show(name, showing)
    if type(WindowSetShowing) == "function" then
        pcall(WindowSetShowing, name, showing)
    end
end

-- Feedback -----------------------------------------------------------------------------------

local function cell_text(value)
    if type(value) == "number" then
        if value == math.floor(value) then
            return string.format("%.0f", value)
        end
        return tostring(value)
    end
    if type(value) == "string" then
        return value
    end
    if value == nil then
        return ""
    end
    return Velbrook.Text(value)
end

-- The rows as key -> text, or nil when the file could not be loaded at all.
function Window.ReadFeedback()
    _G[Window.FEEDBACK_TABLE] = nil
    if type(BuildTableFromCSV) ~= "function" then
        return nil
    end
    local ok = pcall(BuildTableFromCSV, Window.FEEDBACK_PATH, Window.FEEDBACK_TABLE)
    local rows = _G[Window.FEEDBACK_TABLE]
    _G[Window.FEEDBACK_TABLE] = nil
    if not ok or type(rows) ~= "table" then
        return nil
    end
    local values = {}
    local found = false
    for i = 1, math.min(#rows, MAX_FEEDBACK_ROWS) do
        local row = rows[i]
        if type(row) == "table" then
            local key = cell_text(row.key)
            if key ~= "" then
                values[key] = cell_text(row.value)
                found = true
            end
        end
    end
    if not found or values.schema_version ~= "2" then
        return nil
    end
    return values
end

local function yes_no(value)
    if value == "true" then
        return "yes"
    elseif value == "false" then
        return "no"
    end
    return "unknown"
end

local function feedback_lines(feedback)
    if feedback == nil then
        return "Companion: not detected", "Relay: unknown", "Character approved: unknown", ""
    end
    local detected = yes_no(feedback.companion_detected)
    local relay = yes_no(feedback.backend_connected)
    if relay == "yes" then
        relay = "connected"
    elseif relay == "no" then
        relay = "not connected"
    end
    local channel = Velbrook.BoundedText(feedback.twitch_channel or "", 40)
    if channel ~= "" then
        relay = relay .. " (" .. channel .. ")"
    end
    local approved = yes_no(feedback.character_approved_in_companion)
    local last_error = Velbrook.BoundedText(feedback.last_error or "", MAX_ERROR_TEXT)
    if last_error ~= "" then
        last_error = "Last error: " .. last_error
    end
    return "Companion: " .. (detected == "yes" and "detected" or "not detected"),
           "Relay: " .. relay, "Character approved: " .. approved, last_error
end

-- Drawing ------------------------------------------------------------------------------------

local function switch_text(label, on)
    return label .. ": " .. (on and "shared" or "hidden")
end

function Window.Refresh()
    if not Window.created then
        return
    end
    local companion, relay, approved, last_error = feedback_lines(Window.feedback)
    set_label("Companion", companion)
    set_label("Relay", relay)
    set_label("Approved", approved)
    set_label("LastError", last_error)
    local export = Velbrook.ExportEnabled()
    set_label("Export", "Export to the companion: " .. (export and "on" or "off"))
    for index, name in ipairs(Velbrook.CATEGORY_NAMES) do
        local child = Window.NAME .. "Category" .. index
        set_label("Category" .. index, switch_text(CATEGORY_LABELS[name] or name, Velbrook.CategoryEnabled(name)))
        show(child, Window.expanded)
    end
    set_label("Toggle", Window.expanded and "Fewer options" or "Export options")
end

function Window.ReloadFeedback()
    Window.since_reload = 0
    local ok, feedback = pcall(Window.ReadFeedback)
    Window.feedback = ok and feedback or nil
    Window.Refresh()
end

-- Lifecycle ----------------------------------------------------------------------------------

function Window.Create()
    if not Window.created and type(CreateWindow) == "function" then
        Window.created = pcall(CreateWindow, Window.NAME, true) and true or false
    end
    Window.ReloadFeedback()
end

function Window.OnInitialize()
    Window.created = true
    set_label("Title", "Velbrook " .. (Velbrook.VERSION or ""))
end

function Window.OnShutdown()
    Window.created = false
end

function Window.Update(elapsed)
    Window.since_reload = Window.since_reload + elapsed
    if Window.since_reload >= FEEDBACK_RELOAD_SECONDS then
        Window.ReloadFeedback()
    end
end

-- Clicks -------------------------------------------------------------------------------------

local function guarded(fn, ...)
    local ok, err = pcall(fn, ...)
    if not ok and Velbrook.NoteProblem then
        Velbrook.NoteProblem("window: " .. Velbrook.Text(err))
    end
end

function Window.OnToggleExport()
    guarded(function()
        Velbrook.SetExportEnabled(not Velbrook.ExportEnabled())
        Window.Refresh()
    end)
end

function Window.OnToggleExpanded()
    guarded(function()
        Window.expanded = not Window.expanded
        Window.Refresh()
    end)
end

-- The category labels are named ...Category1 to ...Category8 in CATEGORY_NAMES order; the
-- click handler learns which one from the active window name.
function Window.OnToggleCategory()
    guarded(function()
        local name = SystemData and SystemData.ActiveWindow and SystemData.ActiveWindow.name
        name = Velbrook.Text(name)
        local index = tonumber(string.match(name, "Category(%d+)$") or "")
        local category = index and Velbrook.CATEGORY_NAMES[index]
        if category then
            Velbrook.SetCategoryEnabled(category, not Velbrook.CategoryEnabled(category))
            Window.Refresh()
        end
    end)
end
