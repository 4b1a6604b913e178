-- Keeps the commit of an answered call that could not be written yet, so
-- that whichever process comes next writes it, and lists it among the
-- commits still to write.
-- KEYS[1] the commit, KEYS[2] the set of commits still to write.
-- ARGV[1] the commit (JSON), ARGV[2] how long it and the set are kept, ms;
-- ARGV[3] its score (when it was kept, Unix ms); ARGV[4] its member (the
-- request id).

redis_call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
redis_call('ZADD', KEYS[2], ARGV[3], ARGV[4])
redis_call('PEXPIRE', KEYS[2], ARGV[2])
return 1
