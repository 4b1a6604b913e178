// The gateway while its database refuses usage rows for a moment, as during
// a restart or a failover (a trigger on the run's own database stands in
// for it). The caller still gets the answer it was sent; once the database
// takes writes again the call is recorded and charged with its real usage,
// and its hold ends, without another call to trigger it.

import assert from "node:assert/strict";
import { test } from "node:test";

import pg from "pg";

import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { eventually, expectBilled, explained, readEvents, requestIdOf, useRun } from "./support.mjs";

const run = useRun();

// The trigger is made once, in the run's own database, and refuses rows
// only while e2e_usage_refused has one.
let armed = false;
async function refuseUsage() {
  if (!armed) {
    await run.gw.db.query(`
      CREATE TABLE e2e_usage_refused (since timestamptz NOT NULL DEFAULT now());
      CREATE FUNCTION e2e_refuse_usage() RETURNS trigger LANGUAGE plpgsql AS $$
      BEGIN
        IF EXISTS (SELECT 1 FROM e2e_usage_refused) THEN
          RAISE EXCEPTION 'usage rows refused for the test';
        END IF;
        RETURN NEW;
      END $$;
      CREATE TRIGGER e2e_refuse_usage BEFORE INSERT ON usage_logs FOR EACH ROW EXECUTE FUNCTION e2e_refuse_usage();
    `);
    armed = true;
  }
  await run.gw.db.query("INSERT INTO e2e_usage_refused DEFAULT VALUES");
}

const acceptUsage = () => run.gw.db.query("DELETE FROM e2e_usage_refused");

function chat(content, { stream }) {
  return fetch(`${run.gw.url}/v1/chat/completions`, {
    method: "POST",
    headers: { authorization: `Bearer ${run.gw.key}`, "content-type": "application/json" },
    body: JSON.stringify({ model: chatModelSlug("openai"), messages: [{ role: "user", content }], stream }),
  });
}

for (const stream of [false, true]) {
  test(`a ${stream ? "stream" : "whole call"} answered while usage rows are refused is charged once they are taken again`, { timeout: 60_000 }, () =>
    explained(run, async () => {
      await refuseUsage();
      let requestId;
      try {
        const res = await chat("Hello", { stream });
        assert.equal(res.status, 200);
        requestId = requestIdOf(res.headers);
        if (stream) {
          const { events } = await readEvents(res);
          assert.ok(events.some((e) => e.data === "[DONE]"), "the stream ended cleanly");
        } else {
          const body = await res.json();
          assert.equal(typeof body.choices?.[0]?.message?.content, "string", JSON.stringify(body));
        }
        // Give the first commit and an early retry time to fail.
        await new Promise((resolve) => setTimeout(resolve, 1_000));
        assert.deepEqual(await run.gw.ledger.usageRows({ request_id: requestId }), [], "no row while usage rows are refused");
        assert.ok((await run.gw.ledger.held(run.gw.plan.org.id)) > 0n, "the call's hold stays while it is not recorded");
      } finally {
        await acceptUsage();
      }
      const rows = await eventually(async () => {
        const r = await run.gw.ledger.usageRows({ request_id: requestId });
        return r.length ? r : null;
      }, { within: 20_000 });
      assert.equal(rows?.length, 1, "the call is recorded once the database takes usage rows again");
      await eventually(async () => (await run.gw.ledger.held(run.gw.plan.org.id)) === 0n, { within: 5_000 });
      await expectBilled(run.gw, requestId, { slug: chatModelSlug("openai"), format: "openai", streamed: stream });
    }));
}

// A database that stalls the balance read (a lock held on the balances
// stands in for it): the call is answered 503 in its caller's shape within
// the read's time limit, and leaves nothing behind.
test("a balance read the database stalls is answered 503 within its time limit", { timeout: 60_000 }, () =>
  explained(run, async () => {
    const { host, port, user, password, database } = run.gw.db.connectionParameters;
    const locker = new pg.Client({ host, port, user, password, database });
    await locker.connect();
    const started = Date.now();
    let res;
    try {
      await locker.query("BEGIN");
      await locker.query("LOCK TABLE user_credit_balances IN ACCESS EXCLUSIVE MODE");
      res = await chat("Hello", { stream: false });
    } finally {
      await locker.query("ROLLBACK").catch(() => {});
      await locker.end();
    }
    const took = Date.now() - started;
    assert.equal(res.status, 503, await res.clone().text());
    assert.ok(took < 15_000, `answered after ${took} ms`);
    assert.deepEqual(await res.json(), {
      error: {
        code: "INTERNAL_ERROR",
        message: "Saldo kredit tidak dapat dibaca saat ini. Coba lagi sebentar lagi.",
        param: null,
        type: "api_error",
      },
    });
    await eventually(async () => (await run.gw.ledger.held(run.gw.plan.org.id)) === 0n, { within: 5_000 });
    assert.deepEqual(await run.gw.ledger.usageRows({ request_id: requestIdOf(res.headers) }), []);
  }));
