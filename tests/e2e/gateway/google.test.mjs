// Google callers through the gateway, with the official `@google/genai` SDK
// pinned to the v1beta API the gateway serves: generateContent and
// generateContentStream against an upstream of every wire format;
// countTokens and the model list. Every call leaves exactly one usage row
// with the upstream's counts and the right charge, and no hold.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { ANSWER_TEXT, chargedTokens } from "../lib/fakes/scenario.mjs";
import { promptEstimate } from "../lib/harness/estimate.mjs";
import { UPSTREAM_FORMATS, chatModelSlug } from "../lib/harness/fixtures.mjs";
import { expectBilled, expectSettled, explained, requestIdOf, useRun } from "./support.mjs";

const run = useRun();

for (const format of UPSTREAM_FORMATS) {
  const slug = chatModelSlug(format);
  const tokens = chargedTokens(format);

  describe(`google client, ${format} upstream`, () => {
    test("generateContent", () => explained(run, async () => {
      const r = await run.google.models.generateContent({
        model: slug,
        contents: "Hello",
        config: { systemInstruction: "Be brief.", temperature: 0.4, maxOutputTokens: 300 },
      });
      assert.equal(r.text, ANSWER_TEXT);
      assert.equal(r.candidates[0].finishReason, "STOP");
      assert.equal(r.modelVersion, slug);
      const u = r.usageMetadata;
      assert.deepEqual([u.promptTokenCount, u.candidatesTokenCount, u.totalTokenCount], [tokens.input, tokens.output, tokens.input + tokens.output]);
      await expectBilled(run.gw, requestIdOf(r.sdkHttpResponse.headers), { slug, format, streamed: false });
    }));

    test("generateContentStream: usage and finish in the last chunk", () => explained(run, async () => {
      const stream = await run.google.models.generateContentStream({ model: slug, contents: "Hello" });
      const chunks = [];
      for await (const c of stream) chunks.push(c);
      assert.equal(chunks.map((c) => c.text ?? "").join(""), ANSWER_TEXT);
      const last = chunks.at(-1);
      assert.equal(last.candidates[0].finishReason, "STOP");
      assert.equal(last.modelVersion, slug);
      assert.deepEqual([last.usageMetadata.promptTokenCount, last.usageMetadata.candidatesTokenCount], [tokens.input, tokens.output]);
      await expectBilled(run.gw, requestIdOf(chunks[0].sdkHttpResponse.headers), { slug, format, streamed: true });
    }));
  });
}

describe("google client, gateway endpoints", () => {
  test("countTokens gives the prompt estimate and leaves no trace", () => explained(run, async () => {
    const before = (await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length;
    const seq = run.fakes.recorder.seq;
    const turns = [["user", ["What is the capital ", "of Indonesia?"]], ["model", ["Jakarta."]], ["user", ["And its population?"]]];
    const r = await run.google.models.countTokens({
      model: chatModelSlug("google"),
      contents: turns.map(([role, parts]) => ({ role, parts: parts.map((text) => ({ text })) })),
    });
    // The parts of one turn count as one text.
    assert.equal(r.totalTokens, promptEstimate("", turns.map(([, parts]) => parts.join(""))));
    assert.equal(run.fakes.requests({ since: seq }).length, 0, "nothing went upstream");
    assert.equal((await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length, before);
    await expectSettled(run.gw);
  }));

  test("the model list in the Google shape", () => explained(run, async () => {
    const models = [];
    for await (const m of await run.google.models.list()) models.push(m);
    const want = [...run.gw.plan.models].sort((a, b) => (a.slug < b.slug ? -1 : 1));
    assert.deepEqual(models.map((m) => [m.name, m.displayName]), want.map((m) => [`models/${m.slug}`, m.displayName]));
    assert.ok(models.every((m) => m.supportedActions?.includes("generateContent") && m.supportedActions.includes("streamGenerateContent")));
  }));
});
