--@lib amount.lua

-- The lives, ms, of the committed mark (kCommittedMarkTTL in
-- src/billing/ledger.hpp, which says why) and of a consumed mark after it
-- last rose (far longer than any balance read waits for its hold). Text,
-- as each is sent.
local kCommittedMarkLife = '120000'
local kConsumedMarkLife = '600000'

-- A hold's value is "<micro-credits>|<what the hold is for>", with a
-- stream's record of what it delivered after a newline; an earlier release
-- kept the bare amount and its information under a key of its own. Once
-- the hold is released with its commit, the value is the committed mark
-- "=<usage row id>". The amount of a value as its digits and as a number:
-- "0" for a committed mark, nil when the value cannot be read. Digits as
-- the hold writes them (canonical, not 0, at most 15, so below 2^53) are
-- not read as a number, never needed then: true stands in its place.
local function hold_amount(v)
  if string.byte(v, 1) == 61 then return '0', 0 end
  local digits = string.match(v, '^(%d+)|') or string.match(v, '^(%d+)$')
  if not digits then return nil end
  if #digits < 16 and string.byte(digits, 1) ~= 48 then return digits, true end
  local n = micro(digits)
  if n == nil then return nil end
  return digits, n
end

-- True when the canonical digits a stand for more than b.
local function digits_above(a, b)
  if #a ~= #b then return #a > #b end
  return a > b
end

-- Releases one credit hold; see billing_release.lua for its keys,
-- arguments and reply. Released with its commit, the hold turns into the
-- committed mark and the consumed mark is set, each in the one command
-- that also gives the value it had; a value found not to be what it may be
-- is put back, so that a hold that cannot be read fails the script with
-- its value and the counter as they were (the hold then without a life,
-- which the reconciliation gives it again), and a consumed mark that was
-- higher already stays as it was.
local function hold_release(KEYS, ARGV)
  local commit = ARGV[2] and ARGV[2] ~= ''
  local v
  if commit then
    v = redis.call('SET', KEYS[2], '=' .. ARGV[2], 'PX', kCommittedMarkLife, 'GET')
  else
    v = redis.call('GET', KEYS[2])
  end
  local digits, amount = '0', 0
  if v then
    digits, amount = hold_amount(v)
    if digits == nil then
      if commit then redis.call('SET', KEYS[2], v) end
      return redis.error_reply('billing: nilai hold tidak terbaca')
    end
  end
  -- A committed mark: the hold was released with its commit before.
  local released = v and string.byte(v, 1) == 61

  if not commit and v and not released then redis.call('DEL', KEYS[2]) end
  -- The consumed mark only rises; both are canonical digits, compared as
  -- text so that no size is too large. One that stays keeps what was left
  -- of its life (a bare mark of an earlier release all of it).
  if KEYS[4] then
    local before = redis.call('SET', KEYS[4], ARGV[3] .. '@' .. ARGV[4], 'PX', kConsumedMarkLife, 'GET')
    if before and not digits_above(ARGV[3], string.match(before, '^%d*')) then
      local at = tonumber(string.match(before, '@(%d+)$') or ARGV[4])
      local life = at + tonumber(kConsumedMarkLife) - tonumber(ARGV[4])
      if life < 1 then life = 1 end
      redis.call('SET', KEYS[4], before, 'PX', string.format('%.0f', life))
    end
  end
  -- A hold released before left the set then.
  if not released then redis.call('ZREM', KEYS[3], ARGV[1]) end
  if amount == 0 then return '0' end

  -- Digits as the hold wrote them: canonical, or an amount from an earlier
  -- release written the same way (amount is then the number).
  if amount ~= true then digits = micro_text(amount) end
  if redis.call('DECRBY', KEYS[1], digits) < 0 then redis.call('SET', KEYS[1], '0') end
  return digits
end
