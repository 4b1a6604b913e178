// Anthropic callers through the gateway, with the official
// `@anthropic-ai/sdk` unchanged: messages whole and streamed and tool use
// against an upstream of every wire format; token counting and the model
// list. Every call leaves exactly one usage row with the upstream's counts
// and the right charge, and no hold.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { EXPECTED_CALLS, anthropicTools } from "../lib/clients.mjs";
import { ANSWER_TEXT, TOOL_PREAMBLE, chargedTokens } from "../lib/fakes/scenario.mjs";
import { IMAGE_TOKENS, estimateTokens, promptEstimate } from "../lib/harness/estimate.mjs";
import { FAKE_OF, UPSTREAM_FORMATS, chatModelSlug } from "../lib/harness/fixtures.mjs";
import { expectBilled, expectSettled, explained, requestIdOf, useRun } from "./support.mjs";

const run = useRun();

for (const format of UPSTREAM_FORMATS) {
  const slug = chatModelSlug(format);
  const tokens = chargedTokens(format);

  describe(`anthropic client, ${format} upstream`, () => {
    test("message, whole answer", () => explained(run, async () => {
      const { data, response } = await run.anthropic.messages
        .create({ model: slug, max_tokens: 300, system: "Be brief.", messages: [{ role: "user", content: "Hello" }] })
        .withResponse();
      assert.equal(data.type, "message");
      assert.equal(data.model, slug);
      assert.match(data.id, /^msg_/);
      assert.deepEqual(data.content, [{ type: "text", text: ANSWER_TEXT }]);
      assert.equal(data.stop_reason, "end_turn");
      assert.deepEqual([data.usage.input_tokens, data.usage.output_tokens], [tokens.input, tokens.output]);
      await expectBilled(run.gw, requestIdOf(response.headers), { slug, format, streamed: false });
    }));

    test("message, streamed: the upstream's input tokens reach the client, never 0", () => explained(run, async () => {
      const stream = run.anthropic.messages.stream({ model: slug, max_tokens: 300, messages: [{ role: "user", content: "Hello" }] });
      const events = [];
      stream.on("streamEvent", (e) => events.push(e.type));
      const { response } = await stream.withResponse();
      const final = await stream.finalMessage();
      assert.equal(events[0], "message_start");
      assert.deepEqual(events.slice(-2), ["message_delta", "message_stop"]);
      assert.deepEqual(final.content, [{ type: "text", text: ANSWER_TEXT }]);
      assert.equal(final.stop_reason, "end_turn");
      assert.deepEqual([final.usage.input_tokens, final.usage.output_tokens], [tokens.input, tokens.output]);
      await expectBilled(run.gw, requestIdOf(response.headers), { slug, format, streamed: true });
    }));

    test("two tool uses, whole and streamed, then their results", () => explained(run, async () => {
      const messages = [{ role: "user", content: "Weather and time in Jakarta? [[fake tools=2]]" }];
      const preamble = TOOL_PREAMBLE[FAKE_OF[format]];

      const { data: whole, response } = await run.anthropic.messages.create({ model: slug, max_tokens: 300, tools: anthropicTools, messages }).withResponse();
      assert.equal(whole.stop_reason, "tool_use");
      const texts = whole.content.filter((b) => b.type === "text").map((b) => b.text).join("");
      assert.equal(texts, preamble);
      const uses = whole.content.filter((b) => b.type === "tool_use");
      assert.deepEqual(uses.map((u) => ({ name: u.name, args: u.input })), EXPECTED_CALLS);
      await expectBilled(run.gw, requestIdOf(response.headers), { slug, format, streamed: false });

      const stream = run.anthropic.messages.stream({ model: slug, max_tokens: 300, tools: anthropicTools, messages });
      const final = await stream.finalMessage();
      assert.equal(final.stop_reason, "tool_use");
      const streamed = final.content.filter((b) => b.type === "tool_use");
      assert.deepEqual(streamed.map((u) => ({ name: u.name, args: u.input })), EXPECTED_CALLS);
      assert.ok(streamed.every((u) => u.id), "every streamed tool use has an id");

      const { data: answer, response: r3 } = await run.anthropic.messages
        .create({
          model: slug,
          max_tokens: 300,
          tools: anthropicTools,
          messages: [
            ...messages,
            { role: "assistant", content: whole.content },
            { role: "user", content: uses.map((u) => ({ type: "tool_result", tool_use_id: u.id, content: `result of ${u.name}` })) },
          ],
        })
        .withResponse();
      assert.deepEqual(answer.content, [{ type: "text", text: ANSWER_TEXT }]);
      await expectBilled(run.gw, requestIdOf(r3.headers), { slug, format, streamed: false });
    }));
  });
}

describe("anthropic client, gateway endpoints", () => {
  test("count_tokens gives the prompt estimate and leaves no trace", () => explained(run, async () => {
    const before = (await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length;
    const seq = run.fakes.recorder.seq;
    const system = "You answer in one sentence.";
    const texts = ["What is the capital of Indonesia?", "Jakarta.", "And its population?"];
    const count = await run.anthropic.messages.countTokens({
      model: chatModelSlug("anthropic"),
      system,
      messages: texts.map((content, i) => ({ role: i % 2 ? "assistant" : "user", content })),
    });
    assert.equal(count.input_tokens, promptEstimate(system, texts));
    // Tools and images count as the hold counts them.
    const tools = [{ name: "read_file", description: "Reads a file from the workspace.", input_schema: { type: "object", properties: { path: { type: "string" } } } }];
    const image = { type: "image", source: { type: "base64", media_type: "image/png", data: "iVBORw0K" } };
    const withBoth = await run.anthropic.messages.countTokens({
      model: chatModelSlug("anthropic"),
      tools,
      messages: [{ role: "user", content: [{ type: "text", text: "Hi" }, image] }],
    });
    assert.equal(withBoth.input_tokens, promptEstimate("", ["Hi"]) + IMAGE_TOKENS + estimateTokens(JSON.stringify(tools)));
    // A model the catalog does not know is a 404, as the call would be.
    await assert.rejects(
      run.anthropic.messages.countTokens({ model: "no-such-model", messages: [{ role: "user", content: "Hi" }] }),
      (err) => err.status === 404 && err.error?.error?.type === "not_found_error",
    );
    assert.equal(run.fakes.requests({ since: seq }).length, 0, "nothing went upstream");
    assert.equal((await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length, before);
    await expectSettled(run.gw);
  }));

  test("the model list in the Anthropic shape", () => explained(run, async () => {
    const ids = [];
    for await (const m of run.anthropic.models.list()) {
      assert.equal(m.type, "model");
      assert.match(m.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      ids.push(m.id);
    }
    assert.deepEqual(ids, run.gw.plan.models.map((m) => m.slug).sort());
  }));

  test("the model list pages by limit, after_id and before_id", () => explained(run, async () => {
    const all = run.gw.plan.models.map((m) => m.slug).sort();
    assert.ok(all.length >= 5, "enough models to page");
    const page = async (query) => (await run.anthropic.models.list(query)).getPaginatedItems().map((m) => m.id);
    const first = await run.anthropic.models.list({ limit: 2 });
    assert.deepEqual(first.data.map((m) => m.id), all.slice(0, 2));
    assert.deepEqual([first.first_id, first.last_id, first.has_more], [all[0], all[1], true]);
    assert.deepEqual(await page({ limit: 2, after_id: all[1] }), all.slice(2, 4));
    assert.deepEqual(await page({ limit: 2, before_id: all[4] }), all.slice(2, 4));
    const last = await run.anthropic.models.list({ limit: 2, after_id: all.at(-2) });
    assert.deepEqual([last.data.map((m) => m.id), last.has_more], [all.slice(-1), false]);
    const head = await run.anthropic.models.list({ limit: 3, before_id: all[2] });
    assert.deepEqual([head.data.map((m) => m.id), head.has_more], [all.slice(0, 2), false]);
    // The SDK follows the pages to the end.
    const paged = [];
    for await (const m of run.anthropic.models.list({ limit: 2 })) paged.push(m.id);
    assert.deepEqual(paged, all);
    await assert.rejects(run.anthropic.models.list({ limit: 0 }), (err) => err.status === 400 && err.error?.error?.type === "invalid_request_error");
    await assert.rejects(run.anthropic.models.list({ after_id: "no-such-model" }), (err) => err.status === 400);
  }));
});
