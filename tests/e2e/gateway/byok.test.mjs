// Calls made with an API key bound to the organisation's own provider key:
// relayed to that key's own server with its own secret, in its wire
// format, never through the platform's accounts; free up to the month's
// quota, then charged the platform fee (held first); refused in the
// caller's shape when the fee cannot be held or the own key is switched
// off.

import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

import { anthropicClient, googleClient, openaiClient } from "../lib/clients.mjs";
import { startFakes } from "../lib/fakes/index.mjs";
import { ANSWER_TEXT, chargedTokens } from "../lib/fakes/scenario.mjs";
import { cost, fromMicro, toMicro } from "../lib/harness/money.mjs";
import { newApiKey, rowId, seal } from "../lib/harness/secrets.mjs";
import { expectSettled, explained, requestIdOf, useRun } from "./support.mjs";

const QUOTA = 2;
const FEE_PERCENT = 10n;
const OWN_SECRET = "sk-own-provider-secret-0123456789";

// Rates in credits per million tokens that make every cost a whole number
// of hundreds of micro-credits, so the fee has no rounding to argue about.
const RATES = { rateIn: "100", rateOut: "200" };

// One own provider key per wire format, each used by a client of another
// protocol; the model's slug is the name the provider knows (an own-key
// call asks for the model by its slug).
const OWN = {
  openai: { model: "gpt-4o-mini", client: "anthropic" },
  anthropic: { model: "claude-haiku-4-5", client: "google" },
  google: { model: "gemini-2.5-flash", client: "openai" },
};

const run = useRun({ env: { BYOK_ALLOW_PRIVATE_BASE_URL: "true" } });
let own; // the fakes that stand for the organisation's own providers
let ready;

// The own keys, their models and API keys, written once the run is up
// (before the first own-key call, so the settings are read fresh).
function setUp() {
  ready ??= writeOwnKeys();
  return ready;
}

async function writeOwnKeys() {
  own = await startFakes({ keys: { openai: OWN_SECRET, anthropic: OWN_SECRET, google: OWN_SECRET } });
  const { db, plan, keyring } = run.gw;
  await db.query(
    `INSERT INTO system_configs (key, value, value_type) VALUES ('byokQuotaPerMonth', $1, 'int'), ('byokPlatformFeePercent', $2, 'int')`,
    [String(QUOTA), String(FEE_PERCENT)],
  );
  for (const [format, o] of Object.entries(OWN)) {
    o.keyId = rowId();
    o.modelId = rowId();
    o.apiKey = { id: rowId(), ...newApiKey() };
    await db.query(
      `INSERT INTO user_provider_keys (id, organization_id, label, api_key_ciphertext, base_url, wire_format)
       VALUES ($1, $2, $3, $4, $5, $6)`,
      [o.keyId, plan.org.id, `own ${format}`, seal(keyring, OWN_SECRET), own[format].baseURL, format],
    );
    await db.query(
      `INSERT INTO models (id, slug, display_name, active, rate_in, rate_out, vendor) VALUES ($1, $2, $3, true, $4, $5, $6)`,
      [o.modelId, o.model, `Own ${format}`, RATES.rateIn, RATES.rateOut, format],
    );
    await db.query(
      `INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, billing_mode, key_type, user_provider_key_id)
       VALUES ($1, $2, $3, $4, $5, $6, 'AUTO', 'BYOK', $7)`,
      [o.apiKey.id, plan.user.id, plan.org.id, `own ${format}`, o.apiKey.hash, o.apiKey.prefix, o.keyId],
    );
  }
}

after(() => own?.close());

function clientFor(protocol, key) {
  const url = run.gw.url;
  if (protocol === "openai") return openaiClient({ baseURL: `${url}/v1`, apiKey: key });
  if (protocol === "anthropic") return anthropicClient({ baseURL: url, apiKey: key });
  return googleClient({ baseURL: url, apiKey: key });
}

// One chat call in the client's protocol, whole or streamed; gives the text
// and the request id the gateway sent back.
async function chat(protocol, key, model, { stream = false } = {}) {
  const client = clientFor(protocol, key);
  if (protocol === "openai") {
    if (!stream) {
      const { data, response } = await client.chat.completions
        .create({ model, messages: [{ role: "user", content: "Hello" }], max_tokens: 300 })
        .withResponse();
      return { text: data.choices[0].message.content, requestId: requestIdOf(response.headers) };
    }
    const { data, response } = await client.chat.completions
      .create({ model, messages: [{ role: "user", content: "Hello" }], stream: true, stream_options: { include_usage: true } })
      .withResponse();
    let text = "";
    for await (const c of data) text += c.choices[0]?.delta?.content ?? "";
    return { text, requestId: requestIdOf(response.headers) };
  }
  if (protocol === "anthropic") {
    const params = { model, max_tokens: 300, messages: [{ role: "user", content: "Hello" }] };
    if (!stream) {
      const { data, response } = await client.messages.create(params).withResponse();
      return { text: data.content.map((b) => b.text ?? "").join(""), requestId: requestIdOf(response.headers) };
    }
    const { data, response } = await client.messages.create({ ...params, stream: true }).withResponse();
    let text = "";
    for await (const e of data) if (e.type === "content_block_delta" && e.delta.type === "text_delta") text += e.delta.text;
    return { text, requestId: requestIdOf(response.headers) };
  }
  if (!stream) {
    const r = await client.models.generateContent({ model, contents: "Hello" });
    return { text: r.text, requestId: requestIdOf(r.sdkHttpResponse.headers) };
  }
  const chunks = [];
  for await (const c of await client.models.generateContentStream({ model, contents: "Hello" })) chunks.push(c);
  return { text: chunks.map((c) => c.text ?? "").join(""), requestId: requestIdOf(chunks[0].sdkHttpResponse.headers) };
}

// The call went to the own provider's server (whose fake takes only the own
// secret) and to none of the platform's accounts.
function expectOwnRoad(format, { ownSeq, platformSeq }) {
  const sent = own.requests({ since: ownSeq });
  assert.equal(sent.length, 1, `one call reached the own ${format} server`);
  assert.equal(sent[0].format, format);
  assert.equal(sent[0].status, 200, sent[0].refusal);
  assert.deepEqual(run.fakes.requests({ since: platformSeq }), [], "no platform account was called");
}

// The call's one usage row: an own-key call with no account, the
// upstream's counts, and `charged`.
async function expectOwnUsage(format, requestId, { streamed, charged }) {
  const o = OWN[format];
  const rows = await run.gw.ledger.usageRows({ request_id: requestId });
  assert.equal(rows.length, 1, `one usage row for ${requestId}`);
  const t = chargedTokens(format);
  const r = rows[0];
  assert.deepEqual(
    { key: r.api_key_id, model: r.model_id, account: r.ai_account_id, own: r.user_provider_key_id, billing: r.billing_mode, streamed: r.streamed, in: r.tokens_in, out: r.tokens_out, charged: r.credits_charged },
    { key: o.apiKey.id, model: o.modelId, account: null, own: o.keyId, billing: "BYOK", streamed, in: t.input, out: t.output, charged },
  );
  await expectSettled(run.gw);
}

async function monthOf(format) {
  const { rows } = await run.gw.db.query(
    "SELECT request_count, platform_fee_credits::text AS fee FROM byok_usage WHERE user_provider_key_id = $1",
    [OWN[format].keyId],
  );
  return rows.map((r) => [r.request_count, r.fee]);
}

function seqs() {
  return { ownSeq: own.recorder.seq, platformSeq: run.fakes.recorder.seq };
}

describe("own provider keys within the month's quota", () => {
  for (const [format, o] of Object.entries(OWN)) {
    test(`${o.client} client, own ${format} key, whole and streamed, free of charge`, () => explained(run, async () => {
      await setUp();
      const { balance } = await run.gw.ledger.balance(run.gw.plan.org.id);
      for (const stream of [false, true]) {
        const s = seqs();
        const { text, requestId } = await chat(o.client, o.apiKey.key, o.model, { stream });
        assert.equal(text, ANSWER_TEXT);
        expectOwnRoad(format, s);
        await expectOwnUsage(format, requestId, { streamed: stream, charged: "0.000000" });
      }
      assert.deepEqual(await monthOf(format), [[2, "0.000000"]]);
      assert.equal((await run.gw.ledger.balance(run.gw.plan.org.id)).balance, balance, "the balance is untouched");
    }));
  }
});

describe("own provider keys beyond the month's quota", () => {
  const format = "openai";
  const o = OWN[format];
  const fee = () => {
    const t = chargedTokens(format);
    return (cost(RATES, { input: t.input, output: t.output }) * FEE_PERCENT) / 100n;
  };

  // Each refusal in the caller's protocol, before anything is relayed, with
  // no hold and no usage row left behind. They come first: with exactly the
  // quota used, the next request is the first that owes a fee.
  const refusals = [
    {
      name: "a fee the balance cannot cover",
      protocol: "anthropic",
      status: 402,
      message: "Kuota BYOK bulan ini habis dan saldo tidak cukup untuk biaya platform.",
      async arrange(db, org) {
        await db.query("UPDATE user_credit_balances SET balance = 0.000001 WHERE organization_id = $1", [org]);
      },
    },
    {
      name: "an own key that is switched off",
      protocol: "google",
      status: 402,
      message: "Kredensial BYOK sedang dinonaktifkan.",
      async arrange(db) {
        await db.query("UPDATE user_provider_keys SET active = false WHERE id = $1", [o.keyId]);
      },
    },
    {
      // Its key version was taken out of ENCRYPTION_KEYS: the server's
      // fault, which its operator mends, so the caller may come back.
      name: "an own key sealed under a key version the server does not hold",
      protocol: "openai",
      status: 503,
      message: "Kredensial BYOK tidak dapat dibuka saat ini. Coba lagi nanti.",
      async arrange(db) {
        await db.query(
          "UPDATE user_provider_keys SET api_key_ciphertext = regexp_replace(api_key_ciphertext, '^enc:[^:]*:', 'enc:v-gone:') WHERE id = $1",
          [o.keyId],
        );
      },
    },
  ];
  for (const c of refusals) {
    test(`${c.name} is refused`, () => explained(run, async () => {
      await setUp();
      const { db, plan } = run.gw;
      const org = plan.org.id;
      assert.deepEqual(await monthOf(format), [[QUOTA, "0.000000"]], "the quota is used up");
      const { balance } = await run.gw.ledger.balance(org);
      const rows = (await run.gw.ledger.usageRows({ user_provider_key_id: o.keyId })).length;
      const s = seqs();
      await c.arrange(db, org);
      try {
        const err = await chat(c.protocol, o.apiKey.key, o.model).then(
          () => assert.fail("the call was served"),
          (e) => e,
        );
        assert.equal(err.status, c.status, String(err));
        assert.match(String(err.message), new RegExp(c.message.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
      } finally {
        await db.query("UPDATE user_credit_balances SET balance = $2::numeric WHERE organization_id = $1", [org, balance]);
        await db.query(
          "UPDATE user_provider_keys SET active = true, api_key_ciphertext = regexp_replace(api_key_ciphertext, '^enc:v-gone:', 'enc:' || $2 || ':') WHERE id = $1",
          [o.keyId, run.gw.keyring.active],
        );
      }
      assert.equal(own.requests({ since: s.ownSeq }).length, 0, "nothing was relayed");
      assert.equal((await run.gw.ledger.usageRows({ user_provider_key_id: o.keyId })).length, rows, "no usage row");
      await expectSettled(run.gw);
    }));
  }

  test("the next request pays the platform fee on its actual cost", () => explained(run, async () => {
    await setUp();
    assert.deepEqual(await monthOf(format), [[QUOTA, "0.000000"]], "the quota is used up");
    const { balance } = await run.gw.ledger.balance(run.gw.plan.org.id);
    const s = seqs();
    const { text, requestId } = await chat("openai", o.apiKey.key, o.model, { stream: true });
    assert.equal(text, ANSWER_TEXT);
    expectOwnRoad(format, s);
    await expectOwnUsage(format, requestId, { streamed: true, charged: fromMicro(fee()) });
    assert.deepEqual(await monthOf(format), [[QUOTA + 1, fromMicro(fee())]]);
    const after = await run.gw.ledger.balance(run.gw.plan.org.id);
    assert.equal(toMicro(after.balance), toMicro(balance) - fee());
  }));
});

// An own-key API key left without its provider key (a row written before
// the database refused such rows; the check is dropped in this run's own
// database to write one) is refused at the gate: never served through the
// platform's accounts, for free or otherwise.
describe("own-key API keys whose provider key is gone", () => {
  for (const billing of ["BYOK", "AUTO"]) {
    test(`key type BYOK, billing ${billing}`, () => explained(run, async () => {
      await setUp();
      const { db, plan } = run.gw;
      const key = { id: rowId(), ...newApiKey() };
      await db.query("ALTER TABLE api_keys DROP CONSTRAINT IF EXISTS api_keys_byok_needs_provider_key");
      await db.query(
        `INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, billing_mode, key_type, user_provider_key_id)
         VALUES ($1, $2, $3, 'orphan', $4, $5, $6, 'BYOK', NULL)`,
        [key.id, plan.user.id, plan.org.id, key.hash, key.prefix, billing],
      );
      const s = seqs();
      const res = await fetch(`${run.gw.url}/v1/chat/completions`, {
        method: "POST",
        headers: { authorization: `Bearer ${key.key}`, "content-type": "application/json" },
        body: JSON.stringify({ model: OWN.openai.model, messages: [{ role: "user", content: "Hello" }] }),
      });
      assert.equal(res.status, 403, await res.clone().text());
      assert.equal((await res.json()).error.message, "Kredensial BYOK tidak ditemukan untuk kunci ini.");
      assert.deepEqual(run.fakes.requests({ since: s.platformSeq }), [], "no platform account was called");
      assert.equal(own.requests({ since: s.ownSeq }).length, 0, "nothing was relayed");
      assert.equal((await run.gw.ledger.usageRows({ api_key_id: key.id })).length, 0, "no usage row");
    }));
  }
});
