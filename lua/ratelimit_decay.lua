-- Tidies the rate-limit state of one user: an ended cooldown goes, and
-- violations older than the quiet time go with the tier they raised.
-- KEYS[1] cooldown, KEYS[2] tier, KEYS[3] violations (one hash tag).
-- ARGV[1] now (Unix ms), ARGV[2] quiet time (ms).
-- Replies 1 when something changed, else 0.

local now = tonumber(ARGV[1])
local changed = 0

local cd = tonumber(redis.call('GET', KEYS[1]) or '0') or 0
if cd > 0 and cd <= now then
  redis.call('DEL', KEYS[1])
  changed = 1
end

redis.call('ZREMRANGEBYSCORE', KEYS[3], 0, now - tonumber(ARGV[2]))
if redis.call('ZCARD', KEYS[3]) == 0 then
  redis.call('DEL', KEYS[3])
  if (redis.call('GET', KEYS[2]) or '1') ~= '1' then
    redis.call('SET', KEYS[2], '1')
    changed = 1
  end
end

return changed
