-- Releases one credit hold: its value leaves the organisation's held
-- counter, which never goes below 0.
-- KEYS[1] held counter of the organisation, KEYS[2] the hold's value,
-- KEYS[3] the organisation's set of holds; ARGV[1] the member
-- "<org>|<request>".
-- With ARGV[2] (the usage row's id) not empty, the hold's key becomes the
-- request's committed mark "=<row id>" for the committed mark's life, else
-- it is deleted. With KEYS[4], the organisation's consumed mark, the mark
-- rises to ARGV[3], the total consumed the commit left on the balance row
-- (micro-credits), set at ARGV[4] (Unix ms, once the commit was written),
-- as "<mark>@<ms>", and lives the consumed mark's life from then, unless it
-- is higher already. Both lives are the script's own (lib/release.lua).
-- The gateway runs it as the end of each call, once the call's commit is
-- written; it is safe to run again (a hold released before releases
-- nothing).
-- Replies the released micro-credits as decimal text, "0" when the hold was
-- already released.

--@lib release.lua

return hold_release(KEYS, ARGV)
