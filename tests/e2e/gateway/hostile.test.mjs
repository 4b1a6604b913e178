// What a caller looking for a free ride sends: request ids of its own
// choosing (repeated, and another customer's), output limits that are not
// numbers of tokens, no limit at all from a balance that covers little,
// and many such calls at once. Every call is charged under an id the
// server made, a limit the gateway cannot hold credit for is refused in
// the caller's shape, and what the upstreams report as used (here, as much
// as each call was allowed to write) is charged in full and never beyond
// what the call held.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { promptEstimate } from "../lib/harness/estimate.mjs";
import { FAKE_OF, IMAGE_MODEL } from "../lib/harness/fixtures.mjs";
import { cost, fromMicro, toMicro } from "../lib/harness/money.mjs";
import { addCustomer, eventually, rawCall, readEvents, startRun, upstreamRequests } from "./support.mjs";

const PROTOCOLS = ["openai", "anthropic", "google"];
const FORMATS = ["openai", "anthropic", "google"];
// A token of input costs 1,000 micro-credits, one of output 2,000.
const RATES = { rateIn: "1000", rateOut: "2000" };
// The output limit the catalog names for the models.
const MODEL_LIMIT = 1000;
const slugOf = (format) => `e2e-hostile-${format}`;
const UNLIMITED = "e2e-hostile-unlimited";
// Asked to, the fakes bill the whole limit they were given (100,000 tokens
// when none): what an answer that runs to its limit costs. The prompt is
// estimated above what any fake reports as input, so the hold covers it.
const FILL = " [[fake fill=100000]]";
const PROMPT = "x".repeat(200) + FILL;
const ESTIMATE = promptEstimate("", [PROMPT]);

let run;
before(async () => {
  run = await startRun({
    fixtures: {
      extraModels: [
        ...FORMATS.map((format) => ({ slug: slugOf(format), ...RATES, routed: true, format, maxOutputTokens: MODEL_LIMIT })),
        { slug: UNLIMITED, ...RATES, routed: true, format: "openai" },
      ],
    },
  });
});
after(async () => {
  await run?.stop();
});

// A raw call of the caller's protocol with the hostile prompt unless
// another text is given.
const call = (protocol, slug, opts = {}) => rawCall(run.gw, protocol, slug, { text: PROMPT, ...opts });

// Status, the caller-shaped error (when not 200) and the id the answer
// carries; a streamed answer is read to its end.
async function answer(res, stream) {
  const id = res.headers.get("x-request-id");
  if (res.status !== 200) return { status: res.status, id, error: await res.json() };
  if (stream) await readEvents(res);
  else await res.json();
  return { status: 200, id };
}

// The error message of a caller-shaped error body, checked to be in the
// caller's own shape.
function errorMessage(protocol, body, status) {
  switch (protocol) {
    case "anthropic":
      assert.equal(body.type, "error", JSON.stringify(body));
      assert.equal(body.error.type, "invalid_request_error", JSON.stringify(body));
      return body.error.message;
    case "google":
      assert.equal(body.error.code, status, JSON.stringify(body));
      assert.equal(body.error.status, status === 400 ? "INVALID_ARGUMENT" : "FAILED_PRECONDITION", JSON.stringify(body));
      return body.error.message;
    default:
      assert.equal(body.error.type, status === 400 ? "invalid_request_error" : "insufficient_quota", JSON.stringify(body));
      return body.error.message;
  }
}

// The limit an upstream of `format` received, and under which name.
function receivedLimit(format, body) {
  switch (format) {
    case "anthropic":
      return { name: "max_tokens", value: body.max_tokens };
    case "google":
      return { name: "maxOutputTokens", value: body.generationConfig?.maxOutputTokens };
    default:
      assert.ok(!(body.max_tokens !== undefined && body.max_completion_tokens !== undefined), JSON.stringify(body));
      return body.max_tokens !== undefined
        ? { name: "max_tokens", value: body.max_tokens }
        : { name: "max_completion_tokens", value: body.max_completion_tokens };
  }
}

function onlyUpstreamBody(format, seq) {
  const got = upstreamRequests(run, format, seq).filter((r) => r.method === "POST");
  assert.equal(got.length, 1, `one request reached the ${format} upstream`);
  assert.equal(got[0].refusal, undefined, `the ${format} fake accepted it: ${got[0].refusal}`);
  return got[0].body;
}

async function settled(org) {
  assert.ok(await eventually(async () => (await run.gw.ledger.held(org)) === 0n, { within: 5000, every: 20 }), "nothing is left held");
}

async function setBalance(org, amount) {
  await settled(org);
  await run.gw.db.query("UPDATE user_credit_balances SET balance = $2 WHERE organization_id = $1", [org, amount]);
}

const rowsOf = (org) => run.gw.ledger.usageRows({ organization_id: org });
const balanceOf = async (org) => toMicro((await run.gw.ledger.balance(org)).balance);
const inputCost = BigInt(ESTIMATE) * 1000n;

// The limit a call without its own gets from a free balance of `micro`.
function limitFor(micro) {
  return Math.min(MODEL_LIMIT, Number((micro - inputCost) / 2000n));
}

test("hostile limits and ids, whole and streamed, in every protocol", { timeout: 300_000 }, async () => {
  const org = run.gw.plan.org.id;
  const other = await addCustomer(run.gw, "1000");
  const hostileLimits = {
    openai: [["max_tokens", "0"], ["max_tokens", "-1"], ["max_tokens", "1.5"], ["max_tokens", '"10"'], ["max_tokens", "1e9"],
      ["max_tokens", "2147483648"], ["max_completion_tokens", "0"], ["max_completion_tokens", "10.0"]],
    anthropic: [["max_tokens", "0"], ["max_tokens", "-1"], ["max_tokens", "1.5"], ["max_tokens", '"10"'], ["max_tokens", "1e9"], ["max_tokens", "null"]],
    google: [["generationConfig.maxOutputTokens", "0"], ["generationConfig.maxOutputTokens", "-1"], ["generationConfig.maxOutputTokens", "1.5"],
      ["generationConfig.maxOutputTokens", '"10"'], ["generationConfig.maxOutputTokens", "1e9"]],
  };
  for (const protocol of PROTOCOLS) {
    const format = FORMATS[(PROTOCOLS.indexOf(protocol) + 1) % FORMATS.length];
    for (const stream of [false, true]) {
      const name = `${protocol} caller${stream ? ", streamed" : ""}`;

      // Limits that are not a positive number of tokens: refused naming the
      // field, nothing relayed or charged.
      for (const [field, limit] of hostileLimits[protocol]) {
        const seq = run.fakes.recorder.seq;
        const before = (await rowsOf(org)).length;
        const res = await answer(await call(protocol, slugOf(format), { limit, field, stream }), stream);
        assert.equal(res.status, 400, `${name} ${field}=${limit}: ${JSON.stringify(res.error)}`);
        assert.match(errorMessage(protocol, res.error, 400), new RegExp("`" + field.replace(".", "\\.") + "`"), `${name} ${field}=${limit}`);
        assert.deepEqual(upstreamRequests(run, FAKE_OF[format], seq), [], `${name} ${field}=${limit}: nothing relayed`);
        assert.equal((await rowsOf(org)).length, before, `${name} ${field}=${limit}: nothing charged`);
      }

      // No limit of its own, from a balance that covers 470 tokens after the
      // input: the upstream is told so, and the whole of it is charged.
      for (const [balance, upstream] of [["1.000000", format], ["5.000000", FORMATS[PROTOCOLS.indexOf(protocol)]]]) {
        await setBalance(org, balance);
        const seq = run.fakes.recorder.seq;
        const res = await answer(await call(protocol, slugOf(upstream), { stream }), stream);
        assert.equal(res.status, 200, `${name} from ${balance}: ${JSON.stringify(res.error)}`);
        const want = limitFor(toMicro(balance));
        const got = receivedLimit(upstream, onlyUpstreamBody(FAKE_OF[upstream], seq));
        assert.equal(got.value, want, `${name} from ${balance}: the ${upstream} upstream's limit`);
        if (upstream === "openai") assert.equal(got.name, "max_completion_tokens", `${name}: the name every OpenAI model takes`);
        await settled(org);
        const [row] = await run.gw.ledger.usageRows({ request_id: res.id });
        assert.equal(row?.tokens_out, want, `${name} from ${balance}: billed the limit's tokens`);
        assert.equal(toMicro(row.credits_charged), cost(RATES, { input: row.tokens_in, output: want }), name);
        assert.equal(await balanceOf(org), toMicro(balance) - toMicro(row.credits_charged), `${name}: charged in full`);
        assert.ok(toMicro(row.credits_charged) <= toMicro(balance), `${name}: never beyond the balance`);
      }

      // Less than the smallest answer (64 tokens) left: 402, nothing relayed.
      await setBalance(org, "0.180000");
      {
        const seq = run.fakes.recorder.seq;
        const res = await answer(await call(protocol, slugOf(format), { stream }), stream);
        assert.equal(res.status, 402, `${name} short of credit: ${JSON.stringify(res.error)}`);
        assert.equal(errorMessage(protocol, res.error, 402), "Saldo kredit tidak cukup untuk permintaan ini.", name);
        assert.deepEqual(upstreamRequests(run, FAKE_OF[format], seq), [], `${name} short of credit: nothing relayed`);
      }

      // A caller's limit above the model's is lowered to it; one within it
      // is relayed as it came and held exactly.
      await setBalance(org, "1000.000000");
      for (const [limit, want] of [["32000", MODEL_LIMIT], ["300", 300]]) {
        const seq = run.fakes.recorder.seq;
        const res = await answer(await call(protocol, slugOf(protocol), { limit, stream }), stream);
        assert.equal(res.status, 200, `${name} limit ${limit}: ${JSON.stringify(res.error)}`);
        const got = receivedLimit(protocol, onlyUpstreamBody(FAKE_OF[protocol], seq));
        assert.equal(got.value, want, `${name} limit ${limit}`);
        assert.equal(got.name, protocol === "google" ? "maxOutputTokens" : "max_tokens", `${name}: the caller's own name`);
        await settled(org);
        const [row] = await run.gw.ledger.usageRows({ request_id: res.id });
        assert.equal(row?.tokens_out, want, `${name} limit ${limit}: billed`);
      }
      // Without a limit in the catalog, one without its own gets the default.
      {
        const seq = run.fakes.recorder.seq;
        const res = await answer(await call(protocol, UNLIMITED, { stream }), stream);
        assert.equal(res.status, 200, `${name} on a model without a limit: ${JSON.stringify(res.error)}`);
        assert.equal(receivedLimit("openai", onlyUpstreamBody("openai", seq)).value, 4096, name);
      }

      // Request ids: the same one sent twice by this customer and once by
      // another is echoed each time, and each call is charged under an id of
      // the server's own, to its own customer.
      await settled(org);
      const shared = `shared-${protocol}-${stream ? "stream" : "whole"}`;
      const mine = new Set((await rowsOf(org)).map((r) => r.request_id));
      const theirs = new Set((await rowsOf(other.org)).map((r) => r.request_id));
      const balances = [await balanceOf(org), await balanceOf(other.org)];
      for (const key of [run.gw.key, run.gw.key, other.key]) {
        const res = await answer(await call(protocol, slugOf(format), { stream, key, headers: { "x-request-id": shared } }), stream);
        assert.equal(res.status, 200, `${name} with X-Request-Id: ${JSON.stringify(res.error)}`);
        assert.equal(res.id, shared, `${name}: the caller's id is echoed`);
      }
      await settled(org);
      await settled(other.org);
      const newMine = (await rowsOf(org)).filter((r) => !mine.has(r.request_id));
      const newTheirs = (await rowsOf(other.org)).filter((r) => !theirs.has(r.request_id));
      assert.equal(newMine.length, 2, `${name}: both of this customer's calls are charged`);
      assert.equal(newTheirs.length, 1, `${name}: the other customer's call is charged`);
      const ids = [...newMine, ...newTheirs].map((r) => r.request_id);
      assert.equal(new Set(ids).size, 3, `${name}: three calls, three ids`);
      assert.ok(!ids.includes(shared), `${name}: the caller's id keys nothing`);
      const charged = (rows) => rows.reduce((s, r) => s + toMicro(r.credits_charged), 0n);
      for (const r of [...newMine, ...newTheirs]) assert.ok(toMicro(r.credits_charged) > 0n, `${name}: ${r.request_id} charged`);
      assert.equal(await balanceOf(org), balances[0] - charged(newMine), name);
      assert.equal(await balanceOf(other.org), balances[1] - charged(newTheirs), name);
      assert.deepEqual(await run.gw.ledger.usageRows({ request_id: shared }), [], name);
    }
  }
});

// 16 callers at once, of every protocol, whole and streamed, from a
// balance of 10 credits, each answer billing all it was allowed: each call
// would cost 2.06 credits at the model's limit. Together they never spend
// more than the 10.
test("16 callers at once never spend more than the balance", { timeout: 120_000 }, async () => {
  const org = run.gw.plan.org.id;
  await setBalance(org, "10.000000");
  const before = new Set((await rowsOf(org)).map((r) => r.request_id));
  const results = await Promise.all(
    Array.from({ length: 16 }, async (_, i) => {
      const protocol = PROTOCOLS[i % 3];
      const stream = i % 2 === 1;
      const res = await answer(await call(protocol, slugOf(FORMATS[(i + 1) % 3]), { stream }), stream);
      if (res.status !== 200) assert.equal(errorMessage(protocol, res.error, res.status), "Saldo kredit tidak cukup untuk permintaan ini.");
      return res;
    }),
  );
  await settled(org);
  const rows = (await rowsOf(org)).filter((r) => !before.has(r.request_id));
  const answered = results.filter((r) => r.status === 200);
  assert.ok(answered.length >= 4, `${answered.length} calls answered`);
  assert.ok(results.every((r) => r.status === 200 || r.status === 402), JSON.stringify(results.map((r) => r.status)));
  assert.equal(rows.length, answered.length, "one usage row per answered call");
  const spent = rows.reduce((s, r) => s + toMicro(r.credits_charged), 0n);
  assert.ok(spent <= toMicro("10"), `spent ${fromMicro(spent)} of 10 credits`);
  for (const r of rows) assert.ok(r.tokens_out <= MODEL_LIMIT && r.tokens_out >= 64, `${r.request_id}: ${r.tokens_out} tokens`);
  assert.equal(await balanceOf(org), toMicro("10") - spent);
});

// An image call holds what every one of its images may bill: each image's
// price, its prompt and the output tokens of its size and quality (those
// of the largest default size at the highest quality when not given). A
// balance that covers two small images covers neither a third nor two at
// the highest quality.
test("an image call's hold follows n, size and quality", { timeout: 60_000 }, async () => {
  const org = run.gw.plan.org.id;
  await setBalance(org, "1.200000");
  const image = (body) =>
    fetch(`${run.gw.url}/v1/images/generations`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${run.gw.key}` },
      body: JSON.stringify({ model: IMAGE_MODEL, prompt: "a lighthouse at dusk", ...body }),
    });
  for (const [body, status] of [
    [{ n: 3, size: "1024x1024", quality: "low" }, 402],
    [{ n: 2 }, 402],
    [{ n: 2, size: "1024x1024", quality: "high" }, 402],
    [{ n: 1, stream: true }, 400],
    [{ n: 2, size: "1024x1024", quality: "low" }, 200],
  ]) {
    const seq = run.fakes.recorder.seq;
    const res = await image(body);
    const text = await res.text();
    assert.equal(res.status, status, `${JSON.stringify(body)}: ${text}`);
    const sent = upstreamRequests(run, "openai", seq).filter((e) => e.path === "/v1/images/generations");
    assert.equal(sent.length, status === 200 ? body.n : 0, JSON.stringify(body));
  }
  await settled(org);
  assert.ok((await balanceOf(org)) >= 0n);
});
