// The fake upstream providers speak the real formats: each official SDK,
// pointed straight at its fake, gets whole and streamed answers, tool calls
// and usage unchanged; the faults a test asks for reach the SDK as the
// provider's own errors; and the fakes refuse the requests the real
// providers refuse, in the providers' error shapes.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { EXPECTED_CALLS, anthropicClient, anthropicTools, googleClient, googleTools, openaiClient, openaiTools } from "./lib/clients.mjs";
import { startFakes } from "./lib/fakes/index.mjs";
import {
  ANSWER_TEXT,
  IMAGE_USAGE,
  MODELS,
  TOOL_PREAMBLE,
  USAGE,
  usageOf,
} from "./lib/fakes/scenario.mjs";

let fakes;
let oa;
let an;
let gg;

before(async () => {
  fakes = await startFakes();
  oa = openaiClient({ baseURL: fakes.openai.baseURL, apiKey: fakes.openai.key });
  an = anthropicClient({ baseURL: fakes.anthropic.baseURL, apiKey: fakes.anthropic.key });
  gg = googleClient({ baseURL: fakes.google.baseURL, apiKey: fakes.google.key });
});

after(async () => {
  await fakes?.close();
});

// The refusals recorded since `since`, so a failing SDK call explains why.
function refusalsSince(seq) {
  return fakes.requests({ since: seq }).filter((e) => e.refusal).map((e) => `${e.format} ${e.path}: ${e.status} ${e.refusal}`);
}

async function noRefusals(run) {
  const seq = fakes.recorder.seq;
  try {
    return await run();
  } catch (err) {
    err.message += `\nrefused by the fake: ${refusalsSince(seq).join("; ") || "nothing"}`;
    throw err;
  }
}

describe("openai SDK against the openai fake", () => {
  const model = MODELS.openai.chat[0];
  const ask = (text) => [{ role: "system", content: "Be brief." }, { role: "user", content: text }];

  test("whole answer with usage", () => noRefusals(async () => {
    const r = await oa.chat.completions.create({ model, messages: ask("Hello"), max_tokens: 200, temperature: 0.2 });
    assert.equal(r.object, "chat.completion");
    assert.equal(r.choices[0].message.content, ANSWER_TEXT);
    assert.equal(r.choices[0].finish_reason, "stop");
    assert.equal(r.usage.prompt_tokens, USAGE.openai.prompt_tokens);
    assert.equal(r.usage.completion_tokens, USAGE.openai.completion_tokens);
  }));

  test("streamed answer ends with the include_usage chunk", () => noRefusals(async () => {
    const stream = await oa.chat.completions.create({
      model, messages: ask("Hello"), stream: true, stream_options: { include_usage: true },
    });
    let text = "";
    const chunks = [];
    for await (const chunk of stream) {
      chunks.push(chunk);
      text += chunk.choices[0]?.delta?.content ?? "";
    }
    assert.equal(text, ANSWER_TEXT);
    const last = chunks.at(-1);
    assert.deepEqual(last.choices, []);
    assert.equal(last.usage.prompt_tokens, USAGE.openai.prompt_tokens);
    assert.equal(last.usage.completion_tokens, USAGE.openai.completion_tokens);
    assert.equal(chunks.at(-2).choices[0].finish_reason, "stop");
    assert.ok(chunks.slice(0, -1).every((c) => c.usage === null), "chunks before the last carry usage null");
  }));

  test("several tool calls, whole and streamed in pieces, then their results", () => noRefusals(async () => {
    const messages = ask("Weather and time in Jakarta? [[fake tools=2]]");
    const whole = await oa.chat.completions.create({ model, messages, tools: openaiTools, tool_choice: "auto" });
    assert.equal(whole.choices[0].finish_reason, "tool_calls");
    const calls = whole.choices[0].message.tool_calls;
    assert.deepEqual(calls.map((c) => ({ name: c.function.name, args: JSON.parse(c.function.arguments) })), EXPECTED_CALLS);

    // The SDK's stream helper merges the argument pieces by index.
    const runner = oa.chat.completions.stream({ model, messages, tools: openaiTools });
    const final = await runner.finalChatCompletion();
    const streamed = final.choices[0].message.tool_calls;
    assert.deepEqual(streamed.map((c) => ({ name: c.function.name, args: JSON.parse(c.function.arguments) })), EXPECTED_CALLS);
    assert.ok(streamed.every((c) => c.id.startsWith("call_")));

    const followUp = await oa.chat.completions.create({
      model,
      tools: openaiTools,
      messages: [
        ...messages,
        whole.choices[0].message,
        ...calls.map((c) => ({ role: "tool", tool_call_id: c.id, content: "sunny, 31 degrees" })),
      ],
    });
    assert.equal(followUp.choices[0].message.content, ANSWER_TEXT);
  }));

  test("images and the model list", () => noRefusals(async () => {
    const tokens = await oa.images.generate({ model: "gpt-image-1", prompt: "a lighthouse", n: 2, size: "1024x1024" });
    assert.equal(tokens.data.length, 2);
    assert.ok(tokens.data.every((d) => d.b64_json.length > 0));
    assert.deepEqual(tokens.usage.input_tokens, IMAGE_USAGE.input_tokens);
    assert.deepEqual(tokens.usage.output_tokens, 2 * IMAGE_USAGE.output_tokens);

    const url = await oa.images.generate({ model: "dall-e-3", prompt: "a lighthouse", response_format: "url" });
    assert.match(url.data[0].url, /^https:\/\//);
    assert.ok(url.data[0].revised_prompt);

    const ids = [];
    for await (const m of oa.models.list()) ids.push(m.id);
    assert.deepEqual(ids, [...MODELS.openai.chat, ...MODELS.openai.image]);
  }));
});

describe("anthropic SDK against the anthropic fake", () => {
  const model = MODELS.anthropic.chat[0];

  test("whole answer with usage", () => noRefusals(async () => {
    const m = await an.messages.create({ model, max_tokens: 256, system: "Be brief.", messages: [{ role: "user", content: "Hello" }] });
    assert.deepEqual(m.content, [{ type: "text", text: ANSWER_TEXT }]);
    assert.equal(m.stop_reason, "end_turn");
    assert.equal(m.usage.input_tokens, USAGE.anthropic.input_tokens);
    assert.equal(m.usage.output_tokens, USAGE.anthropic.output_tokens);
  }));

  test("streamed answer: input tokens in message_start, output-only usage in message_delta", () => noRefusals(async () => {
    const stream = await an.messages.create({ model, max_tokens: 256, stream: true, messages: [{ role: "user", content: "Hello" }] });
    const events = [];
    for await (const e of stream) events.push(e);
    const types = events.map((e) => e.type);
    assert.equal(types[0], "message_start");
    assert.deepEqual(types.slice(-2), ["message_delta", "message_stop"]);
    assert.equal(events[0].message.usage.input_tokens, USAGE.anthropic.input_tokens);
    const delta = events.at(-2);
    assert.deepEqual(Object.keys(delta.usage), ["output_tokens"]);
    assert.equal(delta.usage.output_tokens, USAGE.anthropic.output_tokens);

    const final = await an.messages.stream({ model, max_tokens: 256, messages: [{ role: "user", content: "Hello" }] }).finalMessage();
    assert.equal(final.content[0].text, ANSWER_TEXT);
    assert.equal(final.usage.input_tokens, USAGE.anthropic.input_tokens);
    assert.equal(final.usage.output_tokens, USAGE.anthropic.output_tokens);
  }));

  test("tool use, whole and streamed, then the tool results", () => noRefusals(async () => {
    const messages = [{ role: "user", content: "Weather and time in Jakarta? [[fake tools=2]]" }];
    const whole = await an.messages.create({ model, max_tokens: 256, tools: anthropicTools, messages });
    assert.equal(whole.stop_reason, "tool_use");
    assert.deepEqual(whole.content[0], { type: "text", text: TOOL_PREAMBLE.anthropic });
    const uses = whole.content.filter((b) => b.type === "tool_use");
    assert.deepEqual(uses.map((u) => ({ name: u.name, args: u.input })), EXPECTED_CALLS);

    const final = await an.messages.stream({ model, max_tokens: 256, tools: anthropicTools, messages }).finalMessage();
    const streamed = final.content.filter((b) => b.type === "tool_use");
    assert.deepEqual(streamed.map((u) => ({ name: u.name, args: u.input })), EXPECTED_CALLS);
    assert.equal(final.stop_reason, "tool_use");

    const followUp = await an.messages.create({
      model,
      max_tokens: 256,
      tools: anthropicTools,
      messages: [
        ...messages,
        { role: "assistant", content: whole.content },
        { role: "user", content: uses.map((u) => ({ type: "tool_result", tool_use_id: u.id, content: "sunny" })) },
      ],
    });
    assert.equal(followUp.content[0].text, ANSWER_TEXT);
  }));

  test("model list", () => noRefusals(async () => {
    const ids = [];
    for await (const m of an.models.list()) ids.push(m.id);
    assert.deepEqual(ids, MODELS.anthropic.chat);
  }));
});

describe("google SDK against the google fake", () => {
  const model = MODELS.google.chat[0];

  test("whole answer with usage and thinking tokens", () => noRefusals(async () => {
    const r = await gg.models.generateContent({ model, contents: "Hello", config: { systemInstruction: "Be brief.", temperature: 0.3, maxOutputTokens: 200 } });
    assert.equal(r.text, ANSWER_TEXT);
    assert.equal(r.candidates[0].finishReason, "STOP");
    const u = r.usageMetadata;
    assert.equal(u.promptTokenCount, USAGE.google.promptTokenCount);
    assert.equal(u.candidatesTokenCount, USAGE.google.candidatesTokenCount);
    assert.equal(u.thoughtsTokenCount, USAGE.google.thoughtsTokenCount);
    assert.equal(u.totalTokenCount, u.promptTokenCount + u.candidatesTokenCount + u.thoughtsTokenCount);
  }));

  test("streamed answer carries the whole usage in its last chunk only", () => noRefusals(async () => {
    const stream = await gg.models.generateContentStream({ model, contents: "Hello" });
    const chunks = [];
    for await (const c of stream) chunks.push(c);
    assert.equal(chunks.map((c) => c.text).join(""), ANSWER_TEXT);
    const last = chunks.at(-1);
    assert.equal(last.candidates[0].finishReason, "STOP");
    assert.equal(last.usageMetadata.candidatesTokenCount, USAGE.google.candidatesTokenCount);
    assert.equal(last.usageMetadata.thoughtsTokenCount, USAGE.google.thoughtsTokenCount);
    assert.ok(chunks.slice(0, -1).every((c) => c.usageMetadata.candidatesTokenCount === undefined));
  }));

  test("function calls, whole and streamed, then the function responses", () => noRefusals(async () => {
    const contents = [{ role: "user", parts: [{ text: "Weather and time in Jakarta? [[fake tools=2]]" }] }];
    const whole = await gg.models.generateContent({ model, contents, config: { tools: googleTools } });
    assert.deepEqual(whole.functionCalls.map((c) => ({ name: c.name, args: c.args })), EXPECTED_CALLS);
    assert.equal(whole.candidates[0].finishReason, "STOP");

    const stream = await gg.models.generateContentStream({ model, contents, config: { tools: googleTools } });
    const streamed = [];
    for await (const c of stream) streamed.push(...(c.functionCalls ?? []));
    assert.deepEqual(streamed.map((c) => ({ name: c.name, args: c.args })), EXPECTED_CALLS);

    const followUp = await gg.models.generateContent({
      model,
      config: { tools: googleTools },
      contents: [
        ...contents,
        whole.candidates[0].content,
        { role: "user", parts: whole.functionCalls.map((c) => ({ functionResponse: { name: c.name, response: { result: "sunny" } } })) },
      ],
    });
    assert.equal(followUp.text, ANSWER_TEXT);
  }));

  test("model list, and the key in the query instead of the header", () => noRefusals(async () => {
    const names = [];
    for await (const m of await gg.models.list()) names.push(m.name);
    assert.deepEqual(names, MODELS.google.chat.map((id) => `models/${id}`));

    const res = await fetch(`${fakes.google.origin}/v1beta/models/${model}:generateContent?key=${fakes.google.key}`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ contents: [{ parts: [{ text: "Hi" }] }], system_instruction: { parts: [{ text: "snake_case names are read too" }] } }),
    });
    assert.equal(res.status, 200, await res.clone().text());
    assert.equal((await res.json()).candidates[0].content.parts[0].text, ANSWER_TEXT);
  }));
});

// Faults chosen per request reach each SDK as that provider's own error.
describe("injected faults", () => {
  const calls = {
    openai: {
      whole: (text, opts) => oa.chat.completions.create({ model: MODELS.openai.chat[0], messages: [{ role: "user", content: text }] }, opts),
      stream: async (text) => {
        const s = await oa.chat.completions.create({ model: MODELS.openai.chat[0], messages: [{ role: "user", content: text }], stream: true });
        for await (const _ of s);
      },
    },
    anthropic: {
      whole: (text, opts) => an.messages.create({ model: MODELS.anthropic.chat[0], max_tokens: 64, messages: [{ role: "user", content: text }] }, opts),
      stream: async (text) => {
        const s = await an.messages.create({ model: MODELS.anthropic.chat[0], max_tokens: 64, stream: true, messages: [{ role: "user", content: text }] });
        for await (const _ of s);
      },
    },
    google: {
      whole: (text, opts) => gg.models.generateContent({ model: MODELS.google.chat[0], contents: text, config: opts ? { httpOptions: { timeout: opts.timeout } } : undefined }),
      stream: async (text) => {
        const s = await gg.models.generateContentStream({ model: MODELS.google.chat[0], contents: text });
        for await (const _ of s);
      },
    },
  };

  // The status an SDK error reports (the Google SDK keeps it in `status`
  // too; all three keep the provider's message in `message`).
  const statusOf = (err) => err.status ?? err.code;

  for (const format of ["openai", "anthropic", "google"]) {
    test(`${format}: 5xx, 429 with Retry-After, 400 with a message`, async () => {
      const call = calls[format];
      await assert.rejects(call.whole("x [[fake status=500]]"), (e) => statusOf(e) === 500);
      await assert.rejects(call.whole("x [[fake status=429 retry-after=7]]"), (e) => {
        assert.equal(statusOf(e), 429);
        if (e.headers) assert.equal(e.headers.get("retry-after"), "7");
        return true;
      });
      await assert.rejects(call.whole('x [[fake status=400 message="no such thing"]]'), (e) => statusOf(e) === 400 && /no such thing/.test(e.message));
      const last = fakes.requests({ format }).at(-1);
      assert.equal(last.status, 400);
      assert.equal(last.refusal, "no such thing");
    });

    test(`${format}: a delay past the client's timeout, a cut body and a cut or failing stream`, async () => {
      const call = calls[format];
      const started = Date.now();
      // The answer comes far later than the client waits, so a loaded
      // machine's late timers cannot blur the two.
      await assert.rejects(call.whole("x [[fake delay=5000]]", { timeout: 200 }));
      assert.ok(Date.now() - started < 4000, "the client gave up before the answer");
      await assert.rejects(call.whole("x [[fake cut=0]]"));
      await assert.rejects(call.stream("x [[fake cut=2]]"));
      await assert.rejects(call.stream("x [[fake error-event=2]]"));
      const cut = fakes.requests({ format }).filter((e) => e.cut);
      assert.equal(cut.length, 2);
    });
  }

  test("faults queued on the control endpoint, and the record of requests", async () => {
    const seq = fakes.recorder.seq;
    const control = `${fakes.anthropic.origin}/__fake`;
    const queued = await fetch(`${control}/faults`, { method: "POST", body: JSON.stringify({ fault: "status=529", times: 2 }) });
    assert.equal(queued.status, 200);
    for (let i = 0; i < 2; i++) await assert.rejects(calls.anthropic.whole("Hello"), (e) => e.status === 529);
    await calls.anthropic.whole("Hello");

    const res = await fetch(`${control}/requests?format=anthropic&since=${seq}`);
    const { requests } = await res.json();
    assert.deepEqual(requests.map((r) => r.status), [529, 529, 200]);
    assert.equal(requests[2].body.messages[0].content, "Hello");
    assert.equal(requests[2].headers["anthropic-version"] !== undefined, true);
  });
});

// Requests the real providers refuse, sent raw; each refusal comes in the
// provider's own shape with its status and words.
describe("refusals", () => {
  const oaChat = (body) => ({ format: "openai", path: "/v1/chat/completions", body: { model: "gpt-4o-mini", messages: [{ role: "user", content: "Hi" }], ...body } });
  const anMsg = (body) => ({ format: "anthropic", path: "/v1/messages", body: { model: "claude-sonnet-4-5", max_tokens: 64, messages: [{ role: "user", content: "Hi" }], ...body } });
  const ggGen = (body, model = "gemini-2.5-flash") => ({ format: "google", path: `/v1beta/models/${model}:generateContent`, body: { contents: [{ role: "user", parts: [{ text: "Hi" }] }], ...body } });
  const call = { id: "call_1", type: "function", function: { name: "get_weather", arguments: "{}" } };
  const use = { type: "tool_use", id: "toolu_1", name: "get_weather", input: {} };
  const fnCall = { functionCall: { name: "get_weather", args: {} } };
  const fnAnswer = { functionResponse: { name: "get_weather", response: { ok: true } } };

  const cases = [
    // OpenAI
    ["openai: unknown top-level member", { ...oaChat({ prompt: "Hi" }) }, 400, /Unknown parameter: 'prompt'/],
    ["openai: unknown member of a message", oaChat({ messages: [{ role: "user", content: "Hi", foo: 1 }] }), 400, /'messages\[0\]\.foo'/],
    ["openai: a role it does not know", oaChat({ messages: [{ role: "model", content: "Hi" }] }), 400, /Invalid value: 'model'/],
    ["openai: no messages", oaChat({ messages: [] }), 400, /empty array/],
    ["openai: empty content parts", oaChat({ messages: [{ role: "user", content: [] }] }), 400, /empty array/],
    ["openai: no model", { format: "openai", path: "/v1/chat/completions", body: { messages: [{ role: "user", content: "Hi" }] } }, 400, /must provide a model/],
    ["openai: temperature of the wrong type", oaChat({ temperature: "0.5" }), 400, /Invalid type for 'temperature'/],
    ["openai: temperature out of range", oaChat({ temperature: 2.5 }), 400, /above maximum value/],
    ["openai: tool message with no call before it", oaChat({ messages: [{ role: "user", content: "Hi" }, { role: "tool", tool_call_id: "call_1", content: "x" }] }), 400, /must be a response to a preceeding message with 'tool_calls'/],
    ["openai: tool call left unanswered", oaChat({ tools: openaiTools, messages: [{ role: "user", content: "Hi" }, { role: "assistant", content: null, tool_calls: [call] }, { role: "user", content: "and?" }] }), 400, /did not have response messages: call_1/],
    ["openai: tool_choice without tools", oaChat({ tool_choice: "auto" }), 400, /only allowed when 'tools' are specified/],
    ["openai: stream_options without stream", oaChat({ stream_options: { include_usage: true } }), 400, /only allowed when 'stream' is enabled/],
    ["openai: malformed JSON", { format: "openai", path: "/v1/chat/completions", raw: '{"model": "gpt-4o-mini",' }, 400, /could not parse the JSON body/],
    ["openai: no key", { ...oaChat({}), headers: { authorization: null } }, 401, /didn't provide an API key/],
    ["openai: wrong key", { ...oaChat({}), headers: { authorization: "Bearer sk-wrong-key-0000" } }, 401, /Incorrect API key provided/],
    ["openai: unknown model", oaChat({ model: "gpt-nope" }), 404, /does not exist/],
    ["openai: image model refuses response_format", { format: "openai", path: "/v1/images/generations", body: { model: "gpt-image-1", prompt: "x", response_format: "url" } }, 400, /response_format/],
    ["openai: image without prompt", { format: "openai", path: "/v1/images/generations", body: { model: "gpt-image-1" } }, 400, /'prompt'/],
    ["openai: reasoning effort on a model that does not reason", oaChat({ reasoning_effort: "high" }), 400, /'reasoning_effort' is not supported with this model/],
    ["openai: an effort the model does not take", oaChat({ model: "o3-mini", reasoning_effort: "minimal" }), 400, /does not support 'minimal' with this model/],
    ["openai: an effort no model takes", oaChat({ model: "o3-mini", reasoning_effort: "turbo" }), 400, /Invalid value: 'turbo'/],
    // Anthropic
    ["anthropic: unknown top-level member", anMsg({ stream_options: {} }), 400, /^stream_options: Extra inputs are not permitted$/],
    ["anthropic: unknown member of a message", anMsg({ messages: [{ role: "user", content: "Hi", name: "x" }] }), 400, /messages\.0\.name: Extra inputs/],
    ["anthropic: system role among the messages", anMsg({ messages: [{ role: "system", content: "x" }, { role: "user", content: "Hi" }] }), 400, /messages\.0\.role: Input should be 'user' or 'assistant'/],
    ["anthropic: no max_tokens", { format: "anthropic", path: "/v1/messages", body: { model: "claude-sonnet-4-5", messages: [{ role: "user", content: "Hi" }] } }, 400, /^max_tokens: Field required$/],
    ["anthropic: temperature above 1", anMsg({ temperature: 1.5 }), 400, /temperature: Input should be less than or equal to 1/],
    ["anthropic: empty text block", anMsg({ messages: [{ role: "user", content: [{ type: "text", text: "" }] }] }), 400, /text content blocks must be non-empty/],
    ["anthropic: empty message", anMsg({ messages: [{ role: "user", content: "" }] }), 400, /must have non-empty content/],
    ["anthropic: no messages", anMsg({ messages: [] }), 400, /at least one message/],
    ["anthropic: tool use without tools", anMsg({ messages: [{ role: "user", content: "Hi" }, { role: "assistant", content: [use] }, { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_1", content: "x" }] }] }), 400, /must define tools/],
    ["anthropic: tool use without its result", anMsg({ tools: anthropicTools, messages: [{ role: "user", content: "Hi" }, { role: "assistant", content: [use] }, { role: "user", content: "and?" }] }), 400, /ids were found without `tool_result` blocks immediately after: toolu_1/],
    ["anthropic: result of a call never made", anMsg({ tools: anthropicTools, messages: [{ role: "user", content: "Hi" }, { role: "assistant", content: "ok" }, { role: "user", content: [{ type: "tool_result", tool_use_id: "toolu_9", content: "x" }] }] }), 400, /unexpected `tool_use_id` found in `tool_result` blocks: toolu_9/],
    ["anthropic: tool use in a user turn", anMsg({ tools: anthropicTools, messages: [{ role: "user", content: [use] }] }), 400, /Input tag 'tool_use'/],
    ["anthropic: no key", { ...anMsg({}), headers: { "x-api-key": null } }, 401, /x-api-key header is required/],
    ["anthropic: wrong key", { ...anMsg({}), headers: { "x-api-key": "sk-ant-wrong" } }, 401, /invalid x-api-key/],
    ["anthropic: no anthropic-version", { ...anMsg({}), headers: { "anthropic-version": null } }, 400, /anthropic-version: header is required/],
    ["anthropic: malformed JSON", { format: "anthropic", path: "/v1/messages", raw: "{" }, 400, /invalid JSON/],
    ["anthropic: unknown model", anMsg({ model: "claude-nope" }), 404, /model: claude-nope/],
    ["anthropic: adaptive thinking on a model without it", anMsg({ thinking: { type: "adaptive" } }), 400, /'adaptive' is not supported for model claude-sonnet-4-5/],
    ["anthropic: a budget on an adaptive-only model", anMsg({ model: "claude-opus-4-8", max_tokens: 4096, thinking: { type: "enabled", budget_tokens: 2048 } }), 400, /'enabled' is not supported for model claude-opus-4-8/],
    ["anthropic: a budget below the smallest", anMsg({ max_tokens: 4096, thinking: { type: "enabled", budget_tokens: 512 } }), 400, /budget_tokens: Input should be greater than or equal to 1024/],
    ["anthropic: a budget not below max_tokens", anMsg({ max_tokens: 2048, thinking: { type: "enabled", budget_tokens: 2048 } }), 400, /must be greater than `thinking.budget_tokens`/],
    ["anthropic: an unknown thinking display", anMsg({ model: "claude-opus-4-8", thinking: { type: "adaptive", display: "full" } }), 400, /display: Input should be 'summarized' or 'omitted'/],
    ["anthropic: an effort the model does not take", anMsg({ output_config: { effort: "high" } }), 400, /output_config.effort: 'high' is not supported for model claude-sonnet-4-5/],
    ["anthropic: a system turn on a model that does not take them", anMsg({ messages: [{ role: "user", content: "Hi" }, { role: "system", content: "Be brief." }] }), 400, /messages\.1\.role: Input should be 'user' or 'assistant'/],
    ["anthropic: a system turn after the model's turn", anMsg({ model: "claude-opus-4-8", messages: [{ role: "user", content: "Hi" }, { role: "assistant", content: "Hello" }, { role: "system", content: "Be brief." }, { role: "user", content: "Again" }] }), 400, /must come right after a user message/],
    ["anthropic: a deferred tool without its beta", anMsg({ tools: [{ ...anthropicTools[0], defer_loading: true }] }), 400, /tools\.0\.custom\.defer_loading: Extra inputs are not permitted/],
    ["anthropic: context management without its beta", anMsg({ context_management: { edits: [{ type: "clear_thinking_20251015", keep: "all" }] } }), 400, /^context_management: Extra inputs are not permitted$/],
    // Google
    ["google: unknown top-level member", ggGen({ messages: [] }), 400, /Unknown name "messages": Cannot find field/],
    ["google: unknown member of a part", ggGen({ contents: [{ role: "user", parts: [{ type: "text", text: "Hi" }] }] }), 400, /Unknown name "type" at 'contents\[0\]\.parts\[0\]'/],
    ["google: a role it does not know", ggGen({ contents: [{ role: "assistant", parts: [{ text: "Hi" }] }] }), 400, /valid role: user, model/],
    ["google: no contents", ggGen({ contents: [] }), 400, /contents is not specified/],
    ["google: no parts", ggGen({ contents: [{ role: "user", parts: [] }] }), 400, /parts must not be empty/],
    ["google: empty text part", ggGen({ contents: [{ role: "user", parts: [{ text: "" }] }] }), 400, /empty text parameter/],
    ["google: function call without tools", ggGen({ contents: [{ role: "user", parts: [{ text: "Hi" }] }, { role: "model", parts: [fnCall] }, { role: "user", parts: [fnAnswer] }] }), 400, /no function declaration/],
    ["google: answers that do not match the calls", ggGen({ tools: googleTools, contents: [{ role: "user", parts: [{ text: "Hi" }] }, { role: "model", parts: [fnCall, fnCall] }, { role: "user", parts: [fnAnswer] }] }), 400, /number of function response parts is equal/],
    ["google: function response with no call before it", ggGen({ tools: googleTools, contents: [{ role: "user", parts: [fnAnswer] }] }), 400, /response turn comes immediately after a function call turn/],
    ["google: temperature of the wrong type", ggGen({ generationConfig: { temperature: "hot" } }), 400, /Invalid value at 'generation_config\.temperature' \(TYPE_FLOAT\)/],
    ["google: no key", { ...ggGen({}), headers: { "x-goog-api-key": null } }, 403, /unregistered callers/],
    ["google: wrong key in the query", { ...ggGen({}), headers: { "x-goog-api-key": null }, query: "?key=AIzaWrong" }, 400, /API key not valid/],
    ["google: unknown model", ggGen({}, "gemini-nope"), 404, /models\/gemini-nope is not found/],
    ["google: a budget and a level together", ggGen({ generationConfig: { thinkingConfig: { thinkingBudget: 1024, thinkingLevel: "LOW" } } }, "gemini-3-pro-preview"), 400, /either thinking budget or thinking level/],
    ["google: a level on a model that takes budgets", ggGen({ generationConfig: { thinkingConfig: { thinkingLevel: "low" } } }), 400, /Thinking level LOW is not supported/],
    ["google: thinking off on a model that always thinks", ggGen({ generationConfig: { thinkingConfig: { thinkingBudget: 0 } } }, "gemini-2.5-pro"), 400, /only works in thinking mode/],
    ["google: a budget on a model that does not think", ggGen({ generationConfig: { thinkingConfig: { thinkingBudget: 1024 } } }, "gemini-2.0-flash"), 400, /Thinking is not supported/],
    ["google: a level it does not know", ggGen({ generationConfig: { thinkingConfig: { thinkingLevel: "DEEP" } } }, "gemini-3-pro-preview"), 400, /thinking_config\.thinking_level' \(TYPE_ENUM\)/],
    ["google: malformed JSON", { format: "google", path: "/v1beta/models/gemini-2.5-flash:generateContent", raw: "[1," }, 400, /Invalid JSON payload/],
  ];

  const authHeaders = () => ({
    openai: { authorization: `Bearer ${fakes.openai.key}` },
    anthropic: { "x-api-key": fakes.anthropic.key, "anthropic-version": "2023-06-01" },
    google: { "x-goog-api-key": fakes.google.key },
  });

  const shapes = {
    openai: (body) => {
      assert.deepEqual(Object.keys(body), ["error"]);
      assert.deepEqual(Object.keys(body.error).sort(), ["code", "message", "param", "type"]);
      return body.error.message;
    },
    anthropic: (body) => {
      assert.equal(body.type, "error");
      assert.equal(typeof body.error.type, "string");
      return body.error.message;
    },
    google: (body, status) => {
      assert.equal(body.error.code, status);
      assert.match(body.error.status, /^[A-Z_]+$/);
      return body.error.message;
    },
  };

  for (const [name, c, status, pattern] of cases) {
    test(name, async () => {
      const headers = { "content-type": "application/json", ...authHeaders()[c.format] };
      for (const [k, v] of Object.entries(c.headers ?? {})) {
        if (v === null) delete headers[k];
        else headers[k] = v;
      }
      const res = await fetch(`${fakes[c.format].origin}${c.path}${c.query ?? ""}`, {
        method: "POST",
        headers,
        body: c.raw ?? JSON.stringify(c.body),
      });
      const body = await res.json();
      assert.equal(res.status, status, JSON.stringify(body));
      assert.match(shapes[c.format](body, status), pattern);
    });
  }

  test("the same requests made valid are accepted", async () => {
    const valid = [
      oaChat({}),
      anMsg({}),
      ggGen({}),
      // Thinking and effort as each model takes them.
      oaChat({ model: "o3-mini", reasoning_effort: "high" }),
      anMsg({ max_tokens: 4096, thinking: { type: "enabled", budget_tokens: 1024, display: "omitted" } }),
      anMsg({ model: "claude-opus-4-8", thinking: { type: "adaptive", display: "omitted" }, output_config: { effort: "xhigh" } }),
      anMsg({ model: "claude-opus-4-8", messages: [{ role: "user", content: "Hi" }, { role: "system", content: [{ type: "text", text: "Be brief." }] }] }),
      { ...anMsg({ context_management: { edits: [{ type: "clear_thinking_20251015", keep: "all" }] }, tools: [{ ...anthropicTools[0], defer_loading: true }] }), headers: { "anthropic-beta": "interleaved-thinking-2025-05-14, context-management-2025-06-27,advanced-tool-use-2025-11-20" } },
      ggGen({ generationConfig: { thinkingConfig: { includeThoughts: true, thinkingBudget: 0 } } }),
      ggGen({ generationConfig: { thinkingConfig: { includeThoughts: true } } }, "gemini-2.0-flash"),
      ggGen({ generationConfig: { thinkingConfig: { thinkingLevel: "high", includeThoughts: true } } }, "gemini-3-pro-preview"),
    ];
    for (const c of valid) {
      const res = await fetch(`${fakes[c.format].origin}${c.path}`, {
        method: "POST",
        headers: { "content-type": "application/json", ...authHeaders()[c.format], ...(c.headers ?? {}) },
        body: JSON.stringify(c.body),
      });
      assert.equal(res.status, 200, `${c.format} ${JSON.stringify(c.body)}: ${await res.text()}`);
    }
  });
});

// Asked for cache counts, each fake reports them as its provider does:
// Anthropic apart from the input (writes broken down by lifetime), OpenAI
// and Google inside the prompt count, whole and streamed.
describe("cache usage, as each provider reports it", () => {
  const marker = "Hello [[fake input=10 output=300 cache-read=40000 cache-write=2000 cache-write-hour=500]]";

  test("anthropic: reads and writes apart from input_tokens, in message_start and message_delta", () => noRefusals(async () => {
    const messages = [{ role: "user", content: marker }];
    const want = { input_tokens: 10, cache_read_input_tokens: 40000, cache_creation_input_tokens: 2000, output_tokens: 300 };
    const pick = (u) => ({ input_tokens: u.input_tokens, cache_read_input_tokens: u.cache_read_input_tokens, cache_creation_input_tokens: u.cache_creation_input_tokens, output_tokens: u.output_tokens });
    const whole = await an.messages.create({ model: MODELS.anthropic.chat[0], max_tokens: 256, messages });
    assert.deepEqual(pick(whole.usage), want);
    assert.deepEqual(whole.usage.cache_creation, { ephemeral_5m_input_tokens: 1500, ephemeral_1h_input_tokens: 500 });
    const stream = await an.messages.create({ model: MODELS.anthropic.chat[0], max_tokens: 256, stream: true, messages });
    const events = [];
    for await (const e of stream) events.push(e);
    assert.deepEqual(pick(events[0].message.usage), { ...want, output_tokens: 1 });
    assert.deepEqual(pick(events.at(-2).usage), want);
  }));

  test("openai: the reads named as cached inside prompt_tokens", () => noRefusals(async () => {
    const messages = [{ role: "user", content: marker }];
    const whole = await oa.chat.completions.create({ model: MODELS.openai.chat[0], messages });
    assert.deepEqual([whole.usage.prompt_tokens, whole.usage.prompt_tokens_details.cached_tokens, whole.usage.completion_tokens], [42010, 40000, 300]);
    const stream = await oa.chat.completions.create({ model: MODELS.openai.chat[0], messages, stream: true, stream_options: { include_usage: true } });
    let last;
    for await (const c of stream) last = c;
    assert.deepEqual(last.usage, usageOf("openai", { input: 10, output: 300, cacheRead: 40000, cacheWrite: 2000 }));
  }));

  test("google: cachedContentTokenCount inside promptTokenCount", () => noRefusals(async () => {
    const whole = await gg.models.generateContent({ model: MODELS.google.chat[0], contents: marker });
    const u = whole.usageMetadata;
    assert.deepEqual([u.promptTokenCount, u.cachedContentTokenCount, u.candidatesTokenCount, u.totalTokenCount], [42010, 40000, 300, 42310]);
    const chunks = [];
    for await (const c of await gg.models.generateContentStream({ model: MODELS.google.chat[0], contents: marker })) chunks.push(c);
    assert.ok(chunks.every((c) => c.usageMetadata.cachedContentTokenCount === 40000), "every chunk names the cached part");
  }));
});
