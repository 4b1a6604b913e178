-- Counts one refusal of a kept commit that the database refuses for good
-- (a constraint it breaks); at ARGV[1] refusals the commit moves aside to
-- its dead-letter key, for an operator, and leaves the commits to write.
-- KEYS[1] the refusals, KEYS[2] the kept commit, KEYS[3] the set of kept
-- commits, KEYS[4] the dead-letter key, KEYS[5] the set of dead letters.
-- ARGV[1] the refusals that move it, ARGV[2] how long the count is kept,
-- ms, ARGV[3] the request id, ARGV[4] now, Unix ms.
-- Replies 1 when it moved, else 0.

local n = redis_call('INCR', KEYS[1])
redis_call('PEXPIRE', KEYS[1], ARGV[2])
if n < to_number(ARGV[1]) then return 0 end
local commit = redis_call('GET', KEYS[2])
if commit then redis_call('SET', KEYS[4], commit) end
redis_call('ZADD', KEYS[5], ARGV[4], ARGV[3])
redis_call('DEL', KEYS[1], KEYS[2])
redis_call('ZREM', KEYS[3], ARGV[3])
return 1
