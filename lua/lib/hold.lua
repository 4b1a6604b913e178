--@lib amount.lua

-- Credits in decimal text ("1.500000") from micro-credits ("1500000").
local function credits_text(micro)
  if #micro < 7 then micro = string.rep('0', 7 - #micro) .. micro end
  return string.sub(micro, 1, -7) .. '.' .. string.sub(micro, -6)
end

-- Places a credit hold; see billing_hold.lua for its keys, arguments and
-- reply. pre, when given, holds the values of KEYS[1], KEYS[5] and KEYS[6]
-- (when there are) read by the caller. Returns the micro-credits held, as
-- decimal text, or nil when the hold is refused.
local function hold_place(KEYS, ARGV, pre)
  local most = amount(ARGV[2])
  if most == '0' then return '0' end
  local least = most
  if ARGV[9] and ARGV[9] ~= '' then
    least = amount(ARGV[9])
    if compare(least, most) > 0 then least = most end
  end

  local balance = amount(ARGV[1])
  local stored
  if pre then
    stored = pre
  elseif KEYS[6] then
    stored = redis.call('MGET', KEYS[1], KEYS[5], KEYS[6])
  elseif KEYS[5] then
    stored = redis.call('MGET', KEYS[1], KEYS[5])
  else
    stored = {redis.call('GET', KEYS[1])}
  end
  local held = amount(stored[1])
  -- Charges whose holds are gone but which the balance read did not see
  -- yet come off the balance: the total consumed rises with every charge,
  -- so the mark above what the read saw is what it missed. A mark set
  -- before the read began (ARGV[8], Unix ms, less a margin for clocks) was
  -- seen by it: were the balance row's total consumed ever to fall (a
  -- restored database), such a mark would otherwise refuse every call
  -- until it expires.
  if stored[2] then
    local mark, set_at = consumed_mark(stored[2], stored[3])
    local seen = amount(ARGV[7])
    local seen_before = set_at and ARGV[8] and ARGV[8] ~= '' and set_at < tonumber(ARGV[8])
    if not seen_before and compare(mark, seen) > 0 then
      local unseen = subtract(mark, seen)
      if compare(unseen, balance) >= 0 then balance = '0' else balance = subtract(balance, unseen) end
    end
  end
  if compare(add(held, least), balance) > 0 then return nil end
  -- As much as asked, or what the balance leaves free when that is less.
  local granted = most
  local info = ARGV[6]
  if compare(add(held, most), balance) > 0 then
    granted = subtract(balance, held)
    info = string.gsub(info, '"estimate":"[^"]*"', '"estimate":"' .. credits_text(granted) .. '"', 1)
  end

  redis.call('SET', KEYS[2], granted, 'PX', ARGV[3])
  redis.call('SET', KEYS[4], info, 'PX', ARGV[3])
  redis.call('INCRBY', KEYS[1], granted)
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[5])
  redis.call('PEXPIRE', KEYS[3], ARGV[3])
  return granted
end
