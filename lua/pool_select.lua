-- Puts one candidate account first for a model: the one put first least
-- often lately, the earliest in candidate order on a tie. Reading, choosing
-- and raising happen in this one step, so concurrent calls see each other's
-- choice.
-- KEYS: the selection counters of the candidates, in candidate order (a
-- missing or unreadable counter counts 0).
-- ARGV[1]: the counter's life in whole seconds, set again on every rise
-- when above 0.
-- Returns the 1-based position of the chosen candidate (0 for no keys).
local n = #KEYS
if n == 0 then
  return 0
end
local counts = redis.call('MGET', unpack(KEYS))
local best, least = 1, nil
for i = 1, n do
  local c = tonumber(counts[i]) or 0
  if least == nil or c < least then
    best, least = i, c
  end
end
redis.call('INCR', KEYS[best])
local ttl = tonumber(ARGV[1]) or 0
if ttl > 0 then
  redis.call('EXPIRE', KEYS[best], ttl)
end
return best
