-- One POST per call with the body and bearer key from the environment
-- (QV_BENCH_BODY, QV_BENCH_KEY); at the end one line of figures:
-- "QV <requests> <non-2xx> <socket errors> <p50 us> <p99 us> <duration us>".
-- QV_BENCH_KEY may list several keys, comma-separated: each call then takes
-- the next one.
wrk.method = "POST"
wrk.body = os.getenv("QV_BENCH_BODY")
wrk.headers["Content-Type"] = "application/json"

local keys = {}
for k in string.gmatch(os.getenv("QV_BENCH_KEY"), "[^,]+") do keys[#keys + 1] = k end
wrk.headers["Authorization"] = "Bearer " .. keys[1]

if #keys > 1 then
  local n = 0
  request = function()
    n = n + 1
    wrk.headers["Authorization"] = "Bearer " .. keys[n % #keys + 1]
    return wrk.format()
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("QV %d %d %d %d %d %d\n", summary.requests, e.status,
    e.connect + e.read + e.write + e.timeout, latency:percentile(50),
    latency:percentile(99), summary.duration))
end
