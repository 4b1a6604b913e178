--@lib amount.lua

-- Places a credit hold; see billing_hold.lua for its keys, arguments and
-- reply. pre, when given, holds the values of KEYS[1] and KEYS[5] (when
-- there is a KEYS[5]) read by the caller.
local function hold_place(KEYS, ARGV, pre)
  local estimate = amount(ARGV[2])
  if estimate == '0' then return 1 end

  local balance = amount(ARGV[1])
  local stored
  if pre then
    stored = pre
  elseif KEYS[5] then
    stored = redis.call('MGET', KEYS[1], KEYS[5])
  else
    stored = {redis.call('GET', KEYS[1])}
  end
  local held = amount(stored[1])
  -- Charges whose holds are gone but which the balance read did not see
  -- yet come off the balance: the total consumed rises with every charge,
  -- so the mark above what the read saw is what it missed.
  if stored[2] then
    local mark, seen = amount(stored[2]), amount(ARGV[7])
    if compare(mark, seen) > 0 then
      local unseen = subtract(mark, seen)
      if compare(unseen, balance) >= 0 then balance = '0' else balance = subtract(balance, unseen) end
    end
  end
  if compare(add(held, estimate), balance) > 0 then return 0 end

  redis.call('SET', KEYS[2], estimate, 'PX', ARGV[3])
  redis.call('SET', KEYS[4], ARGV[6], 'PX', ARGV[3])
  redis.call('INCRBY', KEYS[1], estimate)
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[5])
  redis.call('PEXPIRE', KEYS[3], ARGV[3])
  return 1
end
