-- Admits one API call in one step: the caller's rate limit, the claim of a
-- new Idempotency-Key, the credit hold and the choice of the upstream
-- account with its live count, each exactly as its own script decides it,
-- in the order the gateway answers refusals. The first refusal ends the
-- step; nothing after it is done.
--
-- ARGV[1 .. 8]: the number of keys and the number of arguments of each
-- step in this order: rate limit (ratelimit.lua), claim (below), hold
-- (billing_hold.lua), pick (pool_select.lua); 0 and 0 for a step not asked.
-- ARGV[9]: '1' when the organisation has no credit at all: the call is
-- refused after the claim, before any hold.
-- From KEYS[1] and ARGV[10] on: each step's keys and arguments, in order.
--
-- The claim: KEYS binding, in-flight mark of the request; ARGV request id,
-- the binding's and the mark's lives in milliseconds. A key bound before
-- is left alone (outcome 2): the caller claims it the long way.
--
-- Replies {outcome, allowed, retry seconds, tier, count, new violation,
-- chosen position, rate-limit error, micro-credits held}; outcome 0
-- admitted, 1 rate limited, 2 claimed before, 3 claim failed, 4 no credit,
-- 5 hold refused, 6 hold failed. A rate-limit step that fails lets the call
-- through (its error in the eighth element); a pick that fails chooses
-- nothing (0). The hold grants what billing_hold.lua grants (its amount as
-- decimal text, "" when no hold was asked).

--@lib steps.lua
--@lib rate.lua
--@lib hold.lua
--@lib pick.lua

local function claim_fresh(KEYS, ARGV, pre)
  local bound
  if pre then bound = pre[1] else bound = redis.call('GET', KEYS[1]) end
  if bound and bound ~= '' then return 0 end
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  redis.call('SET', KEYS[2], '1', 'PX', ARGV[3])
  return 1
end

local part = step_reader(10)

local rk, ra = part(1)
local ck, ca = part(2)
local hk, ha = part(3)
local pk, pa = part(4)
-- The rate limit writes only its window, tier and cooldown, the claim its
-- binding and mark, the hold its own keys: what each step reads is read
-- for all of them at once.
local pre = read_at_once({rk and {rk[3], rk[2]}, ck and {ck[1]}, hk and {hk[1], hk[5], hk[6]}, pk}, 4)

local rate = {1, 0, 0, 0, 0}
local rateError = ''
if rk then
  local ok, r = pcall(rate_decide, rk, ra, pre[1])
  if ok then rate = r else rateError = type(r) == 'table' and tostring(r.err) or tostring(r) end
end
local granted = ''
local function reply(outcome, chosen)
  return {outcome, rate[1], rate[2], rate[3], rate[4], rate[5], chosen or 0, rateError, granted}
end
if rate[1] ~= 1 then return reply(1) end

if ck then
  local ok, r = pcall(claim_fresh, ck, ca, pre[2])
  if not ok then return reply(3) end
  if r == 0 then return reply(2) end
end

if ARGV[9] == '1' then return reply(4) end

if hk then
  local ok, r = pcall(hold_place, hk, ha, pre[3])
  if not ok then return reply(6) end
  if not r then return reply(5) end
  granted = r
end

local chosen = 0
if pk then
  local ok, r = pcall(pool_pick, pk, pa, pre[4])
  if ok then chosen = r end
end
return reply(0, chosen)
