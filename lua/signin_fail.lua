-- Counts one failed sign-in in every counter named. A counter's window
-- starts with its first failure and ends ARGV[1] milliseconds later, so
-- any wait it imposes ends on its own.
-- KEYS: the counters. Returns the highest count.
local highest = 0
for _, key in ipairs(KEYS) do
  local n = redis.call('INCR', key)
  if n == 1 then
    redis.call('PEXPIRE', key, ARGV[1])
  end
  if n > highest then
    highest = n
  end
end
return highest
