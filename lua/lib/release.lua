--@lib amount.lua

-- Releases one credit hold; see billing_release.lua for its keys,
-- arguments and reply. Everything is read before anything is written, so
-- a value that cannot be read fails the script with nothing changed.
local function hold_release(KEYS, ARGV)
  local values
  if KEYS[6] then
    values = redis.call('MGET', KEYS[2], KEYS[6])
  else
    values = {redis.call('GET', KEYS[2])}
  end
  local v = values[1]
  if v and micro(v) == nil then return redis.error_reply('billing: nilai hold tidak terbaca') end

  if KEYS[5] then redis.call('SET', KEYS[5], ARGV[2], 'PX', ARGV[3]) end
  -- The consumed mark only rises; both are canonical digits, compared as
  -- text so that no size is too large.
  if KEYS[6] and (not values[2] or digits_above(ARGV[4], values[2])) then
    redis.call('SET', KEYS[6], ARGV[4], 'PX', ARGV[5])
    if KEYS[7] then redis.call('SET', KEYS[7], ARGV[4] .. '@' .. now_millis(), 'PX', ARGV[5]) end
  end
  redis.call('DEL', KEYS[2], KEYS[4])
  redis.call('ZREM', KEYS[3], ARGV[1])
  if not v then return '0' end

  local amount = micro_text(micro(v))
  if redis.call('DECRBY', KEYS[1], amount) < 0 then redis.call('SET', KEYS[1], '0') end
  return amount
end
