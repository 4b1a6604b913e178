-- Ends the bookkeeping of a call after its commit, in one step: the release
-- of its hold with its committed mark, exactly as billing_release.lua does
-- it, and its live count-out, exactly as live.lua does it.
--
-- ARGV[1 .. 4]: the number of keys and the number of arguments of each step
-- in this order: release, count-out; 0 and 0 for a step not asked. From
-- KEYS[1] and ARGV[5] on: each step's keys and arguments, in order.
-- Replies {released micro-credits as decimal text ("0" without a release),
-- live counters after the count-out (empty without one)}.

--@lib steps.lua
--@lib release.lua
--@lib live.lua

local part = step_reader(5)

local rk, ra = part(1)
local lk, la = part(2)
-- The release writes none of the live counters: both read at once.
local pre = read_at_once({rk and {rk[2], rk[1], rk[6]}, lk and {lk[1], lk[2], lk[3]}}, 2)
local released = '0'
if rk then released = hold_release(rk, ra, pre[1]) end
local counts = {}
if lk then counts = live_move(lk, la, pre[2]) end
return {released, counts}
