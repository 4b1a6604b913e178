// The official client SDKs as the tests use them: no retries (a fault must
// reach the test as it happened), a short default timeout, and the Google
// client pinned to the v1beta API.

import Anthropic from "@anthropic-ai/sdk";
import { GoogleGenAI } from "@google/genai";
import OpenAI from "openai";

import { toolArguments } from "./fakes/scenario.mjs";

export function openaiClient({ baseURL, apiKey, timeout = 30_000 }) {
  return new OpenAI({ baseURL, apiKey, maxRetries: 0, timeout });
}

export function anthropicClient({ baseURL, apiKey, timeout = 30_000 }) {
  return new Anthropic({ baseURL, apiKey, maxRetries: 0, timeout });
}

export function googleClient({ baseURL, apiKey, timeout = 30_000 }) {
  return new GoogleGenAI({ apiKey, httpOptions: { baseUrl: baseURL, apiVersion: "v1beta", timeout } });
}

// Tool definitions in each client format; the fakes call them by name.
export const TOOLS = [
  { name: "get_weather", description: "Current weather of a city", parameters: { type: "object", properties: { city: { type: "string" }, unit: { type: "string" } }, required: ["city"] } },
  { name: "get_time", description: "Current time in a time zone", parameters: { type: "object", properties: { timezone: { type: "string" } }, required: ["timezone"] } },
];

// The calls a fake answers with when asked for as many tool calls as there
// are tools: names and parsed arguments.
export const EXPECTED_CALLS = TOOLS.map((t, i) => ({ name: t.name, args: toolArguments(i) }));

export const openaiTools = TOOLS.map((t) => ({ type: "function", function: { name: t.name, description: t.description, parameters: t.parameters } }));

export const anthropicTools = TOOLS.map((t) => ({ name: t.name, description: t.description, input_schema: t.parameters }));

export const googleTools = [{ functionDeclarations: TOOLS.map((t) => ({ name: t.name, description: t.description, parameters: t.parameters })) }];
