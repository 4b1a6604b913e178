--@lib counter.lua

-- A circuit that needs no look before a call: its record says CLOSED with
-- no failure counted, or there is no record and the account's stored state
-- ('1' in row_closed) is CLOSED.
local function pick_plainly_closed(raw, row_closed)
  if not raw then
    return row_closed == '1'
  end
  local ok, rec = pcall(cjson.decode, raw)
  return ok and type(rec) == 'table' and rec.state == 'CLOSED' and (tonumber(rec.failures) or 0) == 0
end

-- See pool_select.lua for the keys, arguments and reply. Every counter the
-- step may move is read in its one read; pre, when given, holds the values
-- of all of KEYS read by the caller.
local function pool_pick(KEYS, ARGV, pre)
  local mode = ARGV[2] or ''
  local circuits = string.find(mode, 'circuits', 1, true) ~= nil
  local live = string.find(mode, 'live', 1, true) ~= nil
  local width = 1
  if circuits then width = width + 1 end
  local fixed = 0
  if live then
    width = width + 1
    fixed = 2
  end
  local n = math.floor((#KEYS - fixed) / width)
  if n < 1 then
    return 0
  end
  local read = n
  if circuits then read = 2 * n end
  local values = pre or redis.call('MGET', unpack(KEYS, 1, live and #KEYS or read))
  if circuits then
    for i = 1, n do
      if not pick_plainly_closed(values[n + i], ARGV[3 + i]) then
        return 0
      end
    end
  end
  local best, least = 1, nil
  for i = 1, n do
    local c = tonumber(values[i]) or 0
    if least == nil or c < least then
      best, least = i, c
    end
  end
  -- The rise keeps the counter's life unless a new one is given.
  local ttl = tonumber(ARGV[1]) or 0
  if ttl > 0 then
    redis.call('SET', KEYS[best], least + 1, 'EX', ttl)
  else
    redis.call('SET', KEYS[best], least + 1, 'KEEPTTL')
  end
  if live then
    local global = read + 1
    local life = tonumber(ARGV[3])
    for _, i in ipairs({global, global + 1, global + 1 + best}) do
      live_write(KEYS[i], values[i], 1, life)
    end
  end
  return best
end
