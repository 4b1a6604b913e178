-- Tidies the rate-limit state of one user: an ended cooldown goes, and
-- violations older than the quiet time go with the tier they raised.
-- KEYS[1] cooldown, KEYS[2] tier, KEYS[3] violations (one hash tag).
-- ARGV[1] now (Unix ms), ARGV[2] quiet time (ms).
-- Replies 1 when something changed, else 0.

local now = to_number(ARGV[1])
local changed = 0

local cd = to_number(redis_call('GET', KEYS[1]) or '0') or 0
if cd > 0 and cd <= now then
  redis_call('DEL', KEYS[1])
  changed = 1
end

redis_call('ZREMRANGEBYSCORE', KEYS[3], 0, now - to_number(ARGV[2]))
if redis_call('ZCARD', KEYS[3]) == 0 then
  redis_call('DEL', KEYS[3])
  if (redis_call('GET', KEYS[2]) or '1') ~= '1' then
    redis_call('SET', KEYS[2], '1')
    changed = 1
  end
end

return changed
