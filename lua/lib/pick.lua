-- See pool_select.lua for the keys, arguments and reply.
local function pool_pick(KEYS, ARGV)
  local mode = ARGV[2] or ''
  local circuits = string.find(mode, 'circuits', 1, true) ~= nil
  local live = string.find(mode, 'live', 1, true) ~= nil
  local width = 1
  if circuits then width = width + 1 end
  local fixed = 0
  if live then
    width = width + 1
    fixed = 2
  end
  local n = math.floor((#KEYS - fixed) / width)
  if n < 1 then
    return 0
  end
  local read = n
  if circuits then read = 2 * n end
  local values = redis.call('MGET', unpack(KEYS, 1, read))
  if circuits then
    for i = 1, n do
      if values[n + i] or ARGV[3 + i] ~= '1' then
        return 0
      end
    end
  end
  local best, least = 1, nil
  for i = 1, n do
    local c = tonumber(values[i]) or 0
    if least == nil or c < least then
      best, least = i, c
    end
  end
  redis.call('INCR', KEYS[best])
  local ttl = tonumber(ARGV[1]) or 0
  if ttl > 0 then
    redis.call('EXPIRE', KEYS[best], ttl)
  end
  if live then
    local global = read + 1
    for _, key in ipairs({KEYS[global], KEYS[global + 1], KEYS[global + 1 + best]}) do
      if redis.call('INCR', key) < 0 then
        redis.call('SET', key, 0)
      end
      redis.call('PEXPIRE', key, ARGV[3])
    end
  end
  return best
end
