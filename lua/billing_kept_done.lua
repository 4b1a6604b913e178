-- Drops a kept commit once it is written (see billing_keep.lua).
-- KEYS[1] the commit, KEYS[2] the set of commits still to write; ARGV[1]
-- its member (the request id).

redis_call('DEL', KEYS[1])
redis_call('ZREM', KEYS[2], ARGV[1])
return 1
