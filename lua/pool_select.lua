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
-- ARGV[2], when given, names further steps of the same run: 'circuits',
-- 'live', or both ('circuits live'). KEYS then holds, after the n
-- selection counters, the n circuit records of the same candidates (with
-- circuits), then the global live counter, the model's live counter and
-- the n accounts' live counters in candidate order (with live).
-- ARGV[3] is the live counters' life in milliseconds (with live), and
-- ARGV[4 .. n + 3] says for each candidate whether its account's stored
-- state is CLOSED ('1') (with circuits).
--
-- circuits: the choice is made only while every candidate's circuit is
-- plainly closed, which spares the caller a read of the circuits first.
-- When any circuit record exists or any state is not CLOSED, nothing is
-- changed and 0 comes back: the caller examines the circuits and asks
-- again with only the accounts they let through.
-- live: the call is counted in on the chosen account at once: the global,
-- the model's and the chosen account's live counters rise by one (never
-- below 0) and each lives ARGV[3] milliseconds from now, exactly as the
-- live counters' own script moves them.
local mode = ARGV[2] or ''
local circuits = string.find(mode, 'circuits', 1, true) ~= nil
local live = string.find(mode, 'live', 1, true) ~= nil
local width = 1
if circuits then width = width + 1 end
local fixed = 0
if live then
  width = width + 1
  fixed = 2
end
local n = math.floor((#KEYS - fixed) / width)
if n < 1 then
  return 0
end
local read = n
if circuits then read = 2 * n end
local values = redis.call('MGET', unpack(KEYS, 1, read))
if circuits then
  for i = 1, n do
    if values[n + i] or ARGV[3 + i] ~= '1' then
      return 0
    end
  end
end
local best, least = 1, nil
for i = 1, n do
  local c = tonumber(values[i]) or 0
  if least == nil or c < least then
    best, least = i, c
  end
end
redis.call('INCR', KEYS[best])
local ttl = tonumber(ARGV[1]) or 0
if ttl > 0 then
  redis.call('EXPIRE', KEYS[best], ttl)
end
if live then
  local global = read + 1
  for _, key in ipairs({KEYS[global], KEYS[global + 1], KEYS[global + 1 + best]}) do
    if redis.call('INCR', key) < 0 then
      redis.call('SET', key, 0)
    end
    redis.call('PEXPIRE', key, ARGV[3])
  end
end
return best
