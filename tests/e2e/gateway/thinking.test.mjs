// A thinking model's thought travels as thinking, never as answer text: a
// Google upstream that streams a thought part before its answer reaches an
// Anthropic client as a thinking block, a Google client as a thought part
// and an OpenAI client as reasoning, while each client's own text helper
// gives the answer alone.

import assert from "node:assert/strict";
import { test } from "node:test";

import { ANSWER_TEXT } from "../lib/fakes/scenario.mjs";
import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { explained, useRun } from "./support.mjs";

const run = useRun();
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
