-- Credit amounts as the billing scripts keep them: non-negative integers of
-- micro-credits, in decimal text in Redis and as Lua numbers in between. A
-- Lua number is a double, exact for integers below 2^53 (about 9 billion
-- credits): an amount at or above that is not read as a number at all.

local kMicroLimit = 9007199254740992

-- The amount in s: nil (no value) as 0, a negative integer as 0; nil when s
-- is not an integer below 2^53, so a corrupt counter never grants a hold.
local function micro(s)
  if not s then return 0 end
  local n = to_number(s)
  if not n or n % 1 ~= 0 or n >= kMicroLimit or n <= -kMicroLimit then return nil end
  if n < 0 then return 0 end
  return n
end

-- Decimal text of an amount: never an exponent, as Redis's own number
-- formatting could give.
local function micro_text(n)
  return string.format('%.0f', n)
end

-- A hold's value is "<micro-credits>|...", with what the hold is for after
-- the bar (see HoldFields in src/billing/ledger.hpp). An earlier release
-- kept the bare amount, its information under a key of its own, and once
-- the hold was released with its commit, the committed mark "=<usage row
-- id>" in the value's place. The amount of a value as its digits and as a
-- number: "0" for a committed mark, nil when the value cannot be read.
-- Digits as the hold writes them (canonical, not 0, at most 15, so below
-- 2^53) are not read as a number, never needed then: true stands in its
-- place.
local function hold_amount(v)
  local digits = str_match(v, '^([1-9]%d*)|')
  if digits and #digits < 16 then return digits, true end
  if str_byte(v, 1) == 61 then return '0', 0 end
  digits = str_match(v, '^(%d+)|') or str_match(v, '^(%d+)$')
  if not digits then return nil end
  if #digits < 16 and str_byte(digits, 1) ~= 48 then return digits, true end
  local n = micro(digits)
  if n == nil then return nil end
  return digits, n
end

-- Takes a hold's amount, as hold_amount gives it, off the held counter
-- held, which never goes below floor (a number, 0 when not given; its
-- digits floor_text). Gives the amount as canonical digits, and the
-- counter after as a number (none when nothing was taken off).
local function held_lower(held, digits, amount, floor, floor_text)
  if amount == 0 then return '0' end
  -- Digits as the hold wrote them: canonical, or an amount from an earlier
  -- release written the same way (amount is then the number).
  if amount ~= true then digits = micro_text(amount) end
  local after = redis_call('DECRBY', held, digits)
  floor = floor or 0
  if after < floor then
    redis_call('SET', held, floor_text or '0')
    after = floor
  end
  return digits, after
end
