-- Releases one credit hold as billing_release.lua does, wherever its
-- release placed it: when the organisation's hash has no such field, a
-- hold an earlier release placed is looked for under its own key.
-- KEYS[1] held counter of the organisation, KEYS[2] its hash of open
-- holds, KEYS[3] the value's own key and KEYS[4] the sorted set an earlier
-- release listed it in; ARGV[1] the request id, the hold's field, ARGV[2]
-- its member in that set, "<org>|<request>".
-- With KEYS[5], the organisation's consumed mark, the mark rises to
-- ARGV[3] ("<total>@<ms>"), as billing_release.lua raises it.
-- Replies the released micro-credits as decimal text, "0" when the hold was
-- already released.

--@lib release.lua

return hold_release(KEYS, ARGV, true)
