-- Releases one credit hold: its amount leaves the organisation's held
-- counter, which never goes below 0.
-- KEYS[1] held counter of the organisation, KEYS[2] its hash of open
-- holds; ARGV[1] the request id, the hold's field. A hold an earlier
-- release placed has its value under KEYS[3] and is listed in the sorted
-- set KEYS[4] as ARGV[2], "<org>|<request>": looked for there only when
-- the hash has no such field.
-- With KEYS[5], the organisation's consumed mark, the mark rises to
-- ARGV[3], the total consumed the commit left on the balance row
-- (micro-credits), set at ARGV[4] (Unix ms, once the commit was written),
-- as "<mark>@<ms>", and lives the consumed mark's life from then (the
-- script's own, lib/release.lua), unless it is higher already.
-- The gateway runs it as the end of each call, once the call's commit is
-- written; it is safe to run again (a hold released before releases
-- nothing).
-- Replies the released micro-credits as decimal text, "0" when the hold was
-- already released.

--@lib release.lua

return hold_release(KEYS, ARGV)
