// Load benchmark of the gateway's full path (key check, rate limit, hold,
// account pick, relay, commit, usage row) against a fast local upstream,
// every figure beside the same measurement made straight against that
// upstream in the same run:
//
//   1. latency at one connection (p50, p99) of whole chat calls;
//   2. calls per second at 64 connections;
//   3. 2,000 concurrent streams (64 events 20 ms apart): time to the first
//      event and to the first content event, and the server's resident
//      memory at its peak;
//   4. what one billed call costs the stores, over 300 calls one after the
//      other: Redis commands (INFO's total, scripts' inner commands
//      included), the top-level Redis commands before the upstream call,
//      between it and the answer, and after the answer (Redis's MONITOR
//      log lined up with the upstream's arrival times and the client's),
//      and PostgreSQL statements by name (pg_stat_statements, which the
//      test servers load; pg_stat_database's transactions where it is not
//      loaded);
//   5. instructions per billed call, the server's (one worker) and Redis's,
//      each under callgrind, and Redis's commands per call by name (see
//      instructionsPerCall).
//
// With run.sh --cluster the server runs on the test Redis Cluster of three
// primaries (REDIS_CLUSTER=true) instead of the single node; the callgrind
// phase runs on a single node only. A call's money keys live in its
// organisation's hash slot, so the calls of the wrk phases are spread over
// QV_BENCH_ORGS organisations (12 on the cluster, 1 on a single node), key
// after key.
//
// With QV_BENCH_REFERENCE_BIN (another quorvel, e.g. main before a change)
// the same figures are taken for it in the same run, beside the gateway's:
// both servers run at once and the two load phases (1 and 2) take turns
// for QV_BENCH_ROUNDS rounds (3), each figure the median of its rounds,
// and the change of the added latency and of the calls per second is
// printed at the end.
//
// Run it through run.sh beside this file (it builds, starts the test
// servers and sets the environment). With --direct-only it measures the
// upstream alone, which checks the script without a gateway; with
// --callgrind-only it takes the instruction counts alone.
//
// Environment: QV_QUORVEL_BIN, QV_TEST_DATABASE_URL, QV_TEST_REDIS_URL (as
// for the end-to-end tests); QV_BENCH_SECONDS (per wrk phase, 10),
// QV_BENCH_STREAMS (2000), QV_BENCH_CLIENTS (stream client processes, 4),
// QV_BENCH_UPSTREAM_WORKERS (4), QV_BENCH_WORKERS
// (the server's SERVE_WORKERS; empty: one per processor),
// QV_BENCH_LOG_LEVEL (warn), QV_BENCH_ROUNDS (3), QV_BENCH_CALLGRIND_CALLS
// (the smaller call count of the callgrind phase, 100; 0 leaves it out),
// QV_BENCH_PERF=1 (record a perf profile of the
// server during the 64-connection phase into QV_ARTIFACT_DIR).

import { execFile, fork, spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const here = dirname(fileURLToPath(import.meta.url));
const e2e = join(here, "../../tests/e2e/lib/harness");
const { freePort, startGateway } = await import(join(e2e, "gateway.mjs"));
const { chatModelSlug } = await import(join(e2e, "fixtures.mjs"));
const { addCustomer } = await import(join(here, "../../tests/e2e/gateway/support.mjs"));

const run = promisify(execFile);
const { onCluster } = await import(join(e2e, "ledger.mjs"));
const directOnly = process.argv.includes("--direct-only");
const callgrindOnly = process.argv.includes("--callgrind-only");
const callgrindCalls = Number(process.env.QV_BENCH_CALLGRIND_CALLS ?? 100);
const orgs = Math.max(1, Number(process.env.QV_BENCH_ORGS || (onCluster ? 12 : 1)));
const seconds = Number(process.env.QV_BENCH_SECONDS || 10);
const streams = Number(process.env.QV_BENCH_STREAMS || 2000);
const rounds = Math.max(1, Number(process.env.QV_BENCH_ROUNDS || 3));
const upstreamWorkers = Number(process.env.QV_BENCH_UPSTREAM_WORKERS || 4);
const artifacts = process.env.QV_ARTIFACT_DIR || join(tmpdir(), "qv-artifacts");
const upstreamKey = "sk-bench-upstream-key";

function log(line) {
  process.stderr.write(`${line}\n`);
}

async function startUpstream() {
  const port = await freePort();
  const child = spawn(process.execPath, [join(here, "fast-upstream.mjs"), String(port), String(upstreamWorkers)], {
    env: { ...process.env, QV_BENCH_UPSTREAM_KEY: upstreamKey },
    stdio: ["ignore", "pipe", "inherit", "ipc"],
  });
  await new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`fast upstream ended with ${code}`)));
    child.stdout.on("data", (d) => {
      if (String(d).includes("ready")) resolve();
    });
  });
  return { port, origin: `http://127.0.0.1:${port}`, child };
}

// One wrk phase; the script beside this file prints the figures in one
// machine-readable line.
async function wrk({ url, key, keys, body, connections, threads }) {
  const { stdout } = await run(
    "wrk",
    ["-t", String(threads), "-c", String(connections), "-d", `${seconds}s`, "--latency", "-s", join(here, "post.lua"), url],
    { env: { ...process.env, QV_BENCH_KEY: (keys ?? [key]).join(","), QV_BENCH_BODY: body }, maxBuffer: 1 << 24 },
  );
  const line = stdout.split("\n").find((l) => l.startsWith("QV "));
  if (!line) throw new Error(`wrk gave no figures:\n${stdout}`);
  const [requests, non2xx, socketErrors, p50, p99, durationUs] = line.slice(3).trim().split(/\s+/).map(Number);
  return { requests, non2xx, socketErrors, p50ms: p50 / 1000, p99ms: p99 / 1000, perSecond: requests / (durationUs / 1e6) };
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

// `count` streamed calls opened at once, spread over several client
// processes that start together; the milliseconds to each stream's first
// event and first content event, the failures, and the peak resident
// memory of the process `pid` meanwhile.
async function concurrentStreams({ url, key, body, count, pid }) {
  const clients = Math.max(1, Math.min(count, Number(process.env.QV_BENCH_CLIENTS || 4)));
  const children = await Promise.all(
    Array.from({ length: clients }, () => {
      const child = fork(join(here, "stream-client.mjs"), [], { stdio: ["ignore", "inherit", "inherit", "ipc"] });
      return new Promise((resolve, reject) => {
        child.once("message", () => resolve(child));
        child.once("exit", (code) => reject(new Error(`stream client ended with ${code}`)));
      });
    }),
  );
  let peak = pid ? rssKiB(pid) : 0;
  const sampler = pid ? setInterval(() => (peak = Math.max(peak, rssKiB(pid))), 50) : null;
  const started = Date.now();
  const results = await Promise.all(
    children.map((child, i) => {
      const share = Math.floor(count / clients) + (i < count % clients ? 1 : 0);
      return new Promise((resolve) => {
        child.once("message", resolve);
        child.send({ url, key, body, count: share });
      });
    }),
  );
  const wall = Date.now() - started;
  if (sampler) clearInterval(sampler);
  const first = results.flatMap((r) => r.first).sort((a, b) => a - b);
  const firstContent = results.flatMap((r) => r.firstContent).sort((a, b) => a - b);
  return {
    failed: results.reduce((n, r) => n + r.failed, 0),
    wallMs: wall,
    firstEvent: { p50: percentile(first, 50), p99: percentile(first, 99) },
    firstContent: { p50: percentile(firstContent, 50), p99: percentile(firstContent, 99) },
    peakRssMiB: peak / 1024,
  };
}

// The two wrk phases of whole calls: latency at one connection, then
// calls per second at 64, with the server's processor time per call in
// the second (all its threads; QV_BENCH_PERF records a profile there).
async function measureLoad(label, target) {
  log(`${label}: one connection, ${seconds} s`);
  const single = await wrk({ ...target, body: target.wholeBody, connections: 1, threads: 1 });
  log(`${label}: 64 connections, ${seconds} s`);
  const perf = target.pid && process.env.QV_BENCH_PERF === "1" ? startPerf(target.pid) : null;
  const cpu0 = target.pid ? cpuTicks(target.pid) : 0;
  const many = await wrk({ ...target, body: target.wholeBody, connections: 64, threads: 4 });
  const cpu1 = target.pid ? cpuTicks(target.pid) : 0;
  if (perf) await perf;
  many.cpuMicrosPerCall = target.pid && many.requests ? ((cpu1 - cpu0) * 1e6) / clockTicks / many.requests : NaN;
  return { single, many };
}

// The warm-up runs at the widest concurrency measured, so the server has
// opened its database sessions and upstream connections before any figure
// is taken: opening some 40 sessions at once (each with its password
// exchange) holds calls up for over 100 ms, a start-up cost that would
// otherwise land in the 64-connection figures.
async function warmUp(label, target) {
  log(`${label}: warming up`);
  return wrk({ ...target, connections: 64, threads: 4 });
}

async function measureStreams(label, target) {
  log(`${label}: ${streams} concurrent streams`);
  const warmStreams = Math.min(50, streams);
  const warmed = await concurrentStreams({ url: target.url, key: target.key, body: target.streamBody, count: warmStreams });
  const rssBefore = target.pid ? rssKiB(target.pid) / 1024 : 0;
  const streamed = await concurrentStreams({ url: target.url, key: target.key, body: target.streamBody, count: streams, pid: target.pid });
  return { streamed, rssBeforeMiB: rssBefore, succeeded: warmStreams - warmed.failed + streams - streamed.failed };
}

async function measure(label, target) {
  const warm = await warmUp(label, target);
  const { single, many } = await measureLoad(label, target);
  const s = await measureStreams(label, target);
  // Every call that succeeded, warm-up included, is one the server billed.
  const succeeded = [warm, single, many].reduce((n, r) => n + r.requests - r.non2xx, 0) + s.succeeded;
  return { single, many, streamed: s.streamed, rssBeforeMiB: s.rssBeforeMiB, succeeded };
}

// utime + stime of every thread of a process, in clock ticks.
const clockTicks = 100;
function cpuTicks(pid) {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    return Number(f[11]) + Number(f[12]);
  } catch {
    return 0;
  }
}

const median = (xs, key) => [...xs].sort((a, b) => key(a) - key(b))[Math.floor(xs.length / 2)];

const nowMicros = () => Math.round((performance.timeOrigin + performance.now()) * 1000);

async function redisInfoTotal(redisURL) {
  const { stdout } = await run("redis-cli", ["-u", redisURL, "INFO", "stats"]);
  return Number(/total_commands_processed:(\d+)/.exec(stdout)[1]);
}

// Makes pg_stat_statements readable in the gateway's database; false when
// the server has not loaded it.
async function enableStatements(db) {
  try {
    await db.query("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    return true;
  } catch {
    return false;
  }
}

// Each statement's calls in the gateway's database (the benchmark's own
// left out), by its name ("-- name: X" heading the query text) or its
// first words. The counts are current at once, unlike pg_stat_database's.
async function pgStatements(db) {
  try {
    const { rows } = await db.query(
      `SELECT query, calls::bigint AS calls FROM pg_stat_statements
        WHERE toplevel AND dbid = (SELECT oid FROM pg_database WHERE datname = current_database())
          AND query NOT LIKE '%pg_stat_%' AND query NOT LIKE 'CREATE EXTENSION%'`,
    );
    const out = new Map();
    for (const r of rows) {
      const name = /-- name: (\w+)/.exec(r.query)?.[1] ?? r.query.replace(/\s+/g, " ").trim().slice(0, 48);
      out.set(name, (out.get(name) ?? 0) + Number(r.calls));
    }
    return out;
  } catch {
    return null;
  }
}

// b - a per name, less what the idle window counted, scaled to the busy one.
function statementDelta(a, b, idleA, idleB, idleMs, busyMs) {
  const out = new Map();
  for (const [name, n] of b) {
    const idle = ((idleB.get(name) ?? 0) - (idleA.get(name) ?? 0)) / idleMs * busyMs;
    const d = n - (a.get(name) ?? 0) - idle;
    if (d > 0.5) out.set(name, d);
  }
  return out;
}

async function pgTransactions(db) {
  const { rows } = await db.query(
    "SELECT (xact_commit + xact_rollback)::bigint AS n FROM pg_stat_database WHERE datname = current_database()",
  );
  return Number(rows[0].n);
}

// PostgreSQL publishes a backend's counters at most once a second.
const settle = () => new Promise((resolve) => setTimeout(resolve, 2500));

// What `calls` billed calls made one after the other cost the stores; see
// the head of this file. The counters' background rate (the server's own
// polling) is measured idle for as long first and taken off.
async function storeWork(gateway, target, calls = 300) {
  const { redisURL } = gateway.ledger;
  const ns = `"${gateway.namespace}:`;
  const post = () =>
    fetch(target.url, {
      method: "POST",
      headers: { authorization: `Bearer ${target.key}`, "content-type": "application/json" },
      body: target.wholeBody,
    }).then((r) => r.arrayBuffer());
  for (let i = 0; i < 20; i++) await post();
  const statements = (await enableStatements(gateway.db)) ? pgStatements : async () => null;

  await settle();
  const [r0, p0, s0] = [await redisInfoTotal(redisURL), await pgTransactions(gateway.db), await statements(gateway.db)];
  const idleStart = Date.now();
  await settle();
  const idleMs = Date.now() - idleStart;
  const [r1, p1, s1] = [await redisInfoTotal(redisURL), await pgTransactions(gateway.db), await statements(gateway.db)];

  const monitor = spawn("redis-cli", ["-u", redisURL, "MONITOR"], { stdio: ["ignore", "pipe", "inherit"] });
  let log = "";
  monitor.stdout.on("data", (d) => (log += d));
  await new Promise((resolve) => setTimeout(resolve, 300));
  upstreamChild.send({ record: true });
  const [r2, p2, s2] = [await redisInfoTotal(redisURL), await pgTransactions(gateway.db), await statements(gateway.db)];
  const started = Date.now();
  const sends = [];
  const answers = [];
  for (let i = 0; i < calls; i++) {
    sends.push(nowMicros());
    await post();
    answers.push(nowMicros());
  }
  const busyMs = Date.now() - started;
  const arrivals = await new Promise((resolve) => {
    upstreamChild.once("message", (m) => resolve(m.arrivals));
    upstreamChild.send({ record: false });
  });
  await new Promise((resolve) => setTimeout(resolve, 300));
  monitor.kill("SIGTERM");
  await settle();
  const [r3, p3, s3] = [await redisInfoTotal(redisURL), await pgTransactions(gateway.db), await statements(gateway.db)];

  // The top-level commands of the run's keys: "<seconds.micros> [db addr]
  // "COMMAND" ...", those inside scripts marked "[db lua]".
  const top = [];
  for (const line of log.split("\n")) {
    const m = /^(\d+)\.(\d+) \[\d+ ([^\]]+)\] "([^"]+)"/.exec(line);
    if (!m || m[3] === "lua" || !line.includes(ns)) continue;
    top.push({ at: Number(m[1]) * 1e6 + Number(m[2]), name: m[4].toUpperCase() });
  }
  const phases = { before: 0, between: 0, after: 0 };
  const names = { before: new Map(), between: new Map(), after: new Map() };
  let k = 0;
  for (const c of top) {
    while (k + 1 < calls && c.at >= sends[k + 1]) k++;
    if (c.at < sends[k]) continue;
    const phase = c.at < (arrivals[k] ?? Infinity) ? "before" : c.at <= answers[k] ? "between" : "after";
    phases[phase]++;
    names[phase].set(c.name, (names[phase].get(c.name) ?? 0) + 1);
  }
  const per = (n) => n / calls;
  const idleRedis = ((r1 - r0) / idleMs) * busyMs;
  const idlePg = ((p1 - p0) / idleMs) * busyMs;
  const listed = (m) => [...m].map(([n, c]) => `${n} ${fmt(per(c), 2)}`).join(", ") || "none";
  return {
    calls,
    arrivals: arrivals.length,
    redisCommands: per(r3 - r2 - idleRedis - 2),
    redisBefore: per(phases.before),
    redisBetween: per(phases.between),
    redisAfter: per(phases.after),
    redisNames: { before: listed(names.before), between: listed(names.between), after: listed(names.after) },
    pgTransactions: per(p3 - p2 - idlePg),
    pgStatements: s0 && s1 && s2 && s3 ? [...statementDelta(s2, s3, s0, s1, idleMs, busyMs)].map(([n, c]) => [n, per(c)]) : null,
  };
}

// What one billed call costs in instructions, the server's (one worker,
// every thread) and Redis's, measured from outside with callgrind: a
// gateway and a Redis of their own run under it, `calls` and then
// 2 x `calls` calls are made one after the other, each run between a
// zeroing and a dump of the counters, and the difference of the two runs
// is divided by `calls`, so start-up and per-run costs drop out. Redis's
// commands by name come from INFO commandstats over the same two runs.
async function instructionsPerCall(startWith, calls, realBin) {
  mkdirSync(artifacts, { recursive: true });
  const dir = mkdtempSync(join(artifacts, "callgrind-"));
  const valgrind = ["--tool=callgrind", "--vgdb=yes"];
  // The migration runs plainly; only `serve` runs under callgrind.
  const wrapper = join(dir, "quorvel");
  writeFileSync(
    wrapper,
    `#!/bin/sh\nif [ "$1" = serve ]; then exec valgrind ${valgrind.join(" ")} --callgrind-out-file=${dir}/serve.%p "${realBin}" "$@"; fi\nexec "${realBin}" "$@"\n`,
  );
  chmodSync(wrapper, 0o755);
  const redisPort = await freePort();
  const redis = spawn(
    "valgrind",
    [...valgrind, `--callgrind-out-file=${dir}/redis.%p`, "redis-server", "--port", String(redisPort), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  const redisURL = `redis://127.0.0.1:${redisPort}/0`;
  for (let i = 0; ; i++) {
    try {
      await run("redis-cli", ["-u", redisURL, "PING"]);
      break;
    } catch (err) {
      if (i > 300) throw err;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  // The harness reads the test Redis from the environment when a run starts.
  const testRedis = process.env.QV_TEST_REDIS_URL;
  process.env.QV_TEST_REDIS_URL = redisURL;
  let side;
  try {
    side = await startWith(wrapper, { SERVE_WORKERS: "1", DB_MIN_CONNS: "1" });
  } finally {
    process.env.QV_TEST_REDIS_URL = testRedis;
  }
  const { gateway: g, target } = side;
  const post = () =>
    fetch(target.url, {
      method: "POST",
      headers: { authorization: `Bearer ${target.key}`, "content-type": "application/json" },
      body: target.wholeBody,
    }).then(async (r) => {
      await r.arrayBuffer();
      return r.ok;
    });
  // Total instructions (Ir) of a process since its last zeroing; the dump
  // names the file it wrote.
  const dumped = new Map();
  // callgrind_control finds a process by files named after the USER and
  // HOST variables that process has: the server's HOST is its own setting.
  const { USER, LOGNAME, ...unnamed } = process.env;
  const controlEnv = { serve: { ...unnamed, HOST: "127.0.0.1" }, redis: process.env };
  const control = async (pid, prefix, arg) => run("callgrind_control", [arg, String(pid)], { env: controlEnv[prefix], maxBuffer: 1 << 24 });
  const total = async (pid, prefix) => {
    const said = await control(pid, prefix, "-d");
    const files = readdirSync(dir).filter((f) => f.startsWith(`${prefix}.${pid}.`) && !dumped.has(f));
    if (files.length === 0) throw new Error(`callgrind wrote no dump of ${prefix} (${pid}): ${said.stdout}${said.stderr}`);
    let ir = 0;
    for (const f of files) {
      dumped.set(f, true);
      const m = /^(?:summary|totals): (\d+)/m.exec(readFileSync(join(dir, f), "utf8"));
      if (m) ir += Number(m[1]);
    }
    return ir;
  };
  const commandStats = async () => {
    const { stdout } = await run("redis-cli", ["-u", redisURL, "INFO", "commandstats"]);
    const out = new Map();
    for (const m of stdout.matchAll(/^cmdstat_([^:]+):calls=(\d+)/gm)) out.set(m[1], Number(m[2]));
    return out;
  };
  const measureRun = async (n) => {
    await control(g.pid, "serve", "-z");
    await control(redis.pid, "redis", "-z");
    const before = await commandStats();
    let failed = 0;
    for (let i = 0; i < n; i++) if (!(await post())) failed++;
    const after = await commandStats();
    const stats = new Map();
    for (const [name, c] of after) stats.set(name, c - (before.get(name) ?? 0));
    return { server: await total(g.pid, "serve"), redis: await total(redis.pid, "redis"), stats, failed };
  };
  try {
    log(`callgrind: warming up the gateway under callgrind`);
    for (let i = 0; i < 20; i++) await post();
    log(`callgrind: ${calls} and ${2 * calls} calls`);
    const a = await measureRun(calls);
    const b = await measureRun(2 * calls);
    const commands = [];
    for (const [name, c] of b.stats) {
      // INFO itself is the benchmark's own, one per run.
      const per = (c - (a.stats.get(name) ?? 0)) / calls;
      if (name !== "info" && per >= 0.005) commands.push([name, per]);
    }
    commands.sort((x, y) => y[1] - x[1]);
    return {
      calls,
      failed: a.failed + b.failed,
      server: (b.server - a.server) / calls,
      redis: (b.redis - a.redis) / calls,
      commands,
      dir,
    };
  } finally {
    await g.stop();
    running.splice(running.indexOf(g), 1);
    redis.kill("SIGTERM");
    await new Promise((resolve) => redis.once("exit", resolve));
  }
}

function reportInstructions(w) {
  const k = (n) => `${fmt(n / 1000, 1)}k`;
  return [
    `instructions per billed call (callgrind, ${2 * w.calls} - ${w.calls} calls, one worker; profiles in ${w.dir}):`,
    `  server ${k(w.server)} (target <= 300k), Redis ${k(w.redis)} (target <= 150k)`,
    `  Redis commands per call ${fmt(w.commands.reduce((t, [, c]) => t + c, 0), 2)} (INFO commandstats: ${w.commands.map(([n, c]) => `${n} ${fmt(c, 2)}`).join(", ") || "none"})`,
    w.failed ? `  FAILURES (figures not valid): ${w.failed} calls failed` : "",
  ]
    .filter(Boolean)
    .join("\n");
}

function startPerf(pid) {
  mkdirSync(artifacts, { recursive: true });
  const out = join(artifacts, "gateway-64c.perf.data");
  log(`recording a profile into ${out}`);
  return run("perf", ["record", "-F", "499", "-g", "-p", String(pid), "-o", out, "--", "sleep", String(Math.max(1, seconds - 1))]).catch((e) => log(`perf: ${e.message}`));
}

const fmt = (n, d = 3) => (Number.isFinite(n) ? n.toFixed(d) : "n/a");

function reportWork(label, w) {
  return [
    `${label}: per billed call over ${w.calls} calls (${w.arrivals} reached the upstream):`,
    `  Redis commands ${fmt(w.redisCommands, 1)} (top level and inside scripts)`,
    `  Redis top-level commands: ${fmt(w.redisBefore, 2)} before the upstream call (${w.redisNames.before}),`,
    `    ${fmt(w.redisBetween, 2)} between it and the answer (${w.redisNames.between}),`,
    `    ${fmt(w.redisAfter, 2)} after the answer (${w.redisNames.after})`,
    w.pgStatements
      ? `  PostgreSQL statements ${fmt(w.pgStatements.reduce((t, [, c]) => t + c, 0), 2)} (${w.pgStatements.filter(([, c]) => c >= 0.005).map(([n, c]) => `${n} ${fmt(c, 2)}`).join(", ") || "none"})`
      : `  PostgreSQL transactions ${fmt(w.pgTransactions, 2)} (pg_stat_statements not loaded)`,
  ].join("\n");
}

function report(direct, gw, billed) {
  const lines = [];
  const row = (name, d, g, unit, target) => {
    const added = g === undefined ? undefined : g - d;
    const ratio = g === undefined ? undefined : g / d;
    lines.push(
      [name.padEnd(44), `${fmt(d)} ${unit}`.padStart(14), g === undefined ? "" : `${fmt(g)} ${unit}`.padStart(14), added === undefined ? "" : `${added >= 0 ? "+" : ""}${fmt(added)}`.padStart(10), ratio === undefined ? "" : `x${fmt(ratio, 2)}`.padStart(8), target ?? ""].join("  "),
    );
  };
  lines.push(["figure".padEnd(44), "direct".padStart(14), "gateway".padStart(14), "added".padStart(10), "ratio".padStart(8), "target"].join("  "));
  row("p50 latency, 1 connection", direct.single.p50ms, gw?.single.p50ms, "ms", "added <= 0.6 ms (aim 0.3)");
  row("p99 latency, 1 connection", direct.single.p99ms, gw?.single.p99ms, "ms", "added <= 1.5 ms (aim 1)");
  row("calls per second, 64 connections", direct.many.perSecond, gw?.many.perSecond, "/s", ">= 12,000/s billed");
  row(`time to first event p50, ${streams} streams`, direct.streamed.firstEvent.p50, gw?.streamed.firstEvent.p50, "ms");
  row(`time to first event p99, ${streams} streams`, direct.streamed.firstEvent.p99, gw?.streamed.firstEvent.p99, "ms");
  row(`time to first content p50, ${streams} streams`, direct.streamed.firstContent.p50, gw?.streamed.firstContent.p50, "ms");
  row(`time to first content p99, ${streams} streams`, direct.streamed.firstContent.p99, gw?.streamed.firstContent.p99, "ms");
  if (gw) {
    lines.push(`server processor time per call at 64 connections: ${fmt(gw.many.cpuMicrosPerCall, 0)} us (all threads)`);
    if (gw.rounds) {
      lines.push(`rounds (p50 at 1 connection, calls/s at 64): ${gw.rounds.map((r) => `${fmt(r.single.p50ms)} ms ${fmt(r.many.perSecond, 0)}/s`).join("; ")}`);
    }
    lines.push(`server resident memory: ${fmt(gw.rssBeforeMiB, 1)} MiB before the streams, ${fmt(gw.streamed.peakRssMiB, 1)} MiB at their peak (target < 300 MB)`);
    lines.push(`usage rows written: ${billed.rows} for ${billed.calls} successful gateway calls (${billed.organisations} organisation${billed.organisations === 1 ? "" : "s"})`);
  }
  const problems = [];
  for (const [name, m] of [["direct", direct], ["gateway", gw]]) {
    if (!m) continue;
    const bad = m.single.non2xx + m.single.socketErrors + m.many.non2xx + m.many.socketErrors;
    if (bad) problems.push(`${name}: ${bad} failed calls in the wrk phases`);
    if (m.streamed.failed) problems.push(`${name}: ${m.streamed.failed} of ${streams} streams failed`);
  }
  if (problems.length) lines.push(`FAILURES (figures not valid): ${problems.join("; ")}`);
  return lines.join("\n");
}

const upstream = await startUpstream();
const upstreamChild = upstream.child;
const running = [];
try {
  const wholeBody = (model) => JSON.stringify({ model, messages: [{ role: "user", content: "Say hello." }], max_tokens: 32 });
  const streamBody = (model) => JSON.stringify({ model, messages: [{ role: "user", content: "Say hello." }], stream: true, stream_options: { include_usage: true } });
  const direct = callgrindOnly ? null : await measure("direct", {
    url: `${upstream.origin}/v1/chat/completions`,
    key: upstreamKey,
    body: wholeBody("gpt-4o-mini"),
    wholeBody: wholeBody("gpt-4o-mini"),
    streamBody: streamBody("gpt-4o-mini"),
  });
  const slug = chatModelSlug("openai");
  const start = async (binary, extraEnv = {}) => {
    const fake = { baseURL: `${upstream.origin}/v1`, key: upstreamKey };
    const g = await startGateway({
      fakes: { openai: fake, anthropic: fake, google: fake },
      fixtures: { rateLimitOverride: 2_000_000_000, balance: "1000000000" },
      env: {
        SERVE_WORKERS: process.env.QV_BENCH_WORKERS ?? "",
        DB_MAX_CONNS: process.env.QV_BENCH_DB_CONNS || "64",
        LOG_LEVEL: process.env.QV_BENCH_LOG_LEVEL || "warn",
        ...extraEnv,
      },
      ...(binary ? { binary } : {}),
    });
    running.push(g);
    // The other organisations' own users and keys, as much credit each.
    const others = [];
    for (let i = 1; i < orgs; i++) others.push(await addCustomer(g, "1000000000"));
    const target = {
      url: `${g.url}/v1/chat/completions`,
      key: g.key,
      keys: [g.key, ...others.map((o) => o.key)],
      users: [g.plan.user.id, ...others.map((o) => o.user)],
      body: wholeBody(slug),
      wholeBody: wholeBody(slug),
      streamBody: streamBody(slug),
      pid: g.pid,
    };
    return { gateway: g, target };
  };
  // What a call costs the stores, and whether every call has its row.
  const finish = async (label, { gateway: g, target }, m) => {
    log(`${label}: store work per call`);
    m.work = await storeWork(g, target);
    let rows = 0;
    for (const user of target.users) rows += (await g.ledger.usageRows({ user_id: user })).length;
    m.billed = { rows, calls: m.succeeded + m.work.calls + 20, organisations: target.users.length };
    await g.stop();
    running.splice(running.indexOf(g), 1);
    return m;
  };
  let reference;
  let gw;
  let instructions = null;
  if (!directOnly && callgrindCalls > 0 && !onCluster) {
    if (process.env.QV_BENCH_REFERENCE_BIN) {
      const ref = await instructionsPerCall(start, callgrindCalls, process.env.QV_BENCH_REFERENCE_BIN);
      console.log(`reference (QV_BENCH_REFERENCE_BIN) ${reportInstructions(ref)}`);
    }
    instructions = await instructionsPerCall(start, callgrindCalls, process.env.QV_QUORVEL_BIN);
    console.log(reportInstructions(instructions));
  }
  if (callgrindOnly) {
    // The instruction counts alone.
  } else if (!directOnly && !process.env.QV_BENCH_REFERENCE_BIN) {
    const one = await start();
    gw = await finish("gateway", one, await measure("gateway", one.target));
  } else if (!directOnly) {
    // Both builds run at once and take turns, round after round, in
    // alternating order; each figure is the median of its rounds. Measured
    // one after the other, the machine's drift between the two (another
    // process, the page cache, a warmer database) was larger than the
    // differences looked for.
    const sides = [
      { label: "reference", run: await start(process.env.QV_BENCH_REFERENCE_BIN), rounds: [], warm: null },
      { label: "gateway", run: await start(), rounds: [], warm: null },
    ];
    for (const side of sides) side.warm = await warmUp(side.label, side.run.target);
    for (let r = 0; r < rounds; r++) {
      for (const side of r % 2 === 0 ? sides : [...sides].reverse()) {
        side.rounds.push(await measureLoad(`${side.label} round ${r + 1}`, side.run.target));
      }
    }
    const results = [];
    for (const side of sides) {
      const single = median(side.rounds.map((x) => x.single), (x) => x.p50ms);
      const many = median(side.rounds.map((x) => x.many), (x) => x.perSecond);
      const s = await measureStreams(side.label, side.run.target);
      const calls = [side.warm, ...side.rounds.flatMap((x) => [x.single, x.many])].reduce((n, x) => n + x.requests - x.non2xx, 0);
      const m = { single, many, streamed: s.streamed, rssBeforeMiB: s.rssBeforeMiB, succeeded: calls + s.succeeded, rounds: side.rounds };
      results.push(await finish(side.label, side.run, m));
    }
    [reference, gw] = results;
  }
  if (reference) {
    console.log("reference (QV_BENCH_REFERENCE_BIN):");
    console.log(report(direct, reference, reference.billed));
    console.log(reportWork("reference", reference.work));
    console.log("");
  }
  if (gw) console.log(`gateway (Redis ${onCluster ? "Cluster of three primaries" : "single node"}):`);
  if (direct) console.log(report(direct, gw, gw?.billed));
  if (gw) console.log(reportWork("gateway", gw.work));
  if (reference && gw) {
    const pct = (a, b) => `${b >= a ? "+" : ""}${fmt(((b - a) / a) * 100, 1)} %`;
    const added = (m) => m.single.p50ms - direct.single.p50ms;
    console.log("");
    console.log(`gateway against reference, medians of ${rounds} rounds:`);
    console.log(`  added p50 at 1 connection ${fmt(added(reference))} -> ${fmt(added(gw))} ms (${pct(added(reference), added(gw))})`);
    console.log(`  calls/s at 64 connections ${fmt(reference.many.perSecond, 0)} -> ${fmt(gw.many.perSecond, 0)} (${pct(reference.many.perSecond, gw.many.perSecond)})`);
    console.log(`  server processor time per call ${fmt(reference.many.cpuMicrosPerCall, 0)} -> ${fmt(gw.many.cpuMicrosPerCall, 0)} us (${pct(reference.many.cpuMicrosPerCall, gw.many.cpuMicrosPerCall)})`);
  }
  console.log(JSON.stringify({ seconds, streams, cluster: onCluster, direct, reference: reference ?? null, gateway: gw ?? null, instructions }));
} finally {
  for (const g of running) await g.stop();
  upstream.child.kill("SIGTERM");
}
