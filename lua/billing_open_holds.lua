-- Lists an organisation's open holds: KEYS[1] its hash of open holds.
-- Replies each field (the request id) and its value, in turn.

return redis.call('HGETALL', KEYS[1])
