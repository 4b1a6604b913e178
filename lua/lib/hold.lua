--@lib amount.lua

-- micro(s), with digits too many for a number read as just below 2^53:
-- for a balance or the most a call may hold, holding against less than
-- was asked never spends credit that is not there. The second result is
-- true when the amount was so capped.
local function micro_capped(s)
  local n = micro(s)
  if n == nil and s and str_find(s, '^%d+$') then return kMicroLimit - 1, true end
  return n, false
end

-- An organisation's consumed mark "<amount>@<ms>": its amount, and when it
-- was set (Unix ms, taken once the commit that raised it was written). An
-- earlier release kept a bare amount (its time in a record of its own, not
-- read any more): that mark has no time (nil), nor has one whose time is no
-- number (it is then never taken as seen by a read for its time alone). A
-- mark that is not an amount gives false.
local function consumed_mark(s)
  if not s then return nil, nil end
  local value, at = str_match(s, '^(%d+)@(.*)$')
  local mark = micro(value or s)
  if mark == nil then return false, nil end
  if at and str_find(at, '^%d+$') then return mark, to_number(at) end
  return mark, nil
end

-- True when the consumed mark s is "<amount>@<ms>" with an amount that is
-- not above seen, the total consumed a balance read saw, both canonical
-- digits below 2^53: compared as text, neither read as a number. Any
-- other mark (false) is read in full.
local function mark_seen(s, seen)
  if #seen > 15 then return false end
  local amount = str_match(s, '^([1-9]%d*)@%d+$')
  -- The common mark: the one the read saw (canonical, as the match is).
  if amount == seen then return true end
  if not (str_find(seen, '^[1-9]%d*$') or seen == '0') then return false end
  if not amount then return str_find(s, '^0@%d+$') ~= nil end
  if #amount ~= #seen then return #amount < #seen end
  return amount <= seen
end

-- Decides a credit hold without writing anything; see billing_hold.lua for
-- its keys and arguments, which come here from K[k + 1] and A[a + 1] on.
-- stored, when given, holds the held counter and the consumed mark read by
-- the caller, from stored[s + 1] on (the counter a number once rides
-- lowered it). Gives the micro-credits to hold and
-- whether that is less than the most asked, false when the hold is
-- refused, or nil when an amount stored or given cannot be read.
-- Each amount is read once, as a number: a whole number from 0 (1 for the
-- most) below 2^53, as the gateway sends them and the scripts write them,
-- is what micro would make of it; only any other goes through micro.
local function hold_decide(K, k, A, a, stored, s)
  local most_text = A[a + 2]
  local most, short = to_number(most_text), false
  if not (most and most >= 1 and most < kMicroLimit and most % 1 == 0) then
    most, short = micro_capped(most_text)
    if most == nil then return nil end
    if most == 0 then return 0, false end
  end
  local least_text = A[a + 7]
  if least_text == '' then least_text = nil end
  -- All or nothing of more than 2^53 micro-credits cannot be held exactly.
  if short and not least_text then return false end

  local balance_text = A[a + 1]
  local balance = to_number(balance_text)
  if not (balance and balance >= 0 and balance < kMicroLimit and balance % 1 == 0) then
    balance = micro_capped(balance_text)
    if balance == nil then return nil end
  end
  local consumed = K[k + 3]
  if not stored then
    if consumed then
      stored = redis_call('MGET', K[k + 1], consumed)
    else
      stored = {redis_call('GET', K[k + 1])}
    end
    s = 0
  end
  -- The held counter is 0 whenever no hold is open.
  local held = stored[s + 1]
  if not held or held == '0' then
    held = 0
  else
    local text = held
    held = to_number(text)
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
  if mark_text and (#seen_text > 15 or str_match(mark_text, '^([1-9]%d*)@%d+$') ~= seen_text)
      and not mark_seen(mark_text, seen_text) then
    local mark, set_at = consumed_mark(mark_text)
    local seen = micro(seen_text)
    if not mark or seen == nil then return nil end
    if mark > seen then
      local since = A[a + 6]
      local seen_before = set_at and since and since ~= '' and set_at < to_number(since)
      if not seen_before then
        local unseen = mark - seen
        if unseen >= balance then balance = 0 else balance = balance - unseen end
      end
    end
  end
  -- Compared as differences: every term is below 2^53, a sum might not be.
  if held > balance then return false end
  local free = balance - held
  -- As much as asked when it fits; the least is read only when less would
  -- be held.
  if most <= free and not short then return most, false end
  local least = most
  if least_text then
    -- A least of 2^53 micro-credits or more cannot be held exactly.
    least = to_number(least_text)
    if not (least and least >= 0 and least < kMicroLimit and least % 1 == 0) then
      least = micro(least_text)
      if least == nil then return false end
    end
    if least > most then least = most end
  end
  if least > free then return false end
  -- What the balance leaves free when that is less than asked.
  if most > free then return free, true end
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
  local digits, amount = hold_amount(redis_call('HGET', open, id))
  redis_call('HSET', open, id, value)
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
  if short or type_of(redis_pcall('INCRBY', K[k + 1], text)) ~= 'number' then
    text = micro_text(granted)
    redis_call('INCRBY', K[k + 1], text)
  end
  -- The hash has no lifetime of its own: Redis drops it once its last
  -- hold is released or swept, and it must never go while it lists one.
  if redis_call('HSETNX', K[k + 2], A[a + 3], text .. A[a + 4]) == 0 then
    hold_replace(K[k + 1], K[k + 2], A[a + 3], text .. A[a + 4], granted, text)
  end
  return text
end

-- Takes amount (text) back off the held counter key that hold_fast added
-- it to: a counter there was not before (held false) is not left at 0.
local function held_undo(key, held, amount)
  if held then redis_call('DECRBY', key, amount) else redis_call('DEL', key) end
end

-- Places the hold in full the common way, or nothing: for a caller that
-- read the held counter and the consumed mark already (stored, as for
-- hold_decide; lowered when rides took holds off the counter since, which
-- is then a number not below 0), when the most asked is held in full with
-- no amount to read but the balance. The counter's own INCRBY reads it (as
-- a number, with no text to convert) and checks the most is a whole number
-- in canonical digits; that it is one from 1 below 2^53 (fewer than 16
-- digits), the counter not negative and the mark one the balance read saw
-- are checked on their text. Gives the amount held as decimal text,
-- exactly as hold_decide and hold_write would hold and write it; nil, with
-- nothing written, for every other case, which those then decide.
local function hold_fast(K, k, A, a, stored, s, lowered)
  local most, balance = A[a + 2], A[a + 1]
  if #most > 15 or #balance > 15 or (str_byte(most, 1) or 0) < 49 then return nil end
  local held = stored[s + 1]
  if not lowered and held and str_byte(held, 1) == 45 then return nil end
  local mark = K[k + 3] and stored[s + 2]
  if mark then
    -- The common mark: the total the read saw, at some time.
    local seen = A[a + 5]
    local n = #seen
    if not (n > 0 and str_byte(mark, n + 1) == 64 and str_find(mark, seen, 1, true) == 1)
        and not mark_seen(mark, seen) then
      return nil
    end
  end
  local b = to_number(balance)
  if not b or b % 1 ~= 0 then return nil end
  local h = redis_pcall('INCRBY', K[k + 1], most)
  if type_of(h) ~= 'number' then return nil end
  if h > b or h >= kMicroLimit then
    held_undo(K[k + 1], held, most)
    return nil
  end
  -- A hash of another type fails the script with the counter as it was,
  -- as hold_write fails it; a hold already open under the same request is
  -- left to hold_write, which replaces it.
  local set = redis_pcall('HSETNX', K[k + 2], A[a + 3], most .. A[a + 4])
  if set ~= 1 then
    held_undo(K[k + 1], held, most)
    if type_of(set) == 'table' and set.err then return redis.error_reply(set.err) end
    return nil
  end
  return most
end
