// The gateway while PostgreSQL cannot be reached (the run's server talks to
// it through a proxy the test closes, as a stopped database looks to it).
// A key not yet checked, and a balance that cannot be read, are answered
// 503 in the caller's own shape, which clients retry, never 401 (a bad
// key, which they do not retry) or 500; once the database is back the same
// key works.

import assert from "node:assert/strict";
import { createConnection, createServer } from "node:net";
import { after, before, test } from "node:test";

import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { newApiKey, rowId } from "../lib/harness/secrets.mjs";
import { eventually, startRun } from "./support.mjs";

// A TCP proxy to the database that can be closed and opened again on the
// same port.
class Proxy {
  constructor(target) {
    this.target = target;
    this.sockets = new Set();
  }

  async open(port = 0) {
    this.server = createServer((client) => {
      const upstream = createConnection({ host: this.target.hostname, port: Number(this.target.port || 5432) });
      for (const s of [client, upstream]) {
        this.sockets.add(s);
        s.on("close", () => this.sockets.delete(s));
        s.on("error", () => {});
      }
      client.pipe(upstream).pipe(client);
      client.on("close", () => upstream.destroy());
      upstream.on("close", () => client.destroy());
    });
    await new Promise((resolve) => this.server.listen(port, "127.0.0.1", resolve));
    this.port = this.server.address().port;
  }

  // The database as stopped: every session cut, no new one taken.
  async close() {
    const closed = new Promise((resolve) => this.server.close(resolve));
    for (const s of this.sockets) s.destroy();
    await closed;
  }
}

let proxy;
let run;
before(async () => {
  proxy = new Proxy(new URL(process.env.QV_TEST_DATABASE_URL));
  await proxy.open();
  run = await startRun({
    routeDatabase: (url) => {
      const u = new URL(url);
      u.hostname = "127.0.0.1";
      u.port = String(proxy.port);
      return u.toString();
    },
  });
});
after(async () => {
  await run?.stop();
  await proxy?.close().catch(() => {});
});

// A key the server has never checked.
async function freshKey() {
  const key = newApiKey();
  const { plan, db } = run.gw;
  await db.query(
    "INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, billing_mode, key_type) VALUES ($1, $2, $3, 'fresh', $4, $5, 'AUTO', 'PLATFORM')",
    [rowId(), plan.user.id, plan.org.id, key.hash, key.prefix],
  );
  return key.key;
}

function call(protocol, key) {
  const slug = chatModelSlug("openai");
  const headers = { "content-type": "application/json", authorization: `Bearer ${key}` };
  switch (protocol) {
    case "anthropic":
      headers["anthropic-version"] = "2023-06-01";
      return fetch(`${run.gw.url}/v1/messages`, {
        method: "POST",
        headers,
        body: JSON.stringify({ model: slug, max_tokens: 64, messages: [{ role: "user", content: "Hello" }] }),
      });
    case "google":
      return fetch(`${run.gw.url}/v1beta/models/${slug}:generateContent`, {
        method: "POST",
        headers,
        body: JSON.stringify({ contents: [{ role: "user", parts: [{ text: "Hello" }] }] }),
      });
    default:
      return fetch(`${run.gw.url}/v1/chat/completions`, {
        method: "POST",
        headers,
        body: JSON.stringify({ model: slug, messages: [{ role: "user", content: "Hello" }] }),
      });
  }
}

// A 503 in the caller's own error shape.
function expectUnavailable(protocol, body, what) {
  const text = JSON.stringify(body);
  switch (protocol) {
    case "anthropic":
      assert.equal(body.type, "error", `${what}: ${text}`);
      assert.equal(body.error.type, "overloaded_error", `${what}: ${text}`);
      break;
    case "google":
      assert.equal(body.error.code, 503, `${what}: ${text}`);
      assert.equal(body.error.status, "UNAVAILABLE", `${what}: ${text}`);
      break;
    default:
      assert.equal(body.error.type, "api_error", `${what}: ${text}`);
  }
}

test("with PostgreSQL stopped, key checks and balance reads answer 503 in the caller's shape", { timeout: 120_000 }, async () => {
  // A key checked while the database answered: cached, so only its balance
  // read meets the outage.
  const known = run.gw.key;
  const first = await call("openai", known);
  assert.equal(first.status, 200, await first.text());
  const fresh = await freshKey();
  const port = proxy.port;

  await proxy.close();
  try {
    for (const protocol of ["openai", "anthropic", "google"]) {
      for (const [what, key] of [["a fresh key", fresh], ["a checked key", known]]) {
        const res = await call(protocol, key);
        const body = await res.json();
        assert.equal(res.status, 503, `${protocol}, ${what}: ${JSON.stringify(body)}`);
        expectUnavailable(protocol, body, `${protocol}, ${what}`);
      }
    }
  } finally {
    await proxy.open(port);
  }

  const back = await eventually(async () => {
    const res = await call("openai", fresh);
    await res.text();
    return res.status === 200;
  }, { within: 30_000, every: 250 });
  assert.ok(back, "the fresh key works once the database is back");
});
