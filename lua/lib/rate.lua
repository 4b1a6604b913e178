-- See ratelimit.lua for the keys, arguments and reply. pre, when given,
-- holds the values of KEYS[3] and KEYS[2] read by the caller.
local function rate_decide(KEYS, ARGV, pre)
  local now = tonumber(ARGV[1])
  local limit = tonumber(ARGV[2])
  local window = tonumber(ARGV[3])

  -- Both read at once: going back to tier 1 below does not touch the cooldown.
  local stored = pre or redis.call('MGET', KEYS[3], KEYS[2])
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

  redis.call('ZREMRANGEBYSCORE', KEYS[1], 0, now - window)
  local count = redis.call('ZCARD', KEYS[1])

  if count < limit then
    redis.call('ZADD', KEYS[1], now, ARGV[8])
    redis.call('PEXPIRE', KEYS[1], window + 1000)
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
