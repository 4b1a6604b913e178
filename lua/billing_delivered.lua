-- Records in a streamed call's hold what the call has delivered so far,
-- and keeps the hold from expiring while it streams: the sweeper charges
-- the record when the call's process stops without a commit.
-- KEYS[1] the hold's value, KEYS[2] the organisation's set of holds.
-- ARGV[1] the commit (JSON) of what was delivered, ARGV[2] the member
-- "<org>|<request>", ARGV[3] the hold's new expiry score, Unix ms.
-- Nothing is written for a hold that has ended (its value is gone or is
-- the committed mark), so a record that comes after the commit's release
-- changes nothing.
-- Replies 1 when recorded, else 0.

local v = redis.call('GET', KEYS[1])
if not v then return 0 end
local head = string.match(v, '^(%d+|[^\n]*)')
if not head then return 0 end
redis.call('SET', KEYS[1], head .. '\n' .. ARGV[1], 'KEEPTTL')
redis.call('ZADD', KEYS[2], 'XX', 'GT', ARGV[3], ARGV[2])
return 1
