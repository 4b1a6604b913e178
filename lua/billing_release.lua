-- Releases one credit hold: its value leaves the organisation's held
-- counter, which never goes below 0.
-- KEYS[1] held counter of the organisation, KEYS[2] the hold's value,
-- KEYS[3] the set of all holds, KEYS[4] the hold's information; ARGV[1]
-- the member "<org>|<request>".
-- With KEYS[5], the request's committed mark, the mark is set in the same
-- step to ARGV[2] (the usage row's id) for ARGV[3] milliseconds.
-- Replies the released micro-credits as decimal text, "0" when the hold was
-- already released: a Lua number would drop whole micro-credits above 2^53.

local function amount(s)
  if not s then return '0' end
  if string.find(s, '^[1-9]%d*$') then return s end
  local neg, digits = string.match(s, '^(%-?)(%d+)$')
  if not digits then error('billing: not an integer: ' .. s) end
  digits = string.gsub(digits, '^0+', '')
  if neg == '-' or digits == '' then return '0' end
  return digits
end

local function compare(a, b)
  if #a ~= #b then return #a < #b and -1 or 1 end
  if a == b then return 0 end
  return a < b and -1 or 1
end

-- a - b for a > b. Up to 15 digits both are exact as doubles, and so is
-- their difference.
local function subtract(a, b)
  if #a <= 15 then return string.format('%.0f', tonumber(a) - tonumber(b)) end
  local out, borrow = {}, 0
  local j = #b
  for i = #a, 1, -1 do
    local d = string.byte(a, i) - 48 - borrow
    if j > 0 then d = d - (string.byte(b, j) - 48); j = j - 1 end
    if d < 0 then d = d + 10; borrow = 1 else borrow = 0 end
    out[#out + 1] = string.char(48 + d)
  end
  local s = string.gsub(string.reverse(table.concat(out)), '^0+', '')
  if s == '' then return '0' end
  return s
end

if KEYS[5] then redis.call('SET', KEYS[5], ARGV[2], 'PX', ARGV[3]) end

-- The counter is read with the hold's value: nothing below writes it before
-- it is used.
local values = redis.call('MGET', KEYS[2], KEYS[1])
local v = values[1]
if v then v = amount(v) end
redis.call('DEL', KEYS[2], KEYS[4])
redis.call('ZREM', KEYS[3], ARGV[1])
if not v then return '0' end

local held = amount(values[2])
local nxt = '0'
if compare(held, v) > 0 then nxt = subtract(held, v) end
redis.call('SET', KEYS[1], nxt)
return v
