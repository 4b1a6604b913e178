// The gateway harness against the real schema: a run's database is made
// and migrated by the built binary, the fixtures fit the schema, every
// upstream account reaches its fake the way the server joins base URLs and
// paths, and the books helpers read what a call would leave.
//
// Environment: QV_QUORVEL_BIN, QV_TEST_DATABASE_URL, QV_TEST_REDIS_URL.

import assert from "node:assert/strict";
import { createDecipheriv } from "node:crypto";
import { after, before, test } from "node:test";

import { startFakes } from "./lib/fakes/index.mjs";
import { ANSWER_TEXT, MODELS } from "./lib/fakes/scenario.mjs";
import { CHAT_RATES, FAKE_OF, IMAGE_MODEL, UPSTREAM_FORMATS, chatModelSlug, faultModelSlug } from "./lib/harness/fixtures.mjs";
import { createRunDatabase } from "./lib/harness/gateway.mjs";
import { redisCommand } from "./lib/harness/ledger.mjs";
import { cost, fromMicro } from "./lib/harness/money.mjs";
import { sha256Hex } from "./lib/harness/secrets.mjs";

let fakes;
let run;

before(async () => {
  fakes = await startFakes();
  run = await createRunDatabase({ fakes, fixtures: { faultCases: ["failing"] } });
});

after(async () => {
  await run?.drop();
  await fakes?.close();
});

function open(keyring, text) {
  const [enc, version, nonce, tag, sealed] = text.split(":");
  assert.equal(enc, "enc");
  assert.equal(version, keyring.version);
  const d = createDecipheriv("aes-256-gcm", keyring.key, Buffer.from(nonce, "hex"));
  d.setAuthTag(Buffer.from(tag, "hex"));
  return Buffer.concat([d.update(Buffer.from(sealed, "hex")), d.final()]).toString("utf8");
}

// The request each wire format's builder sends for a chat call.
function chatRequest(format, baseURL, key, remote) {
  const base = baseURL.replace(/\/+$/, "");
  const messages = [{ role: "user", content: "ping" }];
  switch (format) {
    case "anthropic":
      return [`${base}/v1/messages`, { "x-api-key": key, "anthropic-version": "2023-06-01" }, { model: remote, max_tokens: 16, messages }];
    case "google":
      return [`${base}/v1beta/models/${remote}:generateContent?key=${key}`, {}, { contents: [{ role: "user", parts: [{ text: "ping" }] }] }];
    default:
      return [`${base}/chat/completions`, { authorization: `Bearer ${key}` }, { model: remote, messages }];
  }
}

test("API keys are stored as the key service looks them up", async () => {
  const { rows } = await run.db.query(
    `SELECT k.id, k.prefix, k.revoked_at IS NOT NULL AS revoked, k.organization_id, u.rate_limit_override
       FROM api_keys k JOIN users u ON u.id = k.user_id WHERE k.key_hash = $1`,
    [sha256Hex(run.plan.keys.active.key)],
  );
  assert.equal(rows.length, 1);
  assert.equal(rows[0].id, run.plan.keys.active.id);
  assert.match(run.plan.keys.active.key, /^sk-qv-[A-Za-z0-9_-]{32}$/);
  assert.equal(rows[0].prefix, run.plan.keys.active.key.slice(0, 14));
  assert.equal(rows[0].revoked, false);
  assert.equal(rows[0].organization_id, run.plan.org.id);
  const revoked = await run.db.query("SELECT revoked_at FROM api_keys WHERE key_hash = $1", [run.plan.keys.revoked.hash]);
  assert.ok(revoked.rows[0].revoked_at);
});

test("every servable model has one route to an account of its format that reaches the fake", async () => {
  const { rows } = await run.db.query(
    `SELECT mo.slug, mo.rate_in::text, mo.rate_out::text, a.wire_format, a.base_url, a.api_key, am.remote_model_id
       FROM ai_account_models am
       JOIN ai_accounts a ON a.id = am.ai_account_id
       JOIN models mo ON mo.id = am.model_id
      WHERE mo.active AND am.active AND a.status = 'ACTIVE'
      ORDER BY mo.slug`,
  );
  const slugs = rows.map((r) => r.slug);
  assert.equal(new Set(slugs).size, slugs.length, "one route per model");
  const expected = [IMAGE_MODEL, ...UPSTREAM_FORMATS.flatMap((f) => [chatModelSlug(f), faultModelSlug(f, "failing")])].sort();
  assert.deepEqual(slugs, expected);
  for (const format of UPSTREAM_FORMATS) {
    const row = rows.find((r) => r.slug === chatModelSlug(format));
    assert.equal(row.wire_format, format);
    assert.equal(Number(row.rate_in), Number(CHAT_RATES[format].in));
    const key = open(run.keyring, row.api_key);
    assert.equal(key, fakes[FAKE_OF[format]].key);
    assert.equal(row.remote_model_id, MODELS[FAKE_OF[format]].chat[0]);
    const [url, headers, body] = chatRequest(format, row.base_url, key, row.remote_model_id);
    const res = await fetch(url, { method: "POST", headers: { "content-type": "application/json", ...headers }, body: JSON.stringify(body) });
    const answer = await res.text();
    assert.equal(res.status, 200, `${format}: ${answer}`);
    assert.ok(answer.includes(ANSWER_TEXT), `${format}: ${answer}`);
  }
});

test("the books start clean and the helpers read them", async () => {
  const { user, org } = run.plan;
  assert.deepEqual(await run.ledger.usageRows({ user_id: user.id }), []);
  assert.equal(await run.ledger.held(org.id), 0n);
  assert.deepEqual(await run.ledger.openHolds(), []);
  assert.deepEqual(await run.ledger.balance(org.id), { balance: run.plan.balance, total_consumed: "0.000000" });

  // A held counter as the hold script leaves it.
  await redisCommand(run.redisURL, "SET", run.ledger.tagged(org.id, "billing", "held"), "14850");
  assert.equal(await run.ledger.held(org.id), 14850n);
  await run.ledger.clearNamespace();
  assert.equal(await run.ledger.held(org.id), 0n);
});

test("expected charges are exact", () => {
  const table = [
    // rates, usage, expected credits
    [{ rateIn: "150", rateOut: "600" }, { input: 31, output: 17 }, "0.014850"],
    [{ rateIn: "0.1", rateOut: "0" }, { input: 1 }, "0.000001"], // raised to the minimum
    [{ rateIn: "0.5", rateOut: "0" }, { input: 3 }, "0.000002"], // 0.0000015 rounds away from zero
    [{ rateIn: "0", rateOut: "0" }, { input: 10, output: 10 }, "0.000000"],
    [{ rateIn: "5", rateOut: "40", ratePerImage: "0.5" }, { input: 50, output: 544, images: 2 }, "1.022010"],
    [{ rateIn: "40", rateOut: "0", ratePerImage: "40" }, { images: 2 }, "80.000000"],
  ];
  for (const [rates, usage, want] of table) assert.equal(fromMicro(cost(rates, usage)), want, JSON.stringify([rates, usage]));
});
