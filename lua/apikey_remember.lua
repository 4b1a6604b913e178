-- Caches a principal read from the database, unless an invalidation came
-- after the read began.
-- KEYS[1] the cache entry, KEYS[2] the invalidation counter.
-- ARGV[1] the principal's JSON, ARGV[2] its life in milliseconds, ARGV[3] the
-- counter as read before the database ("" when it had no value).
-- Replies 1 when cached, else 0.
if (redis_call('GET', KEYS[2]) or '') ~= ARGV[3] then return 0 end
redis_call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
