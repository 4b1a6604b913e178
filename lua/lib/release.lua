--@lib amount.lua

-- Releases one credit hold; see billing_release.lua for its keys,
-- arguments and reply. pre, when given, holds the values of KEYS[2],
-- KEYS[1] and KEYS[6] (when there is a KEYS[6]) read by the caller.
local function hold_release(KEYS, ARGV, pre)
  if KEYS[5] then redis.call('SET', KEYS[5], ARGV[2], 'PX', ARGV[3]) end

  -- The counter (and the consumed mark) are read with the hold's value:
  -- nothing below writes them before they are used.
  local values
  if KEYS[6] then
    values = pre or redis.call('MGET', KEYS[2], KEYS[1], KEYS[6])
    local after = amount(ARGV[4])
    local before = consumed_mark(values[3])
    if not before or compare(after, before) > 0 then
      redis.call('SET', KEYS[6], after, 'PX', ARGV[5])
      if KEYS[7] then redis.call('SET', KEYS[7], after .. '@' .. now_millis(), 'PX', ARGV[5]) end
    end
  else
    values = pre or redis.call('MGET', KEYS[2], KEYS[1])
  end
  local v = values[1]
  if v then v = amount(v) end
  redis.call('DEL', KEYS[2], KEYS[4])
  redis.call('ZREM', KEYS[3], ARGV[1])
  if not v then return '0' end

  local held = amount(values[2])
  local nxt = '0'
  if compare(held, v) > 0 then nxt = subtract(held, v) end
  redis.call('SET', KEYS[1], nxt)
  return v
end
