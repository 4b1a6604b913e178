--@lib amount.lua

-- micro(s), with digits too many for a number read as just below 2^53:
-- for a balance or the most a call may hold, holding against less than
-- was asked never spends credit that is not there. The second result is
-- true when the amount was so capped.
local function micro_capped(s)
  local n = micro(s)
  if n == nil and s and string.find(s, '^%d+$') then return kMicroLimit - 1, true end
  return n, false
end

-- An organisation's consumed mark "<amount>@<ms>": its amount, and when it
-- was set (Unix ms, taken once the commit that raised it was written). An
-- earlier release kept a bare amount (its time in a record of its own, not
-- read any more): that mark has no time (nil). A mark that is not an
-- amount gives false.
local function consumed_mark(s)
  if not s then return nil, nil end
  local value, at = string.match(s, '^(%d+)@(%d+)$')
  local mark = micro(value or s)
  if mark == nil then return false, nil end
  if at then return mark, tonumber(at) end
  return mark, nil
end

-- True when the consumed mark s is "<amount>@<ms>" with an amount that is
-- not above seen, the total consumed a balance read saw, both canonical
-- digits below 2^53: compared as text, neither read as a number. Any
-- other mark (false) is read in full.
local function mark_seen(s, seen)
  if #seen > 15 then return false end
  local amount = string.match(s, '^([1-9]%d*)@%d+$')
  -- The common mark: the one the read saw (canonical, as the match is).
  if amount == seen then return true end
  if not (string.find(seen, '^[1-9]%d*$') or seen == '0') then return false end
  if not amount then return string.find(s, '^0@%d+$') ~= nil end
  if #amount ~= #seen then return #amount < #seen end
  return amount <= seen
end

-- Decides a credit hold without writing anything; see billing_hold.lua for
-- its keys and arguments, which come here from K[k + 1] and A[a + 1] on.
-- stored, when given, holds the held counter and the consumed mark read by
-- the caller, from stored[s + 1] on. Gives the micro-credits to hold and
-- whether that is less than the most asked, false when the hold is
-- refused, or nil when an amount stored or given cannot be read.
-- Each amount is read once, as a number: a whole number from 0 (1 for the
-- most) below 2^53, as the gateway sends them and the scripts write them,
-- is what micro would make of it; only any other goes through micro.
local function hold_decide(K, k, A, a, stored, s)
  local most_text = A[a + 2]
  local most, short = tonumber(most_text), false
  if not (most and most >= 1 and most < kMicroLimit and most % 1 == 0) then
    most, short = micro_capped(most_text)
    if most == nil then return nil end
    if most == 0 then return 0, false end
  end
  local least = most
  local least_text = A[a + 7]
  if least_text == '' then least_text = nil end
  -- All or nothing of more than 2^53 micro-credits cannot be held exactly.
  if short and not least_text then return false end
  if least_text then
    -- A least of 2^53 micro-credits or more cannot be held exactly.
    least = tonumber(least_text)
    if not (least and least >= 0 and least < kMicroLimit and least % 1 == 0) then
      least = micro(least_text)
      if least == nil then return false end
    end
    if least > most then least = most end
  end

  local balance_text = A[a + 1]
  local balance = tonumber(balance_text)
  if not (balance and balance >= 0 and balance < kMicroLimit and balance % 1 == 0) then
    balance = micro_capped(balance_text)
    if balance == nil then return nil end
  end
  local consumed = K[k + 3]
  if not stored then
    if consumed then
      stored = redis.call('MGET', K[k + 1], consumed)
    else
      stored = {redis.call('GET', K[k + 1])}
    end
    s = 0
  end
  -- The held counter is 0 whenever no hold is open.
  local held = stored[s + 1]
  if not held or held == '0' then
    held = 0
  else
    local text = held
    held = tonumber(text)
    if not (held and held >= 0 and held < kMicroLimit and held % 1 == 0) then
      held = micro(text)
      if held == nil then return nil end
    end
  end
  -- Charges whose holds are gone but which the balance read did not see
  -- yet come off the balance: the total consumed rises with every charge,
  -- so the mark above what the read saw is what it missed. A mark set
  -- before the read began (A[a + 6], Unix ms, less a margin for clocks) was
  -- seen by it: were the balance row's total consumed ever to fall (a
  -- restored database), such a mark would otherwise refuse every call
  -- until it expires. The common mark is the one the read saw, matched
  -- here as mark_seen matches it first.
  local mark_text = consumed and stored[s + 2]
  local seen_text = A[a + 5]
  if mark_text and (#seen_text > 15 or string.match(mark_text, '^([1-9]%d*)@%d+$') ~= seen_text)
      and not mark_seen(mark_text, seen_text) then
    local mark, set_at = consumed_mark(mark_text)
    local seen = micro(seen_text)
    if not mark or seen == nil then return nil end
    if mark > seen then
      local since = A[a + 6]
      local seen_before = set_at and since and since ~= '' and set_at < tonumber(since)
      if not seen_before then
        local unseen = mark - seen
        if unseen >= balance then balance = 0 else balance = balance - unseen end
      end
    end
  end
  -- Compared as differences: every term is below 2^53, a sum might not be.
  if held > balance or least > balance - held then return false end
  -- As much as asked, or what the balance leaves free when that is less.
  if most > balance - held then return balance - held, true end
  return most, short
end

-- Writes value over a hold already open under the same request, field id
-- of the hash of open holds open, whose amount then leaves the held
-- counter held as its release would take it: the call before a re-run of
-- an Idempotency-Key under its bound request can have left its hold open
-- (its process stopped), and written over, its amount would stay counted
-- for good. The counter never goes below the new hold's granted
-- micro-credits (text its digits). A value that cannot be read is written
-- over all the same, its amount left to the counter.
local function hold_replace(held, open, id, value, granted, text)
  local digits, amount = hold_amount(redis.call('HGET', open, id))
  redis.call('HSET', open, id, value)
  if digits then held_lower(held, digits, amount, granted, text) end
end

-- Writes the hold hold_decide granted: its value, a field of the
-- organisation's hash of open holds, and the organisation's held counter.
-- Gives the amount held as decimal text.
local function hold_write(K, k, A, a, granted, short)
  -- The most asked, when that is what is held, is its own text when that
  -- is canonical (as the gateway sends it). INCRBY takes no other text of
  -- a whole number above 0 (no sign, exponent, point, space or leading
  -- zero), so its taking the text tells that; a text it refuses is counted
  -- as the amount's own digits. A counter it cannot add to (say a whole
  -- number written otherwise) fails the script there, before the value
  -- is written.
  local text = A[a + 2]
  if short or type(redis.pcall('INCRBY', K[k + 1], text)) ~= 'number' then
    text = micro_text(granted)
    redis.call('INCRBY', K[k + 1], text)
  end
  -- The hash has no lifetime of its own: Redis drops it once its last
  -- hold is released or swept, and it must never go while it lists one.
  if redis.call('HSETNX', K[k + 2], A[a + 3], text .. A[a + 4]) == 0 then
    hold_replace(K[k + 1], K[k + 2], A[a + 3], text .. A[a + 4], granted, text)
  end
  return text
end

-- Takes amount (text) back off the held counter key that hold_fast added
-- it to: a counter there was not before (held false) is not left at 0.
local function held_undo(key, held, amount)
  if held then redis.call('DECRBY', key, amount) else redis.call('DEL', key) end
end

-- Places the hold in full the common way, or nothing: for a caller that
-- read the held counter and the consumed mark already (stored, as for
-- hold_decide), when the most asked is held in full with no amount to
-- read but the balance. The counter's own INCRBY reads it (as a number,
-- with no text to convert) and checks the most is a whole number from 1
-- in canonical digits; that the counter was not negative, the most below
-- 2^53 (fewer than 16 digits), a least given readable and the mark one
-- the balance read saw are checked on their text. Gives the amount held
-- as decimal text, exactly as hold_decide and hold_write would hold and
-- write it; nil, with nothing written, for every other case, which those
-- then decide.
local function hold_fast(K, k, A, a, stored, s)
  local most, balance = A[a + 2], A[a + 1]
  if #most > 15 or #balance > 15 or string.byte(most, 1) == 48 then return nil end
  local least = A[a + 7]
  if least and least ~= '' and (#least > 15 or not string.find(least, '^%d+$')) then return nil end
  local held = stored[s + 1]
  if held and string.byte(held, 1) == 45 then return nil end
  local mark = K[k + 3] and stored[s + 2]
  if mark and not mark_seen(mark, A[a + 5]) then return nil end
  local b = tonumber(balance)
  if not b or b % 1 ~= 0 then return nil end
  local h = redis.pcall('INCRBY', K[k + 1], most)
  if type(h) ~= 'number' then return nil end
  if h > b or h >= kMicroLimit then
    held_undo(K[k + 1], held, most)
    return nil
  end
  -- A hash of another type fails the script with the counter as it was,
  -- as hold_write fails it; a hold already open under the same request is
  -- left to hold_write, which replaces it.
  local set = redis.pcall('HSETNX', K[k + 2], A[a + 3], most .. A[a + 4])
  if set ~= 1 then
    held_undo(K[k + 1], held, most)
    if type(set) == 'table' and set.err then return redis.error_reply(set.err) end
    return nil
  end
  return most
end
