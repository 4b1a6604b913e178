-- Admits one API call in one script: the caller's rate limit, the claim of
-- a new Idempotency-Key and the credit hold, each as its own script
-- decides it, in the order the gateway answers refusals. The first refusal
-- ends the script; nothing after it is done.
--
-- ARGV[1]: one character per count, the character '0' plus the count:
-- the number of keys and of arguments of the rate limit (ratelimit.lua),
-- the claim (below) and the hold (billing_hold.lua), in this order (0 and
-- 0 for a step not asked), then '1' when the organisation has no credit at
-- all: the call is refused after the claim, before any hold; then,
-- optionally, the number of releases riding along (below) and '1' when
-- they raise the consumed mark. From KEYS[1] and ARGV[2] on: each step's
-- keys and arguments, in that order, then the rides' arguments.
--
-- The rides: holds of calls this organisation committed since, ended here
-- before anything else is decided (so that their credit is free for this
-- call, and whatever this call is answered), as lib/release.lua's
-- holds_release ends them, with the hold's keys (the held counter, the
-- hash of open holds, the consumed mark); their arguments are the request
-- ids, then the highest total consumed and its time when marked.
--
-- The claim: KEYS binding, in-flight mark of the request; ARGV request id,
-- the binding's and the mark's lives in milliseconds. A key bound before
-- is left alone (outcome 2): the caller claims it the long way.
--
-- Replies {outcome, allowed, retry seconds, tier, count, new violation,
-- micro-credits held}; outcome 0 admitted, 1 rate limited, 2 claimed
-- before, 4 no credit, 5 hold refused, 6 hold failed (a stored amount that
-- cannot be read; the claim stands, as the claim's own script leaves it).
-- The amount held is decimal text, "" when no hold was asked.
-- The common answer is shorter, as a table reply costs the server several
-- times what an integer does: a call admitted with its rate limit asked and
-- passed (no new violation, tier 0 to 2) and the most asked held in full
-- is answered count * 10 + tier alone.

--@lib rate.lua
--@lib hold.lua
--@lib release.lua

local head = ARGV[1]
local nr, ar, nc, ac, nh, ah, none = string.byte(head, 1, 7)
nr, ar, nc, ac, nh, ah = nr - 48, ar - 48, nc - 48, ac - 48, nh - 48, ah - 48
local no_credit = none == 49
local asks_rate = nr > 0 or ar > 0
local asks_hold = (nh > 0 or ah > 0) and not no_credit
-- Where each step's keys and arguments begin, less one.
local ca = 1 + ar
local hk, ha = nr + nc, 1 + ar + ac

-- The rides end before anything else is read.
local rides = string.byte(head, 8)
if rides and rides > 48 and nh > 1 then
  holds_release(KEYS, hk, ARGV, ha + ah, rides - 48, string.byte(head, 9) == 49)
end

-- What the rate limit and the hold read comes in one command: the rate
-- state, then the held counter and the consumed mark.
local rate_stored, hold_stored
if asks_rate and asks_hold and nr == 5 then
  local v
  if nh > 2 then
    v = redis.call('MGET', KEYS[3], KEYS[2], KEYS[1], KEYS[5], KEYS[hk + 1], KEYS[hk + 3])
  else
    v = redis.call('MGET', KEYS[3], KEYS[2], KEYS[1], KEYS[5], KEYS[hk + 1])
  end
  rate_stored = v
  hold_stored = v
end

local allowed, retry, tier, count, fresh = 1, 0, 0, 0, 0
if asks_rate then allowed, retry, tier, count, fresh = rate_decide(KEYS, ARGV[2], ARGV[3], ARGV[4], rate_stored) end
if allowed ~= 1 then return {1, allowed, retry, tier, count, fresh, ''} end

-- The claim binds the key unless it is bound already, in one command; a
-- binding left empty counts as none.
if nc > 0 then
  local binding = KEYS[nr + 1]
  local bound = redis.call('SET', binding, ARGV[ca + 1], 'PX', ARGV[ca + 2], 'NX', 'GET')
  if bound == '' then
    redis.call('SET', binding, ARGV[ca + 1], 'PX', ARGV[ca + 2])
  elseif bound then
    return {2, allowed, retry, tier, count, fresh, ''}
  end
  redis.call('SET', KEYS[nr + 2], '1', 'PX', ARGV[ca + 3])
end

if no_credit then return {4, allowed, retry, tier, count, fresh, ''} end
if not asks_hold then return {0, allowed, retry, tier, count, fresh, ''} end

-- The hold's keys and arguments come next: those it may leave out are
-- simply not there (empty when rides follow).
if hold_stored then
  local held = hold_fast(KEYS, hk, ARGV, ha, hold_stored, 4)
  if type(held) == 'table' then return held end
  if held then
    if asks_rate and (tier == 1 or tier == 2 or tier == 0) then return count * 10 + tier end
    return {0, allowed, retry, tier, count, fresh, held}
  end
end
local granted, short = hold_decide(KEYS, hk, ARGV, ha, hold_stored, 4)
if granted == nil then return {6, allowed, retry, tier, count, fresh, ''} end
if not granted then return {5, allowed, retry, tier, count, fresh, ''} end
if granted == 0 then return {0, allowed, retry, tier, count, fresh, '0'} end
local held = hold_write(KEYS, hk, ARGV, ha, granted, short)
if asks_rate and held == ARGV[ha + 2] and (tier == 1 or tier == 2 or tier == 0) then return count * 10 + tier end
return {0, allowed, retry, tier, count, fresh, held}
