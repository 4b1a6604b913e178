// What every gateway suite shares: the fakes and the server of one run,
// the official clients pointed at the gateway, and the checks of the books
// after a call (exactly one usage row with the upstream's counts and the
// right charge, nothing left held).

import assert from "node:assert/strict";
import { after, before } from "node:test";

import { anthropicClient, googleClient, openaiClient } from "../lib/clients.mjs";
import { startFakes } from "../lib/fakes/index.mjs";
import { chargedTokens } from "../lib/fakes/scenario.mjs";
import { FAKE_OF } from "../lib/harness/fixtures.mjs";
import { startGateway } from "../lib/harness/gateway.mjs";
import { cost, fromMicro, toMicro } from "../lib/harness/money.mjs";
import { newApiKey, rowId } from "../lib/harness/secrets.mjs";

export async function startRun({ fixtures = {}, env = {}, routeDatabase } = {}) {
  const fakes = await startFakes();
  let gw;
  try {
    gw = await startGateway({ fakes, fixtures, env, routeDatabase });
  } catch (err) {
    await fakes.close();
    throw err;
  }
  return {
    fakes,
    gw,
    openai: openaiClient({ baseURL: `${gw.url}/v1`, apiKey: gw.key }),
    anthropic: anthropicClient({ baseURL: gw.url, apiKey: gw.key }),
    google: googleClient({ baseURL: gw.url, apiKey: gw.key }),
    async stop() {
      await gw.stop();
      await fakes.close();
    },
  };
}

// One run for the test file: started before its first test, stopped after
// its last, when the balance must have gone down by exactly what the usage
// rows charged. The returned object reads through to the run once it has
// started (run.gw, run.fakes, run.openai, ...).
export function useRun(options = {}) {
  let current;
  before(async () => {
    current = await startRun(options);
  });
  after(async () => {
    if (!current) return;
    try {
      await expectBalanceMatchesUsage(current.gw);
    } finally {
      await current.stop();
    }
  });
  return new Proxy({}, { get: (_, name) => current?.[name] });
}

// Runs a test body; when it fails, the message also tells what the fakes
// refused meanwhile and where the server's log is.
export async function explained(run, body) {
  const seq = run.fakes.recorder.seq;
  try {
    return await body();
  } catch (err) {
    const refused = run.fakes.requests({ since: seq }).filter((e) => e.refusal).map((e) => `${e.format} ${e.path}: ${e.status} ${e.refusal}`);
    err.message += `\nrefused by the fakes: ${refused.join("; ") || "nothing"}\nserver log: ${run.gw.logFile}`;
    throw err;
  }
}

// The request id the gateway sent back with an answer.
export function requestIdOf(headers) {
  const id = typeof headers.get === "function" ? headers.get("x-request-id") : headers["x-request-id"];
  assert.ok(id, "the answer carries X-Request-Id");
  return id;
}

export function modelOf(gw, slug) {
  const m = gw.plan.models.find((x) => x.slug === slug);
  assert.ok(m, `model ${slug} is in the fixtures`);
  return m;
}

// Exactly one usage row for the request, with the tokens the upstream of
// `format` reported, charged at the model's rates; and nothing left held.
export async function expectBilled(gw, requestId, { slug, format, streamed, tokens, images = 0, outcome = "SUCCESS" }) {
  const rows = await gw.ledger.usageRows({ request_id: requestId });
  assert.equal(rows.length, 1, `one usage row for request ${requestId}, found ${rows.length}`);
  const row = rows[0];
  const model = modelOf(gw, slug);
  const t = tokens ?? chargedTokens(format);
  const route = gw.plan.routes.find((r) => r.modelId === model.id);
  assert.deepEqual(
    {
      user: row.user_id,
      org: row.organization_id,
      key: row.api_key_id,
      model: row.model_id,
      account: row.ai_account_id,
      streamed: row.streamed,
      outcome: row.outcome,
      source: row.usage_source,
      billing: row.billing_mode,
      in: row.tokens_in,
      out: row.tokens_out,
      images: row.images,
      charged: row.credits_charged,
    },
    {
      user: gw.plan.user.id,
      org: gw.plan.org.id,
      key: gw.plan.keys.active.id,
      model: model.id,
      account: route.accountId,
      streamed,
      outcome,
      source: "PROVIDER",
      billing: "AUTO",
      in: t.input,
      out: t.output,
      images,
      charged: fromMicro(cost(model, { input: t.input, output: t.output, images })),
    },
  );
  await expectSettled(gw);
  return row;
}

// No hold of the organisation is left: the held counter is 0 and no hold
// is listed for it. The release goes in a script the answer does not wait
// for, so on a loaded machine it may land a little after the answer: it is
// given a few seconds before the state is asserted.
export async function expectSettled(gw) {
  const org = gw.plan.org.id;
  const openOf = async () => (await gw.ledger.openHolds()).filter((m) => m.startsWith(`${org}|`));
  await eventually(async () => (await gw.ledger.held(org)) === 0n && (await openOf()).length === 0, { within: 3000, every: 20 });
  assert.equal(await gw.ledger.held(org), 0n, "the organisation's held counter is 0");
  assert.deepEqual(await openOf(), [], "no hold of the organisation is open");
}

// The balance went down by exactly what the usage rows charged.
export async function expectBalanceMatchesUsage(gw) {
  const rows = await gw.ledger.usageRows({ user_id: gw.plan.user.id });
  const charged = rows.reduce((sum, r) => sum + toMicro(r.credits_charged), 0n);
  const { balance, total_consumed: consumed } = await gw.ledger.balance(gw.plan.org.id);
  assert.equal(consumed, fromMicro(charged));
  assert.equal(balance, fromMicro(toMicro(gw.plan.balance) - charged));
}

// Another customer: a user with an organisation, its credit and a key.
export async function addCustomer(gw, balance) {
  const tag = rowId().slice(0, 10);
  const user = rowId();
  const org = rowId();
  const key = newApiKey();
  const db = gw.db;
  await db.query("INSERT INTO users (id, email, name, role, rate_limit_override) VALUES ($1, $2, 'Other', 'USER', 1000000)", [user, `other-${tag}@example.test`]);
  await db.query("INSERT INTO organizations (id, name, slug, type, owner_id) VALUES ($1, 'Other', $2, 'PERSONAL', $3)", [org, `other-${tag}`, user]);
  await db.query("INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ($1, $2, $3, 'OWNER')", [rowId(), org, user]);
  await db.query("INSERT INTO user_credit_balances (id, user_id, organization_id, balance, total_purchased) VALUES ($1, $2, $3, $4, $4)", [rowId(), user, org, balance]);
  await db.query(
    "INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, billing_mode, key_type) VALUES ($1, $2, $3, 'other', $4, $5, 'AUTO', 'PLATFORM')",
    [rowId(), user, org, key.hash, key.prefix],
  );
  return { user, org, key: key.key };
}

// A raw call of the caller's protocol to the gateway. limit: the JSON text of the
// caller's limit (left out when undefined), under `field` for OpenAI.
export function rawCall(gw, protocol, slug, { limit, field = "max_tokens", stream = false, text = "Hello", key = gw.key, headers = {} } = {}) {
  const h = { "content-type": "application/json", authorization: `Bearer ${key}`, ...headers };
  const q = JSON.stringify;
  let path;
  let body;
  switch (protocol) {
    case "anthropic":
      h["anthropic-version"] = "2023-06-01";
      path = "/v1/messages";
      body = `{"model":${q(slug)},${limit !== undefined ? `"max_tokens":${limit},` : ""}"stream":${stream},"messages":[{"role":"user","content":${q(text)}}]}`;
      break;
    case "google":
      path = `/v1beta/models/${slug}:${stream ? "streamGenerateContent?alt=sse" : "generateContent"}`;
      body = `{"contents":[{"role":"user","parts":[{"text":${q(text)}}]}]${limit !== undefined ? `,"generationConfig":{"maxOutputTokens":${limit}}` : ""}}`;
      break;
    default:
      path = "/v1/chat/completions";
      body = `{"model":${q(slug)},"stream":${stream},${stream ? `"stream_options":{"include_usage":true},` : ""}${limit !== undefined ? `${q(field)}:${limit},` : ""}"messages":[{"role":"user","content":${q(text)}}]}`;
  }
  return fetch(`${gw.url}${path}`, { method: "POST", headers: h, body });
}

// Polls until `probe` gives a truthy value (settlement may finish after the
// client's connection has gone).
export async function eventually(probe, { within = 10_000, every = 100 } = {}) {
  const deadline = Date.now() + within;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last) return last;
    await new Promise((resolve) => setTimeout(resolve, every));
  }
  return last;
}

// The fake that serves an upstream format, and the requests it received
// since `seq`.
export function upstreamRequests(run, format, seq) {
  return run.fakes.requests({ format: FAKE_OF[format], since: seq });
}

// Server-sent events of a raw response: [{event, data}] in order, with the
// text after the last event (a clean stream leaves nothing).
export async function readEvents(res) {
  const text = await res.text();
  const events = [];
  for (const block of text.split(/\r?\n\r?\n/)) {
    if (block.trim() === "") continue;
    const e = { event: null, data: "" };
    for (const line of block.split(/\r?\n/)) {
      if (line.startsWith("event:")) e.event = line.slice(6).trim();
      else if (line.startsWith("data:")) e.data += (e.data ? "\n" : "") + line.slice(5).trim();
    }
    events.push(e);
  }
  return { text, events };
}
