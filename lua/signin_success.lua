-- A sign-in whose password was right: its attempt was no failure. The
-- account's count at this address starts again; the address's and the
-- account's counts give back the one attempt, so a known password never
-- wipes out what others guessed.
-- KEYS: as signin_attempt.lua.

--@lib signin_moved.lua

signin_move_old(KEYS)
redis_call('DEL', KEYS[1])
for i = 2, 3 do
  local n = to_number(redis_call('GET', KEYS[i]) or '0') or 0
  if n > 0 then
    redis_call('DECR', KEYS[i])
  end
end
return 0
