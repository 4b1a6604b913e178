-- Moves the live-call counters by one call: all calls, the account's and
-- the model's, in one step. A counter never goes below 0, and each lives
-- ARGV[2] milliseconds from this change, so a count left behind by a
-- process that died mid-call fades on its own.
-- KEYS[1] global counter, KEYS[2] account counter, KEYS[3] model counter.
-- ARGV[1] the change (1 or -1), ARGV[2] the life in milliseconds.
-- Returns the three new values in key order.

--@lib live.lua

return live_move(KEYS, ARGV)
