// Anthropic callers through the gateway, with the official
// `@anthropic-ai/sdk` unchanged: messages whole and streamed and tool use
// against an upstream of every wire format; token counting and the model
// list. Every call leaves exactly one usage row with the upstream's counts
// and the right charge, and no hold.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { EXPECTED_CALLS, anthropicTools } from "../lib/clients.mjs";
import { ANSWER_TEXT, TOOL_PREAMBLE, chargedTokens } from "../lib/fakes/scenario.mjs";
import { promptEstimate } from "../lib/harness/estimate.mjs";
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
    // A model the catalog does not know is counted all the same.
    const other = await run.anthropic.messages.countTokens({ model: "no-such-model", messages: [{ role: "user", content: "Hi" }] });
    assert.equal(other.input_tokens, promptEstimate("", ["Hi"]));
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
});
