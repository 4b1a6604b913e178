-- See live.lua for the keys, arguments and reply.
local function live_move(KEYS, ARGV)
  local delta = tonumber(ARGV[1])
  local ttl = tonumber(ARGV[2])
  local out = {}
  for i = 1, 3 do
    local v = redis.call('INCRBY', KEYS[i], delta)
    if v < 0 then
      redis.call('SET', KEYS[i], 0)
      v = 0
    end
    redis.call('PEXPIRE', KEYS[i], ttl)
    out[i] = v
  end
  return out
end
