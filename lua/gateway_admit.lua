-- Admits one API call in one script: the caller's rate limit, the claim of
-- a new Idempotency-Key and the credit hold, each as its own script
-- decides it, in the order the gateway answers refusals. The first refusal
-- ends the script; nothing after it is done.
--
-- ARGV[1 .. 6]: the number of keys and of arguments of the rate limit
-- (ratelimit.lua), the claim (below) and the hold (billing_hold.lua), in
-- this order; 0 and 0 for a step not asked. ARGV[7]: '1' when the
-- organisation has no credit at all: the call is refused after the claim,
-- before any hold. From KEYS[1] and ARGV[8] on: each step's keys and
-- arguments, in that order.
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

--@lib rate.lua
--@lib hold.lua

local nr, ar, nc, ac, nh, ah = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4]),
  tonumber(ARGV[5]), tonumber(ARGV[6])
local rate = {1, 0, 0, 0, 0}
if nr > 0 or ar > 0 then
  local rk, ra = {}, {}
  for i = 1, nr do rk[i] = KEYS[i] end
  for i = 1, ar do ra[i] = ARGV[7 + i] end
  rate = rate_decide(rk, ra)
end
local function reply(outcome, granted)
  return {outcome, rate[1], rate[2], rate[3], rate[4], rate[5], granted or ''}
end
if rate[1] ~= 1 then return reply(1) end

-- The claim binds the key unless it is bound already, in one command; a
-- binding left empty counts as none.
local claim = nc > 0
if claim then
  local a = 7 + ar
  local binding = KEYS[nr + 1]
  local bound = redis.call('SET', binding, ARGV[a + 1], 'PX', ARGV[a + 2], 'NX', 'GET')
  if bound == '' then
    redis.call('SET', binding, ARGV[a + 1], 'PX', ARGV[a + 2])
  elseif bound then
    return reply(2)
  end
  redis.call('SET', KEYS[nr + 2], '1', 'PX', ARGV[a + 3])
end

if ARGV[7] == '1' then return reply(4) end
if nh == 0 and ah == 0 then return reply(0) end

local hk, ha = {}, {}
local k, a = nr + nc, 7 + ar + ac
for i = 1, nh do hk[i] = KEYS[k + i] end
for i = 1, ah do ha[i] = ARGV[a + i] end
local granted, short = hold_decide(hk, ha)
if granted == nil then return reply(6) end
if not granted then return reply(5) end
if granted == 0 then return reply(0, '0') end
return reply(0, hold_write(hk, ha, granted, short))
