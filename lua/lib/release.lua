--@lib amount.lua

-- The life, ms, of a consumed mark after it last rose (far longer than any
-- balance read waits for its hold). Text, as it is sent.
local kConsumedMarkLife = '600000'

-- True when the consumed mark value ("<digits>@<ms>", as a release sets
-- it; n the number of its digits) stands for more than the mark before it
-- ("<digits>@<ms>", the bare digits of an earlier release, or anything
-- else, which it replaces): its total has more digits, or as many and the
-- whole is above as text (at the same total, a later time moves the mark
-- on; a read that began in between saw that total all the same). Neither
-- is read as a number, so that no size is too large.
local function mark_above(value, n, before)
  -- The common mark before has as many digits: no need to count them.
  if str_byte(before, n + 1) ~= 64 then
    local m = (str_find(before, '%D') or #before + 1) - 1
    if n ~= m then return n > m end
  end
  return value > before
end

-- Raises the organisation's consumed mark (its key mark) to value, "<total
-- consumed a commit left on the balance row, canonical digits>@<Unix ms,
-- once the commit was written>" (n the number of those digits, counted
-- here when not given), living the mark's life from then, unless it is as
-- high already: the mark only rises, and one that stays keeps what is left
-- of its life. before is the mark as this script read it (false: none);
-- the mark is read here when it is not given. Gives the mark as it is
-- after.
local function raise_mark(mark, value, n, before)
  if before == nil then before = redis_call('GET', mark) end
  if before and not mark_above(value, n or str_find(value, '@', 1, true) - 1, before) then return before end
  redis_call('SET', mark, value, 'PX', kConsumedMarkLife)
  return value
end

-- The hold in field id of the hash of open holds open, removed: its
-- amount as hold_amount gives it, false when there is none, nil (and the
-- field left) when its value cannot be read.
local function hold_take(open, id)
  local v = redis_call('HGET', open, id)
  if not v then return false end
  local digits, amount = hold_amount(v)
  if digits then redis_call('HDEL', open, id) end
  return digits, amount
end

-- Releases one credit hold; see billing_release.lua and
-- billing_release_any.lua for its keys, arguments and reply. With earlier,
-- a hold an earlier release placed is looked for as well (its keys and
-- member come after the hash and the request id, the consumed mark's key
-- and arguments after them). The removal of the hold's field (or value)
-- decides that its amount leaves the held counter, so a hold released
-- twice, by the gateway and the sweeper at once say, is released once. A
-- value that cannot be read fails the script with the hold and the counter
-- as they were.
local function hold_release(KEYS, ARGV, earlier)
  local digits, amount = hold_take(KEYS[2], ARGV[1])
  if digits == nil then return redis.error_reply('billing: nilai hold tidak terbaca') end
  if not digits then
    digits, amount = '0', 0
    if earlier then
      -- A hold an earlier release placed: its value under a key of its
      -- own, listed in the organisation's sorted set.
      local v = redis_call('GET', KEYS[3])
      if v then
        digits, amount = hold_amount(v)
        if digits == nil then return redis.error_reply('billing: nilai hold tidak terbaca') end
        redis_call('DEL', KEYS[3])
      end
      redis_call('ZREM', KEYS[4], ARGV[2])
    end
  end

  local mk, ma = 3, 2
  if earlier then mk, ma = 5, 3 end
  if KEYS[mk] then raise_mark(KEYS[mk], ARGV[ma]) end
  return (held_lower(KEYS[1], digits, amount))
end

-- Releases holds this release placed whose calls are committed, riding
-- along with another script of their organisation (gateway_admit.lua):
-- K[k + 1] its held counter, K[k + 2] its hash of open holds, K[k + 3] its
-- consumed mark; A[a + 1] .. A[a + n] the request ids, then, when marked,
-- the consumed mark of the highest total their commits left (digits the
-- number of digits of that total, or none when not marked), raising the
-- mark as billing_release.lua does. stored holds the counter and the mark
-- as the script read them before, at stored[s + 1] and stored[s + 2]; they
-- are brought up to date here (the counter as a number once lowered, which
-- the result tells). The removal of a hold's field decides that its amount
-- leaves the counter, as there. A hold released before releases nothing;
-- one whose value cannot be read is left where it is (the sweeper reports
-- it), rather than failing the script it rides with.
local function holds_release(K, k, A, a, n, digits, stored, s)
  if digits then stored[s + 2] = raise_mark(K[k + 3], A[a + n + 1], digits, stored[s + 2]) end
  if n == 1 then
    local taken, amount = hold_take(K[k + 2], A[a + 1])
    if not taken then return false end
    local _, after = held_lower(K[k + 1], taken, amount)
    if after then stored[s + 1] = after end
    return after ~= nil
  end
  local ids = {}
  for i = 1, n do ids[i] = A[a + i] end
  local values = redis_call('HMGET', K[k + 2], unpack(ids))
  local gone, total, after, _ = {}, 0, nil, nil
  for i = 1, n do
    local taken, amount
    if values[i] then taken, amount = hold_amount(values[i]) end
    if taken then
      gone[#gone + 1] = ids[i]
      if amount == true then amount = to_number(taken) end
      -- Every amount is below 2^53; a sum that would not be is taken off
      -- in parts.
      if total >= kMicroLimit - amount then
        _, after = held_lower(K[k + 1], '', total)
        total = 0
      end
      total = total + amount
    end
  end
  if #gone > 0 then redis_call('HDEL', K[k + 2], unpack(gone)) end
  if total > 0 then _, after = held_lower(K[k + 1], '', total) end
  if after then stored[s + 1] = after end
  return after ~= nil
end
