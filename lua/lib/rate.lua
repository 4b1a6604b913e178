-- The limiter's fixed terms (src/ratelimit/ratelimit.cpp keeps the same
-- window for its keys and the same quiet time for its tidying): the
-- window, ms; the cooldowns of tiers 1 and 2, s; the violations allowed
-- within the escalation window (ms) before tier 2; the quiet time (ms)
-- after which tier 2 falls back to tier 1.
local kRateWindow = 60000
local kRateCooldown1 = 120
local kRateCooldown2 = 300
local kRateEscalateAfter = 5
local kRateEscalationWindow = 1200000
local kRateQuiet = 1800000

-- The life of a count's key, ms, set by the window's first call: read as
-- the previous window through the whole next one (2 windows and a second).
-- Text, so the server is not asked to format a number on every call.
local kRateCountLife = '121000'

-- See ratelimit.lua for the keys; now, limit and member are its three
-- arguments, the member a request id when named (the violation's member is
-- then that id and its time). stored, when given, holds the values of
-- KEYS[3], KEYS[2] and KEYS[5] read by the caller. Gives the five values of
-- the reply: allowed, retry seconds, tier, count, new violation. A value
-- not stored is not read as a number; now only when the decision needs it.
local function rate_decide(KEYS, now, limit, member, stored, named)
  local window = kRateWindow

  -- All read at once: going back to tier 1 below does not touch the cooldown.
  if not stored then stored = redis_call('MGET', KEYS[3], KEYS[2], KEYS[5]) end
  local tier = 1
  if stored[1] then tier = to_number(stored[1]) or 1 end
  local at

  if tier == 2 then
    at = to_number(now)
    local newest = redis_call('ZREVRANGE', KEYS[4], 0, 0, 'WITHSCORES')
    if newest[2] and at - to_number(newest[2]) > kRateQuiet then
      tier = 1
      redis_call('SET', KEYS[3], '1')
    end
  end

  if stored[2] then
    local cooldown = to_number(stored[2]) or 0
    at = at or to_number(now)
    if cooldown > at then
      return 0, math.ceil((cooldown - at) / 1000), tier, 0, 0
    end
  end

  -- This call is counted first: the window's count comes back as a number.
  -- A count that is no whole number starts again at this call.
  local current = redis_pcall('INCR', KEYS[1])
  if type_of(current) ~= 'number' then
    redis_call('SET', KEYS[1], '1', 'PX', kRateCountLife)
    current = 1
  elseif current == 1 then
    redis_call('PEXPIRE', KEYS[1], kRateCountLife)
  end

  -- The calls of the last window: this window's count before this call
  -- plus the previous window's, weighted by the part of it still inside
  -- the last window.
  local count = current - 1
  if stored[3] then
    local previous = to_number(stored[3]) or 0
    if previous ~= 0 then
      at = at or to_number(now)
      local part = previous * (window - at % window) / window
      count = count + part - part % 1
    end
  end

  if count < to_number(limit) then return 1, 0, tier, count + 1, 0 end

  -- Refused: the call does not count after all.
  if current == 1 then redis_call('DEL', KEYS[1]) else redis_call('DECR', KEYS[1]) end
  at = at or to_number(now)
  if named then member = member .. ':' .. now end
  redis_call('ZREMRANGEBYSCORE', KEYS[4], 0, at - kRateEscalationWindow)
  redis_call('ZADD', KEYS[4], at, member)
  if redis_call('ZCARD', KEYS[4]) > kRateEscalateAfter then tier = 2 end
  redis_call('SET', KEYS[3], tier)

  local seconds = kRateCooldown1
  if tier == 2 then seconds = kRateCooldown2 end
  redis_call('SET', KEYS[2], at + seconds * 1000, 'PX', seconds * 1000 + 1000)
  return 0, seconds, tier, count, 1
end
