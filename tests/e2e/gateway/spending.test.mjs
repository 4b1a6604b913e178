// 64 callers of one organisation spend its last credits at once, while a
// top-up, a grant and a transfer from another organisation land. Every
// call is held at exactly what it then costs, so a call admitted beyond
// the balance would take the balance below zero. It must not: every
// answered call has its row, the balance is what came in less what the
// rows charged, to the micro-credit, and nothing is left held.

import assert from "node:assert/strict";
import { test } from "node:test";

import { promptEstimate } from "../lib/harness/estimate.mjs";
import { USAGE } from "../lib/fakes/scenario.mjs";
import { fromMicro, toMicro } from "../lib/harness/money.mjs";
import { rowId } from "../lib/harness/secrets.mjs";
import { eventually, startRun } from "./support.mjs";

const MODEL = "e2e-spend";
const CALLERS = 64;
const START = "3.100000"; // 100 calls
const TOP_UP = "0.620000"; // 20 calls
const GRANT = "0.310000"; // 10 calls
const TRANSFER = "0.155000"; // 5 calls
// The prompt is estimated at exactly the tokens the upstream reports, and
// output is free: every call holds what it costs.
const PROMPT = "x".repeat(4 * (USAGE.openai.prompt_tokens - 4));
// In micro-credits: at 1000 credits per million tokens a token costs 1000.
const COST = BigInt(USAGE.openai.prompt_tokens) * 1000n;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The two roads a call is admitted by: the admission's one script, and the
// step-by-step road a caller takes when it sends an Idempotency-Key used
// before (a streamed answer is not kept for replay, so every repeat runs
// and is charged again).
const ROADS = [
  { name: "the admission's road", stream: false, keyed: false },
  { name: "the step-by-step road of a re-used Idempotency-Key", stream: true, keyed: true },
];

for (const road of ROADS) {
  test(`callers spending the last credits never take more than came in, on ${road.name}`, async () => {
    const run = await startRun({
      fixtures: { balance: START, extraModels: [{ slug: MODEL, rateIn: "1000", rateOut: "0", routed: true }] },
    });
    try {
      await spendLastCredits(run, road);
    } finally {
      await run.stop();
    }
  });
}

async function spendLastCredits(run, road) {
  assert.equal(promptEstimate("", [PROMPT]), USAGE.openai.prompt_tokens);
  const { db, plan, url, key, ledger } = run.gw;
  const org = plan.org.id;
  const other = { id: rowId(), slug: `e2e-other-${rowId().slice(0, 8)}` };
  await db.query("INSERT INTO organizations (id, name, slug, type, owner_id) VALUES ($1, 'Other', $2, 'ORG', $3)", [
    other.id,
    other.slug,
    plan.user.id,
  ]);
  await db.query("INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ($1, $2, $3, 1)", [
    rowId(),
    plan.user.id,
    other.id,
  ]);

  let landed = false;
  const statuses = new Map();
  const caller = async (_, i) => {
    const headers = { authorization: `Bearer ${key}`, "content-type": "application/json" };
    if (road.keyed) headers["idempotency-key"] = `spend-${i}`;
    const body = { model: MODEL, messages: [{ role: "user", content: PROMPT }] };
    if (road.stream) body.stream = true;
    for (;;) {
      const res = await fetch(`${url}/v1/chat/completions`, { method: "POST", headers, body: JSON.stringify(body) });
      const text = await res.text();
      const seen = `${res.status} ${res.status === 200 ? "" : JSON.parse(text).error.message}`;
      statuses.set(seen, (statuses.get(seen) ?? 0) + 1);
      if (res.status === 200) continue;
      if (landed) return;
      await sleep(5);
    }
  };
  const callers = Array.from({ length: CALLERS }, caller);

  await sleep(50);
  await db.query(
    "UPDATE user_credit_balances SET balance = balance + $2, total_purchased = total_purchased + $2, updated_at = now() WHERE organization_id = $1",
    [org, TOP_UP],
  );
  await sleep(50);
  await db.query("UPDATE user_credit_balances SET balance = balance + $2, updated_at = now() WHERE organization_id = $1", [org, GRANT]);
  await sleep(50);
  await db.query("BEGIN");
  await db.query(
    "UPDATE user_credit_balances SET balance = balance - $2, updated_at = now() WHERE organization_id = $1 AND balance >= $2",
    [other.id, TRANSFER],
  );
  await db.query("UPDATE user_credit_balances SET balance = balance + $2, updated_at = now() WHERE organization_id = $1", [org, TRANSFER]);
  await db.query("COMMIT");
  landed = true;
  await Promise.all(callers);

  const answered = statuses.get("200 ") ?? 0;
  for (const s of statuses.keys()) {
    assert.ok(
      ["200 ", "402 Saldo kredit habis. Isi ulang untuk melanjutkan.", "402 Saldo kredit tidak cukup untuk permintaan ini."].includes(s),
      `unexpected answer ${s} (${JSON.stringify([...statuses])})`,
    );
  }
  const came = toMicro(START) + toMicro(TOP_UP) + toMicro(GRANT) + toMicro(TRANSFER);
  assert.ok(answered > 0);
  assert.ok(BigInt(answered) * COST <= came, `${answered} calls admitted for ${fromMicro(came)} credits`);

  // The books, once every call's hold is let go.
  assert.ok(await eventually(async () => (await ledger.held(org)) === 0n), "the held counter goes back to 0");
  assert.deepEqual((await ledger.openHolds()).filter((m) => m.startsWith(`${org}|`)), []);
  const rows = await ledger.usageRows({ organization_id: org });
  assert.equal(rows.length, answered, "one usage row per answered call");
  for (const r of rows) assert.equal(toMicro(r.credits_charged), COST);
  const { balance, total_consumed: consumed } = await ledger.balance(org);
  assert.equal(consumed, fromMicro(BigInt(answered) * COST));
  assert.equal(balance, fromMicro(came - BigInt(answered) * COST));
}
