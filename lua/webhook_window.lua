-- One more unverified payment webhook delivery from an address in a fixed
-- window: the count after it. The window starts with the first delivery
-- and lasts ARGV[1] milliseconds; rise and expiry are one step, so a count
-- never outlives its window.
local n = redis_call('INCR', KEYS[1])
if n == 1 then
  redis_call('PEXPIRE', KEYS[1], ARGV[1])
end
return n
