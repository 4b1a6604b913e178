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
  if not n or n % 1 ~= 0 or n >= kMicroLimit or n <= -kMicroLimit then return nil end
  if n < 0 then return 0 end
  return n
end

-- Decimal text of an amount: never an exponent, as Redis's own number
-- formatting could give.
local function micro_text(n)
  return string.format('%.0f', n)
end
