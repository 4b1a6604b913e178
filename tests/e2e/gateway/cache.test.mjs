// Cache tokens through the gateway: an upstream of each provider reports
// the cache reads and writes of one turn as that provider does, and every
// caller, whole and streamed, is told them in its own fields and charged
// what the provider bills: Anthropic's reads at 0.1x and writes at 1.25x
// (kept an hour: 2x) its input rate; OpenAI's and Google's cached tokens,
// counted inside their prompts, as input.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { fromMicro, toMicro } from "../lib/harness/money.mjs";
import { expectSettled, explained, requestIdOf, useRun } from "./support.mjs";

// A 3/15 $/M model (1 credit = $0.001) behind an account of each format.
const RATES = { rateIn: "3000", rateOut: "15000" };
const FORMATS = ["anthropic", "openai", "google"];
const slugOf = (format) => `e2e-cache-${format}`;

const run = useRun({
  fixtures: {
    balance: "100000.000000",
    extraModels: FORMATS.map((format) => ({ slug: slugOf(format), ...RATES, routed: true, format })),
  },
});

// One turn of a coding agent: 10 input tokens, 40,000 read from the cache,
// 2,000 written to it, 300 output.
const TURN = "[[fake input=10 output=300 cache-read=40000 cache-write=2000]]";

// What each upstream's report must become: the row's counts (the input
// without the cache tokens) and its charge in credits. Anthropic bills
// 10 x 3000 + 40000 x 300 + 2000 x 3750 + 300 x 15000 per million: 24.03,
// the provider's $0.02403. OpenAI and Google count the writes in their
// prompt like any input and bill the reads as input: 42010 x 3000 + 300 x
// 15000 per million.
const BILLED = {
  anthropic: { in: 10, read: 40000, write: 2000, out: 300, charged: "24.030000" },
  openai: { in: 2010, read: 40000, write: 0, out: 300, charged: "130.530000" },
  google: { in: 2010, read: 40000, write: 0, out: 300, charged: "130.530000" },
};

// The caller's usage fields, read from each SDK's answer.
const CALLERS = {
  async anthropic(slug, streamed) {
    const messages = [{ role: "user", content: `Hello ${TURN}` }];
    if (streamed) {
      const stream = run.anthropic.messages.stream({ model: slug, max_tokens: 300, messages });
      const { response } = await stream.withResponse();
      const m = await stream.finalMessage();
      return { id: requestIdOf(response.headers), usage: m.usage };
    }
    const { data, response } = await run.anthropic.messages.create({ model: slug, max_tokens: 300, messages }).withResponse();
    return { id: requestIdOf(response.headers), usage: data.usage };
  },
  async openai(slug, streamed) {
    const messages = [{ role: "user", content: `Hello ${TURN}` }];
    if (streamed) {
      const { data: stream, response } = await run.openai.chat.completions
        .create({ model: slug, messages, stream: true, stream_options: { include_usage: true } })
        .withResponse();
      let usage;
      for await (const c of stream) if (c.usage) usage = c.usage;
      return { id: requestIdOf(response.headers), usage };
    }
    const { data, response } = await run.openai.chat.completions.create({ model: slug, messages }).withResponse();
    return { id: requestIdOf(response.headers), usage: data.usage };
  },
  async google(slug, streamed) {
    if (streamed) {
      const chunks = [];
      for await (const c of await run.google.models.generateContentStream({ model: slug, contents: `Hello ${TURN}` })) chunks.push(c);
      return { id: requestIdOf(chunks[0].sdkHttpResponse.headers), usage: chunks.at(-1).usageMetadata };
    }
    const r = await run.google.models.generateContent({ model: slug, contents: `Hello ${TURN}` });
    return { id: requestIdOf(r.sdkHttpResponse.headers), usage: r.usageMetadata };
  },
};

// The billed counts in a caller's own fields: Anthropic's input leaves out
// both kinds of cache tokens; OpenAI's and Google's prompt holds them, the
// reads named as cached.
function toldIn(caller, b) {
  const prompt = b.in + b.read + b.write;
  switch (caller) {
    case "anthropic":
      return { input_tokens: b.in, cache_read_input_tokens: b.read, cache_creation_input_tokens: b.write, output_tokens: b.out };
    case "openai":
      return { prompt_tokens: prompt, cached_tokens: b.read, completion_tokens: b.out, total_tokens: prompt + b.out };
    case "google":
      return { promptTokenCount: prompt, cachedContentTokenCount: b.read, candidatesTokenCount: b.out, totalTokenCount: prompt + b.out };
  }
}

function told(caller, u) {
  switch (caller) {
    case "anthropic":
      return { input_tokens: u.input_tokens, cache_read_input_tokens: u.cache_read_input_tokens, cache_creation_input_tokens: u.cache_creation_input_tokens, output_tokens: u.output_tokens };
    case "openai":
      return { prompt_tokens: u.prompt_tokens, cached_tokens: u.prompt_tokens_details?.cached_tokens, completion_tokens: u.completion_tokens, total_tokens: u.total_tokens };
    case "google":
      return { promptTokenCount: u.promptTokenCount, cachedContentTokenCount: u.cachedContentTokenCount, candidatesTokenCount: u.candidatesTokenCount, totalTokenCount: u.totalTokenCount };
  }
}

async function expectRow(requestId, b, streamed) {
  const rows = await run.gw.ledger.usageRows({ request_id: requestId });
  assert.equal(rows.length, 1, `one usage row for ${requestId}`);
  const r = rows[0];
  assert.deepEqual(
    { in: r.tokens_in, read: r.cache_read_tokens, write: r.cache_write_tokens, out: r.tokens_out, charged: r.credits_charged, source: r.usage_source, streamed: r.streamed },
    { in: b.in, read: b.read, write: b.write, out: b.out, charged: b.charged, source: "PROVIDER", streamed },
  );
}

for (const upstream of FORMATS) {
  describe(`cache tokens, ${upstream} upstream`, () => {
    for (const caller of Object.keys(CALLERS)) {
      for (const streamed of [false, true]) {
        test(`${caller} caller, ${streamed ? "streamed" : "whole"}`, () => explained(run, async () => {
          const { id, usage } = await CALLERS[caller](slugOf(upstream), streamed);
          assert.deepEqual(told(caller, usage), toldIn(caller, BILLED[upstream]));
          await expectRow(id, BILLED[upstream], streamed);
          await expectSettled(run.gw);
        }));
      }
    }
  });
}

describe("cache tokens, the provider's own cases", () => {
  test("anthropic writes kept for an hour are billed at twice the input rate", () => explained(run, async () => {
    const messages = [{ role: "user", content: "Hello [[fake input=10 output=300 cache-read=40000 cache-write=2000 cache-write-hour=500]]" }];
    const { data, response } = await run.anthropic.messages.create({ model: slugOf("anthropic"), max_tokens: 300, messages }).withResponse();
    assert.deepEqual(data.usage.cache_creation, { ephemeral_1h_input_tokens: 500, ephemeral_5m_input_tokens: 1500 });
    // 24.03 with 500 of the writes at 6000 instead of 3750: + 1.125.
    await expectRow(requestIdOf(response.headers), { in: 10, read: 40000, write: 2000, out: 300, charged: "25.155000" }, false);
  }));

  test("the usage endpoint shows reads and writes apart", () => explained(run, async () => {
    const res = await fetch(`${run.gw.url}/v1/usage`, { headers: { authorization: `Bearer ${run.gw.key}` } });
    assert.equal(res.status, 200);
    const body = await res.json();
    const rows = await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id });
    const sum = (k) => rows.reduce((s, r) => s + r[k], 0);
    assert.deepEqual(body.summary, {
      cache_read_tokens: sum("cache_read_tokens"),
      cache_write_tokens: sum("cache_write_tokens"),
      credits_charged: fromMicro(rows.reduce((s, r) => s + toMicro(r.credits_charged), 0n)),
      requests: rows.length,
      tokens_in: sum("tokens_in"),
      tokens_out: sum("tokens_out"),
    });
    const byId = new Map(rows.map((r) => [r.request_id, r]));
    for (const d of body.data) {
      const r = byId.get(d.request_id);
      assert.deepEqual([d.cache_read_tokens, d.cache_write_tokens, d.tokens_in], [r.cache_read_tokens, r.cache_write_tokens, r.tokens_in]);
    }
    assert.ok(body.data.some((d) => d.cache_write_tokens > 0 && d.cache_read_tokens > 0), "a row with both kinds");
  }));
});
