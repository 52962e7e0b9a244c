-- Velbrook's own JSON writer and text helpers.
--
-- The records go into a TextLog as wide strings and are read back by the companion, so every
-- record is written as pure ASCII: anything outside it becomes a \u escape. That keeps the line
-- intact whatever the client does with non-ASCII text when it widens a Lua string. Objects keep
-- the order their members were set in, so the same state always gives the same text (the content
-- hash relies on that).

Velbrook = Velbrook or {}
Velbrook.Json = {}
local Json = Velbrook.Json

local OBJECT = { kind = "object" }
local ARRAY = { kind = "array" }
Json.NULL = setmetatable({}, { kind = "null" })

local MAX_DEPTH = 24

function Json.Object()
    return setmetatable({ keys = {}, values = {} }, OBJECT)
end

function Json.Array()
    return setmetatable({ n = 0 }, ARRAY)
end

-- Sets a member; a nil value leaves the member out. Setting a member twice keeps its first
-- position and the last value.
function Json.Set(object, key, value)
    if value == nil then
        return object
    end
    if object.values[key] == nil then
        object.keys[#object.keys + 1] = key
    end
    object.values[key] = value
    return object
end

function Json.Get(object, key)
    return object.values[key]
end

function Json.Push(array, value)
    if value == nil then
        return array
    end
    array.n = array.n + 1
    array[array.n] = value
    return array
end

function Json.Size(array)
    return array.n
end

function Json.IsObject(value)
    return type(value) == "table" and getmetatable(value) == OBJECT
end

-- UTF-8 ---------------------------------------------------------------------------------------

local REPLACEMENT = 0xFFFD

-- Decodes the code point at byte position i of s; returns the code point and the next position.
-- A malformed sequence gives U+FFFD and moves on by one byte.
local function next_code_point(s, i)
    local c = string.byte(s, i)
    if c < 0x80 then
        return c, i + 1
    end
    local need, cp, min
    if c >= 0xC2 and c <= 0xDF then
        need, cp, min = 1, c - 0xC0, 0x80
    elseif c >= 0xE0 and c <= 0xEF then
        need, cp, min = 2, c - 0xE0, 0x800
    elseif c >= 0xF0 and c <= 0xF4 then
        need, cp, min = 3, c - 0xF0, 0x10000
    else
        return REPLACEMENT, i + 1
    end
    local len = string.len(s)
    if i + need > len then
        return REPLACEMENT, i + 1
    end
    for k = 1, need do
        local b = string.byte(s, i + k)
        if b < 0x80 or b > 0xBF then
            return REPLACEMENT, i + 1
        end
        cp = cp * 64 + (b - 0x80)
    end
    if cp < min or cp > 0x10FFFF or (cp >= 0xD800 and cp <= 0xDFFF) then
        return REPLACEMENT, i + 1
    end
    return cp, i + need + 1
end

-- At most max_code_points code points of s, cut on a character boundary.
function Json.Truncate(s, max_code_points)
    if string.len(s) <= max_code_points then
        return s
    end
    local i, count, len = 1, 0, string.len(s)
    while i <= len do
        if count == max_code_points then
            return string.sub(s, 1, i - 1)
        end
        local _, nxt = next_code_point(s, i)
        i = nxt
        count = count + 1
    end
    return s
end

local function hex4(n)
    return string.format("%04x", n)
end

local SIMPLE_ESCAPES = {
    [34] = "\\\"", [92] = "\\\\", [8] = "\\b", [12] = "\\f", [10] = "\\n", [13] = "\\r", [9] = "\\t",
}

local function encode_string(s)
    if not string.find(s, "[%z\1-\31\127-\255\"\\]") then
        return "\"" .. s .. "\""
    end
    local out, i, len = {}, 1, string.len(s)
    while i <= len do
        local cp, nxt = next_code_point(s, i)
        i = nxt
        local simple = SIMPLE_ESCAPES[cp]
        if simple then
            out[#out + 1] = simple
        elseif cp < 0x20 or cp == 0x7F then
            out[#out + 1] = "\\u" .. hex4(cp)
        elseif cp < 0x80 then
            out[#out + 1] = string.char(cp)
        elseif cp < 0x10000 then
            out[#out + 1] = "\\u" .. hex4(cp)
        else
            local v = cp - 0x10000
            local high = 0xD800 + math.floor(v / 1024)
            local low = 0xDC00 + (v % 1024)
            out[#out + 1] = "\\u" .. hex4(high) .. "\\u" .. hex4(low)
        end
    end
    return "\"" .. table.concat(out) .. "\""
end

-- Integers go out without a fraction; numbers the JSON text cannot hold (NaN, infinities)
-- go out as null so one odd value never spoils a record.
local function encode_number(n)
    if n ~= n or n == math.huge or n == -math.huge then
        return "null"
    end
    if n == 0 then
        return "0"
    end
    if n == math.floor(n) and n >= -9007199254740991 and n <= 9007199254740991 then
        return string.format("%.0f", n)
    end
    local text = string.format("%.14g", n)
    if string.find(text, "[^%d%.eE%+%-]") then
        return "null"
    end
    return text
end

local encode_value

local function encode_into(out, value, depth)
    if depth > MAX_DEPTH then
        out[#out + 1] = "null"
        return
    end
    local kind = type(value)
    if value == nil or value == Json.NULL then
        out[#out + 1] = "null"
    elseif kind == "boolean" then
        out[#out + 1] = value and "true" or "false"
    elseif kind == "number" then
        out[#out + 1] = encode_number(value)
    elseif kind == "string" then
        out[#out + 1] = encode_string(value)
    elseif kind == "table" then
        local mt = getmetatable(value)
        if mt == OBJECT then
            out[#out + 1] = "{"
            for index, key in ipairs(value.keys) do
                if index > 1 then
                    out[#out + 1] = ","
                end
                out[#out + 1] = encode_string(tostring(key))
                out[#out + 1] = ":"
                encode_into(out, value.values[key], depth + 1)
            end
            out[#out + 1] = "}"
        else
            local count = (mt == ARRAY) and value.n or #value
            out[#out + 1] = "["
            for index = 1, count do
                if index > 1 then
                    out[#out + 1] = ","
                end
                encode_into(out, value[index], depth + 1)
            end
            out[#out + 1] = "]"
        end
    else
        -- Wide strings and anything else the UI hands us: as text.
        out[#out + 1] = encode_string(Velbrook.Text(value))
    end
end

encode_value = function(value)
    local out = {}
    encode_into(out, value, 0)
    return table.concat(out)
end

Json.Encode = encode_value

-- Text of any UI value as a Lua string: wide strings are converted, numbers written out, and
-- anything that cannot be converted reads as empty text. Never raises.
function Velbrook.Text(value)
    local kind = type(value)
    if kind == "string" then
        return value
    end
    if kind == "number" then
        return encode_number(value)
    end
    if value == nil or kind == "boolean" or kind == "table" or kind == "function" then
        return ""
    end
    if WStringToString then
        local ok, text = pcall(WStringToString, value)
        if ok and type(text) == "string" then
            return text
        end
    end
    local ok, text = pcall(tostring, value)
    if ok and type(text) == "string" then
        return text
    end
    return ""
end

-- Text cut to a bound in characters, with blanks at both ends removed.
function Velbrook.BoundedText(value, max_code_points)
    local text = Velbrook.Text(value)
    text = string.gsub(text, "^%s+", "")
    text = string.gsub(text, "%s+$", "")
    return Json.Truncate(text, max_code_points)
end

-- A Lua string as the wide string the UI calls take; the string itself when no conversion works.
function Velbrook.Wide(text)
    for _, name in ipairs({ "towstring", "StringToWString" }) do
        local convert = _G[name]
        if type(convert) == "function" then
            local ok, w = pcall(convert, text)
            if ok and w ~= nil then
                return w
            end
        end
    end
    return text
end
