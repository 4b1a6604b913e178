-- One rate-limit decision for one user, taken atomically.
-- KEYS[1] the count of the current window (the window number is Unix ms
-- divided by the window), KEYS[2] cooldown end (Unix ms), KEYS[3] tier,
-- KEYS[4] violations (sorted set), KEYS[5] the count of the previous
-- window. All five share one hash tag.
-- ARGV[1] now (Unix ms), ARGV[2] limit per window, ARGV[3] window (ms),
-- ARGV[4] tier-1 cooldown (s), ARGV[5] tier-2 cooldown (s), ARGV[6]
-- violations allowed in the escalation window, ARGV[7] escalation window
-- (ms), ARGV[8] member of a violation, ARGV[9] quiet time after which tier
-- 2 falls back to tier 1 (ms).
-- Replies {allowed, retry seconds, tier, count, new violation}.

--@lib rate.lua

return rate_decide(KEYS, ARGV)
