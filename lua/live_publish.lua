-- One worker's publication of its live figures: a hash of field/value
-- pairs, replaced whole and living a few seconds, so the figures of a
-- worker that stopped publishing fade on their own.
-- KEYS[1] the publication.
-- ARGV[1] 'read': returns the publication's fields and values in pairs
-- (none when it is gone).
-- Otherwise ARGV[1] is its life in milliseconds and ARGV[2..] the fields
-- and values in pairs (none: the publication is removed); returns the
-- number of fields written.

if ARGV[1] == 'read' then
  return redis.call('HGETALL', KEYS[1])
end

redis.call('DEL', KEYS[1])
local n = #ARGV - 1
-- A few hundred pairs at a time keeps unpack within Lua's stack.
local step = 400
for i = 2, #ARGV, step do
  redis.call('HSET', KEYS[1], unpack(ARGV, i, math.min(i + step - 1, #ARGV)))
end
if n > 0 then
  redis.call('PEXPIRE', KEYS[1], ARGV[1])
end
return math.floor(n / 2)
