-- The counters once lived under names without the {signin} tag. On one
-- server the caller also gives those names (KEYS[4] to KEYS[6], in the
-- order of KEYS[1] to KEYS[3]): a count still running under an old name
-- moves to its new one with the life it had left, so an upgrade neither
-- forgets a guesser nor doubles a count. A cluster never held the old names.
local function signin_move_old(KEYS)
  for i = 1, 3 do
    local old = KEYS[i + 3]
    if old then
      local n = redis_call('GET', old)
      if n then
        local life = redis_call('PTTL', old)
        if redis_call('EXISTS', KEYS[i]) == 0 then
          if life > 0 then
            redis_call('SET', KEYS[i], n, 'PX', life)
          else
            redis_call('SET', KEYS[i], n)
          end
        end
        redis_call('DEL', old)
      end
    end
  end
end
