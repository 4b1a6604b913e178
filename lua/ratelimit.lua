-- One rate-limit decision for one user, taken atomically.
-- KEYS[1] the count of the current window (the window number is Unix ms
-- divided by the window), KEYS[2] cooldown end (Unix ms), KEYS[3] tier,
-- KEYS[4] violations (sorted set), KEYS[5] the count of the previous
-- window. All five share one hash tag.
-- ARGV[1] now (Unix ms), ARGV[2] limit per window, ARGV[3] member of a
-- violation. The window, cooldowns and escalation are the limiter's fixed
-- terms (lib/rate.lua).
-- Replies {allowed, retry seconds, tier, count, new violation}.

--@lib rate.lua

return {rate_decide(KEYS, ARGV[1], ARGV[2], ARGV[3])}
