// A server killed (SIGKILL) in the middle of a stream: the stream's last
// record of what it delivered, kept in its hold, is what the sweeper of
// the next server charges, as ABORTED, once; never a free call.

import assert from "node:assert/strict";
import { test } from "node:test";

import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { redisCommand } from "../lib/harness/ledger.mjs";
import { cost, fromMicro } from "../lib/harness/money.mjs";
import { eventually, expectBalanceMatchesUsage, modelOf, requestIdOf, startRun } from "./support.mjs";

test("a stream cut by a SIGKILL is charged what it delivered, once", { timeout: 120_000 }, async () => {
  const run = await startRun();
  try {
    const { gw } = run;
    const slug = chatModelSlug("anthropic");
    // A slow answer (an event every 700 ms) over a prompt mostly read from
    // the cache.
    const res = await fetch(`${gw.url}/v1/messages`, {
      method: "POST",
      headers: { "x-api-key": gw.key, "anthropic-version": "2023-06-01", "content-type": "application/json" },
      body: JSON.stringify({
        model: slug,
        max_tokens: 300,
        stream: true,
        messages: [{ role: "user", content: "Hello [[fake gap=700 input=10 cache-read=40000]]" }],
      }),
    });
    assert.equal(res.status, 200);
    const id = requestIdOf(res.headers);
    const reader = res.body.getReader();
    // The hold's value, a field of the organisation's hash of open holds:
    // its amount, expiry and what it is for on the first line, the
    // stream's last record after it.
    const open = gw.ledger.tagged(gw.plan.org.id, "billing", "open");
    const value = () => redisCommand(gw.ledger.redisURL, "HGET", open, id);
    const record = async () => {
      const [, delivered] = await value();
      return delivered ? JSON.parse(delivered) : null;
    };
    const early = await eventually(async () => {
      const r = await record();
      return r && r.tokens_out > 0 ? r : null;
    }, { within: 15_000, every: 100 });
    assert.ok(early, "the stream records what it delivered beside its hold");
    assert.deepEqual([early.request_id, early.tokens_in, early.cache_read_tokens], [id, 10, 40000]);

    await gw.kill("SIGKILL");
    await reader.cancel().catch(() => {});
    const last = await record();
    assert.deepEqual(await gw.ledger.usageRows({ request_id: id }), [], "the killed server wrote no row");

    // Ten minutes without a record: the hold has expired.
    const [head, ...rest] = await value();
    await redisCommand(gw.ledger.redisURL, "HSET", open, id, [head.replace(/^(\d+)\|\d+\|/, "$1|0|"), ...rest].join("\n"));
    await gw.restart({ GATEWAY_JOBS: "true", CRON_SWEEPER_SPEC: "@every 1s" });
    const rows = await eventually(async () => {
      const r = await gw.ledger.usageRows({ request_id: id });
      return r.length ? r : null;
    }, { within: 20_000 });
    assert.equal(rows?.length, 1, "the stream has one usage row");
    const model = modelOf(gw, slug);
    // Anthropic's cache reads at 0.1x the input rate.
    const rateCacheRead = String(Number(model.rateIn) / 10);
    assert.deepEqual(
      {
        outcome: rows[0].outcome,
        trigger: rows[0].commit_trigger,
        in: rows[0].tokens_in,
        out: rows[0].tokens_out,
        read: rows[0].cache_read_tokens,
        charged: rows[0].credits_charged,
      },
      {
        outcome: "ABORTED",
        trigger: "SWEEPER",
        in: last.tokens_in,
        out: last.tokens_out,
        read: 40000,
        charged: fromMicro(cost({ ...model, rateCacheRead }, { input: last.tokens_in, output: last.tokens_out, cacheRead: 40000 })),
      },
    );
    assert.ok(Number(rows[0].credits_charged) > 0, "not a free call");
    await eventually(async () => (await gw.ledger.held(gw.plan.org.id)) === 0n, { within: 5_000 });
    assert.equal(await gw.ledger.held(gw.plan.org.id), 0n, "the hold ended");
    // Further sweeps charge nothing more.
    await new Promise((resolve) => setTimeout(resolve, 2_500));
    assert.equal((await gw.ledger.usageRows({ request_id: id })).length, 1);
    await expectBalanceMatchesUsage(gw);
  } finally {
    await run.stop();
  }
});
