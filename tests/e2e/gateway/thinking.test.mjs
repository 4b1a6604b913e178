// A thinking model's thought travels as thinking, never as answer text: a
// Google upstream that streams a thought part before its answer reaches an
// Anthropic client as a thinking block, a Google client as a thought part
// and an OpenAI client as reasoning, while each client's own text helper
// gives the answer alone. What a thinking model signs reaches a client of
// its own format as given, for the client to hand back in its next turn.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { ANSWER_TEXT, REDACTED_THINKING, THINKING_SIGNATURE, THOUGHT_SIGNATURE } from "../lib/fakes/scenario.mjs";
import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { explained, upstreamRequests, useRun } from "./support.mjs";

const REASONING = ["TEXT", "TOOL", "REASONING"];
const run = useRun({
  fixtures: {
    extraModels: [
      { slug: "o3-mini", format: "openai", remote: "o3-mini", capabilities: REASONING, rateIn: "1100", rateOut: "4400", routed: true },
      { slug: "claude-opus-4-8", format: "anthropic", remote: "claude-opus-4-8", capabilities: REASONING, rateIn: "5000", rateOut: "25000", routed: true },
      { slug: "gemini-2.5-pro", format: "google", remote: "gemini-2.5-pro", capabilities: REASONING, rateIn: "1250", rateOut: "10000", routed: true },
    ],
  },
});
const THOUGHT = "Pertama, sapa dengan salam.";
const PROMPT = `Hello [[fake thought="${THOUGHT}"]]`;
const slug = chatModelSlug("google");

test("anthropic client: the thought is a thinking block before the text", () => explained(run, async () => {
  const stream = run.anthropic.messages.stream({ model: slug, max_tokens: 300, messages: [{ role: "user", content: PROMPT }] });
  const final = await stream.finalMessage();
  assert.deepEqual(
    final.content.map((b) => [b.type, b.type === "thinking" ? b.thinking : b.text]),
    [["thinking", THOUGHT], ["text", ANSWER_TEXT]],
  );
}));

test("google client: the thought is a thought part, and text is the answer alone", () => explained(run, async () => {
  let text = "";
  const thoughts = [];
  for await (const chunk of await run.google.models.generateContentStream({ model: slug, contents: PROMPT })) {
    text += chunk.text ?? "";
    for (const part of chunk.candidates?.[0]?.content?.parts ?? []) if (part.thought) thoughts.push(part.text);
  }
  assert.equal(text, ANSWER_TEXT);
  assert.deepEqual(thoughts, [THOUGHT]);
}));

test("openai client: the thought is reasoning, the content the answer alone", () => explained(run, async () => {
  let content = "";
  let reasoning = "";
  const stream = await run.openai.chat.completions.create({ model: slug, stream: true, messages: [{ role: "user", content: PROMPT }] });
  for await (const chunk of stream) {
    const delta = chunk.choices[0]?.delta ?? {};
    content += delta.content ?? "";
    reasoning += delta.reasoning_content ?? "";
  }
  assert.equal(content, ANSWER_TEXT);
  assert.equal(reasoning, THOUGHT);
}));

// The one request the upstream of `format` took since `seq`.
function received(format, seq) {
  const got = upstreamRequests(run, format, seq).filter((r) => r.method === "POST");
  assert.equal(got.length, 1, `one request reached the ${format} upstream`);
  assert.equal(got[0].refusal, undefined, `the fake accepted it: ${got[0].refusal}`);
  return got[0].body;
}

for (const streamed of [false, true]) {
  const how = streamed ? "streamed" : "whole";
  test(`anthropic client, Anthropic upstream, ${how}: signed and redacted thinking come back and go back as given`, () => explained(run, async () => {
    const ask = { model: chatModelSlug("anthropic"), max_tokens: 2048, thinking: { type: "enabled", budget_tokens: 1024 }, messages: [{ role: "user", content: PROMPT }] };
    const first = streamed ? await run.anthropic.messages.stream(ask).finalMessage() : await run.anthropic.messages.create(ask);
    const thinking = [{ type: "thinking", thinking: THOUGHT, signature: THINKING_SIGNATURE }, { type: "redacted_thinking", data: REDACTED_THINKING }];
    assert.deepEqual(first.content.slice(0, 2), thinking);
    assert.deepEqual(first.content.slice(2).map((b) => [b.type, b.text]), [["text", ANSWER_TEXT]]);

    const seq = run.fakes.recorder.seq;
    const history = first.content.map((b) => (b.type === "text" ? { type: "text", text: b.text } : b));
    await run.anthropic.messages.create({ ...ask, messages: [...ask.messages, { role: "assistant", content: history }, { role: "user", content: "And then?" }] });
    assert.deepEqual(received("anthropic", seq).messages[1].content.slice(0, 2), thinking);
  }));

  test(`google client, Google upstream, ${how}: the thought signature on the text comes back and goes back`, () => explained(run, async () => {
    const ask = { model: slug, contents: PROMPT, config: { thinkingConfig: { includeThoughts: true, thinkingBudget: 1024 } } };
    const parts = [];
    if (streamed) {
      for await (const chunk of await run.google.models.generateContentStream(ask)) parts.push(...(chunk.candidates?.[0]?.content?.parts ?? []));
    } else {
      parts.push(...(await run.google.models.generateContent(ask)).candidates[0].content.parts);
    }
    assert.deepEqual(parts.filter((p) => p.thought).map((p) => p.text), [THOUGHT]);
    const signed = parts.filter((p) => p.thoughtSignature !== undefined);
    assert.deepEqual(signed.map((p) => [p.thought, p.thoughtSignature]), [[undefined, THOUGHT_SIGNATURE]]);

    const seq = run.fakes.recorder.seq;
    await run.google.models.generateContent({
      ...ask,
      contents: [{ role: "user", parts: [{ text: PROMPT }] }, { role: "model", parts }, { role: "user", parts: [{ text: "And then?" }] }],
    });
    const back = received("google", seq).contents[1].parts;
    assert.ok(back.some((p) => p.thoughtSignature === THOUGHT_SIGNATURE && !p.thought), JSON.stringify(back));
  }));
}

// Thinking and effort asked in one format reach a reasoning model of
// another in that format's own words, and are accepted there; a model that
// does not reason serves an optional ask without thinking and refuses a
// budget in the caller's shape, sending nothing.
describe("thinking and effort across formats", () => {
  const CASES = [
    ["openai", "claude-opus-4-8", "anthropic", { messages: [{ role: "user", content: "hi" }], reasoning_effort: "medium" },
      (b) => [b.thinking, b.output_config], [{ type: "adaptive" }, { effort: "medium" }]],
    ["anthropic", "o3-mini", "openai", { max_tokens: 4096, messages: [{ role: "user", content: "hi" }], thinking: { type: "enabled", budget_tokens: 2048 } },
      (b) => b.reasoning_effort, "low"],
    ["anthropic", "gemini-2.5-pro", "google", { max_tokens: 4096, messages: [{ role: "user", content: "hi" }], thinking: { type: "adaptive", display: "omitted" } },
      (b) => b.generationConfig.thinkingConfig, { thinkingBudget: -1, includeThoughts: false }],
    ["google", "o3-mini", "openai", { contents: [{ parts: [{ text: "hi" }] }], generationConfig: { thinkingConfig: { thinkingLevel: "HIGH" } } },
      (b) => b.reasoning_effort, "high"],
    // Not a reasoning model: served without thinking.
    ["anthropic", chatModelSlug("openai"), "openai", { max_tokens: 64, messages: [{ role: "user", content: "hi" }], thinking: { type: "adaptive" }, output_config: { effort: "high" } },
      (b) => b.reasoning_effort, undefined],
    ["google", chatModelSlug("anthropic"), "anthropic", { contents: [{ parts: [{ text: "hi" }] }], generationConfig: { thinkingConfig: { includeThoughts: true } } },
      (b) => b.thinking, undefined],
  ];
  const paths = {
    openai: () => "/v1/chat/completions",
    anthropic: () => "/v1/messages",
    google: (slug) => `/v1beta/models/${slug}:generateContent`,
  };
  const post = (protocol, slug, body) =>
    fetch(`${run.gw.url}${paths[protocol](slug)}`, {
      method: "POST",
      headers: { "content-type": "application/json", authorization: `Bearer ${run.gw.key}`, "anthropic-version": "2023-06-01" },
      body: JSON.stringify(protocol === "google" ? body : { model: slug, ...body }),
    });
  for (const [protocol, slug, format, body, read, want] of CASES) {
    test(`${protocol} caller, ${slug} (${format})`, () => explained(run, async () => {
      const seq = run.fakes.recorder.seq;
      const res = await post(protocol, slug, body);
      assert.equal(res.status, 200, await res.clone().text());
      assert.deepEqual(read(received(format, seq)), want);
    }));
  }

  test("a budget on a model that does not reason is refused, sent nowhere", () => explained(run, async () => {
    const seq = run.fakes.recorder.seq;
    const res = await post("anthropic", chatModelSlug("openai"), { max_tokens: 4096, messages: [{ role: "user", content: "hi" }], thinking: { type: "enabled", budget_tokens: 2048 } });
    const answer = await res.json();
    assert.equal(res.status, 400, JSON.stringify(answer));
    assert.deepEqual(answer, {
      error: { message: "field `thinking.budget_tokens` tidak didukung: model ini tidak mendukung thinking", type: "invalid_request_error" },
      type: "error",
    });
    assert.deepEqual(run.fakes.requests({ since: seq }), []);
  }));
});
