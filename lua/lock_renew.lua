-- Extends the lock only for its owner.
-- KEYS[1] lock key, ARGV[1] owner token, ARGV[2] new time to live in
-- milliseconds. Returns PEXPIRE's answer, or 0 when the token differs.
if redis_call('GET', KEYS[1]) == ARGV[1] then
  return redis_call('PEXPIRE', KEYS[1], ARGV[2])
end
return 0
