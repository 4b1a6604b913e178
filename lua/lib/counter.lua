-- A live-call counter moved by delta from its value read before (a missing
-- or unreadable one counts 0), never below 0, and living life_ms from now:
-- one write where a rise and a new expiry would take two. A life of 0 or
-- less ends the counter, as such an expiry would.
local function live_write(key, before, delta, life_ms)
  local v = (tonumber(before) or 0) + delta
  if v < 0 then v = 0 end
  if life_ms > 0 then
    redis.call('SET', key, v, 'PX', life_ms)
  else
    redis.call('DEL', key)
  end
  return v
end
