--@lib counter.lua

-- See live.lua for the keys, arguments and reply. pre, when given, holds
-- the values of the three keys read by the caller.
local function live_move(KEYS, ARGV, pre)
  local delta = tonumber(ARGV[1])
  local ttl = tonumber(ARGV[2])
  local before = pre or redis.call('MGET', KEYS[1], KEYS[2], KEYS[3])
  local out = {}
  for i = 1, 3 do
    out[i] = live_write(KEYS[i], before[i], delta, ttl)
  end
  return out
end
