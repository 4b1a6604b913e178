// OpenAI callers through the gateway, with the official `openai` SDK
// unchanged: chat whole and streamed (include_usage), tool calls, legacy
// completions against an upstream of every wire format; images, the model
// list, the usage endpoint and idempotent replay. Every call leaves exactly
// one usage row with the upstream's counts and the right charge, and no
// hold.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { EXPECTED_CALLS, openaiTools } from "../lib/clients.mjs";
import { ANSWER_TEXT, IMAGE_USAGE, TOOL_PREAMBLE, chargedTokens } from "../lib/fakes/scenario.mjs";
import { FAKE_OF, IMAGE_MODEL, UPSTREAM_FORMATS, chatModelSlug } from "../lib/harness/fixtures.mjs";
import { cost, fromMicro, toMicro } from "../lib/harness/money.mjs";
import {
  eventually,
  expectBilled,
  expectSettled,
  explained,
  modelOf,
  requestIdOf,
  useRun,
  upstreamRequests,
} from "./support.mjs";

const run = useRun();

for (const format of UPSTREAM_FORMATS) {
  const slug = chatModelSlug(format);
  const tokens = chargedTokens(format);

  describe(`openai client, ${format} upstream`, () => {
    test("chat, whole answer", () => explained(run, async () => {
      const { data, response } = await run.openai.chat.completions
        .create({ model: slug, messages: [{ role: "system", content: "Be brief." }, { role: "user", content: "Hello" }], max_tokens: 300 })
        .withResponse();
      assert.equal(data.object, "chat.completion");
      assert.equal(data.model, slug);
      assert.equal(data.choices[0].message.content, ANSWER_TEXT);
      assert.equal(data.choices[0].finish_reason, "stop");
      assert.deepEqual([data.usage.prompt_tokens, data.usage.completion_tokens], [tokens.input, tokens.output]);
      await expectBilled(run.gw, requestIdOf(response.headers), { slug, format, streamed: false });
    }));

    test("chat, streamed with include_usage", () => explained(run, async () => {
      const { data: stream, response } = await run.openai.chat.completions
        .create({ model: slug, messages: [{ role: "user", content: "Hello" }], stream: true, stream_options: { include_usage: true } })
        .withResponse();
      let text = "";
      const chunks = [];
      for await (const chunk of stream) {
        chunks.push(chunk);
        text += chunk.choices[0]?.delta?.content ?? "";
      }
      assert.equal(text, ANSWER_TEXT);
      assert.ok(chunks.every((c) => c.object === "chat.completion.chunk" && c.model === slug));
      assert.equal(chunks.find((c) => c.choices[0]?.finish_reason)?.choices[0].finish_reason, "stop");
      const usage = chunks.findLast((c) => c.usage)?.usage;
      assert.ok(usage, "a chunk carries the usage");
      assert.deepEqual([usage.prompt_tokens, usage.completion_tokens], [tokens.input, tokens.output]);
      await expectBilled(run.gw, requestIdOf(response.headers), { slug, format, streamed: true });
    }));

    test("two tool calls, whole and streamed, then their results", () => explained(run, async () => {
      const messages = [{ role: "user", content: "Weather and time in Jakarta? [[fake tools=2]]" }];
      const preamble = TOOL_PREAMBLE[FAKE_OF[format]];

      const { data: whole, response } = await run.openai.chat.completions.create({ model: slug, messages, tools: openaiTools }).withResponse();
      const message = whole.choices[0].message;
      assert.equal(whole.choices[0].finish_reason, "tool_calls");
      assert.equal(message.content ?? "", preamble);
      assert.deepEqual(message.tool_calls.map((c) => ({ name: c.function.name, args: JSON.parse(c.function.arguments) })), EXPECTED_CALLS);
      await expectBilled(run.gw, requestIdOf(response.headers), { slug, format, streamed: false });

      const runner = run.openai.chat.completions.stream({ model: slug, messages, tools: openaiTools, stream_options: { include_usage: true } });
      const final = await runner.finalChatCompletion();
      const streamed = final.choices[0].message;
      assert.equal(final.choices[0].finish_reason, "tool_calls");
      assert.deepEqual(streamed.tool_calls.map((c) => ({ name: c.function.name, args: JSON.parse(c.function.arguments) })), EXPECTED_CALLS);
      assert.ok(streamed.tool_calls.every((c) => c.id), "every streamed call has an id");

      const { data: answer, response: r3 } = await run.openai.chat.completions
        .create({
          model: slug,
          tools: openaiTools,
          messages: [
            ...messages,
            { role: "assistant", content: message.content, tool_calls: message.tool_calls },
            ...message.tool_calls.map((c) => ({ role: "tool", tool_call_id: c.id, content: `result of ${c.function.name}` })),
          ],
        })
        .withResponse();
      assert.equal(answer.choices[0].message.content, ANSWER_TEXT);
      await expectBilled(run.gw, requestIdOf(r3.headers), { slug, format, streamed: false });
    }));

    test("legacy completions, whole and streamed", () => explained(run, async () => {
      const { data, response } = await run.openai.completions.create({ model: slug, prompt: "Say hello", max_tokens: 64 }).withResponse();
      assert.equal(data.object, "text_completion");
      assert.match(data.id, /^cmpl-/);
      assert.equal(data.choices[0].text, ANSWER_TEXT);
      assert.deepEqual([data.usage.prompt_tokens, data.usage.completion_tokens], [tokens.input, tokens.output]);
      await expectBilled(run.gw, requestIdOf(response.headers), { slug, format, streamed: false });

      const { data: stream, response: r2 } = await run.openai.completions
        .create({ model: slug, prompt: "Say hello", stream: true, stream_options: { include_usage: true } })
        .withResponse();
      let text = "";
      let usage;
      for await (const chunk of stream) {
        assert.equal(chunk.object, "text_completion");
        text += chunk.choices[0]?.text ?? "";
        usage = chunk.usage ?? usage;
      }
      assert.equal(text, ANSWER_TEXT);
      assert.deepEqual([usage?.prompt_tokens, usage?.completion_tokens], [tokens.input, tokens.output]);
      await expectBilled(run.gw, requestIdOf(r2.headers), { slug, format, streamed: true });
    }));
  });
}

describe("openai client, gateway endpoints", () => {
  test("images: one upstream call per image, one usage row for all", () => explained(run, async () => {
    const seq = run.fakes.recorder.seq;
    const { data, response } = await run.openai.images.generate({ model: IMAGE_MODEL, prompt: "a lighthouse at dusk", n: 2, size: "1024x1024" }).withResponse();
    assert.equal(data.data.length, 2);
    assert.ok(data.data.every((d) => d.b64_json && !d.url));
    const sent = upstreamRequests(run, "openai", seq).filter((e) => e.path === "/v1/images/generations");
    assert.equal(sent.length, 2);
    assert.ok(sent.every((e) => e.status === 200 && e.body.n === 1 && e.body.model === "gpt-image-1"));
    await expectBilled(run.gw, requestIdOf(response.headers), {
      slug: IMAGE_MODEL,
      format: "openai",
      streamed: false,
      images: 2,
      // Each image's upstream call is billed its own input.
      tokens: { input: 2 * IMAGE_USAGE.input_tokens, output: 2 * IMAGE_USAGE.output_tokens },
    });
  }));

  test("the model list in the OpenAI shape", () => explained(run, async () => {
    const models = [];
    for await (const m of run.openai.models.list()) models.push(m);
    const want = [...run.gw.plan.models].sort((a, b) => (a.slug < b.slug ? -1 : 1));
    assert.deepEqual(models.map((m) => [m.id, m.object, m.owned_by]), want.map((m) => [m.slug, "model", m.vendor]));
    assert.ok(models.every((m) => Number.isInteger(m.created) && m.created > 0));
    await expectSettled(run.gw);
  }));

  // A whole chat call of the OpenAI route with an Idempotency-Key.
  const idempotentChat = (slug, key, content = "Hello") =>
    fetch(`${run.gw.url}/v1/chat/completions`, {
      method: "POST",
      headers: { authorization: `Bearer ${run.gw.key}`, "content-type": "application/json", "idempotency-key": key },
      body: JSON.stringify({ model: slug, messages: [{ role: "user", content }] }),
    });

  test("a repeated Idempotency-Key replays the stored answer and bills once", () => explained(run, async () => {
    const slug = chatModelSlug("openai");
    const seq = run.fakes.recorder.seq;
    const call = () => idempotentChat(slug, `e2e-${seq}`);
    const first = await call();
    const firstBody = await first.text();
    const second = await call();
    assert.equal(second.status, first.status);
    assert.equal(await second.text(), firstBody);
    assert.equal(second.headers.get("x-request-id"), first.headers.get("x-request-id"));
    assert.equal(upstreamRequests(run, "openai", seq).length, 1, "the upstream was called once");
    await expectBilled(run.gw, requestIdOf(first.headers), { slug, format: "openai", streamed: false });
  }));

  test("a repeat of an Idempotency-Key still in flight is refused with 409, then replayed", () => explained(run, async () => {
    const slug = chatModelSlug("openai");
    const seq = run.fakes.recorder.seq;
    const call = () => idempotentChat(slug, `e2e-slow-${seq}`, "Hello [[fake delay=600]]");
    const first = call();
    // The repeat is sent once the first call has reached the upstream.
    assert.ok(await eventually(() => upstreamRequests(run, "openai", seq).length === 1), "the first call reached the upstream");
    const during = await call();
    assert.equal(during.status, 409);
    assert.deepEqual(await during.json(), {
      error: { code: "INVALID_REQUEST", message: "Permintaan dengan Idempotency-Key yang sama sedang diproses.", param: null, type: "api_error" },
    });
    const done = await first;
    assert.equal(done.status, 200);
    const body = await done.text();
    const replay = await call();
    assert.equal(replay.status, 200);
    assert.equal(await replay.text(), body);
    assert.equal(upstreamRequests(run, "openai", seq).length, 1, "the upstream was called once");
    await expectBilled(run.gw, requestIdOf(done.headers), { slug, format: "openai", streamed: false });
  }));

  test("the usage endpoint adds up the usage rows", () => explained(run, async () => {
    const res = await fetch(`${run.gw.url}/v1/usage`, { headers: { authorization: `Bearer ${run.gw.key}` } });
    assert.equal(res.status, 200);
    const body = await res.json();
    const rows = await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id });
    assert.ok(rows.length > 0);
    const charged = rows.reduce((s, r) => s + toMicro(r.credits_charged), 0n);
    assert.deepEqual(body.summary, {
      cache_read_tokens: rows.reduce((s, r) => s + r.cache_read_tokens, 0),
      cache_write_tokens: rows.reduce((s, r) => s + r.cache_write_tokens, 0),
      credits_charged: fromMicro(charged),
      requests: rows.length,
      tokens_in: rows.reduce((s, r) => s + r.tokens_in, 0),
      tokens_out: rows.reduce((s, r) => s + r.tokens_out, 0),
    });
    assert.equal(body.object, "list");
    assert.equal(body.data.length, Math.min(rows.length, 50));
    const byId = new Map(rows.map((r) => [r.request_id, r]));
    for (const d of body.data) {
      const r = byId.get(d.request_id);
      assert.ok(r, `row ${d.request_id} exists`);
      assert.equal(d.credits_charged, r.credits_charged);
      assert.equal(d.model_id, r.model_id);
    }
    // One cross-check of a charge against the model's rates.
    const image = modelOf(run.gw, IMAGE_MODEL);
    const imageRow = rows.find((r) => r.model_id === image.id);
    assert.equal(imageRow.credits_charged, fromMicro(cost(image, { input: imageRow.tokens_in, output: imageRow.tokens_out, images: imageRow.images })));
  }));
});
