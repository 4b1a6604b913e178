--@lib counter.lua

-- See live.lua for the keys, arguments and reply.
local function live_move(KEYS, ARGV)
  local delta = tonumber(ARGV[1])
  local ttl = tonumber(ARGV[2])
  local before = redis.call('MGET', KEYS[1], KEYS[2], KEYS[3])
  local out = {}
  for i = 1, 3 do
    out[i] = live_write(KEYS[i], before[i], delta, ttl)
  end
  return out
end
