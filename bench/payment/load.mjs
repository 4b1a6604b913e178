// Load benchmark of paid webhook deliveries against `quorvel serve`: each
// delivery is signed, verified, claimed, settles its own PENDING purchase
// (activation and credit) and is recorded, in one database transaction.
// Beside it, in the same run, pgbench runs the same statements straight
// against the same database, so the figure that counts is the ratio:
//
//   1. deliveries per second at 64 connections over 64 organisations, and
//      pgbench's transactions per second with 64 clients (target: ratio
//      >= 0.5);
//   2. latency at one connection (p50, p99), beside pgbench's at one client.
//
// Each round measures both; the best round of each counts, so a burst of
// load from elsewhere on a shared machine falls on both alike. Every
// delivery must come back PROCESSED (each pays for its own purchase once);
// anything else makes the figures invalid.
//
// Run it through run.sh beside this file (it builds, starts the test
// servers and sets the environment).
//
// Environment: QV_QUORVEL_BIN, QV_TEST_DATABASE_URL, QV_TEST_REDIS_URL (as
// for the end-to-end tests); QV_BENCH_SECONDS (per phase, 10),
// QV_BENCH_ROUNDS (3), QV_BENCH_WORKERS (the server's SERVE_WORKERS; empty:
// one per processor), QV_BENCH_DB_CONNS (the server's pool, 64),
// QV_BENCH_LOG_LEVEL (warn).

import { execFile } from "node:child_process";
import { createHmac } from "node:crypto";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const here = dirname(fileURLToPath(import.meta.url));
const harness = join(here, "../../tests/e2e/lib/harness");
const { startGateway, requireEnv } = await import(join(harness, "gateway.mjs"));
const { seal } = await import(join(harness, "secrets.mjs"));

const run = promisify(execFile);
const seconds = Number(process.env.QV_BENCH_SECONDS || 10);
const rounds = Number(process.env.QV_BENCH_ROUNDS || 3);
const ORGS = 64;
const CONNECTIONS = 64;
const THREADS = 4;
const SECRET = "bench-webhook-secret";
const AMOUNT = 150000;
// Deliveries prepared per second of a phase: more than the server can
// settle, so no delivery is sent twice.
const PER_SECOND = { many: 15000, single: 4000 };

function log(line) {
  process.stderr.write(`${line}\n`);
}

// No upstream provider is called; the fixtures only need addresses.
const noFakes = new Proxy({}, { get: () => ({ baseURL: "http://127.0.0.1:9", key: "unused" }) });

// 64 buyers, each with its organisation, its credit balance and one earlier
// purchase of the package (so every delivery is a repeat purchase, for the
// server and for pgbench alike), and the Pakasir gateway whose webhook
// secret signs the deliveries.
async function seed(db, keyring) {
  await db.query(`
    INSERT INTO users (id, email) SELECT 'bu' || i, 'bu' || i || '@bench.test' FROM generate_series(0, ${ORGS - 1}) i;
    INSERT INTO organizations (id, name, slug, owner_id)
      SELECT 'bo' || i, 'Bench ' || i, 'bench-' || i, 'bu' || i FROM generate_series(0, ${ORGS - 1}) i;
    INSERT INTO user_credit_balances (id, user_id, organization_id)
      SELECT 'bb' || i, 'bu' || i, 'bo' || i FROM generate_series(0, ${ORGS - 1}) i;
    INSERT INTO packages (id, title, price_idr, discount_idr, credit_amount) VALUES ('bp', 'Bench', ${AMOUNT}, 0, 1000);
    CREATE SEQUENCE bench_pg_delivery;
  `);
  await db.query(
    `INSERT INTO payment_gateway_configs (id, category, provider, display_name, is_active, enabled, config,
                                          webhook_secret_encrypted)
     VALUES ('bg', 'DOMESTIC', 'pakasir', 'Bench', true, true, '{"project":"bench"}', $1)`,
    [seal(keyring, SECRET)],
  );
  await purchases(db, "first", ORGS, "SUCCESS");
}

// n purchases "<prefix><i>" of organisation i mod 64, in the given status.
// The planner is told of every batch, as autovacuum would tell it in time.
async function purchases(db, prefix, n, status = "PENDING") {
  await db.query(
    `INSERT INTO transactions (id, user_id, organization_id, package_id, category, gateway_config_id, currency,
                               amount, status, due_at, auto_fail_at, credit_amount, title)
     SELECT $1 || i, 'bu' || (i % ${ORGS}), 'bo' || (i % ${ORGS}), 'bp', 'DOMESTIC', 'bg', 'IDR', ${AMOUNT}, $3,
            now() + interval '2 hours', now() + interval '3 hours', 1000, 'Bench'
       FROM generate_series(1, $2::int) i`,
    [prefix, n, status],
  );
  await db.query("ANALYZE transactions");
}

// n signed deliveries of the purchases "<prefix><i>", written round robin
// into one file per wrk thread; the common part of the files' names.
function deliveries(dir, prefix, n, threads) {
  const files = Array.from({ length: threads }, () => []);
  for (let i = 1; i <= n; i++) {
    const body = JSON.stringify({ order_id: `${prefix}${i}`, status: "completed", amount: AMOUNT, project: "bench" });
    const sig = createHmac("sha256", SECRET).update(body).digest("hex");
    files[i % threads].push(`${sig} ${body}`);
  }
  const base = join(dir, prefix);
  files.forEach((lines, t) => writeFileSync(`${base}.${t + 1}`, `${lines.join("\n")}\n`));
  return base;
}

async function wrk({ url, base, connections, threads, duration }) {
  const { stdout } = await run(
    "wrk",
    ["-t", String(threads), "-c", String(connections), "-d", `${duration}s`, "--latency", "-s", join(here, "deliver.lua"), url],
    { env: { ...process.env, QV_BENCH_DELIVERIES: base }, maxBuffer: 1 << 24 },
  );
  const line = stdout.split("\n").find((l) => l.startsWith("QV "));
  if (!line) throw new Error(`wrk gave no figures:\n${stdout}`);
  const [requests, missed, socketErrors, p50, p99, durationUs] = line.slice(3).trim().split(/\s+/).map(Number);
  return { requests, missed, socketErrors, p50ms: p50 / 1000, p99ms: p99 / 1000, perSecond: (requests - missed) / (durationUs / 1e6) };
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// The statements the server runs for one delivery, in the same order and
// shape: claim, find and lock the purchase, ask whether its buyer owns the
// package, mark it paid, credit the organisation, record the outcome. The
// purchase comes from a sequence folded into the claim, so no statement is
// added.
const TX_COLUMNS =
  "t.id, t.user_id, t.organization_id, t.package_id, t.category, t.gateway_config_id, t.currency, t.amount, " +
  "t.discount_applied, t.status, t.success_source, t.holds_slot, t.due_at, t.auto_fail_at, t.paid_at, " +
  "t.activated_at, t.provider_reference, t.checkout_url, t.bypass_reason, t.bypass_admin_id, t.bypassed_at, " +
  "t.late_arrival, t.resolution, t.resolution_reason, t.resolved_by_id, t.resolved_at, t.created_at, t.updated_at, " +
  "t.credit_amount, t.title";
const PGBENCH_SCRIPT = `BEGIN;
INSERT INTO webhook_events (id, provider, event_id, type, status, transaction_id, payload)
SELECT 'pe' || s.n, 'pakasir', 'pg' || s.n || ':' || 'completed', 'pakasir.completed', 'IGNORED', NULL,
       json_build_object('order_id', 'pg' || s.n, 'status', 'completed', 'amount', ${AMOUNT}, 'project', 'bench')::jsonb
  FROM (SELECT nextval('bench_pg_delivery') AS n) s
ON CONFLICT (provider, event_id) DO NOTHING
RETURNING id AS w_id, provider, event_id, type, status, transaction_id, payload, error_message, received_at,
          processed_at, duration_ms, 'pg' || substr(id, 3) AS w_tx \\gset
SELECT ${TX_COLUMNS}
  FROM transactions t
  JOIN payment_gateway_configs g ON g.id = t.gateway_config_id
 WHERE (t.id = :w_tx OR t.provider_reference = :w_tx) AND g.provider = 'pakasir'
 ORDER BY t.id = :w_tx DESC
 LIMIT 1
   FOR UPDATE OF t \\gset t_
SELECT EXISTS (SELECT 1 FROM transactions WHERE package_id = :t_package_id AND user_id = :t_user_id AND status = 'SUCCESS');
UPDATE transactions
   SET status = 'SUCCESS', success_source = 'GATEWAY', paid_at = COALESCE(NULL, now()), activated_at = now(),
       late_arrival = false, updated_at = now()
 WHERE id = :w_tx AND status IN ('PENDING', 'CHECKING', 'ADMIN_REVIEW', 'FAILED')
RETURNING ${TX_COLUMNS.replaceAll("t.", "")};
INSERT INTO user_credit_balances (id, user_id, organization_id, balance, total_purchased)
VALUES (:w_id, :t_user_id, :t_organization_id, 1000::numeric(24, 6), 1000::numeric(24, 6))
ON CONFLICT (organization_id) DO UPDATE
   SET balance = user_credit_balances.balance + EXCLUDED.balance,
       total_purchased = user_credit_balances.total_purchased + EXCLUDED.total_purchased,
       updated_at = now()
RETURNING id, user_id, organization_id, balance, total_purchased, total_consumed, created_at, updated_at;
UPDATE webhook_events
   SET status = 'PROCESSED', transaction_id = :w_tx, error_message = NULL, duration_ms = 1, processed_at = now()
 WHERE id = :w_id;
COMMIT;
`;

async function pgbench({ url, clients, threads, duration }) {
  const u = new URL(url);
  const dir = mkdtempSync(join(tmpdir(), "qv-bench-pg-"));
  const script = join(dir, "deliver.sql");
  writeFileSync(script, PGBENCH_SCRIPT);
  const args = ["-n", "-M", "prepared", "-c", String(clients), "-j", String(threads), "-T", String(duration), "-f", script,
    "-h", u.hostname, "-p", u.port || "5432", "-U", decodeURIComponent(u.username)];
  if (clients === 1) args.push("-l", "--log-prefix", join(dir, "tx"));
  args.push(u.pathname.slice(1));
  try {
    const { stdout } = await run("pgbench", args, {
      env: { ...process.env, PGPASSWORD: decodeURIComponent(u.password), PGSSLMODE: u.searchParams.get("sslmode") || "prefer" },
      maxBuffer: 1 << 24,
    });
    const tps = Number(/tps = ([\d.]+)/.exec(stdout)?.[1] ?? NaN);
    const failed = Number(/number of failed transactions: (\d+)/.exec(stdout)?.[1] ?? 0);
    const out = { tps, failed, p50ms: NaN, p99ms: NaN };
    if (clients === 1) {
      // One line per transaction: client, number, latency (us), ...
      const us = readdirSync(dir)
        .filter((f) => f.startsWith("tx."))
        .flatMap((f) => readFileSync(join(dir, f), "utf8").trim().split("\n"))
        .map((l) => Number(l.split(" ")[2]))
        .sort((a, b) => a - b);
      out.p50ms = percentile(us, 50) / 1000;
      out.p99ms = percentile(us, 99) / 1000;
    }
    return out;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const fmt = (n, d = 3) => (Number.isFinite(n) ? n.toFixed(d) : "n/a");

let gateway;
const files = mkdtempSync(join(tmpdir(), "qv-bench-payment-"));
try {
  gateway = await startGateway({
    fixtures: {},
    fakes: noFakes,
    env: {
      SERVE_WORKERS: process.env.QV_BENCH_WORKERS ?? "",
      DB_MAX_CONNS: process.env.QV_BENCH_DB_CONNS || "64",
      LOG_LEVEL: process.env.QV_BENCH_LOG_LEVEL || "warn",
    },
  });
  const admin = new URL(requireEnv("QV_TEST_DATABASE_URL"));
  admin.pathname = `/${gateway.db.database}`;
  const dbURL = admin.toString();
  await seed(gateway.db, gateway.keyring);
  const url = `${gateway.url}/api/system/webhook/pakasir`;

  // The server opens its database sessions before any figure is taken.
  log("warming up");
  await purchases(gateway.db, "warm", 3 * PER_SECOND.many);
  const warm = await wrk({ url, base: deliveries(files, "warm", 3 * PER_SECOND.many, THREADS), connections: CONNECTIONS, threads: THREADS, duration: 3 });
  await pgPurchases(gateway.db, PER_SECOND.many);
  await pgbench({ url: dbURL, clients: CONNECTIONS, threads: THREADS, duration: 1 });

  const best = { many: null, single: null, pgMany: null, pgSingle: null };
  const problems = [];
  let processed = warm.requests - warm.missed;
  let inFlight = CONNECTIONS;
  if (warm.missed || warm.socketErrors) problems.push(`warm-up: ${warm.missed} not processed, ${warm.socketErrors} socket errors`);
  for (let r = 1; r <= rounds; r++) {
    const many = `m${r}x`;
    const single = `s${r}x`;
    await purchases(gateway.db, many, seconds * PER_SECOND.many);
    await purchases(gateway.db, single, seconds * PER_SECOND.single);
    log(`round ${r}: 64 connections, ${seconds} s`);
    const m = await wrk({ url, base: deliveries(files, many, seconds * PER_SECOND.many, THREADS), connections: CONNECTIONS, threads: THREADS, duration: seconds });
    log(`round ${r}: pgbench, 64 clients, ${seconds} s`);
    await pgPurchases(gateway.db, seconds * PER_SECOND.many);
    const pm = await pgbench({ url: dbURL, clients: CONNECTIONS, threads: THREADS, duration: seconds });
    log(`round ${r}: one connection, ${seconds} s`);
    const s = await wrk({ url, base: deliveries(files, single, seconds * PER_SECOND.single, 1), connections: 1, threads: 1, duration: seconds });
    await pgPurchases(gateway.db, seconds * PER_SECOND.single);
    const ps = await pgbench({ url: dbURL, clients: 1, threads: 1, duration: seconds });
    inFlight += CONNECTIONS + 1;
    for (const [name, w] of [["64 connections", m], ["one connection", s]]) {
      processed += w.requests - w.missed;
      if (w.missed || w.socketErrors) problems.push(`round ${r}, ${name}: ${w.missed} not processed, ${w.socketErrors} socket errors`);
    }
    for (const [name, p] of [["pgbench 64", pm], ["pgbench 1", ps]]) {
      if (p.failed || !Number.isFinite(p.tps)) problems.push(`round ${r}, ${name}: ${p.failed} failed`);
    }
    log(`round ${r}: server ${fmt(m.perSecond, 0)}/s, pgbench ${fmt(pm.tps, 0)} tps; one connection p50 ${fmt(s.p50ms)} / p99 ${fmt(s.p99ms)} ms, pgbench p50 ${fmt(ps.p50ms)} / p99 ${fmt(ps.p99ms)} ms`);
    if (!best.many || m.perSecond > best.many.perSecond) best.many = m;
    if (!best.pgMany || pm.tps > best.pgMany.tps) best.pgMany = pm;
    if (!best.single || s.p50ms < best.single.p50ms) best.single = s;
    if (!best.pgSingle || ps.p50ms < best.pgSingle.p50ms) best.pgSingle = ps;
  }

  // Every PROCESSED answer settled exactly one purchase and credited it once.
  const { rows } = await gateway.db.query(
    `SELECT (SELECT count(*) FROM transactions WHERE status = 'SUCCESS' AND id NOT LIKE 'first%' AND id NOT LIKE 'pg%') AS settled,
            (SELECT sum(balance) FROM user_credit_balances WHERE organization_id LIKE 'bo%') AS credit,
            (SELECT count(*) FROM transactions WHERE status = 'SUCCESS' AND id LIKE 'pg%') AS pg`,
  );
  const settled = Number(rows[0].settled);
  const credit = Number(rows[0].credit);
  // wrk stops counting at the end of a phase with a delivery in flight on
  // each connection; the server still settles those.
  if (settled < processed || settled > processed + inFlight) {
    problems.push(`${processed} deliveries answered PROCESSED (${inFlight} more in flight), ${settled} purchases settled`);
  }
  if (credit !== (settled + Number(rows[0].pg)) * 1000) problems.push(`credit ${credit} for ${settled + Number(rows[0].pg)} purchases`);

  const ratio = best.many.perSecond / best.pgMany.tps;
  const lines = [
    `paid deliveries per second, 64 connections, 64 organisations: ${fmt(best.many.perSecond, 0)}/s; pgbench, same statements, 64 clients: ${fmt(best.pgMany.tps, 0)} tps; ratio ${fmt(ratio, 2)} (target >= 0.5)`,
    `one connection: p50 ${fmt(best.single.p50ms)} ms, p99 ${fmt(best.single.p99ms)} ms; pgbench one client: p50 ${fmt(best.pgSingle.p50ms)} ms, p99 ${fmt(best.pgSingle.p99ms)} ms`,
  ];
  if (problems.length) lines.push(`FAILURES (figures not valid): ${problems.join("; ")}`);
  console.log(lines.join("\n"));
  console.log(JSON.stringify({ seconds, rounds, best, ratio, processed, settled }));
} finally {
  await gateway?.stop();
  rmSync(files, { recursive: true, force: true });
}

// The next n purchases that pgbench's sequence hands out: "pg<n>" for the
// sequence's next values.
async function pgPurchases(db, n) {
  await db.query(
    `INSERT INTO transactions (id, user_id, organization_id, package_id, category, gateway_config_id, currency,
                               amount, status, due_at, auto_fail_at, credit_amount, title)
     SELECT 'pg' || i, 'bu' || (i % ${ORGS}), 'bo' || (i % ${ORGS}), 'bp', 'DOMESTIC', 'bg', 'IDR', ${AMOUNT}, 'PENDING',
            now() + interval '2 hours', now() + interval '3 hours', 1000, 'Bench'
       FROM (SELECT CASE WHEN is_called THEN last_value + 1 ELSE last_value END AS first FROM bench_pg_delivery) s,
            generate_series(s.first, s.first + $1::int - 1) i
     ON CONFLICT (id) DO NOTHING`,
    [n],
  );
  await db.query("ANALYZE transactions");
}
