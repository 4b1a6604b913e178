// Many organisations calling at once, in the three protocols, whole and
// streamed, while one of the keys is revoked and a call is replayed by its
// Idempotency-Key. Every answered call is charged exactly once to its own
// organisation, nothing stays held, a revoked key stops working within a
// second, and the Redis client never met a key in the wrong place. Run on
// the test Redis Cluster (QV_E2E_REDIS_CLUSTER=1), the organisations' keys
// must also lie on more than one primary.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";

import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { onCluster } from "../lib/harness/ledger.mjs";
import { toMicro } from "../lib/harness/money.mjs";
import { newApiKey, rowId } from "../lib/harness/secrets.mjs";
import { addCustomer, eventually, rawCall, readEvents, startRun } from "./support.mjs";

const PROTOCOLS = ["openai", "anthropic", "google"];
const FORMATS = ["openai", "anthropic", "google"];
const ORGS = 10;
const CALLS = 300;
const AT_ONCE = 16;
const BALANCE = "1000.000000";
const BYPASS_EMAIL = `spread-${randomBytes(4).toString("hex")}@example.test`;

let run;
before(async () => {
  run = await startRun({ env: { DEV_AUTH_BYPASS: "true", DEV_AUTH_BYPASS_EMAIL: BYPASS_EMAIL } });
  // The dashboard acts as the fixture user, who revokes a key of its own.
  await run.gw.db.query("UPDATE users SET email = $1 WHERE id = $2", [BYPASS_EMAIL, run.gw.plan.user.id]);
});
after(async () => {
  await run?.stop();
});

const call = (protocol, slug, { key, stream = false, headers = {} }) =>
  rawCall(run.gw, protocol, slug, { key, stream, headers, limit: 64, text: `hello from ${protocol}` });

// The status and, for a whole answer, its body as text; a stream is read
// to its end.
async function answered(res, stream) {
  if (res.status !== 200 || stream) {
    if (stream && res.status === 200) await readEvents(res);
    else await res.text();
    return { status: res.status, id: res.headers.get("x-request-id") };
  }
  return { status: 200, id: res.headers.get("x-request-id"), text: await res.text() };
}

// Runs the jobs with at most `width` at a time, in order of start.
async function inParallel(jobs, width) {
  const out = new Array(jobs.length);
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) {
      const i = next++;
      out[i] = await jobs[i]();
    }
  };
  await Promise.all(Array.from({ length: width }, worker));
  return out;
}

async function addKey(gw, name) {
  const key = newApiKey();
  const id = rowId();
  await gw.db.query(
    "INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, billing_mode, key_type) VALUES ($1, $2, $3, $4, $5, $6, 'AUTO', 'PLATFORM')",
    [id, gw.plan.user.id, gw.plan.org.id, name, key.hash, key.prefix],
  );
  return { id, key: key.key };
}

async function revoke(gw, id) {
  const res = await fetch(`${gw.url}/dashboard/keys/${id}/revoke`, {
    method: "POST",
    redirect: "manual",
    headers: { "content-type": "application/x-www-form-urlencoded", origin: gw.url },
    body: "",
  });
  assert.match(res.headers.get("location") ?? "", /notice=key-revoked/, `revoked: ${res.status}`);
}

test("ten organisations at once: each call charged once, a revoked key refused, a replay free", { timeout: 600_000 }, async () => {
  const gw = run.gw;
  const orgs = [{ org: gw.plan.org.id, key: gw.key }];
  for (let i = 1; i < ORGS; i++) orgs.push(await addCustomer(gw, BALANCE));
  await gw.db.query("UPDATE user_credit_balances SET balance = $2, total_purchased = $2 WHERE organization_id = $1", [gw.plan.org.id, BALANCE]);
  const doomed = await addKey(gw, "spread doomed");

  const jobs = [];
  for (let i = 0; i < CALLS; i++) {
    const o = orgs[i % ORGS];
    const protocol = PROTOCOLS[i % 3];
    const slug = chatModelSlug(FORMATS[Math.floor(i / 3) % 3]);
    const stream = Math.floor(i / 9) % 2 === 1;
    jobs.push(async () => ({ org: o.org, ...(await answered(await call(protocol, slug, { key: o.key, stream }), stream)) }));
  }
  // Half-way through, the doomed key is revoked from the dashboard; it must
  // be refused within a second everywhere.
  let revokedAt = 0;
  const doomedCalls = [];
  jobs.splice(CALLS / 2, 0, async () => {
    const before = await answered(await call("openai", chatModelSlug("openai"), { key: doomed.key }), false);
    doomedCalls.push(before.status);
    await revoke(gw, doomed.id);
    revokedAt = Date.now();
    const refused = await eventually(
      async () => (await answered(await call("anthropic", chatModelSlug("anthropic"), { key: doomed.key }), false)).status === 401,
      { within: 1000, every: 50 },
    );
    assert.ok(refused, "the revoked key is refused within a second");
    return { org: gw.plan.org.id, status: before.status, id: before.id, doomed: true };
  });
  const results = await inParallel(jobs, AT_ONCE);
  assert.ok(revokedAt > 0);
  for (const protocol of PROTOCOLS) {
    const late = await answered(await call(protocol, chatModelSlug("google"), { key: doomed.key }), false);
    assert.equal(late.status, 401, `${protocol}: the revoked key stays refused`);
  }

  // A call replayed by its Idempotency-Key answers the same and is charged once.
  const idem = { "idempotency-key": `spread-${randomBytes(6).toString("hex")}` };
  const first = await answered(await call("openai", chatModelSlug("anthropic"), { key: orgs[3].key, headers: idem }), false);
  const again = await answered(await call("openai", chatModelSlug("anthropic"), { key: orgs[3].key, headers: idem }), false);
  assert.equal(first.status, 200);
  assert.equal(again.status, 200);
  assert.equal(JSON.parse(again.text).id, JSON.parse(first.text).id, "the replay answers what the first call answered");
  results.push({ org: orgs[3].org, status: 200, id: first.id });

  const failed = results.filter((r) => r.status !== 200);
  assert.deepEqual(failed, [], "every call with a live key was answered");
  assert.equal(doomedCalls[0], 200, "the doomed key worked before its revocation");

  // Each organisation: one usage row per answered call, under the answer's
  // request id, and its balance down by exactly what its rows charged.
  for (const o of orgs) {
    const ids = results.filter((r) => r.org === o.org).map((r) => r.id).sort();
    await eventually(async () => (await gw.ledger.usageRows({ organization_id: o.org })).length >= ids.length, { within: 10_000 });
    const rows = await gw.ledger.usageRows({ organization_id: o.org });
    assert.deepEqual(rows.map((r) => r.request_id).sort(), ids, `one row per answered call of ${o.org}`);
    for (const r of rows) {
      assert.equal(r.outcome, "SUCCESS");
      assert.ok(toMicro(r.credits_charged) > 0n, `call ${r.request_id} is charged`);
    }
    const charged = rows.reduce((sum, r) => sum + toMicro(r.credits_charged), 0n);
    const { balance, total_consumed: consumed } = await gw.ledger.balance(o.org);
    assert.equal(toMicro(consumed), charged, `${o.org}: consumed equals what its rows charged`);
    assert.equal(toMicro(balance), toMicro(BALANCE) - charged, `${o.org}: balance went down by exactly that`);
    assert.ok(await eventually(async () => (await gw.ledger.held(o.org)) === 0n, { within: 5000, every: 50 }), `${o.org}: nothing held`);
  }
  const open = await eventually(async () => (await gw.ledger.openHolds()).length === 0, { within: 5000, every: 50 });
  assert.ok(open, `no hold left open: ${(await gw.ledger.openHolds()).join(", ")}`);

  if (onCluster) {
    // The organisations' keys are spread over the cluster, not gathered on
    // one primary by a shared tag.
    const holding = [];
    for (const [server, keys] of await gw.ledger.keysByServer()) {
      if (orgs.some((o) => keys.some((k) => k.includes(`{${o.org}}`)))) holding.push(server);
    }
    assert.ok(holding.length >= 2, `organisations' keys on ${holding.length} primaries: ${holding.join(", ")}`);
  }
  const log = readFileSync(gw.logFile, "utf8");
  for (const bad of [/CROSSSLOT/, /MOVED \d+/, /lintas slot/]) {
    assert.doesNotMatch(log, bad, `the server log has no ${bad}`);
  }
});
