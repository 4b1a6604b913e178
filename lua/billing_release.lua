-- Releases one credit hold: its value leaves the organisation's held
-- counter, which never goes below 0.
-- KEYS[1] held counter of the organisation, KEYS[2] the hold's value,
-- KEYS[3] the set of all holds, KEYS[4] the hold's information; ARGV[1]
-- the member "<org>|<request>".
-- With KEYS[5], the request's committed mark, the mark is set in the same
-- step to ARGV[2] (the usage row's id) for ARGV[3] milliseconds; with
-- KEYS[6] as well, the organisation's consumed mark rises to ARGV[4], the
-- total consumed the commit left on the balance row (micro-credits), and
-- lives ARGV[5] milliseconds from then, unless it is higher already; with
-- KEYS[7], the mark's time record, "<mark>@<server's time, Unix ms>", is
-- set beside it. The mark itself stays a bare integer for every build's
-- scripts.
-- The gateway runs it as the end of each call, once the call's commit is
-- written; it is safe to run again (a hold released before releases
-- nothing).
-- Replies the released micro-credits as decimal text, "0" when the hold was
-- already released.

--@lib release.lua

return hold_release(KEYS, ARGV)
