-- Deletes the lock only for its owner: a process whose lock expired and was
-- taken by another must not delete the new owner's lock.
-- KEYS[1] lock key, ARGV[1] owner token. Returns the number of keys deleted.
if redis_call('GET', KEYS[1]) == ARGV[1] then
  return redis_call('DEL', KEYS[1])
end
return 0
