// The gateway while its Redis goes away and comes back. The run gets a
// Redis server of its own (the shared test server must stay up for the
// other suites), which the tests stop and start again on the same port.
// A call that cannot hold credit is refused in the caller's error shape
// and leaves nothing behind; a stream already under way is still charged
// in PostgreSQL; once Redis is back, calls work again without a restart.

import assert from "node:assert/strict";
import { after, test } from "node:test";

import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { privateRedis } from "../lib/redis_server.mjs";
import { eventually, expectBilled, explained, readEvents, requestIdOf, upstreamRequests, useRun } from "./support.mjs";

// Started before the run, which reads the address when it starts.
const redis = await privateRedis();
const redisPort = redis.port;
const startRedis = () => redis.start();
const stopRedis = () => redis.stop();
process.env.QV_TEST_REDIS_URL = redis.url;

const run = useRun();

// Registered after the run's own hook, so the books are read while Redis
// still answers.
after(stopRedis);

function chat(content, { stream = false } = {}) {
  return fetch(`${run.gw.url}/v1/chat/completions`, {
    method: "POST",
    headers: { authorization: `Bearer ${run.gw.key}`, "content-type": "application/json" },
    body: JSON.stringify({ model: chatModelSlug("openai"), messages: [{ role: "user", content }], stream }),
  });
}

test("without Redis a call is refused in the caller's shape and leaves nothing; with Redis back calls work again", { timeout: 60_000 }, () =>
  explained(run, async () => {
    const first = await chat("Hello");
    assert.equal(first.status, 200, await first.clone().text());
    await expectBilled(run.gw, requestIdOf(first.headers), { slug: chatModelSlug("openai"), format: "openai", streamed: false });

    await stopRedis();
    const seq = run.fakes.recorder.seq;
    const down = await chat("Hello");
    const text = await down.text();
    assert.ok(down.status >= 500 && down.status < 600, `status ${down.status}: ${text}`);
    const body = JSON.parse(text);
    assert.equal(typeof body.error?.message, "string", text);
    assert.equal(typeof body.error?.type, "string", text);
    assert.equal(text.includes(String(redisPort)), false, "the answer names no internal address");
    const id = requestIdOf(down.headers);
    assert.deepEqual(await run.gw.ledger.usageRows({ request_id: id }), [], "no usage row for the refused call");
    assert.deepEqual(upstreamRequests(run, "openai", seq), [], "the refused call reached no upstream");

    await startRedis();
    const back = await eventually(async () => {
      const res = await chat("Hello");
      if (res.status === 200) return res;
      await res.body?.cancel();
      return null;
    });
    assert.ok(back, "a call succeeds again once Redis is back");
    await expectBilled(run.gw, requestIdOf(back.headers), { slug: chatModelSlug("openai"), format: "openai", streamed: false });
  }));

test("a stream under way when Redis goes away is still charged for what it delivered", { timeout: 60_000 }, () =>
  explained(run, async () => {
    const res = await chat("Hi [[fake gap=200]]", { stream: true });
    assert.equal(res.status, 200);
    const requestId = requestIdOf(res.headers);
    const reader = res.body.getReader();
    let seen = "";
    while (!seen.includes('"content"')) {
      const { value, done } = await reader.read();
      assert.ok(!done, "the stream delivered content before Redis went away");
      seen += Buffer.from(value).toString("utf8");
    }
    await stopRedis();
    for (;;) {
      const { done } = await reader.read();
      if (done) break;
    }
    const rows = await eventually(async () => {
      const r = await run.gw.ledger.usageRows({ request_id: requestId });
      return r.length ? r : null;
    }, { within: 20_000 });
    assert.equal(rows?.length, 1, "the stream left one usage row");
    assert.ok(Number(rows[0].credits_charged) > 0, `charged ${rows[0].credits_charged}`);
    await startRedis();
  }));
