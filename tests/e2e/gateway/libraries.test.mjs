// The client libraries developers build on, as they are, against the
// gateway: Vercel's `ai` with its OpenAI, Anthropic and Google providers,
// LangChain's OpenAI, Anthropic and Google chat models and the `openai`
// SDK's parse helper. Each
// asks for what a plain SDK test does not (structured output, an image)
// and gets it back parsed, while the strict fakes show what arrived.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createAnthropic } from "@ai-sdk/anthropic";
import { createGoogleGenerativeAI } from "@ai-sdk/google";
import { createOpenAI } from "@ai-sdk/openai";
import { ChatAnthropic } from "@langchain/anthropic";
import { HumanMessage } from "@langchain/core/messages";
import { ChatGoogleGenerativeAI } from "@langchain/google-genai";
import { ChatOpenAI } from "@langchain/openai";
import { generateObject, generateText } from "ai";
import { zodResponseFormat } from "openai/helpers/zod";
import { z } from "zod";

import { ANSWER_TEXT, IMAGE_B64, STRUCTURED_ANSWER } from "../lib/fakes/scenario.mjs";
import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { expectSettled, explained, upstreamRequests, useRun } from "./support.mjs";

const run = useRun();
const Weather = z.object({ city: z.string(), temp_c: z.number() });

// The LangChain Google model lets images through only for model names it
// knows as Google's; the gateway's slugs are its own.
class GatewayChatGoogle extends ChatGoogleGenerativeAI {
  get _isMultimodalModel() {
    return true;
  }
}

// A question with an image, as a LangChain message.
const imageQuestion = () =>
  new HumanMessage({ content: [{ type: "text", text: "Weather in this picture?" }, { type: "image_url", image_url: `data:image/png;base64,${IMAGE_B64}` }] });

// The one request the upstream of `format` accepted since `seq`.
function received(format, seq) {
  const got = upstreamRequests(run, format, seq).filter((r) => r.method === "POST");
  assert.equal(got.length, 1, `one request reached the ${format} upstream`);
  assert.equal(got[0].refusal, undefined, `the fake accepted it: ${got[0].refusal}`);
  return got[0].body;
}

describe("ai", () => {
  test("@ai-sdk/openai: generateObject against an Anthropic upstream", () => explained(run, async () => {
    const provider = createOpenAI({ baseURL: `${run.gw.url}/v1`, apiKey: run.gw.key });
    const seq = run.fakes.recorder.seq;
    const { object } = await generateObject({ model: provider.chat(chatModelSlug("anthropic")), schema: Weather, prompt: "Weather in Jakarta?", maxRetries: 0 });
    assert.deepEqual(object, STRUCTURED_ANSWER);
    const body = received("anthropic", seq);
    assert.equal(body.output_config?.format?.type, "json_schema");
    assert.deepEqual(Object.keys(body.output_config.format.schema.properties), ["city", "temp_c"]);
    await expectSettled(run.gw);
  }));

  test("@ai-sdk/anthropic: an image against a Google upstream", () => explained(run, async () => {
    const provider = createAnthropic({ baseURL: `${run.gw.url}/v1`, apiKey: run.gw.key });
    const seq = run.fakes.recorder.seq;
    const { text } = await generateText({
      model: provider(chatModelSlug("google")),
      maxRetries: 0,
      maxOutputTokens: 256,
      messages: [{ role: "user", content: [{ type: "text", text: "What is in this image?" }, { type: "image", image: Buffer.from(IMAGE_B64, "base64"), mediaType: "image/png" }] }],
    });
    assert.equal(text, ANSWER_TEXT);
    const parts = received("google", seq).contents.flatMap((c) => c.parts);
    assert.deepEqual(parts.find((p) => p.inlineData)?.inlineData, { mimeType: "image/png", data: IMAGE_B64 });
    await expectSettled(run.gw);
  }));

  test("@ai-sdk/google: generateObject with an image against a Google upstream", () => explained(run, async () => {
    const provider = createGoogleGenerativeAI({ baseURL: `${run.gw.url}/v1beta`, apiKey: run.gw.key });
    const seq = run.fakes.recorder.seq;
    const { object } = await generateObject({
      model: provider(chatModelSlug("google")),
      schema: Weather,
      maxRetries: 0,
      messages: [{ role: "user", content: [{ type: "text", text: "Weather in this picture?" }, { type: "image", image: Buffer.from(IMAGE_B64, "base64"), mediaType: "image/png" }] }],
    });
    assert.deepEqual(object, STRUCTURED_ANSWER);
    const body = received("google", seq);
    assert.equal(body.generationConfig.responseMimeType, "application/json");
    assert.ok(body.generationConfig.responseSchema ?? body.generationConfig.responseJsonSchema, "the schema arrived");
    assert.ok(body.contents.flatMap((c) => c.parts).some((p) => p.inlineData?.data === IMAGE_B64), "the image arrived");
    await expectSettled(run.gw);
  }));
});

describe("langchain", () => {
  test("@langchain/openai: withStructuredOutput against a Google upstream", () => explained(run, async () => {
    const model = new ChatOpenAI({ model: chatModelSlug("google"), apiKey: run.gw.key, maxRetries: 0, configuration: { baseURL: `${run.gw.url}/v1` } });
    const seq = run.fakes.recorder.seq;
    const out = await model.withStructuredOutput(Weather, { name: "weather", method: "jsonSchema" }).invoke("Weather in Jakarta?");
    assert.deepEqual(out, STRUCTURED_ANSWER);
    const config = received("google", seq).generationConfig;
    assert.equal(config.responseMimeType, "application/json");
    assert.deepEqual(Object.keys(config.responseJsonSchema.properties), ["city", "temp_c"]);
    await expectSettled(run.gw);
  }));

  test("@langchain/anthropic: withStructuredOutput with an image against an OpenAI upstream", () => explained(run, async () => {
    const model = new ChatAnthropic({ model: chatModelSlug("openai"), apiKey: run.gw.key, maxRetries: 0, maxTokens: 256, anthropicApiUrl: run.gw.url });
    const seq = run.fakes.recorder.seq;
    const out = await model.withStructuredOutput(Weather, { name: "weather", method: "jsonSchema" }).invoke([imageQuestion()]);
    assert.deepEqual(out, STRUCTURED_ANSWER);
    const body = received("openai", seq);
    assert.equal(body.response_format?.type, "json_schema");
    assert.deepEqual(Object.keys(body.response_format.json_schema.schema.properties), ["city", "temp_c"]);
    const parts = body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : []));
    assert.equal(parts.find((p) => p.type === "image_url")?.image_url?.url, `data:image/png;base64,${IMAGE_B64}`);
    await expectSettled(run.gw);
  }));

  test("@langchain/google-genai: withStructuredOutput with an image against an Anthropic upstream", () => explained(run, async () => {
    const model = new GatewayChatGoogle({ model: chatModelSlug("anthropic"), apiKey: run.gw.key, maxRetries: 0, maxOutputTokens: 256, baseUrl: run.gw.url });
    const seq = run.fakes.recorder.seq;
    const out = await model.withStructuredOutput(Weather, { name: "weather" }).invoke([imageQuestion()]);
    assert.deepEqual(out, STRUCTURED_ANSWER);
    const body = received("anthropic", seq);
    assert.equal(body.output_config?.format?.type, "json_schema");
    assert.deepEqual(Object.keys(body.output_config.format.schema.properties), ["city", "temp_c"]);
    const blocks = body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : []));
    assert.deepEqual(blocks.find((b) => b.type === "image")?.source, { type: "base64", media_type: "image/png", data: IMAGE_B64 });
    await expectSettled(run.gw);
  }));
});

describe("openai", () => {
  test("chat.completions.parse against an Anthropic upstream", () => explained(run, async () => {
    const seq = run.fakes.recorder.seq;
    const completion = await run.openai.chat.completions.parse({
      model: chatModelSlug("anthropic"),
      messages: [{ role: "user", content: "Weather in Jakarta?" }],
      response_format: zodResponseFormat(Weather, "weather"),
    });
    assert.deepEqual(completion.choices[0].message.parsed, STRUCTURED_ANSWER);
    assert.equal(received("anthropic", seq).output_config?.format?.type, "json_schema");
    await expectSettled(run.gw);
  }));
});
