// What a caller sends either arrives or is refused: an image part, a
// structured-output request and each provider's own fields reach an
// upstream of every format in its own shape (the caller's whole body when
// the upstream speaks the caller's format); what the upstream's format
// cannot express, and more than one choice, is a 400 in the caller's own
// error shape, with nothing sent upstream and nothing billed. The model
// lists' single entries answer in each shape.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { IMAGE_B64, STRUCTURED_ANSWER } from "../lib/fakes/scenario.mjs";
import { FAKE_OF, UPSTREAM_FORMATS, chatModelSlug } from "../lib/harness/fixtures.mjs";
import { expectBilled, expectSettled, explained, requestIdOf, upstreamRequests, useRun } from "./support.mjs";

const run = useRun();
const PROTOCOLS = ["openai", "anthropic", "google"];
const SCHEMA = {
  type: "object",
  properties: { city: { type: "string" }, temp_c: { type: "number" } },
  required: ["city", "temp_c"],
  additionalProperties: false,
};

// A raw call of the caller's protocol: its path and headers, the body as
// given (the model added where the protocol carries it in the body).
function call(protocol, slug, body) {
  const headers = { "content-type": "application/json", authorization: `Bearer ${run.gw.key}` };
  let path;
  switch (protocol) {
    case "anthropic":
      headers["anthropic-version"] = "2023-06-01";
      path = "/v1/messages";
      body = { model: slug, max_tokens: 256, ...body };
      break;
    case "google":
      path = `/v1beta/models/${slug}:generateContent`;
      break;
    default:
      path = "/v1/chat/completions";
      body = { model: slug, ...body };
  }
  return fetch(`${run.gw.url}${path}`, { method: "POST", headers, body: JSON.stringify(body) });
}

// The answer's text, in any caller protocol.
function answerTextOf(protocol, body) {
  switch (protocol) {
    case "anthropic":
      return body.content.filter((b) => b.type === "text").map((b) => b.text).join("");
    case "google":
      return body.candidates[0].content.parts.map((p) => p.text ?? "").join("");
    default:
      return body.choices[0].message.content;
  }
}

// One user turn with a text and a PNG, in each caller's shape.
const IMAGE_BODIES = {
  openai: { messages: [{ role: "user", content: [{ type: "text", text: "What is in this image?" }, { type: "image_url", image_url: { url: `data:image/png;base64,${IMAGE_B64}` } }] }] },
  anthropic: { messages: [{ role: "user", content: [{ type: "image", source: { type: "base64", media_type: "image/png", data: IMAGE_B64 } }, { type: "text", text: "What is in this image?" }] }] },
  google: { contents: [{ role: "user", parts: [{ text: "What is in this image?" }, { inlineData: { mimeType: "image/png", data: IMAGE_B64 } }] }] },
};

// The image as each upstream format received it, or undefined.
const IMAGE_RECEIVED = {
  openai: (b) => b.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).find((p) => p.type === "image_url")?.image_url.url,
  anthropic: (b) => {
    const s = b.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : [])).find((p) => p.type === "image")?.source;
    return s && `data:${s.media_type};base64,${s.data}`;
  },
  google: (b) => {
    const d = b.contents.flatMap((c) => c.parts).find((p) => p.inlineData)?.inlineData;
    return d && `data:${d.mimeType};base64,${d.data}`;
  },
};

// A JSON-schema answer asked in each caller's shape.
const STRUCTURED_BODIES = {
  openai: { messages: [{ role: "user", content: "Weather in Jakarta as JSON." }], response_format: { type: "json_schema", json_schema: { name: "weather", strict: true, schema: SCHEMA } } },
  anthropic: { messages: [{ role: "user", content: "Weather in Jakarta as JSON." }], output_config: { format: { type: "json_schema", schema: SCHEMA } } },
  google: { contents: [{ role: "user", parts: [{ text: "Weather in Jakarta as JSON." }] }], generationConfig: { responseMimeType: "application/json", responseJsonSchema: SCHEMA } },
};

// The schema as each upstream format received it.
const SCHEMA_RECEIVED = {
  openai: (b) => (b.response_format?.type === "json_schema" ? b.response_format.json_schema.schema : undefined),
  anthropic: (b) => (b.output_config?.format?.type === "json_schema" ? b.output_config.format.schema : undefined),
  google: (b) => (b.generationConfig?.responseMimeType === "application/json" ? b.generationConfig.responseJsonSchema : undefined),
};

async function lastUpstreamBody(format, seq) {
  const got = upstreamRequests(run, format, seq).filter((r) => r.method === "POST");
  assert.equal(got.length, 1, `one request reached the ${format} upstream`);
  assert.equal(got[0].refusal, undefined, `the ${format} fake accepted it: ${got[0].refusal}`);
  return got[0].body;
}

for (const protocol of PROTOCOLS) {
  for (const format of UPSTREAM_FORMATS) {
    const slug = chatModelSlug(format);
    const fake = FAKE_OF[format];

    describe(`${protocol} caller, ${format} upstream`, () => {
      test("an image part arrives in the upstream's shape", () => explained(run, async () => {
        const seq = run.fakes.recorder.seq;
        const res = await call(protocol, slug, IMAGE_BODIES[protocol]);
        assert.equal(res.status, 200, await res.clone().text());
        const body = await lastUpstreamBody(format, seq);
        assert.equal(IMAGE_RECEIVED[fake](body), `data:image/png;base64,${IMAGE_B64}`);
        await expectBilled(run.gw, requestIdOf(res.headers), { slug, format, streamed: false });
      }));

      test("a structured-output request arrives with its schema and answers JSON", () => explained(run, async () => {
        const seq = run.fakes.recorder.seq;
        const res = await call(protocol, slug, STRUCTURED_BODIES[protocol]);
        const answer = await res.json();
        assert.equal(res.status, 200, JSON.stringify(answer));
        assert.deepEqual(SCHEMA_RECEIVED[fake](await lastUpstreamBody(format, seq)), SCHEMA);
        assert.deepEqual(JSON.parse(answerTextOf(protocol, answer)), STRUCTURED_ANSWER);
        await expectBilled(run.gw, requestIdOf(res.headers), { slug, format, streamed: false });
      }));
    });
  }
}

describe("a caller of the upstream's own format has its whole body relayed", () => {
  // Every member the provider knows, as the caller wrote it; only the model
  // is the upstream's own name for it.
  const CASES = {
    anthropic: {
      system: [{ type: "text", text: "You are terse.", cache_control: { type: "ephemeral" } }],
      messages: [{ role: "user", content: [{ type: "text", text: "Hello", cache_control: { type: "ephemeral" } }, { type: "image", source: { type: "base64", media_type: "image/png", data: IMAGE_B64 } }] }],
      max_tokens: 2048,
      thinking: { type: "enabled", budget_tokens: 1024 },
      top_k: 40,
      metadata: { user_id: "u-42" },
    },
    google: {
      contents: [{ role: "user", parts: [{ text: "Hello" }, { inlineData: { mimeType: "image/png", data: IMAGE_B64 } }] }],
      generationConfig: { topK: 40, thinkingConfig: { thinkingBudget: 512, includeThoughts: true }, responseMimeType: "application/json", responseSchema: { type: "OBJECT", properties: { city: { type: "STRING" } } } },
      safetySettings: [{ category: "HARM_CATEGORY_HATE_SPEECH", threshold: "BLOCK_ONLY_HIGH" }],
    },
    openai: {
      messages: [{ role: "user", content: [{ type: "text", text: "Hello" }, { type: "image_url", image_url: { url: `data:image/png;base64,${IMAGE_B64}`, detail: "low" } }] }],
      seed: 7,
      response_format: { type: "json_schema", json_schema: { name: "weather", schema: SCHEMA } },
      user: "u-42",
    },
  };
  // The one member the gateway adds where the caller named none: the output
  // limit it holds credit for (the catalog names none for these models, so
  // 4,096 tokens).
  const WITH_LIMIT = {
    anthropic: (b) => b,
    google: (b) => ({ ...b, generationConfig: { ...b.generationConfig, maxOutputTokens: 4096 } }),
    openai: (b) => ({ ...b, max_completion_tokens: 4096 }),
  };
  for (const [protocol, sent] of Object.entries(CASES)) {
    test(protocol, () => explained(run, async () => {
      const slug = chatModelSlug(protocol);
      const seq = run.fakes.recorder.seq;
      const res = await call(protocol, slug, sent);
      assert.equal(res.status, 200, await res.clone().text());
      const { model, ...received } = await lastUpstreamBody(protocol, seq);
      const { model: _, ...want } = protocol === "anthropic" ? { model: slug, max_tokens: 256, ...sent } : sent;
      assert.deepEqual(received, WITH_LIMIT[protocol](want));
      await expectBilled(run.gw, requestIdOf(res.headers), { slug, format: protocol, streamed: false });
    }));
  }
});

describe("what the upstream cannot express is refused in the caller's shape, sent nowhere and billed nothing", () => {
  const CASES = [
    ["openai", "google", { messages: [{ role: "user", content: "hi" }], tools: [{ type: "function", function: { name: "f", parameters: { type: "object" } } }], parallel_tool_calls: false }, "pembatasan satu panggilan tool per giliran"],
    ["anthropic", "google", { messages: [{ role: "user", content: "hi" }], tools: [{ name: "f", input_schema: { type: "object" } }], tool_choice: { type: "auto", disable_parallel_tool_use: true } }, "pembatasan satu panggilan tool per giliran"],
    ["openai", "anthropic", { messages: [{ role: "user", content: "hi" }], tools: [{ type: "custom", custom: { name: "grep" } }] }, 'tool bertipe "custom"'],
    ["google", "anthropic", { contents: [{ parts: [{ text: "hi" }] }], generationConfig: { seed: 7 } }, "seed"],
    ["openai", "anthropic", { messages: [{ role: "user", content: "hi" }], response_format: { type: "json_object" } }, "keluaran JSON tanpa schema"],
    ["anthropic", "openai", { messages: [{ role: "user", content: [{ type: "document", source: { type: "text", media_type: "text/plain", data: "x" } }] }] }, 'konten bertipe "document"'],
    // One answer goes back: more choices are refused on every road.
    ["openai", "openai", { messages: [{ role: "user", content: "hi" }], n: 2 }, "field `n`"],
    ["openai", "google", { messages: [{ role: "user", content: "hi" }], n: 2 }, "field `n`"],
    ["openai", "anthropic", { messages: [{ role: "user", content: "hi" }], logprobs: true }, "field `logprobs`"],
    ["google", "google", { contents: [{ parts: [{ text: "hi" }] }], generationConfig: { candidateCount: 2 } }, "candidateCount"],
    ["google", "openai", { contents: [{ parts: [{ text: "hi" }] }], generationConfig: { candidateCount: 2 } }, "candidateCount"],
  ];
  const SHAPES = {
    openai: (b) => { assert.equal(b.error.code, "INVALID_REQUEST"); return b.error.message; },
    anthropic: (b) => { assert.equal(b.type, "error"); assert.equal(b.error.type, "invalid_request_error"); return b.error.message; },
    google: (b) => { assert.equal(b.error.status, "INVALID_ARGUMENT"); assert.equal(b.error.code, 400); return b.error.message; },
  };
  for (const [protocol, format, body, field] of CASES) {
    test(`${protocol} caller, ${format} upstream: ${field}`, () => explained(run, async () => {
      const seq = run.fakes.recorder.seq;
      const rows = (await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length;
      const res = await call(protocol, chatModelSlug(format), body);
      const answer = await res.json();
      assert.equal(res.status, 400, JSON.stringify(answer));
      assert.ok(SHAPES[protocol](answer).includes(field), JSON.stringify(answer));
      assert.deepEqual(run.fakes.requests({ since: seq }), [], "nothing reached any upstream");
      assert.equal((await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length, rows, "no usage row");
      await expectSettled(run.gw);
    }));
  }
});

describe("a sampling hint the upstream has no knob for is served without it, and the answer names it", () => {
  const CASES = [
    ["anthropic", "openai", { messages: [{ role: "user", content: "hi" }], top_k: 40 }, "top_k"],
    ["google", "openai-compatible", { contents: [{ parts: [{ text: "hi" }] }], generationConfig: { topK: 64, topP: 0.95 } }, "generationConfig.topK"],
    // Where the upstream has the knob, the hint travels and nothing is named.
    ["google", "anthropic", { contents: [{ parts: [{ text: "hi" }] }], generationConfig: { topK: 64 } }, null],
  ];
  for (const [protocol, format, body, omitted] of CASES) {
    test(`${protocol} caller, ${format} upstream`, () => explained(run, async () => {
      const seq = run.fakes.recorder.seq;
      const slug = chatModelSlug(format);
      const res = await call(protocol, slug, body);
      assert.equal(res.status, 200, await res.clone().text());
      assert.equal(res.headers.get("x-omitted-params"), omitted);
      const received = await lastUpstreamBody(format, seq);
      assert.equal(received.top_k, omitted ? undefined : 64);
      await expectBilled(run.gw, requestIdOf(res.headers), { slug, format, streamed: false });
    }));
  }
});

describe("a listed model is retrieved on its own, in each client's shape", () => {
  const slug = chatModelSlug("google");
  test("openai", async () => {
    const m = await run.openai.models.retrieve(slug);
    assert.deepEqual([m.id, m.object, typeof m.created, typeof m.owned_by], [slug, "model", "number", "string"]);
    await assert.rejects(run.openai.models.retrieve("no-such-model"), (err) => err.status === 404 && err.error?.code === "MODEL_NOT_FOUND");
  });
  test("anthropic", async () => {
    const m = await run.anthropic.models.retrieve(slug);
    assert.deepEqual([m.id, m.type, typeof m.display_name, typeof m.created_at], [slug, "model", "string", "string"]);
    await assert.rejects(run.anthropic.models.retrieve("no-such-model"), (err) => err.status === 404 && err.error?.type === "error");
  });
  test("google", async () => {
    const m = await run.google.models.get({ model: slug });
    assert.equal(m.name, `models/${slug}`);
    assert.ok(m.supportedActions?.includes("generateContent") ?? true);
    await assert.rejects(run.google.models.get({ model: "no-such-model" }), (err) => err.status === 404);
  });
});
