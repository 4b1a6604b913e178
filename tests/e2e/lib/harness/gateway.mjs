// Starts the real `quorvel serve` for a test run: a fresh database beside
// the test cluster's maintenance database, `quorvel migrate`, the fixtures,
// then the server on a free loopback port with its own Redis namespace and
// keyring, ready once /api/system/health answers 200. `stop` ends the
// server and removes the database and the namespace again.
//
// Environment: QV_QUORVEL_BIN (the built binary), QV_TEST_DATABASE_URL and
// QV_TEST_REDIS_URL (printed by `scripts/services.sh test env`),
// QV_ARTIFACT_DIR (where the server's log goes; the system's temp folder
// otherwise), QV_E2E_SERVE_WORKERS (worker threads, 2 unless set),
// QV_E2E_REDIS_CLUSTER=1 (the server on the test Redis Cluster,
// QV_TEST_REDIS_CLUSTER_URL, with REDIS_CLUSTER=true).

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createWriteStream, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import pg from "pg";

import { planFixtures, writeFixtures } from "./fixtures.mjs";
import { Ledger, onCluster } from "./ledger.mjs";
import { newKeyring } from "./secrets.mjs";

export function requireEnv(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set (see tests/e2e/README.md)`);
  return v;
}

export async function freePort() {
  const srv = createServer();
  await new Promise((resolve) => srv.listen(0, "127.0.0.1", resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

function databaseURL(adminURL, name) {
  const u = new URL(adminURL);
  u.pathname = `/${name}`;
  return u.toString();
}

// The variables the server reads, and nothing of this process's own
// environment that could change where its upstream calls go (proxies) or
// what it reads (a developer's settings).
function serverEnv({ dbURL, redisURL, namespace, keyring, extra }) {
  const keep = ["PATH", "HOME", "LANG", "TZ", "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"];
  const env = {};
  for (const k of keep) if (process.env[k] !== undefined) env[k] = process.env[k];
  return {
    ...env,
    NO_PROXY: "*",
    no_proxy: "*",
    APP_ENV: "test",
    APP_NAME: "QUORVEL E2E",
    HOST: "127.0.0.1",
    LOG_LEVEL: process.env.QV_E2E_LOG_LEVEL || "info",
    DATABASE_URL: dbURL,
    REDIS_URL: redisURL,
    REDIS_CLUSTER: onCluster ? "true" : "false",
    REDIS_PROFILE: namespace,
    DB_MAX_CONNS: "16",
    DB_MIN_CONNS: "1",
    ENCRYPTION_KEYS: keyring.keys,
    ENCRYPTION_ACTIVE_KEY: keyring.active,
    SESSION_SECRET: randomBytes(32).toString("hex"),
    DEV_AUTH_BYPASS: "false",
    // Scheduled jobs (the hold sweeper among them) stay off: what a call
    // leaves behind must be settled by the call itself.
    GATEWAY_JOBS: "false",
    SERVE_WORKERS: process.env.QV_E2E_SERVE_WORKERS || "2",
    ...extra,
  };
}

function runToEnd(binary, args, { env, cwd, log }) {
  return new Promise((resolve, reject) => {
    const child = spawn(binary, args, { env, cwd, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    child.stdout.on("data", (d) => (output += d));
    child.stderr.on("data", (d) => (output += d));
    child.on("error", reject);
    child.on("exit", (code) => {
      log?.write(`$ quorvel ${args.join(" ")}\n${output}`);
      if (code === 0) resolve(output);
      else reject(new Error(`quorvel ${args.join(" ")} exited with ${code}: ${output.trim()}`));
    });
  });
}

function tail(file, lines = 60) {
  try {
    return readFileSync(file, "utf8").split("\n").slice(-lines).join("\n");
  } catch {
    return "";
  }
}

async function waitHealthy(url, child, logFile, limitMs = 30_000) {
  const deadline = Date.now() + limitMs;
  let last = "";
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) {
      throw new Error(`quorvel serve ended (${child.exitCode ?? child.signalCode}) before it was healthy:\n${tail(logFile)}`);
    }
    try {
      const res = await fetch(`${url}/api/system/health`);
      if (res.status === 200) return;
      last = `${res.status} ${await res.text()}`;
    } catch (err) {
      last = String(err.cause?.code || err.message);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`quorvel serve was not healthy within ${limitMs} ms (last: ${last}):\n${tail(logFile)}`);
}

// A run's database, made and filled: a new database beside the test
// cluster's maintenance database, migrated by the binary, with the fixtures
// of `planFixtures` written into it. `drop` removes it again.
export async function createRunDatabase({ fakes, fixtures = {}, binary = requireEnv("QV_QUORVEL_BIN"), log }) {
  const adminURL = requireEnv("QV_TEST_DATABASE_URL");
  const redisURL = requireEnv(onCluster ? "QV_TEST_REDIS_CLUSTER_URL" : "QV_TEST_REDIS_URL");
  const suffix = randomBytes(5).toString("hex");
  const name = `qv_e2e_${suffix}`;
  const namespace = `e2e${suffix}`;
  const keyring = newKeyring();
  // Run from an empty folder, so no ".env" of a checkout is read.
  const cwd = mkdtempSync(join(tmpdir(), "qv-e2e-"));
  const admin = new pg.Client({ connectionString: adminURL });
  await admin.connect();
  await admin.query(`CREATE DATABASE ${name}`);
  const url = databaseURL(adminURL, name);
  let db;
  const run = {
    suffix,
    name,
    url,
    redisURL,
    namespace,
    keyring,
    cwd,
    async drop() {
      await db?.end().catch(() => {});
      await run.ledger?.clearNamespace().catch(() => {});
      await admin.query(`DROP DATABASE IF EXISTS ${name} WITH (FORCE)`).catch(() => {});
      await admin.end().catch(() => {});
      rmSync(cwd, { recursive: true, force: true });
    },
  };
  try {
    run.env = (extra = {}) => serverEnv({ dbURL: url, redisURL, namespace, keyring, extra });
    await runToEnd(binary, ["migrate"], { env: run.env(), cwd, log });
    db = new pg.Client({ connectionString: url });
    await db.connect();
    run.db = db;
    run.plan = planFixtures({ fakes, keyring, ...fixtures });
    await writeFixtures(db, run.plan);
    run.ledger = new Ledger({ db, redisURL, namespace });
    return run;
  } catch (err) {
    await run.drop();
    throw err;
  }
}

// Starts a gateway whose upstream accounts point at `fakes` (from
// startFakes). `fixtures` goes to planFixtures; `env` adds or overrides
// server variables; `routeDatabase`, when given, turns the run database's
// URL into the one the server uses (through a proxy the test controls).
export async function startGateway({
  fakes,
  fixtures = {},
  env = {},
  routeDatabase,
  binary = requireEnv("QV_QUORVEL_BIN"),
} = {}) {
  const artifacts = process.env.QV_ARTIFACT_DIR || join(tmpdir(), "qv-artifacts");
  mkdirSync(artifacts, { recursive: true });
  const logFile = join(artifacts, `gateway-${randomBytes(5).toString("hex")}.log`);
  const log = createWriteStream(logFile);
  let run;
  let child;
  try {
    run = await createRunDatabase({ fakes, fixtures, binary, log });
    // The port is taken just before the server starts: one taken before the
    // run's migration may be another test's by then, and that server would
    // answer the health check for this one. A server that cannot bind its
    // port starts again on another.
    let port;
    let url;
    const serve = async (serveEnv) => {
      for (let attempt = 1; ; attempt++) {
        port = await freePort();
        url = `http://127.0.0.1:${port}`;
        const routed = routeDatabase ? { DATABASE_URL: routeDatabase(run.url) } : {};
        child = spawn(binary, ["serve"], { env: run.env({ ...routed, ...serveEnv, PORT: String(port) }), cwd: run.cwd, stdio: ["ignore", "pipe", "pipe"] });
        child.stdout.pipe(log, { end: false });
        child.stderr.pipe(log, { end: false });
        let said = "";
        child.stderr.on("data", (d) => {
          if (said.length < 65536) said += d;
        });
        const closed = new Promise((resolve) => child.once("close", resolve));
        try {
          await waitHealthy(url, child, logFile);
          break;
        } catch (err) {
          if (attempt >= 3 || child.exitCode === null) throw err;
          await closed;
          if (!/Address already in use/.test(said)) throw err;
        }
      }
      exited = new Promise((resolve) => child.once("exit", resolve));
    };
    let exited;
    await serve(env);

    let stopped = false;
    const gw = {
      url,
      port,
      pid: child.pid,
      plan: run.plan,
      db: run.db,
      ledger: run.ledger,
      namespace: run.namespace,
      // Seals secrets the way this server reads them (extra fixtures).
      keyring: run.keyring,
      logFile,
      key: run.plan.keys.active.key,
      // Ends the server (SIGTERM, then SIGKILL after 25 s) and removes the
      // run's database and Redis keys.
      async stop() {
        if (stopped) return;
        stopped = true;
        if (child.exitCode === null && child.signalCode === null) {
          child.kill("SIGTERM");
          const timer = setTimeout(() => child.kill("SIGKILL"), 25_000);
          await exited;
          clearTimeout(timer);
        }
        log.end();
        await run.drop();
      },
      // Ends the server with `signal` and waits until it is gone; the run's
      // database and Redis keys stay. Gives how it ended.
      async kill(signal) {
        if (child.exitCode === null && child.signalCode === null) child.kill(signal);
        await exited;
        return { code: child.exitCode, signal: child.signalCode };
      },
      // Starts the server again on the same database and Redis keys, with
      // `extraEnv` added to the environment it first started with.
      async restart(extraEnv = {}) {
        await serve({ ...env, ...extraEnv });
        gw.url = url;
        gw.port = port;
        gw.pid = child.pid;
      },
    };
    return gw;
  } catch (err) {
    if (child && child.exitCode === null) child.kill("SIGKILL");
    log.end();
    await run?.drop();
    throw err;
  }
}
