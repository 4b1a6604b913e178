-- Records in a streamed call's hold what the call has delivered so far,
-- and keeps the hold from expiring while it streams: the sweeper charges
-- the record when the call's process stops without a commit.
-- KEYS[1] the organisation's hash of open holds; ARGV[1] the request id,
-- the hold's field; ARGV[2] the commit (JSON) of what was delivered;
-- ARGV[3] the hold's new expiry, Unix ms, which only moves on. A hold an
-- earlier release placed has its value under KEYS[2] and is listed in the
-- sorted set KEYS[3] as ARGV[4], "<org>|<request>": looked for there only
-- when the hash has no such field.
-- Nothing is written for a hold that has ended (its field and value are
-- gone, or the value is the committed mark of an earlier release), so a
-- record that comes after the commit's release changes nothing.
-- Replies 1 when recorded, else 0.

local v = redis_call('HGET', KEYS[1], ARGV[1])
if v then
  -- "<amount>|<expiry>|<what the hold is for>", then the record.
  local amount, expiry, rest = str_match(v, '^(%d+|)(%d+)(|[^\n]*)')
  if not amount then return 0 end
  if to_number(ARGV[3]) > to_number(expiry) then expiry = ARGV[3] end
  redis_call('HSET', KEYS[1], ARGV[1], amount .. expiry .. rest .. '\n' .. ARGV[2])
  return 1
end

v = redis_call('GET', KEYS[2])
if not v then return 0 end
local head = str_match(v, '^(%d+|[^\n]*)')
if not head then return 0 end
redis_call('SET', KEYS[2], head .. '\n' .. ARGV[2], 'KEEPTTL')
redis_call('ZADD', KEYS[3], 'XX', 'GT', ARGV[3], ARGV[4])
return 1
