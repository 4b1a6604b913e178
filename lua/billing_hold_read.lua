-- Reads one open hold's value, wherever its release placed it.
-- KEYS[1] the organisation's hash of open holds, ARGV[1] the request id,
-- the hold's field; KEYS[2] the value's own key, where an earlier release
-- kept it, read only when the hash has no such field.
-- Replies {1, value} for a field of the hash, {2, value} for a value under
-- its own key, or an empty array when the hold is in neither.

local v = redis_call('HGET', KEYS[1], ARGV[1])
if v then return {1, v} end
v = redis_call('GET', KEYS[2])
if v then return {2, v} end
return {}
