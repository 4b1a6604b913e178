// Google callers through the gateway, with the official `@google/genai` SDK
// pinned to the v1beta API the gateway serves: generateContent and
// generateContentStream against an upstream of every wire format;
// countTokens and the model list. Every call leaves exactly one usage row
// with the upstream's counts and the right charge, and no hold.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { ANSWER_TEXT, chargedTokens } from "../lib/fakes/scenario.mjs";
import { estimateTokens, promptEstimate } from "../lib/harness/estimate.mjs";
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
    // The request may come whole, tools and all, as generateContent takes it.
    const tools = [{ functionDeclarations: [{ name: "read_file", description: "Reads a file." }] }];
    const whole = await fetch(`${run.gw.url}/v1beta/models/${chatModelSlug("google")}:countTokens`, {
      method: "POST",
      headers: { "content-type": "application/json", "x-goog-api-key": run.gw.key },
      body: JSON.stringify({ generateContentRequest: { model: `models/${chatModelSlug("google")}`, contents: [{ role: "user", parts: [{ text: "Hi" }] }], tools } }),
    });
    assert.deepEqual(await whole.json(), { totalTokens: promptEstimate("", ["Hi"]) + estimateTokens(JSON.stringify(tools)) });
    // A model the catalog does not know is a 404, as the call would be.
    await assert.rejects(
      run.google.models.countTokens({ model: "no-such-model", contents: "Hi" }),
      (err) => err.status === 404,
    );
    assert.equal(run.fakes.requests({ since: seq }).length, 0, "nothing went upstream");
    assert.equal((await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length, before);
    await expectSettled(run.gw);
  }));

  test("the model list in the Google shape", () => explained(run, async () => {
    const models = [];
    for await (const m of await run.google.models.list()) models.push(m);
    const want = [...run.gw.plan.models].sort((a, b) => (a.slug < b.slug ? -1 : 1));
    assert.deepEqual(models.map((m) => [m.name, m.displayName]), want.map((m) => [`models/${m.slug}`, m.displayName]));
    // Each model names the methods it serves: an image model has its
    // prompt counted, and generates no text.
    const methods = Object.fromEntries(models.map((m) => [m.name, m.supportedActions]));
    for (const m of want) {
      const image = m.capabilities?.includes("IMAGE_GEN") && !m.capabilities.includes("TEXT");
      assert.deepEqual(methods[`models/${m.slug}`], image ? ["countTokens"] : ["generateContent", "streamGenerateContent", "countTokens"], m.slug);
    }
  }));
});
