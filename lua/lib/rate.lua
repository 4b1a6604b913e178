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
-- arguments. stored, when given, holds the values of KEYS[3], KEYS[2],
-- KEYS[1] and KEYS[5] read by the caller. Gives the five values of the
-- reply: allowed, retry seconds, tier, count, new violation. A value not
-- stored is not read as a number; now only when the decision needs it.
local function rate_decide(KEYS, now, limit, member, stored)
  local window = kRateWindow

  -- All read at once: going back to tier 1 below does not touch the cooldown.
  if not stored then stored = redis.call('MGET', KEYS[3], KEYS[2], KEYS[1], KEYS[5]) end
  local tier = 1
  if stored[1] then tier = tonumber(stored[1]) or 1 end
  local at

  if tier == 2 then
    at = tonumber(now)
    local newest = redis.call('ZREVRANGE', KEYS[4], 0, 0, 'WITHSCORES')
    if newest[2] and at - tonumber(newest[2]) > kRateQuiet then
      tier = 1
      redis.call('SET', KEYS[3], '1')
    end
  end

  if stored[2] then
    local cooldown = tonumber(stored[2]) or 0
    at = at or tonumber(now)
    if cooldown > at then
      return 0, math.ceil((cooldown - at) / 1000), tier, 0, 0
    end
  end

  -- The calls of the last window: this window's count plus the previous
  -- window's, weighted by the part of it still inside the last window.
  local current, count = 0, 0
  if stored[3] then
    current = tonumber(stored[3]) or 0
    count = current
  end
  if stored[4] then
    local previous = tonumber(stored[4]) or 0
    if previous ~= 0 then
      at = at or tonumber(now)
      count = current + math.floor(previous * (window - at % window) / window)
    end
  end

  if count < tonumber(limit) then
    if current == 0 then
      redis.call('SET', KEYS[1], '1', 'PX', kRateCountLife)
    else
      redis.call('INCR', KEYS[1])
    end
    return 1, 0, tier, count + 1, 0
  end

  at = at or tonumber(now)
  redis.call('ZREMRANGEBYSCORE', KEYS[4], 0, at - kRateEscalationWindow)
  redis.call('ZADD', KEYS[4], at, member)
  if redis.call('ZCARD', KEYS[4]) > kRateEscalateAfter then tier = 2 end
  redis.call('SET', KEYS[3], tier)

  local seconds = kRateCooldown1
  if tier == 2 then seconds = kRateCooldown2 end
  redis.call('SET', KEYS[2], at + seconds * 1000, 'PX', seconds * 1000 + 1000)
  return 0, seconds, tier, count, 1
end
