// What the fake upstreams answer: fixed texts, tool arguments and token
// counts, so that a test can tell exactly what reached the client and what
// must have been billed. Every format reports different counts, so a usage
// row always shows which upstream served it.

export const ANSWER_TEXT = "Hello from the fake upstream. Everything is in order.";

// The same text in the pieces a streamed answer sends.
export const ANSWER_PIECES = ["Hello from ", "the fake upstream. ", "Everything is ", "in order."];

// What a fake answers when the request asks for JSON (a schema, or JSON
// mode): an object every structured-output test's schema accepts.
export const STRUCTURED_ANSWER = { city: "Jakarta", temp_c: 31 };
export const STRUCTURED_TEXT = JSON.stringify(STRUCTURED_ANSWER);

// The answer's text, whole and in pieces, for a request that asks for JSON
// or not.
export function answerText(json) {
  return json ? STRUCTURED_TEXT : ANSWER_TEXT;
}

export function answerPieces(json) {
  return json ? splitText(STRUCTURED_TEXT, 3) : ANSWER_PIECES;
}

// What a thinking model signs its thinking with, for a client to hand back
// unchanged in its next turn: an Anthropic thinking block's signature, an
// Anthropic redacted thinking block's data, and the thought signature a
// Google model puts on its answer's text.
export const THINKING_SIGNATURE = "EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds";
export const REDACTED_THINKING = "EmwKAhgBEgy3va3pzix/LafPsn4aDFIT2Xlxh0L5L8rLVyIwxtE3rAFBa8cr3qpP";
export const THOUGHT_SIGNATURE = "CiQB0e2Kb1pWx0kCMQyb7DMTNBnpG5xm";

// Anthropic models usually say something before they call a tool.
export const TOOL_PREAMBLE = {
  openai: "",
  anthropic: "Let me look that up.",
  google: "",
};

// Arguments of the i-th tool call (i counted from 0), whatever the tool.
export const TOOL_ARGUMENTS = [
  { city: "Jakarta", unit: "celsius" },
  { timezone: "Asia/Jakarta" },
  { query: "rupiah exchange rate", limit: 3 },
];

export function toolArguments(i) {
  return TOOL_ARGUMENTS[i % TOOL_ARGUMENTS.length];
}

// A streamed tool call sends its arguments text in these many pieces.
export const ARGUMENT_PIECES = 3;

export function splitText(text, pieces) {
  if (text.length === 0) return [""];
  const size = Math.ceil(text.length / pieces);
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

// Token counts as each provider reports them, whole and streamed alike.
export const USAGE = {
  openai: { prompt_tokens: 31, completion_tokens: 17 },
  anthropic: { input_tokens: 37, output_tokens: 19 },
  // candidatesTokenCount leaves out the thinking tokens, which the provider
  // bills as output all the same.
  google: { promptTokenCount: 41, candidatesTokenCount: 13, thoughtsTokenCount: 6 },
};

// The usage one answer reports, as each provider reports it: the default
// counts above, or those a fault asks for (input, output, cacheRead,
// cacheWrite, cacheWriteHour). Anthropic counts its input apart from the
// cache reads and writes, and breaks the writes down by how long they are
// kept; OpenAI and Google count every prompt token in the prompt count,
// naming the reads as cached (neither reports writes apart).
export function usageOf(format, fault = {}) {
  const read = fault.cacheRead ?? 0;
  const write = fault.cacheWrite ?? 0;
  const hour = fault.cacheWriteHour ?? 0;
  switch (format) {
    case "anthropic":
      return {
        input_tokens: fault.input ?? USAGE.anthropic.input_tokens,
        cache_creation_input_tokens: write,
        cache_read_input_tokens: read,
        cache_creation: { ephemeral_5m_input_tokens: write - hour, ephemeral_1h_input_tokens: hour },
        output_tokens: fault.output ?? USAGE.anthropic.output_tokens,
      };
    case "openai": {
      const prompt = (fault.input ?? USAGE.openai.prompt_tokens) + read + write;
      const completion = fault.output ?? USAGE.openai.completion_tokens;
      return {
        prompt_tokens: prompt,
        completion_tokens: completion,
        total_tokens: prompt + completion,
        prompt_tokens_details: { cached_tokens: read, audio_tokens: 0 },
        completion_tokens_details: { reasoning_tokens: 0, audio_tokens: 0, accepted_prediction_tokens: 0, rejected_prediction_tokens: 0 },
      };
    }
    case "google": {
      const prompt = (fault.input ?? USAGE.google.promptTokenCount) + read + write;
      const thoughts = fault.output === undefined ? USAGE.google.thoughtsTokenCount : 0;
      return {
        promptTokenCount: prompt,
        ...(read > 0 ? { cachedContentTokenCount: read } : {}),
        candidatesTokenCount: fault.output ?? USAGE.google.candidatesTokenCount,
        thoughtsTokenCount: thoughts,
      };
    }
    default:
      throw new Error(`unknown fake ${format}`);
  }
}

// One image of an image model that reports tokens (gpt-image-*).
export const IMAGE_USAGE = { input_tokens: 50, output_tokens: 272 };

// A 1x1 transparent PNG: what every generated image looks like here.
export const IMAGE_B64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

// The input and output counts the upstream charges for one chat call: what
// a usage row of a call it served must show.
export function chargedTokens(format) {
  switch (format) {
    case "openai":
    case "openai-compatible":
      return { input: USAGE.openai.prompt_tokens, output: USAGE.openai.completion_tokens };
    case "anthropic":
      return { input: USAGE.anthropic.input_tokens, output: USAGE.anthropic.output_tokens };
    case "google":
      return {
        input: USAGE.google.promptTokenCount,
        output: USAGE.google.candidatesTokenCount + USAGE.google.thoughtsTokenCount,
      };
    default:
      throw new Error(`unknown wire format ${format}`);
  }
}

// The models each fake knows; any other model name is refused as unknown.
export const MODELS = {
  openai: {
    chat: ["gpt-4o-mini", "gpt-4.1", "o4-mini", "o3-mini", "gpt-5"],
    image: ["gpt-image-1", "dall-e-3", "dall-e-2"],
  },
  anthropic: {
    chat: ["claude-sonnet-4-5", "claude-haiku-4-5", "claude-opus-4-1", "claude-opus-4-8"],
  },
  google: {
    chat: ["gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash", "gemini-3-pro-preview"],
  },
};

// How each model thinks, as its provider documents it; a model not listed
// does not think, and refuses being asked to.
//   openai: the reasoning_effort values the model takes.
//   anthropic: the thinking types it takes ("enabled" with a budget,
//     "adaptive"), the output_config.effort levels, and whether it takes
//     system messages among the turns (right after a user turn).
//   google: whether it takes a thinking budget (and the smallest), whether
//     it may be switched off (budget 0), and the thinking levels it takes.
export const THINKING = {
  openai: {
    "o4-mini": { efforts: ["low", "medium", "high"] },
    "o3-mini": { efforts: ["low", "medium", "high"] },
    "gpt-5": { efforts: ["minimal", "low", "medium", "high"] },
  },
  anthropic: {
    "claude-sonnet-4-5": { types: ["enabled"], efforts: [] },
    "claude-haiku-4-5": { types: ["enabled"], efforts: [] },
    "claude-opus-4-1": { types: ["enabled"], efforts: [] },
    "claude-opus-4-8": { types: ["adaptive"], efforts: ["low", "medium", "high", "xhigh", "max"], systemTurns: true },
  },
  google: {
    "gemini-2.5-flash": { budget: true, off: true, levels: [] },
    "gemini-2.5-pro": { budget: true, off: false, levels: [] },
    "gemini-3-pro-preview": { budget: true, off: false, levels: ["LOW", "HIGH"] },
  },
};

// Created times reported in the model lists (Unix seconds).
export const MODEL_CREATED = 1735689600;
