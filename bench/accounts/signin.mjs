// Sign-in under load against the real quorvel serve (started by the
// end-to-end harness): sign-ins per second while bursts of 64 arrive at
// once, the server's peak resident memory over those bursts, and the p99
// latency of a trivial route (a static file) during the bursts next to its
// p99 without them. The reference is bench_accounts, the raw derivation
// rate of the sign-in pool, measured in the same run.
//
//   node bench/accounts/signin.mjs [bursts]
// Environment: QV_QUORVEL_BIN, QV_TEST_DATABASE_URL, QV_TEST_REDIS_URL,
// QV_BENCH_KDF (the built bench_accounts).
import { execFileSync } from "node:child_process";
import { createHmac, randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";

import { startGateway } from "../../tests/e2e/lib/harness/gateway.mjs";

const bursts = Number(process.argv[2] || 4);
const secret = randomBytes(24).toString("base64");
const email = "bench@example.test";
const password = "bench password 123";
const noFakes = new Proxy({}, { get: () => ({ baseURL: "http://127.0.0.1:9", key: "unused" }) });

function rssKiB(pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`${field}:\\s+(\\d+) kB`));
  return m ? Number(m[1]) : 0;
}

function pct(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Requests the trivial route from `workers` loops until stop() is called.
function trivialLoad(url, workers) {
  const times = [];
  let running = true;
  const loops = Array.from({ length: workers }, async () => {
    while (running) {
      const t0 = performance.now();
      const r = await fetch(`${url}/static/robots.txt`);
      await r.arrayBuffer();
      times.push(performance.now() - t0);
    }
  });
  return {
    async stop() {
      running = false;
      await Promise.all(loops);
      const s = times.sort((a, b) => a - b);
      return { n: s.length, p50: pct(s, 50), p99: pct(s, 99) };
    },
  };
}

async function signIn(url) {
  const r = await fetch(`${url}/auth/sign-in`, {
    method: "POST",
    redirect: "manual",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: `email=${encodeURIComponent(email)}&password=${encodeURIComponent(password)}&next=%2Fdashboard%2Forgs`,
  });
  await r.arrayBuffer();
  if (r.status !== 303) throw new Error(`sign-in answered ${r.status}`);
}

const kdf = JSON.parse(execFileSync(process.env.QV_BENCH_KDF, ["4"]).toString());

const gw = await startGateway({
  fakes: noFakes,
  env: {
    CLERK_WEBHOOK_SIGNING_SECRET: `whsec_${secret}`,
    DEV_AUTH_BYPASS: "true",
    DEV_AUTH_BYPASS_EMAIL: "nobody-at-all@example.test",
    LOG_LEVEL: "error",
  },
});
try {
  // The user, as the identity service and the reset page make it.
  const body = JSON.stringify({ type: "user.created", data: { id: "user_bench", email_addresses: [{ id: "e", email_address: email }], primary_email_address_id: "e" } });
  const ts = String(Math.floor(Date.now() / 1000));
  const sig = createHmac("sha256", Buffer.from(secret, "base64")).update(`m.${ts}.${body}`).digest("base64");
  let r = await fetch(`${gw.url}/api/webhooks/clerk`, { method: "POST", headers: { "svix-id": "m", "svix-timestamp": ts, "svix-signature": `v1,${sig}` }, body });
  if (r.status !== 200) throw new Error(`webhook ${r.status}`);
  r = await fetch(`${gw.url}/auth/forgot-password`, { method: "POST", headers: { "content-type": "application/x-www-form-urlencoded" }, body: `email=${email}` });
  const token = (await r.text()).match(/reset-password\?token=([A-Za-z0-9_-]{43})/)[1];
  r = await fetch(`${gw.url}/auth/reset-password`, { method: "POST", redirect: "manual", headers: { "content-type": "application/x-www-form-urlencoded" }, body: `token=${token}&password=${encodeURIComponent(password)}&password2=${encodeURIComponent(password)}` });
  if (r.status !== 303) throw new Error(`reset ${r.status}`);
  await signIn(gw.url); // warm: the dummy hash and the pool threads

  // The trivial route alone.
  let load = trivialLoad(gw.url, 4);
  await new Promise((res) => setTimeout(res, 4000));
  const quiet = await load.stop();

  // Bursts of 64 sign-ins at once, with the trivial route under the same load.
  const rssBefore = rssKiB(gw.pid, "VmRSS");
  let peak = rssBefore;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKiB(gw.pid, "VmRSS")); }, 10);
  load = trivialLoad(gw.url, 4);
  const t0 = performance.now();
  for (let b = 0; b < bursts; b++) await Promise.all(Array.from({ length: 64 }, () => signIn(gw.url)));
  const seconds = (performance.now() - t0) / 1000;
  const busy = await load.stop();
  clearInterval(sampler);
  const hwm = rssKiB(gw.pid, "VmHWM");

  const signinsPerS = (bursts * 64) / seconds;
  console.log(JSON.stringify({
    machine_cores: (await import("node:os")).cpus().length,
    pool_threads: kdf.pool_threads,
    signins_per_s: +signinsPerS.toFixed(2),
    reference_kdf_per_s_pool: kdf.kdf_per_s_pool,
    reference_kdf_per_s_1_thread: kdf.kdf_per_s_1_thread,
    ratio_signins_to_kdf: +(signinsPerS / kdf.kdf_per_s_pool).toFixed(3),
    rss_before_mib: +(rssBefore / 1024).toFixed(1),
    rss_peak_sampled_mib: +(peak / 1024).toFixed(1),
    rss_high_water_mib: +(hwm / 1024).toFixed(1),
    trivial_quiet: { n: quiet.n, p50_ms: +quiet.p50.toFixed(2), p99_ms: +quiet.p99.toFixed(2) },
    trivial_during_burst: { n: busy.n, p50_ms: +busy.p50.toFixed(2), p99_ms: +busy.p99.toFixed(2) },
  }, null, 1));
} finally {
  await gw.stop();
}
