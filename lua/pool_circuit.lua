-- The circuit breaker of upstream accounts. Every look at a circuit that
-- may change it, and every outcome recorded against it, is one step here,
-- so that the processes sharing an account change its circuit one after
-- the other and never lose each other's changes.
--
-- A record is the JSON object
--   {"state":..,"cooldown_until_ms":..,"failures":..,"last_error":..,"changed_at_ms":..}
-- (members after state left out when 0 or empty). changed_at_ms is when the
-- circuit last opened or closed again: a call that began before it speaks
-- of a state that has since ended. A missing or unreadable record is
-- rebuilt from the account row's mirror, which the caller passes along.
-- Records live ARGV[3] seconds from their last change. All times are the
-- caller's clock in Unix milliseconds (ARGV[2]).
--
-- ARGV[1] names the step:
--
-- 'admit': KEYS are the n circuit records, then the n probe markers, of
-- the candidates; ARGV[4] is the probe marker's life in milliseconds, then
-- three per candidate: the row's state, failure count and cooldown end
-- (ms, 0 for none). A record rebuilt from a row that is not CLOSED is
-- written back, so every process sees the same from then on. Returns per
-- candidate 3 (closed with no failure counted: let through), 1 (closed with
-- failures counted: let through), 0 (open and cooling down, or another
-- caller holds the probe) or 2 (cooled down: this call is the one probe,
-- and the marker, which holds the time its life ends, now says so). The
-- keys of one candidate share a hash slot; a caller on a cluster asks for
-- one candidate at a time.
--
-- 'fail': KEYS are the record and the probe marker; ARGV[4] the call's
-- start, ARGV[5] '1' for the probe, ARGV[6] the kind ('other', 'rate',
-- 'credential'), ARGV[7] how long it opens the circuit (ms), ARGV[8] the
-- failures that open it, ARGV[9] the error text, ARGV[10..12] the row's
-- state, failure count and cooldown end.
--   credential: open for ARGV[7], whatever the state;
--   open: only the probe's failure counts, and opens it again for ARGV[7];
--   closed: a call that began before the circuit closed again counts
--   nothing; a rate limit opens it for ARGV[7]; any other failure is
--   counted, and the ARGV[8]th in a row opens it for ARGV[7].
--
-- 'succeed': KEYS and ARGV[4..5] as for 'fail', then ARGV[6..8] the row's
-- state, failure count and cooldown end. The probe's success closes an open
-- circuit and counts from zero; no other success changes an open one. A
-- success resets the failures of a closed one.
--
-- 'fail' and 'succeed' return the record as written, or 0 when nothing
-- changed.

local function number(v)
  return to_number(v) or 0
end

local function decode(raw)
  if not raw then
    return nil
  end
  local ok, rec = pcall(cjson.decode, raw)
  if not ok or type_of(rec) ~= 'table' or type_of(rec.state) ~= 'string' or rec.state == '' then
    return nil
  end
  return {
    state = rec.state,
    cooldown = number(rec.cooldown_until_ms),
    failures = number(rec.failures),
    last_error = type_of(rec.last_error) == 'string' and rec.last_error or '',
    changed = number(rec.changed_at_ms),
  }
end

local function encode(rec)
  local out = '{"state":' .. cjson.encode(rec.state)
  if rec.cooldown ~= 0 then
    out = out .. string.format(',"cooldown_until_ms":%d', rec.cooldown)
  end
  if rec.failures ~= 0 then
    out = out .. string.format(',"failures":%d', rec.failures)
  end
  if rec.last_error ~= '' then
    out = out .. ',"last_error":' .. cjson.encode(rec.last_error)
  end
  if rec.changed ~= 0 then
    out = out .. string.format(',"changed_at_ms":%d', rec.changed)
  end
  return out .. '}'
end

-- The stored record, or the row's mirror of it (and whether it was stored).
local function load(key, row_state, row_failures, row_cooldown)
  local rec = decode(redis_call('GET', key))
  if rec then
    return rec, true
  end
  local state = row_state
  if not state or state == '' then
    state = 'CLOSED'
  end
  return {state = state, cooldown = number(row_cooldown), failures = number(row_failures), last_error = '',
          changed = 0}, false
end

local op = ARGV[1]
local now = number(ARGV[2])
local life = number(ARGV[3])

local function save(key, rec)
  local text = encode(rec)
  redis_call('SET', key, text, 'EX', life)
  return text
end

if op == 'admit' then
  local n = #KEYS / 2
  local probe_life = number(ARGV[4])
  local out = {}
  for i = 1, n do
    local at = 4 + 3 * (i - 1)
    local rec, stored = load(KEYS[i], ARGV[at + 1], ARGV[at + 2], ARGV[at + 3])
    if not stored and rec.state ~= 'CLOSED' then
      save(KEYS[i], rec)
    end
    if rec.state == 'CLOSED' then
      if rec.failures == 0 then out[i] = 3 else out[i] = 1 end
    elseif rec.state == 'OPEN' and now < rec.cooldown then
      out[i] = 0
    else
      -- Cooled down (or a state this script does not write): half open.
      -- One call goes as the probe; the marker holds the others back until
      -- the probe is answered or the marker's life ends.
      local claimed = to_number(redis_call('GET', KEYS[n + i]))
      if claimed and claimed > now then
        out[i] = 0
      else
        -- The marker says until when it holds; Redis drops it a minute
        -- after that, which only tidies up.
        redis_call('SET', KEYS[n + i], string.format('%d', now + probe_life), 'PX', probe_life + 60000)
        out[i] = 2
      end
    end
  end
  return out
end

local started = number(ARGV[4])
local probe = ARGV[5] == '1'

if op == 'fail' then
  local kind = ARGV[6]
  local wait = number(ARGV[7])
  local threshold = number(ARGV[8])
  local rec = load(KEYS[1], ARGV[10], ARGV[11], ARGV[12])
  if kind == 'credential' then
    rec.state = 'OPEN'
    rec.cooldown = now + wait
    rec.changed = now
  elseif rec.state ~= 'CLOSED' then
    if not probe then
      return 0
    end
    rec.state = 'OPEN'
    rec.cooldown = now + wait
    rec.changed = now
    if kind ~= 'rate' and rec.failures < threshold then
      rec.failures = threshold
    end
  elseif started < rec.changed then
    return 0
  elseif kind == 'rate' then
    rec.state = 'OPEN'
    rec.cooldown = now + wait
    rec.changed = now
  else
    rec.failures = rec.failures + 1
    if rec.failures >= threshold then
      rec.state = 'OPEN'
      rec.cooldown = now + wait
      rec.changed = now
    end
  end
  rec.last_error = ARGV[9]
  if probe then
    redis_call('DEL', KEYS[2])
  end
  return save(KEYS[1], rec)
end

if op == 'succeed' then
  local rec, stored = load(KEYS[1], ARGV[6], ARGV[7], ARGV[8])
  if rec.state == 'CLOSED' then
    if rec.failures == 0 and rec.cooldown == 0 and (stored or rec.last_error == '') then
      return 0
    end
  elseif probe then
    rec.changed = now
    redis_call('DEL', KEYS[2])
  else
    return 0
  end
  rec.state = 'CLOSED'
  rec.cooldown = 0
  rec.failures = 0
  rec.last_error = ''
  return save(KEYS[1], rec)
end

return redis.error_reply('pool_circuit: unknown step ' .. tostring(op))
