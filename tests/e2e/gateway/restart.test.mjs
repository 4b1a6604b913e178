// Calls answered while the database refuses usage rows, then the server
// stopped before it takes them again: by SIGTERM (the shutdown tries the
// commits until its limit) or by SIGKILL (nothing runs at all). The next
// server to start writes each answered call's real usage and charge,
// exactly once, and ends its hold; none is given away as an aborted row.

import assert from "node:assert/strict";
import { test } from "node:test";

import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { eventually, expectBalanceMatchesUsage, expectBilled, requestIdOf, startRun } from "./support.mjs";

const CALLS = 4;

async function refuseUsage(db) {
  await db.query(`
    CREATE FUNCTION e2e_refuse_usage() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'usage rows refused for the test'; END $$;
    CREATE TRIGGER e2e_refuse_usage BEFORE INSERT OR UPDATE ON usage_logs FOR EACH ROW EXECUTE FUNCTION e2e_refuse_usage();
  `);
}
const acceptUsage = (db) => db.query("DROP TRIGGER e2e_refuse_usage ON usage_logs");

for (const signal of ["SIGTERM", "SIGKILL"]) {
  test(`answered calls are billed once after a ${signal} while usage rows were refused`, { timeout: 120_000 }, async () => {
    const run = await startRun();
    try {
      const { gw } = run;
      await refuseUsage(gw.db);
      const ids = [];
      for (let i = 0; i < CALLS; i++) {
        const res = await fetch(`${gw.url}/v1/chat/completions`, {
          method: "POST",
          headers: { authorization: `Bearer ${gw.key}`, "content-type": "application/json" },
          body: JSON.stringify({ model: chatModelSlug("openai"), messages: [{ role: "user", content: `Hello ${i}` }] }),
        });
        assert.equal(res.status, 200, await res.text());
        ids.push(requestIdOf(res.headers));
      }
      // The first commits fail and are kept.
      await new Promise((resolve) => setTimeout(resolve, 1_000));
      assert.ok((await gw.ledger.held(gw.plan.org.id)) > 0n, "the calls' holds stay while they are not recorded");

      const ended = await gw.kill(signal);
      assert.equal(ended.signal, signal === "SIGKILL" ? "SIGKILL" : null, JSON.stringify(ended));
      assert.deepEqual(await gw.ledger.usageRows({ organization_id: gw.plan.org.id }), [], "no row was written");
      await acceptUsage(gw.db);

      await gw.restart({ GATEWAY_JOBS: "true" });
      for (const id of ids) {
        const rows = await eventually(async () => {
          const r = await gw.ledger.usageRows({ request_id: id });
          return r.length ? r : null;
        }, { within: 20_000 });
        assert.equal(rows?.length, 1, `request ${id} is recorded`);
      }
      await eventually(async () => (await gw.ledger.held(gw.plan.org.id)) === 0n, { within: 5_000 });
      for (const id of ids) {
        await expectBilled(gw, id, { slug: chatModelSlug("openai"), format: "openai", streamed: false });
      }
      await expectBalanceMatchesUsage(gw);
    } finally {
      await run.stop();
    }
  });
}
