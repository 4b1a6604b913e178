// A strict stand-in for the Gemini API (v1beta): generateContent,
// streamGenerateContent (server-sent events with ?alt=sse, a JSON array
// otherwise), function calls and the model list. Field names are read as
// the API reads them, in lowerCamelCase or in their snake_case form.
// Refusals carry {"error": {"code", "message", "status", "details"}}.

import { randomBytes } from "node:crypto";

import { isObject, refuse } from "./http.mjs";
import { MODELS, THINKING, THOUGHT_SIGNATURE, USAGE, answerPieces, answerText, toolArguments, usageOf } from "./scenario.mjs";

const STATUS_NAMES = {
  400: "INVALID_ARGUMENT",
  401: "UNAUTHENTICATED",
  403: "PERMISSION_DENIED",
  404: "NOT_FOUND",
  409: "ABORTED",
  429: "RESOURCE_EXHAUSTED",
  499: "CANCELLED",
  500: "INTERNAL",
  501: "NOT_IMPLEMENTED",
  503: "UNAVAILABLE",
  504: "DEADLINE_EXCEEDED",
};

const STATUS_TEXTS = {
  429: "Resource has been exhausted (e.g. check quota).",
  500: "An internal error has occurred. Please retry or report in https://developers.generativeai.google/guide/troubleshooting",
  503: "The model is overloaded. Please try again later.",
  504: "Deadline expired before operation could complete.",
};

const REQUEST_FIELDS = new Set([
  "model", "contents", "tools", "toolConfig", "safetySettings", "systemInstruction", "generationConfig",
  "cachedContent", "labels", "serviceTier", "store", "continuationToken",
]);
const CONTENT_FIELDS = new Set(["role", "parts"]);
const PART_FIELDS = new Set([
  "text", "inlineData", "fileData", "functionCall", "functionResponse", "executableCode", "codeExecutionResult",
  "thought", "thoughtSignature", "videoMetadata", "mediaResolution", "partMetadata", "toolCall", "toolResponse",
]);
const PART_DATA = ["text", "inlineData", "fileData", "functionCall", "functionResponse", "executableCode", "codeExecutionResult", "toolCall", "toolResponse"];
const GENERATION_FIELDS = new Set([
  "stopSequences", "responseMimeType", "responseSchema", "responseJsonSchema", "responseModalities", "candidateCount",
  "maxOutputTokens", "temperature", "topP", "topK", "seed", "presencePenalty", "frequencyPenalty", "responseLogprobs",
  "logprobs", "enableEnhancedCivicAnswers", "speechConfig", "thinkingConfig", "imageConfig", "mediaResolution",
  "audioTimestamp",
]);
const TOOL_FIELDS = new Set([
  "functionDeclarations", "googleSearch", "googleSearchRetrieval", "codeExecution", "urlContext", "computerUse",
  "fileSearch", "googleMaps", "mcpServers",
]);
const DECLARATION_FIELDS = new Set(["name", "description", "parameters", "parametersJsonSchema", "response", "responseJsonSchema", "behavior"]);
const CALL_FIELDS = new Set(["id", "name", "args", "partialArgs", "willContinue"]);
const RESPONSE_FIELDS = new Set(["id", "name", "response", "willContinue", "scheduling", "parts"]);

function camel(name) {
  return name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());
}

function snake(name) {
  return name.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`);
}

function snakePath(path) {
  return path.split(".").map(snake).join(".");
}

function invalid(message, details) {
  return refuse(400, message, { details });
}

function violation(path, message) {
  return invalid(message, [
    { "@type": "type.googleapis.com/google.rpc.BadRequest", fieldViolations: [{ field: snakePath(path), description: message }] },
  ]);
}

function badValue(path, type, value) {
  return violation(path, `Invalid value at '${snakePath(path)}' (${type}), ${JSON.stringify(value)}`);
}

// The object with its member names in their lowerCamelCase form; a name the
// message does not define is refused as the API's JSON parser refuses it.
function fields(obj, allowed, path) {
  const out = {};
  for (const [name, value] of Object.entries(obj)) {
    const c = camel(name);
    if (!allowed.has(c)) {
      const where = path ? ` at '${snakePath(path)}'` : "";
      throw violation(path, `Invalid JSON payload received. Unknown name "${name}"${where}: Cannot find field.`);
    }
    out[c] = value;
  }
  return out;
}

function message(path, value, allowed) {
  if (!isObject(value)) throw badValue(path, "TYPE_MESSAGE", value);
  return fields(value, allowed, path);
}

function list(path, value) {
  if (!Array.isArray(value)) throw badValue(path, "TYPE_MESSAGE", value);
  return value;
}

function string(path, value) {
  if (typeof value !== "string") throw badValue(path, "TYPE_STRING", value);
  return value;
}

// Numbers may arrive as JSON numbers or as numeric strings, as with any
// proto JSON parser.
function number(path, value, type) {
  const n = typeof value === "string" && value.trim() !== "" ? Number(value) : value;
  if (typeof n !== "number" || Number.isNaN(n) || (type === "TYPE_INT32" && !Number.isInteger(n))) {
    throw badValue(path, type, value);
  }
  return n;
}

function bool(path, value) {
  if (typeof value !== "boolean") throw badValue(path, "TYPE_BOOL", value);
  return value;
}

function emptyText() {
  return invalid("Unable to submit request because it has an empty text parameter. Add a value to the parameter and try again.");
}

function parsePart(path, value) {
  const p = message(path, value, PART_FIELDS);
  const set = PART_DATA.filter((k) => p[k] !== undefined);
  if (set.length === 0) throw invalid(`* GenerateContentRequest.${snakePath(path)}.data: required oneof field 'data' must have one initialized field\n`);
  if (set.length > 1) throw invalid(`Invalid JSON payload received. Oneof field 'data' is already set. Cannot set '${set[1]}'`);
  if (p.text !== undefined) {
    string(`${path}.text`, p.text);
    if (p.text === "") throw emptyText();
  }
  if (p.thought !== undefined) bool(`${path}.thought`, p.thought);
  if (p.functionCall !== undefined) {
    const c = message(`${path}.functionCall`, p.functionCall, CALL_FIELDS);
    if (!c.name) throw invalid(`* GenerateContentRequest.${snakePath(path)}.function_call.name: Name cannot be empty.\n`);
    string(`${path}.functionCall.name`, c.name);
    if (c.args !== undefined && !isObject(c.args)) throw badValue(`${path}.functionCall.args`, "TYPE_MESSAGE", c.args);
    p.functionCall = c;
  }
  if (p.functionResponse !== undefined) {
    const r = message(`${path}.functionResponse`, p.functionResponse, RESPONSE_FIELDS);
    if (!r.name) throw invalid(`* GenerateContentRequest.${snakePath(path)}.function_response.name: Name cannot be empty.\n`);
    string(`${path}.functionResponse.name`, r.name);
    if (r.response !== undefined && !isObject(r.response)) throw badValue(`${path}.functionResponse.response`, "TYPE_MESSAGE", r.response);
    p.functionResponse = r;
  }
  return p;
}

function parseContent(path, value, { system = false } = {}) {
  const c = message(path, value, CONTENT_FIELDS);
  if (c.role !== undefined) {
    string(`${path}.role`, c.role);
    if (!system && c.role !== "" && c.role !== "user" && c.role !== "model") throw invalid("Please use a valid role: user, model.");
  }
  if (c.parts === undefined || (Array.isArray(c.parts) && c.parts.length === 0)) {
    throw invalid(`* GenerateContentRequest.${snakePath(path)}.parts: contents.parts must not be empty.\n`);
  }
  c.parts = list(`${path}.parts`, c.parts).map((p, i) => parsePart(`${path}.parts[${i}]`, p));
  return c;
}

function parseGenerationConfig(value) {
  const g = message("generationConfig", value, GENERATION_FIELDS);
  for (const k of ["temperature", "topP", "presencePenalty", "frequencyPenalty"]) if (g[k] !== undefined) g[k] = number(`generationConfig.${k}`, g[k], "TYPE_FLOAT");
  for (const k of ["topK", "candidateCount", "maxOutputTokens", "seed", "logprobs"]) if (g[k] !== undefined) g[k] = number(`generationConfig.${k}`, g[k], "TYPE_INT32");
  for (const k of ["responseLogprobs", "enableEnhancedCivicAnswers", "audioTimestamp"]) if (g[k] !== undefined) bool(`generationConfig.${k}`, g[k]);
  if (g.temperature !== undefined && (g.temperature < 0 || g.temperature > 2)) {
    throw invalid(`* GenerateContentRequest.generation_config.temperature: temperature must be in the range [0.0, 2.0].\n`);
  }
  if (g.maxOutputTokens !== undefined && g.maxOutputTokens < 1) {
    throw invalid(`* GenerateContentRequest.generation_config.max_output_tokens: max_output_tokens must be positive.\n`);
  }
  if (g.stopSequences !== undefined) {
    list("generationConfig.stopSequences", g.stopSequences).forEach((s, i) => string(`generationConfig.stopSequences[${i}]`, s));
    if (g.stopSequences.length > 5) throw invalid("* GenerateContentRequest.generation_config.stop_sequences: stop_sequences must have at most 5 elements.\n");
  }
  if (g.responseMimeType !== undefined) string("generationConfig.responseMimeType", g.responseMimeType);
  if (g.thinkingConfig !== undefined) g.thinkingConfig = parseThinkingConfig(g.thinkingConfig);
  return g;
}

const THINKING_LEVELS = ["THINKING_LEVEL_UNSPECIFIED", "MINIMAL", "LOW", "MEDIUM", "HIGH"];

function parseThinkingConfig(value) {
  const path = "generationConfig.thinkingConfig";
  const t = message(path, value, new Set(["includeThoughts", "thinkingBudget", "thinkingLevel"]));
  if (t.includeThoughts !== undefined) bool(`${path}.includeThoughts`, t.includeThoughts);
  if (t.thinkingBudget !== undefined) t.thinkingBudget = number(`${path}.thinkingBudget`, t.thinkingBudget, "TYPE_INT32");
  if (t.thinkingLevel !== undefined) {
    // Enum values are read in any letter case.
    const level = typeof t.thinkingLevel === "string" ? t.thinkingLevel.toUpperCase() : null;
    if (!THINKING_LEVELS.includes(level)) throw badValue(`${path}.thinkingLevel`, "TYPE_ENUM", t.thinkingLevel);
    t.thinkingLevel = level;
  }
  if (t.thinkingBudget !== undefined && t.thinkingLevel !== undefined) {
    throw invalid("You can only set either thinking budget or thinking level, not both.");
  }
  if (t.thinkingBudget !== undefined && t.thinkingBudget < -1) {
    throw invalid(`* GenerateContentRequest.generation_config.thinking_config.thinking_budget: thinking_budget must be -1 or at least 0.\n`);
  }
  return t;
}

// What the model itself takes of thinking: a budget (0 only where it may
// be switched off), a level it knows.
function checkModelThinking(model, t) {
  if (!t) return;
  const m = THINKING.google[model];
  const budget = t.thinkingBudget;
  const level = t.thinkingLevel !== undefined && t.thinkingLevel !== "THINKING_LEVEL_UNSPECIFIED" ? t.thinkingLevel : undefined;
  if (!m) {
    if ((budget !== undefined && budget !== 0) || level !== undefined) throw invalid("Thinking is not supported for this model.");
    return;
  }
  if (budget === 0 && !m.off) throw invalid("Budget 0 is invalid. This model only works in thinking mode.");
  if (level !== undefined && !m.levels.includes(level)) {
    throw invalid(`Thinking level ${level} is not supported for this model.`);
  }
}

function parseTools(value) {
  return list("tools", value).map((t, i) => {
    const tool = message(`tools[${i}]`, t, TOOL_FIELDS);
    if (tool.functionDeclarations !== undefined) {
      tool.functionDeclarations = list(`tools[${i}].functionDeclarations`, tool.functionDeclarations).map((d, j) => {
        const path = `tools[${i}].functionDeclarations[${j}]`;
        const decl = message(path, d, DECLARATION_FIELDS);
        string(`${path}.name`, decl.name ?? "");
        if (!/^[a-zA-Z_][a-zA-Z0-9_.:-]{0,63}$/.test(decl.name ?? "")) {
          throw invalid(`* GenerateContentRequest.${snakePath(path)}.name: Invalid function name. Must start with a letter or an underscore. Must be alphameric (a-z, A-Z, 0-9), underscores (_), dots (.), colons (:), or dashes (-), with a maximum length of 64.\n`);
        }
        return decl;
      });
    }
    return tool;
  });
}

// Function calls and their answers pair up turn by turn, and only calls of
// declared functions may appear.
function checkFunctionTurns(contents, tools) {
  const declared = new Set(tools.flatMap((t) => (t.functionDeclarations ?? []).map((d) => d.name)));
  const calls = (c) => c.parts.filter((p) => p.functionCall);
  const answers = (c) => c.parts.filter((p) => p.functionResponse);
  contents.forEach((c, i) => {
    const made = calls(c);
    for (const p of made) {
      if (!declared.has(p.functionCall.name)) {
        throw invalid(`* GenerateContentRequest.contents[${i}]: function call \`${p.functionCall.name}\` has no function declaration in tools.\n`);
      }
    }
    if (made.length) {
      const prev = contents[i - 1];
      if (i > 0 && (prev.role ?? "user") === "model") {
        throw invalid("Please ensure that function call turn comes immediately after a user turn or after a function response turn.");
      }
      const next = contents[i + 1];
      if (next && answers(next).length !== made.length) {
        throw invalid("Please ensure that the number of function response parts is equal to the number of function call parts of the function call turn.");
      }
    }
    const answered = answers(c);
    for (const p of answered) {
      if (!declared.has(p.functionResponse.name)) {
        throw invalid(`* GenerateContentRequest.contents[${i}]: function response \`${p.functionResponse.name}\` has no function declaration in tools.\n`);
      }
    }
    if (answered.length && (i === 0 || calls(contents[i - 1]).length === 0)) {
      throw invalid("Please ensure that function response turn comes immediately after a function call turn.");
    }
  });
}

export function validateGenerate(body) {
  if (!isObject(body)) throw invalid("Invalid JSON payload received. Expected an object.");
  const req = fields(body, REQUEST_FIELDS, "");
  if (req.contents === undefined || (Array.isArray(req.contents) && req.contents.length === 0)) {
    throw invalid("* GenerateContentRequest.contents: contents is not specified\n");
  }
  req.contents = list("contents", req.contents).map((c, i) => parseContent(`contents[${i}]`, c));
  if (req.systemInstruction !== undefined) req.systemInstruction = parseContent("systemInstruction", req.systemInstruction, { system: true });
  if (req.generationConfig !== undefined) req.generationConfig = parseGenerationConfig(req.generationConfig);
  req.tools = req.tools === undefined ? [] : parseTools(req.tools);
  if (req.toolConfig !== undefined) message("toolConfig", req.toolConfig, new Set(["functionCallingConfig", "retrievalConfig", "includeServerSideToolInvocations"]));
  if (req.safetySettings !== undefined) {
    list("safetySettings", req.safetySettings).forEach((s, i) => message(`safetySettings[${i}]`, s, new Set(["category", "threshold", "method"])));
  }
  checkFunctionTurns(req.contents, req.tools);
  return req;
}

// The text of the turn the model answers: the last content when it is the
// user's.
function lastUserText(req) {
  const c = req.contents.at(-1);
  if ((c.role ?? "user") !== "user" && c.role !== "") return "";
  return c.parts.filter((p) => typeof p.text === "string").map((p) => p.text).join("\n");
}

function newID() {
  return randomBytes(16).toString("base64url").replace(/[-_]/g, "x").slice(0, 22);
}

function usageMetadata(final, fault) {
  const u = usageOf("google", fault);
  const prompt = {
    promptTokenCount: u.promptTokenCount,
    ...(u.cachedContentTokenCount ? { cachedContentTokenCount: u.cachedContentTokenCount } : {}),
    promptTokensDetails: [{ modality: "TEXT", tokenCount: u.promptTokenCount }],
  };
  if (!final) return { ...prompt, totalTokenCount: u.promptTokenCount };
  return {
    ...prompt,
    candidatesTokenCount: u.candidatesTokenCount,
    totalTokenCount: u.promptTokenCount + u.candidatesTokenCount + u.thoughtsTokenCount,
    ...(u.thoughtsTokenCount ? { thoughtsTokenCount: u.thoughtsTokenCount } : {}),
  };
}

async function generate(ctx) {
  const [, rawModel, method] = ctx.match;
  const model = decodeURIComponent(rawModel);
  const req = validateGenerate(ctx.body);
  if (!MODELS.google.chat.includes(model)) {
    throw refuse(404, `models/${model} is not found for API version v1beta, or is not supported for ${method}. Call ListModels to see the list of available models and their supported methods.`, {});
  }
  checkModelThinking(model, req.generationConfig?.thinkingConfig);
  const fault = ctx.fault(lastUserText(req));
  const declared = req.tools.flatMap((t) => t.functionDeclarations ?? []);
  const calls = fault.tools ? declared.slice(0, fault.tools).map((d, i) => ({ functionCall: { name: d.name, args: toolArguments(i) } })) : [];
  const json = ctx.body.generationConfig?.responseMimeType === "application/json";
  const output = fault.fill !== undefined ? (ctx.body.generationConfig?.maxOutputTokens ?? fault.fill) : undefined;
  const billed = output !== undefined ? { ...fault, output } : fault;
  const responseId = newID();
  const candidate = (parts, finish) => ({
    content: { parts, role: "model" },
    ...(finish ? { finishReason: "STOP" } : {}),
    index: 0,
  });
  if (method === "streamGenerateContent") {
    const pieces = calls.length ? calls.map((c) => [c]) : answerPieces(json).map((t) => [{ text: t }]);
    if (fault.thought !== undefined) {
      if (!calls.length) pieces[0][0].thoughtSignature = THOUGHT_SIGNATURE;
      pieces.unshift([{ text: fault.thought, thought: true }]);
    }
    const events = pieces.map((parts, i) => {
      const final = i === pieces.length - 1;
      return { candidates: [candidate(parts, final)], usageMetadata: usageMetadata(final, billed), modelVersion: model, responseId };
    });
    const error = { error: { code: 503, message: STATUS_TEXTS[503], status: "UNAVAILABLE" } };
    if (ctx.url.searchParams.get("alt") === "sse") {
      return ctx.stream(events.map((e) => `data: ${JSON.stringify(e)}\r\n\r\n`), {
        contentType: "text/event-stream",
        errorChunk: `data: ${JSON.stringify(error)}\r\n\r\n`,
      });
    }
    const chunks = events.map((e, i) => `${i === 0 ? "[" : ",\r\n"}${JSON.stringify(e)}${i === events.length - 1 ? "]" : ""}`);
    return ctx.stream(chunks, { contentType: "application/json; charset=UTF-8", errorChunk: `,\r\n${JSON.stringify(error)}]` });
  }
  return ctx.json(200, {
    candidates: [
      candidate(calls.length ? calls : [
        ...(fault.thought !== undefined ? [{ text: fault.thought, thought: true }] : []),
        { text: answerText(json), ...(fault.thought !== undefined ? { thoughtSignature: THOUGHT_SIGNATURE } : {}) },
      ], true),
    ],
    usageMetadata: usageMetadata(true, billed),
    modelVersion: model,
    responseId,
  });
}

function listModels(ctx) {
  return ctx.json(200, {
    models: MODELS.google.chat.map((id) => ({
      name: `models/${id}`,
      version: "001",
      displayName: id.replace(/-/g, " "),
      description: `Fake ${id}`,
      inputTokenLimit: 1048576,
      outputTokenLimit: 65536,
      supportedGenerationMethods: ["generateContent", "countTokens", "createCachedContent", "batchGenerateContent"],
      temperature: 1,
      topP: 0.95,
      topK: 64,
      maxTemperature: 2,
      thinking: true,
    })),
  });
}

export default {
  name: "google",
  defaultKey: "AIzaFakeGoogleKey0123456789abcdefghijk",
  baseURL: (origin) => origin,

  authenticate(req, url, key) {
    const given = req.headers["x-goog-api-key"] || url.searchParams.get("key");
    if (!given) {
      throw refuse(403, "Method doesn't allow unregistered callers (callers without established identity). Please use API Key or other form of API consumer identity to call this API.", {});
    }
    if (given !== key) {
      throw refuse(400, "API key not valid. Please pass a valid API key.", {
        details: [
          { "@type": "type.googleapis.com/google.rpc.ErrorInfo", reason: "API_KEY_INVALID", domain: "googleapis.com", metadata: { service: "generativelanguage.googleapis.com" } },
          { "@type": "type.googleapis.com/google.rpc.LocalizedMessage", locale: "en-US", message: "API key not valid. Please pass a valid API key." },
        ],
      });
    }
  },

  parseJSON(raw) {
    try {
      return JSON.parse(raw.toString("utf8"));
    } catch (e) {
      throw invalid(`Invalid JSON payload received. ${e.message}`);
    }
  },

  notFound(method, path) {
    return refuse(404, `Method not found: ${method} ${path}`, {});
  },

  tooLarge() {
    return refuse(400, "Request payload size exceeds the limit: 20971520 bytes.", {});
  },

  faultRefusal(fault) {
    const details = fault.status === 429 ? [{ "@type": "type.googleapis.com/google.rpc.RetryInfo", retryDelay: `${fault.retryAfter ?? 1}s` }] : undefined;
    const headers = fault.status === 429 ? { "retry-after": String(fault.retryAfter ?? 1) } : {};
    return refuse(fault.status, fault.message ?? STATUS_TEXTS[fault.status] ?? `Upstream answered ${fault.status}.`, { details, headers });
  },

  errorResponse(r) {
    const error = { code: r.status, message: r.message, status: STATUS_NAMES[r.status] ?? "UNKNOWN" };
    if (r.extra.details) error.details = r.extra.details;
    return { status: r.status, headers: { ...(r.extra.headers ?? {}) }, body: { error } };
  },

  routes: [
    { method: "POST", path: /^\/v1beta\/models\/([^/:]+):(generateContent|streamGenerateContent)$/, json: true, handle: generate },
    { method: "GET", path: /^\/v1beta\/models$/, json: false, handle: listModels },
  ],
};

