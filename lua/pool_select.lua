-- Puts one candidate account first for a model: the one put first least
-- often lately, the earliest in candidate order on a tie. Reading, choosing
-- and raising happen in this one step, so concurrent calls see each other's
-- choice.
-- KEYS: the selection counters of the candidates, in candidate order (a
-- missing or unreadable counter counts 0).
-- ARGV[1]: the counter's life in whole seconds, set again on every rise
-- when above 0.
-- Returns the 1-based position of the chosen candidate (0 for no keys).
--
-- With ARGV[2] = 'circuits' the choice is made only while every
-- candidate's circuit is plainly closed, which spares the caller a read of
-- the circuits first: KEYS then holds, after the n selection counters, the
-- n circuit records of the same candidates, and ARGV[3 .. n + 2] says for
-- each whether its account's stored state is CLOSED ('1'). When any of
-- those records exists or any state is not CLOSED, nothing is raised and 0
-- comes back: the caller examines the circuits and asks again with only
-- the counters of the accounts they let through.
local n = #KEYS
if ARGV[2] == 'circuits' then
  n = math.floor(n / 2)
  if n > 0 then
    local circuits = redis.call('MGET', unpack(KEYS, n + 1, 2 * n))
    for i = 1, n do
      if circuits[i] or ARGV[2 + i] ~= '1' then
        return 0
      end
    end
  end
end
if n == 0 then
  return 0
end
local counts = redis.call('MGET', unpack(KEYS, 1, n))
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
