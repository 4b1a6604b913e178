-- Places a credit hold when the organisation's open holds plus the estimate
-- stay within its balance.
-- KEYS[1] held counter of the organisation, KEYS[2] the hold's value,
-- KEYS[3] the set of all holds, KEYS[4] the hold's information.
-- ARGV[1] balance and ARGV[2] estimate, in micro-credits; ARGV[3] how long
-- the value, the information and the set are kept, ms; ARGV[4] the hold's
-- expiry score, Unix ms; ARGV[5] the member "<org>|<request>"; ARGV[6] the
-- information (JSON), written with the hold so the sweeper never finds one
-- without the other.
-- Replies 1 when the hold is granted (or nothing needs holding), 0 when it
-- is refused.
--
-- Amounts stay decimal text: a Lua number is a double and would drop whole
-- micro-credits above 2^53, so numbers are used only where they are exact.

-- The canonical digits of a non-negative integer text; '0' for a negative
-- one. Anything else is an error, so a corrupt counter never grants a hold.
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

-- Up to 15 digits a double holds a number exactly, and so does the sum of
-- two such numbers (below 2 * 10^15 < 2^53): that common case skips the
-- digit-by-digit sum.
local function add(a, b)
  if #a <= 15 and #b <= 15 then return string.format('%.0f', tonumber(a) + tonumber(b)) end
  local out, carry = {}, 0
  local i, j = #a, #b
  while i > 0 or j > 0 or carry > 0 do
    local s = carry
    if i > 0 then s = s + string.byte(a, i) - 48; i = i - 1 end
    if j > 0 then s = s + string.byte(b, j) - 48; j = j - 1 end
    out[#out + 1] = string.char(48 + s % 10)
    carry = math.floor(s / 10)
  end
  return string.reverse(table.concat(out))
end

local estimate = amount(ARGV[2])
if estimate == '0' then return 1 end

local held = amount(redis.call('GET', KEYS[1]))
if compare(add(held, estimate), amount(ARGV[1])) > 0 then return 0 end

redis.call('SET', KEYS[2], estimate, 'PX', ARGV[3])
redis.call('SET', KEYS[4], ARGV[6], 'PX', ARGV[3])
redis.call('INCRBY', KEYS[1], estimate)
redis.call('ZADD', KEYS[3], ARGV[4], ARGV[5])
redis.call('PEXPIRE', KEYS[3], ARGV[3])
return 1
