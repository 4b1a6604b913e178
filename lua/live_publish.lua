-- One worker's publication of its live figures: a hash of field/value
-- pairs, replaced whole and living a few seconds, so the figures of a
-- worker that stopped publishing fade on their own.
-- KEYS[1] the publication.
-- ARGV[1] 'read': returns the publication's fields and values in pairs
-- (none when it is gone).
-- Otherwise ARGV[1] is its life in milliseconds and ARGV[2..] the fields
-- and values in pairs (none: the publication is removed); returns the
-- number of fields written.

--
-- The same script keeps the registry of publications, a sorted set scored
-- by each publication's last writing in the server's time (Unix ms), so
-- that readers find them without scanning the keyspace:
-- KEYS[1] the registry; ARGV[1] 'register', ARGV[2] the publication
-- written, ARGV[3] how long (ms) a member stays without a new writing
-- (older members, workers that stopped, go); or ARGV[1] 'list', ARGV[2] how
-- recent (ms) a writing must be: returns those publications.

if ARGV[1] == 'read' then
  return redis_call('HGETALL', KEYS[1])
end
if ARGV[1] == 'register' or ARGV[1] == 'list' then
  local t = redis_call('TIME')
  local now = to_number(t[1]) * 1000 + math.floor(to_number(t[2]) / 1000)
  if ARGV[1] == 'list' then
    return redis_call('ZRANGEBYSCORE', KEYS[1], now - to_number(ARGV[2]), '+inf')
  end
  redis_call('ZADD', KEYS[1], now, ARGV[2])
  redis_call('ZREMRANGEBYSCORE', KEYS[1], '-inf', '(' .. (now - to_number(ARGV[3])))
  return 1
end

redis_call('DEL', KEYS[1])
local n = #ARGV - 1
-- A few hundred pairs at a time keeps unpack within Lua's stack.
local step = 400
for i = 2, #ARGV, step do
  redis_call('HSET', KEYS[1], unpack(ARGV, i, math.min(i + step - 1, #ARGV)))
end
if n > 0 then
  redis_call('PEXPIRE', KEYS[1], ARGV[1])
end
return math.floor(n / 2)
