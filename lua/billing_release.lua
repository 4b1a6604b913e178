-- Releases one credit hold placed by this release, at the end of its
-- call: its amount leaves the organisation's held counter, which never
-- goes below 0.
-- KEYS[1] held counter of the organisation, KEYS[2] its hash of open
-- holds; ARGV[1] the request id, the hold's field.
-- With KEYS[3], the organisation's consumed mark, the mark rises to
-- ARGV[2], "<total>@<ms>": the total consumed the commit left on the
-- balance row (micro-credits) and when it was set (Unix ms, once the
-- commit was written); it lives the consumed mark's life from then (the
-- script's own, lib/release.lua), unless it is as high already.
-- The gateway runs it at the end of a call, once the call's commit is
-- written, when no admission of the organisation took the release along
-- (see holds_release in lib/release.lua); it is safe to run again (a hold released before releases
-- nothing). A hold an earlier release placed is released by
-- billing_release_any.lua.
-- Replies the released micro-credits as decimal text, "0" when the hold was
-- already released.

--@lib release.lua

return hold_release(KEYS, ARGV, false)
