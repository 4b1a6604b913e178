-- Places a credit hold when the organisation's open holds plus the estimate
-- stay within its balance.
-- KEYS[1] held counter of the organisation, KEYS[2] the hold's value,
-- KEYS[3] the set of all holds, KEYS[4] the hold's information.
-- ARGV[1] balance and ARGV[2] estimate, in micro-credits; ARGV[3] how long
-- the value, the information and the set are kept, ms; ARGV[4] the hold's
-- expiry score, Unix ms; ARGV[5] the member "<org>|<request>"; ARGV[6] the
-- information (JSON), written with the hold so the sweeper never finds one
-- without the other.
-- With KEYS[5], the organisation's consumed mark (the total consumed that
-- the latest released charge left on its balance row), and ARGV[7], the
-- total consumed the balance was read with: what the mark is above it was
-- charged after the read and is taken off the balance first; with ARGV[8]
-- (Unix ms) and KEYS[6], the mark's time record (see lib/amount.lua), as
-- well, a mark set before that time is taken as seen.
-- Replies 1 when the hold is granted (or nothing needs holding), 0 when it
-- is refused. Amounts are decimal text (see lib/amount.lua).

--@lib hold.lua

return hold_place(KEYS, ARGV)
