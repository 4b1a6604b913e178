-- See ratelimit.lua for the keys, arguments and reply. pre, when given,
-- holds the values of KEYS[3] and KEYS[2] read by the caller.
local function rate_decide(KEYS, ARGV, pre)
  local now = tonumber(ARGV[1])
  local limit = tonumber(ARGV[2])
  local window = tonumber(ARGV[3])

  -- All read at once: going back to tier 1 below does not touch the cooldown.
  local stored
  if pre then
    local counts = redis.call('MGET', KEYS[1], KEYS[5])
    stored = {pre[1], pre[2], counts[1], counts[2]}
  else
    stored = redis.call('MGET', KEYS[3], KEYS[2], KEYS[1], KEYS[5])
  end
  local tier = tonumber(stored[1] or '1') or 1

  if tier == 2 then
    local newest = redis.call('ZREVRANGE', KEYS[4], 0, 0, 'WITHSCORES')
    if newest[2] and now - tonumber(newest[2]) > tonumber(ARGV[9]) then
      tier = 1
      redis.call('SET', KEYS[3], '1')
    end
  end

  local cooldown = tonumber(stored[2] or '0') or 0
  if cooldown > now then
    return {0, math.ceil((cooldown - now) / 1000), tier, 0, 0}
  end

  -- The calls of the last window: this window's count plus the previous
  -- window's, weighted by the part of it still inside the last window.
  local current = tonumber(stored[3] or '0') or 0
  local previous = tonumber(stored[4] or '0') or 0
  local count = current + math.floor(previous * (window - now % window) / window)

  if count < limit then
    if current == 0 then
      -- Read as the previous window through the whole next one.
      redis.call('SET', KEYS[1], 1, 'PX', 2 * window + 1000)
    else
      redis.call('INCR', KEYS[1])
    end
    return {1, 0, tier, count + 1, 0}
  end

  redis.call('ZREMRANGEBYSCORE', KEYS[4], 0, now - tonumber(ARGV[7]))
  redis.call('ZADD', KEYS[4], now, ARGV[8])
  if redis.call('ZCARD', KEYS[4]) > tonumber(ARGV[6]) then tier = 2 end
  redis.call('SET', KEYS[3], tier)

  local seconds = tonumber(ARGV[4])
  if tier == 2 then seconds = tonumber(ARGV[5]) end
  redis.call('SET', KEYS[2], now + seconds * 1000, 'PX', seconds * 1000 + 1000)
  return {0, seconds, tier, count, 1}
end
