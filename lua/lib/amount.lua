-- Credit amounts as the billing scripts keep them: non-negative integers of
-- micro-credits, in decimal text in Redis and as Lua numbers in between. A
-- Lua number is a double, exact for integers below 2^53 (about 9 billion
-- credits): an amount at or above that is not read as a number at all.

local kMicroLimit = 9007199254740992

-- The amount in s: nil (no value) as 0, a negative integer as 0; nil when s
-- is not an integer below 2^53, so a corrupt counter never grants a hold.
local function micro(s)
  if not s then return 0 end
  local n = tonumber(s)
  if not n or n ~= math.floor(n) or n >= kMicroLimit or n <= -kMicroLimit then return nil end
  if n < 0 then return 0 end
  return n
end

-- micro(s), with digits too many for a number read as just below 2^53:
-- for a balance or the most a call may hold, holding against less than
-- was asked never spends credit that is not there.
local function micro_capped(s)
  local n = micro(s)
  if n == nil and s and string.find(s, '^%d+$') then return kMicroLimit - 1 end
  return n
end

-- Decimal text of an amount: never an exponent, as Redis's own number
-- formatting could give.
local function micro_text(n)
  return string.format('%.0f', n)
end

-- True when the canonical digits a stand for more than b.
local function digits_above(a, b)
  if #a ~= #b then return #a > #b end
  return a > b
end

-- An organisation's consumed mark: its amount, and when it was set (Unix
-- ms by the server's clock), from the mark's value and its time record
-- "<amount>@<ms>". The value stays a bare integer, as every build's scripts
-- read it; the time counts only while it names the mark's amount, since a
-- build that does not keep the time raises the mark without it (nil then).
-- A mark that is not an amount gives false.
local function consumed_mark(s, at_record)
  if not s then return nil, nil end
  local mark = micro(s)
  if mark == nil then return false, nil end
  if not at_record then return mark, nil end
  local value, at = string.match(at_record, '^(%d+)@(%d+)$')
  if value and tonumber(value) == mark then return mark, tonumber(at) end
  return mark, nil
end

-- The server's clock in Unix milliseconds, as decimal text.
local function now_millis()
  local t = redis.call('TIME')
  return string.format('%.0f', tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000))
end
