-- A script made of the steps of other scripts is told, for its i-th step,
-- the number of the step's keys in ARGV[2i - 1] and of its arguments in
-- ARGV[2i]; the steps' own keys and arguments follow from KEYS[1] and
-- ARGV[first] on, in step order. The reader gives the keys and arguments
-- of the steps, taken in order, or nothing for a step not asked (0 and 0).
local function step_reader(first)
  local nextKey, nextArg = 1, first
  return function(i)
    local nk, na = tonumber(ARGV[2 * i - 1]), tonumber(ARGV[2 * i])
    if nk == 0 and na == 0 then return nil end
    local k, a = {}, {}
    for j = 1, nk do k[j] = KEYS[nextKey + j - 1] end
    for j = 1, na do a[j] = ARGV[nextArg + j - 1] end
    nextKey, nextArg = nextKey + nk, nextArg + na
    return k, a
  end
end

-- The values the steps read, read in one MGET before any step runs, for a
-- script whose steps never write a key another step reads: each step then
-- sees what it would have read itself. lists[i] holds the keys step i
-- reads (nothing for a step not asked); the reply gives each asked step
-- its values in the same order. Should the read fail, nothing is given and
-- each step reads on its own.
local function read_at_once(lists, n)
  local keys = {}
  for i = 1, n do
    if lists[i] then
      for _, k in ipairs(lists[i]) do keys[#keys + 1] = k end
    end
  end
  local out = {}
  if #keys == 0 then return out end
  local ok, got = pcall(redis.call, 'MGET', unpack(keys))
  if not ok then return out end
  local at = 1
  for i = 1, n do
    if lists[i] then
      local values = {}
      for j = 1, #lists[i] do
        values[j] = got[at]
        at = at + 1
      end
      out[i] = values
    end
  end
  return out
end
