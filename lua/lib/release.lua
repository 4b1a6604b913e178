--@lib amount.lua

-- The life, ms, of a consumed mark after it last rose (far longer than any
-- balance read waits for its hold). Text, as it is sent.
local kConsumedMarkLife = '600000'

-- True when the canonical digits a stand for more than the digits that
-- begin mark (a consumed mark, "<digits>@<ms>" or bare digits; none when
-- it begins otherwise). Where both have as many digits, mark whole
-- compares with a as its digits do: a is not above digits it begins.
local function above_mark(a, mark)
  local n = (string.find(mark, '%D') or #mark + 1) - 1
  if #a ~= n then return #a > n end
  return a > mark
end

-- Raises the organisation's consumed mark (its key mark) to total, the
-- total consumed a commit left on the balance row (canonical digits), set
-- at at (Unix ms, once the commit was written), as "<total>@<at>" living
-- the mark's life from then, unless it is higher already: the mark only
-- rises. Both are compared as text, so that no size is too large. A mark
-- that stays keeps what was left of its life (a bare mark of an earlier
-- release all of it).
local function raise_mark(mark, total, at)
  local before = redis.call('SET', mark, total .. '@' .. at, 'PX', kConsumedMarkLife, 'GET')
  if before and not above_mark(total, before) then
    local set_at = tonumber(string.match(before, '@(%d+)$') or at)
    local life = set_at + tonumber(kConsumedMarkLife) - tonumber(at)
    if life < 1 then life = 1 end
    redis.call('SET', mark, before, 'PX', string.format('%.0f', life))
  end
end

-- The hold in field id of the hash of open holds open, removed: its
-- amount as hold_amount gives it, false when there is none, nil (and the
-- field left) when its value cannot be read.
local function hold_take(open, id)
  local v = redis.call('HGET', open, id)
  if not v then return false end
  local digits, amount = hold_amount(v)
  if digits then redis.call('HDEL', open, id) end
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
      local v = redis.call('GET', KEYS[3])
      if v then
        digits, amount = hold_amount(v)
        if digits == nil then return redis.error_reply('billing: nilai hold tidak terbaca') end
        redis.call('DEL', KEYS[3])
      end
      redis.call('ZREM', KEYS[4], ARGV[2])
    end
  end

  local mk, ma = 3, 2
  if earlier then mk, ma = 5, 3 end
  if KEYS[mk] then raise_mark(KEYS[mk], ARGV[ma], ARGV[ma + 1]) end
  return held_lower(KEYS[1], digits, amount)
end

-- Releases holds this release placed whose calls are committed, riding
-- along with another script of their organisation (gateway_admit.lua):
-- K[k + 1] its held counter, K[k + 2] its hash of open holds, K[k + 3] its
-- consumed mark; A[a + 1] .. A[a + n] the request ids, then, when marked,
-- the highest total consumed their commits left and its time, raising the
-- mark as billing_release.lua does. The removal of a hold's field decides
-- that its amount leaves the counter, as there. A hold released before
-- releases nothing; one whose value cannot be read is left where it is
-- (the sweeper reports it), rather than failing the script it rides with.
local function holds_release(K, k, A, a, n, marked)
  if n == 1 then
    local digits, amount = hold_take(K[k + 2], A[a + 1])
    if marked then raise_mark(K[k + 3], A[a + 2], A[a + 3]) end
    if digits then held_lower(K[k + 1], digits, amount) end
    return
  end
  local ids = {}
  for i = 1, n do ids[i] = A[a + i] end
  local values = redis.call('HMGET', K[k + 2], unpack(ids))
  local gone, total = {}, 0
  for i = 1, n do
    local digits, amount
    if values[i] then digits, amount = hold_amount(values[i]) end
    if digits then
      gone[#gone + 1] = ids[i]
      if amount == true then amount = tonumber(digits) end
      -- Every amount is below 2^53; a sum that would not be is taken off
      -- in parts.
      if total >= kMicroLimit - amount then
        held_lower(K[k + 1], '', total)
        total = 0
      end
      total = total + amount
    end
  end
  if #gone > 0 then redis.call('HDEL', K[k + 2], unpack(gone)) end
  if marked then raise_mark(K[k + 3], A[a + n + 1], A[a + n + 2]) end
  if total > 0 then held_lower(K[k + 1], '', total) end
end
