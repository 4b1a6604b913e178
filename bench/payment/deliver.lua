-- Signed webhook deliveries, each sent once: thread n of the run reads
-- "<QV_BENCH_DELIVERIES>.<n>", one delivery a line ("<signature> <body>"),
-- and sends them in order. A delivery answered with anything but PROCESSED
-- (a repeat once the file ran out included) is counted apart. At the end
-- one line of figures:
-- "QV <requests> <not processed> <socket errors> <p50 us> <p99 us> <duration us>".
local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("n", counter)
  table.insert(threads, thread)
end

function init(args)
  lines = {}
  for line in io.lines(os.getenv("QV_BENCH_DELIVERIES") .. "." .. n) do
    table.insert(lines, line)
  end
  next_line = 1
  missed = 0
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  local line = lines[next_line]
  next_line = next_line % #lines + 1
  local space = line:find(" ", 1, true)
  wrk.headers["X-Pakasir-Signature"] = line:sub(1, space - 1)
  return wrk.format(nil, nil, nil, line:sub(space + 1))
end

function response(status, headers, body)
  if status ~= 200 or not body:find('"status":"PROCESSED"', 1, true) then
    missed = missed + 1
  end
end

function done(summary, latency, requests)
  local missed_total = 0
  for _, t in ipairs(threads) do
    missed_total = missed_total + t:get("missed")
  end
  local e = summary.errors
  io.write(string.format("QV %d %d %d %d %d %d\n", summary.requests, missed_total,
    e.connect + e.read + e.write + e.timeout, latency:percentile(50),
    latency:percentile(99), summary.duration))
end
