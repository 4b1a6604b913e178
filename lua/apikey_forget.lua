-- Drops cached principals and tells every process so, in one step.
-- KEYS: the cache entries to delete, then the invalidation counter last.
-- ARGV[1] the invalidation channel, ARGV[2] the message.
-- Raising the counter stops a principal read from the database before this
-- step from being cached after it (see apikey_remember.lua).
local n = #KEYS
if n > 1 then redis_call('DEL', unpack(KEYS, 1, n - 1)) end
redis_call('INCR', KEYS[n])
redis_call('PUBLISH', ARGV[1], ARGV[2])
return 1
