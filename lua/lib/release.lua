--@lib amount.lua

-- The life, ms, of a consumed mark after it last rose (far longer than any
-- balance read waits for its hold). Text, as it is sent.
local kConsumedMarkLife = '600000'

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
  local digits = string.match(v, '^([1-9]%d*)|')
  if digits and #digits < 16 then return digits, true end
  if string.byte(v, 1) == 61 then return '0', 0 end
  digits = string.match(v, '^(%d+)|') or string.match(v, '^(%d+)$')
  if not digits then return nil end
  if #digits < 16 and string.byte(digits, 1) ~= 48 then return digits, true end
  local n = micro(digits)
  if n == nil then return nil end
  return digits, n
end

-- True when the canonical digits a stand for more than the digits that
-- begin mark (a consumed mark, "<digits>@<ms>" or bare digits; none when
-- it begins otherwise). Where both have as many digits, mark whole
-- compares with a as its digits do: a is not above digits it begins.
local function above_mark(a, mark)
  local n = (string.find(mark, '%D') or #mark + 1) - 1
  if #a ~= n then return #a > n end
  return a > mark
end

-- Releases one credit hold; see billing_release.lua and
-- billing_release_any.lua for its keys, arguments and reply. With earlier,
-- a hold an earlier release placed is looked for as well (its keys and
-- member come after the hash and the request id, the consumed mark's key
-- and arguments after them). The removal of the hold's field (or value)
-- decides that its amount leaves the held counter, so a hold released
-- twice, by the gateway and the sweeper at once say, is released once. A
-- value that cannot be read fails the script with the hold and the counter
-- as they were.
local function hold_release(KEYS, ARGV, earlier)
  local v = redis.call('HGET', KEYS[2], ARGV[1])
  local digits, amount = '0', 0
  if v then
    digits, amount = hold_amount(v)
    if digits == nil then return redis.error_reply('billing: nilai hold tidak terbaca') end
    redis.call('HDEL', KEYS[2], ARGV[1])
  elseif earlier then
    -- A hold an earlier release placed: its value under a key of its own,
    -- listed in the organisation's sorted set.
    v = redis.call('GET', KEYS[3])
    if v then
      digits, amount = hold_amount(v)
      if digits == nil then return redis.error_reply('billing: nilai hold tidak terbaca') end
      redis.call('DEL', KEYS[3])
    end
    redis.call('ZREM', KEYS[4], ARGV[2])
  end

  -- The consumed mark only rises; both are canonical digits, compared as
  -- text so that no size is too large. One that stays keeps what was left
  -- of its life (a bare mark of an earlier release all of it).
  local mk, ma = 3, 2
  if earlier then mk, ma = 5, 3 end
  local mark = KEYS[mk]
  if mark then
    local total, at = ARGV[ma], ARGV[ma + 1]
    local before = redis.call('SET', mark, total .. '@' .. at, 'PX', kConsumedMarkLife, 'GET')
    if before and not above_mark(total, before) then
      local set_at = tonumber(string.match(before, '@(%d+)$') or at)
      local life = set_at + tonumber(kConsumedMarkLife) - tonumber(at)
      if life < 1 then life = 1 end
      redis.call('SET', mark, before, 'PX', string.format('%.0f', life))
    end
  end
  if amount == 0 then return '0' end

  -- Digits as the hold wrote them: canonical, or an amount from an earlier
  -- release written the same way (amount is then the number).
  if amount ~= true then digits = micro_text(amount) end
  if redis.call('DECRBY', KEYS[1], digits) < 0 then redis.call('SET', KEYS[1], '0') end
  return digits
end
