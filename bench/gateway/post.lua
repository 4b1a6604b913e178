-- One POST per call with the body and bearer key from the environment
-- (QV_BENCH_BODY, QV_BENCH_KEY); at the end one line of figures:
-- "QV <requests> <non-2xx> <socket errors> <p50 us> <p99 us> <duration us>".
wrk.method = "POST"
wrk.body = os.getenv("QV_BENCH_BODY")
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("QV_BENCH_KEY")

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("QV %d %d %d %d %d %d\n", summary.requests, e.status,
    e.connect + e.read + e.write + e.timeout, latency:percentile(50),
    latency:percentile(99), summary.duration))
end
