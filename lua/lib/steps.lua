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
