// How long the gateway waits for an upstream, as the settings say: an
// answer may take UPSTREAM_ANSWER_TIMEOUT to begin (here 6 s) and, once
// under way, fall silent for UPSTREAM_IDLE_TIMEOUT (here 1 s). Each case
// keeps far from the limit it must not reach, or never answers at all, so
// a slow machine cannot turn one outcome into the other. A call that ends in
// a timeout counts once against its account.
//
// Each case uses a model whose only route goes through its own account.

import assert from "node:assert/strict";
import { test } from "node:test";

import { faultModelSlug } from "../lib/harness/fixtures.mjs";
import { expectBilled, expectSettled, explained, readEvents, requestIdOf, useRun } from "./support.mjs";

const run = useRun({
  fixtures: { faultCases: ["late", "late-stream", "never", "silent"] },
  env: { UPSTREAM_ANSWER_TIMEOUT: "6s", UPSTREAM_IDLE_TIMEOUT: "1s" },
});

function chat(slug, text, { stream = false } = {}) {
  return fetch(`${run.gw.url}/v1/chat/completions`, {
    method: "POST",
    headers: { "content-type": "application/json", authorization: `Bearer ${run.gw.key}` },
    body: JSON.stringify({ model: slug, messages: [{ role: "user", content: text }], ...(stream ? { stream: true } : {}) }),
  });
}

async function failuresOf(name) {
  const { rows } = await run.gw.db.query("SELECT failure_count FROM ai_accounts WHERE name = $1", [`e2e openai ${name}`]);
  return rows[0].failure_count;
}

test("an answer that begins after the idle limit but within the answer limit is served", () => explained(run, async () => {
  for (const [name, stream] of [["late", false], ["late-stream", true]]) {
    const slug = faultModelSlug("openai", name);
    const res = await chat(slug, "Hi [[fake delay=2500]]", { stream });
    assert.equal(res.status, 200, `${name}: ${res.status}`);
    if (stream) {
      const { events } = await readEvents(res);
      assert.equal(events.at(-1).data, "[DONE]", name);
    } else {
      await res.json();
    }
    await expectBilled(run.gw, requestIdOf(res.headers), { slug, format: "openai", streamed: stream });
    assert.equal(await failuresOf(name), 0, name);
  }
}));

test("an answer that never begins is a 503 after the answer limit and one failure", { timeout: 60_000 }, () => explained(run, async () => {
  const slug = faultModelSlug("openai", "never");
  const res = await chat(slug, "Hi [[fake delay=30000]]");
  const body = await res.json();
  assert.equal(res.status, 503, JSON.stringify(body));
  assert.equal(body.error.code, "MODEL_UNAVAILABLE");
  assert.equal(await failuresOf("never"), 1);
  await expectSettled(run.gw);
}));

test("a stream that falls silent past the idle limit ends with the error event and one failure", () => explained(run, async () => {
  const slug = faultModelSlug("openai", "silent");
  const res = await chat(slug, "Hi [[fake gap=5000]]", { stream: true });
  assert.equal(res.status, 200);
  const { events } = await readEvents(res);
  assert.equal(JSON.parse(events.at(-1).data).error.code, "UPSTREAM_ERROR");
  assert.ok(!events.some((e) => e.data === "[DONE]"), "no [DONE] after a failure");
  assert.equal(await failuresOf("silent"), 1);
  await expectSettled(run.gw);
}));
