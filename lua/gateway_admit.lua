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
-- optionally, the number of releases riding along (below) and, when they
-- raise the consumed mark, the number of digits of its total ('0' when
-- they do not). From KEYS[1] and ARGV[2] on: each step's
-- keys and arguments, in that order, then the rides' arguments.
--
-- The rides: holds of calls this organisation committed since, ended here
-- before anything else is decided (so that their credit is free for this
-- call, and whatever this call is answered), as lib/release.lua's
-- holds_release ends them, with the hold's keys (the held counter, the
-- hash of open holds, the consumed mark); their arguments are the request
-- ids, then, when marked, the consumed mark of the highest total.
--
-- The rate limit's arguments may leave out the member of a violation when
-- the call holds or claims: the violation is then named after the request
-- id of the hold (else of the claim).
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

local nr, ar, nc, ac, nh, ah, none, rides, marked = str_byte(ARGV[1], 1, 9)
nr, ar, nc, ac, nh, ah = nr - 48, ar - 48, nc - 48, ac - 48, nh - 48, ah - 48
local no_credit = none == 49
local asks_rate = nr > 0 or ar > 0
local asks_hold = (nh > 0 or ah > 0) and not no_credit
-- Where each step's keys and arguments begin, less one.
local ca = 1 + ar
local hk, ha = nr + nc, 1 + ar + ac
if rides and rides > 48 and nh > 1 then rides = rides - 48 else rides = 0 end

-- What the rate limit, the rides and the hold read comes in one command:
-- the rate state (stored[1] .. stored[3]) when asked, then the held
-- counter and the consumed mark (stored[s + 1], stored[s + 2]).
local stored, s
if asks_hold or rides > 0 then
  local held, mark = KEYS[hk + 1], KEYS[hk + 3]
  if asks_rate and nr == 5 then
    s = 3
    if nh > 2 then
      stored = redis_call('MGET', KEYS[3], KEYS[2], KEYS[5], held, mark)
    else
      stored = redis_call('MGET', KEYS[3], KEYS[2], KEYS[5], held)
    end
  else
    s = 0
    if nh > 2 then stored = redis_call('MGET', held, mark) else stored = {redis_call('GET', held)} end
  end
end

-- The rides end before anything else is decided.
local lowered = false
if rides > 0 then
  local digits
  if marked and marked > 48 then digits = marked - 48 end
  lowered = holds_release(KEYS, hk, ARGV, ha + ah, rides, digits, stored, s)
end

local allowed, retry, tier, count, fresh = 1, 0, 0, 0, 0
if asks_rate then
  -- Without a member of its own, a violation is named after the request
  -- (the hold's request id, else the claim's).
  local member, named = ARGV[4], ar < 3
  if named then
    if ah > 2 then member = ARGV[ha + 3] else member = ARGV[ca + 1] end
  end
  allowed, retry, tier, count, fresh = rate_decide(KEYS, ARGV[2], ARGV[3], member, s == 3 and stored or nil, named)
end
if allowed ~= 1 then return {1, allowed, retry, tier, count, fresh, ''} end

-- The claim binds the key unless it is bound already, in one command; a
-- binding left empty counts as none.
if nc > 0 then
  local binding = KEYS[nr + 1]
  local bound = redis_call('SET', binding, ARGV[ca + 1], 'PX', ARGV[ca + 2], 'NX', 'GET')
  if bound == '' then
    redis_call('SET', binding, ARGV[ca + 1], 'PX', ARGV[ca + 2])
  elseif bound then
    return {2, allowed, retry, tier, count, fresh, ''}
  end
  redis_call('SET', KEYS[nr + 2], '1', 'PX', ARGV[ca + 3])
end

if no_credit then return {4, allowed, retry, tier, count, fresh, ''} end
if not asks_hold then return {0, allowed, retry, tier, count, fresh, ''} end

-- The hold's keys and arguments come next: those it may leave out are
-- simply not there (empty when rides follow).
do
  local held = hold_fast(KEYS, hk, ARGV, ha, stored, s, lowered)
  if type_of(held) == 'table' then return held end
  if held then
    if asks_rate and (tier == 1 or tier == 2 or tier == 0) then return count * 10 + tier end
    return {0, allowed, retry, tier, count, fresh, held}
  end
end
local granted, short = hold_decide(KEYS, hk, ARGV, ha, stored, s)
if granted == nil then return {6, allowed, retry, tier, count, fresh, ''} end
if not granted then return {5, allowed, retry, tier, count, fresh, ''} end
if granted == 0 then return {0, allowed, retry, tier, count, fresh, '0'} end
local held = hold_write(KEYS, hk, ARGV, ha, granted, short)
if asks_rate and held == ARGV[ha + 2] and (tier == 1 or tier == 2 or tier == 0) then return count * 10 + tier end
return {0, allowed, retry, tier, count, fresh, held}
