--@lib amount.lua

-- Credits in decimal text ("1.500000") from micro-credits ("1500000").
local function credits_text(micro)
  if #micro < 7 then micro = string.rep('0', 7 - #micro) .. micro end
  return string.sub(micro, 1, -7) .. '.' .. string.sub(micro, -6)
end

-- Decides a credit hold without writing anything; see billing_hold.lua for
-- its keys and arguments. Gives the micro-credits to hold and whether that
-- is less than the most asked, false when the hold is refused, or nil when
-- an amount stored or given cannot be read.
local function hold_decide(KEYS, ARGV)
  local most = micro_capped(ARGV[2])
  if most == nil then return nil end
  if most == 0 then return 0, false end
  local short = ARGV[2] ~= micro_text(most)
  local least = most
  -- All or nothing of more than 2^53 micro-credits cannot be held exactly.
  if short and not (ARGV[9] and ARGV[9] ~= '') then return false end
  if ARGV[9] and ARGV[9] ~= '' then
    -- A least of 2^53 micro-credits or more cannot be held exactly.
    least = micro(ARGV[9])
    if least == nil then return false end
    if least > most then least = most end
  end

  local balance = micro_capped(ARGV[1])
  if balance == nil then return nil end
  local stored
  if KEYS[6] then
    stored = redis.call('MGET', KEYS[1], KEYS[5], KEYS[6])
  elseif KEYS[5] then
    stored = redis.call('MGET', KEYS[1], KEYS[5])
  else
    stored = {redis.call('GET', KEYS[1])}
  end
  local held = micro(stored[1])
  if held == nil then return nil end
  -- Charges whose holds are gone but which the balance read did not see
  -- yet come off the balance: the total consumed rises with every charge,
  -- so the mark above what the read saw is what it missed. A mark set
  -- before the read began (ARGV[8], Unix ms, less a margin for clocks) was
  -- seen by it: were the balance row's total consumed ever to fall (a
  -- restored database), such a mark would otherwise refuse every call
  -- until it expires.
  if stored[2] then
    local mark, set_at = consumed_mark(stored[2], stored[3])
    local seen = micro(ARGV[7])
    if not mark or seen == nil then return nil end
    local seen_before = set_at and ARGV[8] and ARGV[8] ~= '' and set_at < tonumber(ARGV[8])
    if not seen_before and mark > seen then
      local unseen = mark - seen
      if unseen >= balance then balance = 0 else balance = balance - unseen end
    end
  end
  -- Compared as differences: every term is below 2^53, a sum might not be.
  if held > balance or least > balance - held then return false end
  -- As much as asked, or what the balance leaves free when that is less.
  if most > balance - held then return balance - held, true end
  return most, short
end

-- Writes the hold hold_decide granted: its value and information (both
-- living ARGV[3] ms), the organisation's held counter and the set of holds. The information's
-- "estimate" becomes the amount held when that is less than the most.
local function hold_write(KEYS, ARGV, granted, short)
  local text = micro_text(granted)
  local info = ARGV[6]
  if short then
    info = string.gsub(info, '"estimate":"[^"]*"', '"estimate":"' .. credits_text(text) .. '"', 1)
  end
  redis.call('SET', KEYS[2], text, 'PX', ARGV[3])
  redis.call('SET', KEYS[4], info, 'PX', ARGV[3])
  redis.call('INCRBY', KEYS[1], text)
  -- The set has no lifetime of its own: Redis drops it once its last hold
  -- is released or swept, and it must never go while it lists one.
  redis.call('ZADD', KEYS[3], ARGV[4], ARGV[5])
  return text
end
