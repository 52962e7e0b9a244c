-- FNV-1a (32 bit) over a Lua string, written for Lua 5.1 numbers: the client's Lua has no bit
-- library we can count on, so the xor and the multiply are done in exact double arithmetic.

Velbrook = Velbrook or {}
Velbrook.Hash = {}
local Hash = Velbrook.Hash

local OFFSET_BASIS = 2166136261
local TWO_32 = 4294967296
local TWO_24 = 16777216

-- xor of two bytes
local XOR_CACHE = {}
local function xor8(a, b)
    local key = a * 256 + b
    local cached = XOR_CACHE[key]
    if cached then
        return cached
    end
    local result, bit = 0, 1
    local x, y = a, b
    for _ = 1, 8 do
        if (x % 2) ~= (y % 2) then
            result = result + bit
        end
        x = math.floor(x / 2)
        y = math.floor(y / 2)
        bit = bit * 2
    end
    XOR_CACHE[key] = result
    return result
end

-- h * 16777619 mod 2^32, split as h * 2^24 + h * 403 so no product passes 2^53.
local function times_prime(h)
    return ((h % 256) * TWO_24 + h * 403) % TWO_32
end

function Hash.Fnv1a32(text, basis)
    local h = basis or OFFSET_BASIS
    local len = string.len(text)
    for i = 1, len do
        local low = h % 256
        h = h - low + xor8(low, string.byte(text, i))
        h = times_prime(h)
    end
    return h
end

-- Eight lowercase hexadecimal digits, built from 16-bit halves so no value needs a wide integer.
function Hash.Hex32(h)
    local high = math.floor(h / 65536)
    local low = h % 65536
    return string.format("%04x%04x", high, low)
end

function Hash.HexDigest(text)
    return Hash.Hex32(Hash.Fnv1a32(text))
end
