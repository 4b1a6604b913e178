// Which refusal a call gets when several apply: a caller in a rate-limit
// cooldown, a body that is not JSON, an Idempotency-Key whose answer is
// stored, an organisation without credit and a model without an upstream
// account, in every mix. The rate limit wins, then the body, then the
// stored answer, then the credit, then the account; a call none of them
// stops is answered and billed. A refused call leaves no hold, no usage
// row and no upstream call behind.

import assert from "node:assert/strict";
import { test } from "node:test";

import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { redisCommand } from "../lib/harness/ledger.mjs";
import { expectSettled, explained, requestIdOf, upstreamRequests, useRun } from "./support.mjs";

const UNROUTED = "e2e-unrouted";
const run = useRun({ fixtures: { extraModels: [{ slug: UNROUTED, rateIn: "150", rateOut: "600", routed: false }] } });

function post(body, headers = {}) {
  return fetch(`${run.gw.url}/v1/chat/completions`, {
    method: "POST",
    headers: { authorization: `Bearer ${run.gw.key}`, "content-type": "application/json", ...headers },
    body,
  }).then(async (res) => ({ status: res.status, headers: res.headers, text: await res.text() }));
}

function chat(model) {
  return JSON.stringify({ model, messages: [{ role: "user", content: "Hello" }] });
}

async function setBalance(amount) {
  await run.gw.db.query("UPDATE user_credit_balances SET balance = $1 WHERE organization_id = $2", [amount, run.gw.plan.org.id]);
}

async function balance() {
  return (await run.gw.ledger.balance(run.gw.plan.org.id)).balance;
}

async function setCooldown(on) {
  const key = run.gw.ledger.key(`{${run.gw.plan.org.id}}`, "rate", run.gw.plan.user.id, "cooldown");
  if (on) await redisCommand(run.gw.ledger.redisURL, "SET", key, String(Date.now() + 60_000), "PX", "61000");
  else await redisCommand(run.gw.ledger.redisURL, "DEL", key);
}

test("the refusal that wins, in every mix of conditions", async () => {
  await explained(run, async () => {
    // The stored answer the replays get.
    const stored = await post(chat(chatModelSlug("openai")), { "idempotency-key": "stored" });
    assert.equal(stored.status, 200, stored.text);
    const storedId = requestIdOf(stored.headers);

    const flags = ["limited", "badBody", "replay", "noCredit", "noAccount"];
    for (let mask = 0; mask < 1 << flags.length; mask++) {
      const c = Object.fromEntries(flags.map((f, i) => [f, Boolean(mask & (1 << i))]));
      const name = flags.filter((f) => c[f]).join(" + ") || "nothing";
      await setCooldown(c.limited);
      const credit = await balance();
      if (c.noCredit) await setBalance("0");
      const before = run.fakes.recorder.seq;
      const rows = (await run.gw.ledger.usageRows()).length;
      const body = c.badBody ? "{" : chat(c.noAccount ? UNROUTED : chatModelSlug("openai"));
      const res = await post(body, { "idempotency-key": c.replay ? "stored" : `fresh-${mask}` });
      let answer;
      try {
        answer = JSON.parse(res.text);
      } catch {
        assert.fail(`${name}: not JSON: ${res.text}`);
      }

      if (c.limited) {
        assert.equal(res.status, 429, name);
        assert.equal(answer.error.code, "RATE_LIMITED", name);
        assert.match(answer.error.message, /^Terlalu banyak permintaan\. Coba lagi dalam \d+ detik\.$/, name);
        assert.ok(Number(res.headers.get("retry-after")) > 0, name);
      } else if (c.badBody) {
        assert.equal(res.status, 400, name);
        assert.equal(answer.error.code, "INVALID_REQUEST", name);
        assert.match(answer.error.message, /^body JSON tidak valid: /, name);
      } else if (c.replay) {
        assert.equal(res.status, 200, name);
        assert.equal(res.text, stored.text, name);
        assert.equal(requestIdOf(res.headers), storedId, name);
      } else if (c.noCredit) {
        assert.equal(res.status, 402, name);
        assert.deepEqual([answer.error.code, answer.error.message], ["QUOTA_EXCEEDED", "Saldo kredit habis. Isi ulang untuk melanjutkan."], name);
      } else if (c.noAccount) {
        assert.equal(res.status, 503, name);
        assert.deepEqual(
          [answer.error.code, answer.error.message],
          ["MODEL_UNAVAILABLE", `Model \`${UNROUTED}\` sedang tidak tersedia. Coba lagi beberapa saat lagi.`],
          name,
        );
      } else {
        assert.equal(res.status, 200, `${name}: ${res.text}`);
      }
      const answered = res.status === 200 && !c.replay;
      assert.equal((await run.gw.ledger.usageRows()).length, rows + (answered ? 1 : 0), `${name}: usage rows`);
      assert.equal(upstreamRequests(run, "openai", before).length, answered ? 1 : 0, `${name}: upstream calls`);
      await expectSettled(run.gw);
      if (c.noCredit) await setBalance(credit);
    }
    await setCooldown(false);
  });
});
