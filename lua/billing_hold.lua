-- Places a credit hold of at most ARGV[2] and at least ARGV[7] (ARGV[2]
-- when absent or empty) when the organisation's open holds leave that much
-- of its balance: as much as they leave, up to the most.
-- KEYS[1] held counter of the organisation, KEYS[2] the organisation's
-- hash of open holds.
-- ARGV[1] balance, ARGV[2] the most and ARGV[7] the least to hold, in
-- micro-credits; ARGV[3] the request id, the hold's field in the hash;
-- ARGV[4] the rest of its value, "|<expiry ms>|..." as the sweeper reads it
-- (see HoldFields in src/billing/ledger.hpp), written after the amount
-- held. The hash lives while it lists a hold (lib/hold.lua).
-- With KEYS[3], the organisation's consumed mark (the total consumed that
-- the latest released charge left on its balance row), and ARGV[5], the
-- total consumed the balance was read with: what the mark is above it was
-- charged after the read and is taken off the balance first; with ARGV[6]
-- (Unix ms) as well, a mark set before that time is taken as seen. ARGV[5]
-- and ARGV[6] may be empty when ARGV[7] follows them.
-- Replies the micro-credits held as decimal text ("0" when nothing needs
-- holding), or the integer 0 when the hold is refused; an error, with
-- nothing written, when a stored amount cannot be read. Amounts are
-- integers below 2^53 (see lib/amount.lua): a balance or a most above that
-- counts as just below it, a least above it is refused. The least is read
-- only when less than the most would be held.

--@lib hold.lua

local granted, short = hold_decide(KEYS, 0, ARGV, 0)
if granted == nil then return redis.error_reply('billing: jumlah hold tidak terbaca') end
if not granted then return 0 end
if granted == 0 then return '0' end
return hold_write(KEYS, 0, ARGV, 0, granted, short)
