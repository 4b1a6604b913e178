-- Counts one sign-in attempt before its password is checked, unless a
-- limit holds it back; checking and counting in one step, so attempts
-- arriving together cannot all pass a limit that only the first few fit.
-- KEYS: 1 the account at this client address, 2 the client address,
--       3 the account from every address.
-- ARGV: 1 the window in milliseconds (each counter's window starts with
--       its first attempt, so every wait ends on its own), 2 the limit of
--       KEYS[1], 3 the limit of KEYS[2], 4 the limit of KEYS[3], 5 the
--       limit of KEYS[1] while KEYS[3] is at its limit.
-- Returns 0 when the attempt was counted and its password may be checked,
-- else the milliseconds until it could be.
-- KEYS[4] to KEYS[6], when given: the old names of KEYS[1] to KEYS[3]
-- (see lib/signin_moved.lua).

--@lib signin_moved.lua

signin_move_old(KEYS)
local window = to_number(ARGV[1])
local function count(key)
  return to_number(redis_call('GET', key) or '0') or 0
end
-- What is left of a counter's window; a counter without a life (set by
-- hand) is waited out for a whole window.
local function left(key)
  local t = redis_call('PTTL', key)
  if t < 0 then
    return window
  end
  return t
end

local here, address, account = count(KEYS[1]), count(KEYS[2]), count(KEYS[3])
local wait = 0
if here >= to_number(ARGV[2]) then
  wait = math.max(wait, left(KEYS[1]))
end
if address >= to_number(ARGV[3]) then
  wait = math.max(wait, left(KEYS[2]))
end
-- Past the account's bound, an address that has tried this account
-- recently is checked less often; one that has not is checked as ever.
if account >= to_number(ARGV[4]) and here >= to_number(ARGV[5]) then
  wait = math.max(wait, math.min(left(KEYS[1]), left(KEYS[3])))
end
if wait > 0 then
  return wait
end
for i = 1, 3 do
  if redis_call('INCR', KEYS[i]) == 1 then
    redis_call('PEXPIRE', KEYS[i], window)
  end
end
return 0
