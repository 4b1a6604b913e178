-- Places a credit hold of at most ARGV[2] and at least ARGV[8] (ARGV[2]
-- when absent or empty) when the organisation's open holds leave that much
-- of its balance: as much as they leave, up to the most.
-- KEYS[1] held counter of the organisation, KEYS[2] the hold's value,
-- KEYS[3] the organisation's set of holds.
-- ARGV[1] balance, ARGV[2] the most and ARGV[8] the least to hold, in
-- micro-credits; ARGV[3] the hold's expiry score, Unix ms; ARGV[4] the
-- member "<org>|<request>"; ARGV[5] what the hold is for, "|..." as the
-- sweeper reads it (see lib/hold.lua), written after the amount held. The
-- value is kept for the script's own time (lib/hold.lua); the set lives
-- while it lists a hold.
-- With KEYS[4], the organisation's consumed mark (the total consumed that
-- the latest released charge left on its balance row), and ARGV[6], the
-- total consumed the balance was read with: what the mark is above it was
-- charged after the read and is taken off the balance first; with ARGV[7]
-- (Unix ms) as well, a mark set before that time is taken as seen. ARGV[6]
-- and ARGV[7] may be empty when ARGV[8] follows them.
-- Replies the micro-credits held as decimal text ("0" when nothing needs
-- holding), or the integer 0 when the hold is refused; an error, with
-- nothing written, when a stored amount cannot be read. Amounts are
-- integers below 2^53 (see lib/amount.lua): a balance or a most above that
-- counts as just below it, a least above it is refused.

--@lib hold.lua

local granted, short = hold_decide(KEYS, 0, ARGV, 0)
if granted == nil then return redis.error_reply('billing: jumlah hold tidak terbaca') end
if not granted then return 0 end
if granted == 0 then return '0' end
return hold_write(KEYS, 0, ARGV, 0, granted, short)
