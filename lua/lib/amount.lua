-- Credit amounts as the billing scripts keep them: non-negative integers of
-- micro-credits in decimal text. A Lua number is a double and would drop
-- whole micro-credits above 2^53, so numbers are used only where they are
-- exact.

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

-- An organisation's consumed mark: its amount, and when it was set (Unix
-- ms by the server's clock), from the mark's value and its time record
-- "<amount>@<ms>". The value stays a bare integer, as every build's scripts
-- read it; the time counts only while it names the mark's amount, since a
-- build that does not keep the time raises the mark without it (nil then).
local function consumed_mark(s, at_record)
  if not s then return nil, nil end
  local mark = amount(s)
  if not at_record then return mark, nil end
  local value, at = string.match(at_record, '^(%d+)@(%d+)$')
  if value and amount(value) == mark then return mark, tonumber(at) end
  return mark, nil
end

-- The server's clock in Unix milliseconds, as decimal text.
local function now_millis()
  local t = redis.call('TIME')
  return string.format('%.0f', tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000))
end
