// A strict stand-in for the OpenAI API: chat completions (whole and
// streamed, with tool calls), image generations and the model list. It
// refuses what the real API refuses, with its status codes and its error
// body {"error": {"message", "type", "param", "code"}}.

import { randomBytes } from "node:crypto";

import { refuse, isObject, kindOf } from "./http.mjs";
import {
  ARGUMENT_PIECES,
  IMAGE_B64,
  IMAGE_USAGE,
  MODEL_CREATED,
  MODELS,
  THINKING,
  USAGE,
  usageOf,
  answerPieces,
  answerText,
  splitText,
  toolArguments,
} from "./scenario.mjs";

const CHAT_MEMBERS = new Set([
  "messages", "model", "audio", "frequency_penalty", "function_call", "functions", "logit_bias", "logprobs",
  "max_completion_tokens", "max_tokens", "metadata", "modalities", "moderation", "n", "parallel_tool_calls",
  "prediction", "presence_penalty", "prompt_cache_key", "prompt_cache_options", "prompt_cache_retention",
  "reasoning_effort", "response_format", "safety_identifier", "seed", "service_tier", "stop", "store", "stream",
  "stream_options", "temperature", "tool_choice", "tools", "top_logprobs", "top_p", "user", "verbosity",
  "web_search_options",
]);

const MESSAGE_MEMBERS = {
  system: new Set(["role", "content", "name"]),
  developer: new Set(["role", "content", "name"]),
  user: new Set(["role", "content", "name"]),
  // A returned message may be sent back as it came, annotations included.
  assistant: new Set(["role", "content", "name", "tool_calls", "function_call", "refusal", "audio", "annotations"]),
  tool: new Set(["role", "content", "tool_call_id"]),
  function: new Set(["role", "content", "name"]),
};

const ROLES = "'system', 'assistant', 'user', 'function', 'tool', and 'developer'";

const USER_PARTS = {
  text: new Set(["type", "text"]),
  image_url: new Set(["type", "image_url"]),
  input_audio: new Set(["type", "input_audio"]),
  file: new Set(["type", "file"]),
};

const IMAGE_MEMBERS = new Set([
  "prompt", "background", "model", "moderation", "n", "output_compression", "output_format", "partial_images",
  "quality", "response_format", "size", "stream", "style", "user",
]);

const TYPE_WORDS = {
  string: "a string",
  number: "a decimal",
  integer: "an integer",
  boolean: "a boolean",
  object: "an object",
  array: "an array",
};

function got(v) {
  const k = kindOf(v);
  return { integer: "an integer", number: "a decimal", string: "a string", boolean: "a boolean", object: "an object", array: "an array", null: "null" }[k];
}

function invalid(message, param, code) {
  return refuse(400, message, { type: "invalid_request_error", param, code });
}

function unknownParameter(path) {
  return invalid(`Unknown parameter: '${path}'.`, path, "unknown_parameter");
}

function missing(path) {
  return invalid(`Missing required parameter: '${path}'.`, path, "missing_required_parameter");
}

function wrongType(path, want, value) {
  return invalid(`Invalid type for '${path}': expected ${TYPE_WORDS[want]}, but got ${got(value)} instead.`, path, "invalid_type");
}

// Checks a value against one of the kinds "string", "number" (integers
// included), "integer", "boolean", "object", "array"; null passes when
// `nullable`.
function expect(path, value, want, nullable = true) {
  if (value === null && nullable) return;
  const k = kindOf(value);
  if (want === "number" && (k === "number" || k === "integer")) return;
  if (k === want) return;
  throw wrongType(path, want, value);
}

function range(path, value, min, max) {
  if (value === null || value === undefined) return;
  if (value > max) {
    throw invalid(`Invalid '${path}': decimal above maximum value. Expected a value <= ${max}, but got ${value} instead.`, path, "decimal_above_max_value");
  }
  if (value < min) {
    throw invalid(`Invalid '${path}': decimal below minimum value. Expected a value >= ${min}, but got ${value} instead.`, path, "decimal_below_min_value");
  }
}

function onlyMembers(obj, allowed, prefix) {
  for (const name of Object.keys(obj)) {
    if (!allowed.has(name)) throw unknownParameter(prefix ? `${prefix}.${name}` : name);
  }
}

function nonEmpty(path, list) {
  if (list.length === 0) {
    throw invalid(`Invalid '${path}': empty array. Expected an array with minimum length 1, but got an empty array instead.`, path, "empty_array");
  }
}

const TEXT_PARTS = {
  text: new Set(["type", "text"]),
  refusal: new Set(["type", "refusal"]),
};

// A message content: a string, or a non-empty list of parts of the kinds
// `kinds` names, each with only its own members.
function validateContent(path, content, kinds, { allowNull = false } = {}) {
  if (content === null && allowNull) return;
  if (typeof content === "string") return;
  if (!Array.isArray(content)) throw wrongType(path, "string", content);
  nonEmpty(path, content);
  content.forEach((part, j) => {
    const p = `${path}[${j}]`;
    if (!isObject(part)) throw wrongType(p, "object", part);
    const allowed = kinds[part.type];
    if (!allowed) {
      const names = Object.keys(kinds).map((k) => `'${k}'`);
      throw invalid(`Invalid value: '${part.type}'. Supported values are: ${names.join(", ")}.`, `${p}.type`, "invalid_value");
    }
    onlyMembers(part, allowed, p);
    if (part.type === "text" || part.type === "refusal") expect(`${p}.${part.type}`, part[part.type], "string", false);
  });
}

function validateToolCalls(path, calls) {
  expect(path, calls, "array", false);
  calls.forEach((call, j) => {
    const p = `${path}[${j}]`;
    if (!isObject(call)) throw wrongType(p, "object", call);
    onlyMembers(call, new Set(["id", "type", "function", "custom"]), p);
    if (call.id === undefined) throw missing(`${p}.id`);
    expect(`${p}.id`, call.id, "string", false);
    if (call.type !== "function") {
      throw invalid(`Invalid value: '${call.type}'. Supported values are: 'function' and 'custom'.`, `${p}.type`, "invalid_value");
    }
    if (!isObject(call.function)) throw missing(`${p}.function`);
    onlyMembers(call.function, new Set(["name", "arguments"]), `${p}.function`);
    expect(`${p}.function.name`, call.function.name, "string", false);
    expect(`${p}.function.arguments`, call.function.arguments, "string", false);
  });
}

function validateMessages(messages) {
  if (messages === undefined) throw missing("messages");
  expect("messages", messages, "array", false);
  nonEmpty("messages", messages);
  messages.forEach((m, i) => {
    const path = `messages[${i}]`;
    if (!isObject(m)) throw wrongType(path, "object", m);
    if (m.role === undefined) throw missing(`${path}.role`);
    const allowed = MESSAGE_MEMBERS[m.role];
    if (!allowed) throw invalid(`Invalid value: '${m.role}'. Supported values are: ${ROLES}.`, `${path}.role`, "invalid_value");
    onlyMembers(m, allowed, path);
    if (m.name !== undefined) expect(`${path}.name`, m.name, "string", false);
    switch (m.role) {
      case "user":
        if (m.content === undefined) throw missing(`${path}.content`);
        validateContent(`${path}.content`, m.content, USER_PARTS);
        break;
      case "system":
      case "developer":
        if (m.content === undefined) throw missing(`${path}.content`);
        validateContent(`${path}.content`, m.content, TEXT_PARTS);
        break;
      case "tool":
        if (m.tool_call_id === undefined) throw missing(`${path}.tool_call_id`);
        expect(`${path}.tool_call_id`, m.tool_call_id, "string", false);
        if (m.content === undefined) throw missing(`${path}.content`);
        validateContent(`${path}.content`, m.content, TEXT_PARTS);
        break;
      case "function":
        if (m.name === undefined) throw missing(`${path}.name`);
        validateContent(`${path}.content`, m.content ?? null, TEXT_PARTS, { allowNull: true });
        break;
      case "assistant": {
        const calls = m.tool_calls !== undefined && m.tool_calls !== null;
        if (calls) validateToolCalls(`${path}.tool_calls`, m.tool_calls);
        if ((m.content === undefined || m.content === null) && !calls && !m.function_call && !m.audio) {
          throw invalid(`Invalid value for 'content': expected a string, got null.`, `${path}.content`, null);
        }
        validateContent(`${path}.content`, m.content ?? null, TEXT_PARTS, { allowNull: true });
        break;
      }
    }
  });
  // Every tool call of an assistant turn is answered by the tool messages
  // that follow it, and a tool message answers a call of the turn before.
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    if (m.role === "tool") {
      let j = i - 1;
      while (j >= 0 && messages[j].role === "tool") j--;
      const owner = j >= 0 ? messages[j] : null;
      const ids = new Set((owner?.role === "assistant" && owner.tool_calls) ? owner.tool_calls.map((c) => c.id) : []);
      if (ids.size === 0) {
        throw invalid("Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.", `messages.[${i}].role`, null);
      }
      if (!ids.has(m.tool_call_id)) {
        throw invalid(`Invalid parameter: 'tool_call_id' of '${m.tool_call_id}' not found in 'tool_calls' of previous message.`, `messages.[${i}].tool_call_id`, null);
      }
    }
    if (m.role === "assistant" && Array.isArray(m.tool_calls) && m.tool_calls.length > 0) {
      const answered = new Set();
      for (let j = i + 1; j < messages.length && messages[j].role === "tool"; j++) answered.add(messages[j].tool_call_id);
      const open = m.tool_calls.map((c) => c.id).filter((id) => !answered.has(id));
      if (open.length > 0) {
        throw invalid(
          `An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. The following tool_call_ids did not have response messages: ${open.join(", ")}`,
          `messages.[${i}].role`,
          null,
        );
      }
    }
  }
}

function validateTools(tools) {
  expect("tools", tools, "array", false);
  tools.forEach((t, i) => {
    const path = `tools[${i}]`;
    if (!isObject(t)) throw wrongType(path, "object", t);
    if (t.type !== "function" && t.type !== "custom") {
      throw invalid(`Invalid value: '${t.type}'. Supported values are: 'function' and 'custom'.`, `${path}.type`, "invalid_value");
    }
    onlyMembers(t, new Set(["type", t.type]), path);
    if (t.type === "function") {
      if (!isObject(t.function)) throw missing(`${path}.function`);
      onlyMembers(t.function, new Set(["name", "description", "parameters", "strict"]), `${path}.function`);
      if (t.function.name === undefined) throw missing(`${path}.function.name`);
      expect(`${path}.function.name`, t.function.name, "string", false);
      if (!/^[a-zA-Z0-9_-]{1,64}$/.test(t.function.name)) {
        throw invalid(`Invalid '${path}.function.name': string does not match pattern. Expected a string that matches the pattern '^[a-zA-Z0-9_-]+$'.`, `${path}.function.name`, "invalid_value");
      }
      if (t.function.parameters !== undefined) expect(`${path}.function.parameters`, t.function.parameters, "object", false);
    }
  });
}

export function validateChat(body) {
  onlyMembers(body, CHAT_MEMBERS, "");
  if (body.model === undefined) throw invalid("you must provide a model parameter", null, null);
  expect("model", body.model, "string", false);
  validateMessages(body.messages);
  for (const [name, want] of [
    ["temperature", "number"], ["top_p", "number"], ["frequency_penalty", "number"], ["presence_penalty", "number"],
    ["n", "integer"], ["max_tokens", "integer"], ["max_completion_tokens", "integer"], ["seed", "integer"],
    ["top_logprobs", "integer"], ["stream", "boolean"], ["logprobs", "boolean"], ["store", "boolean"],
    ["parallel_tool_calls", "boolean"], ["user", "string"], ["metadata", "object"], ["stream_options", "object"],
    ["response_format", "object"], ["logit_bias", "object"],
  ]) {
    if (body[name] !== undefined) expect(name, body[name], want, name !== "parallel_tool_calls" && name !== "user");
  }
  range("temperature", body.temperature, 0, 2);
  range("top_p", body.top_p, 0, 1);
  range("frequency_penalty", body.frequency_penalty, -2, 2);
  range("presence_penalty", body.presence_penalty, -2, 2);
  if (body.n !== undefined && body.n !== null && body.n < 1) {
    throw invalid(`Invalid 'n': integer below minimum value. Expected a value >= 1, but got ${body.n} instead.`, "n", "integer_below_min_value");
  }
  for (const name of ["max_tokens", "max_completion_tokens"]) {
    if (typeof body[name] === "number" && body[name] < 1) {
      throw invalid(`Invalid '${name}': integer below minimum value. Expected a value >= 1, but got ${body[name]} instead.`, name, "integer_below_min_value");
    }
  }
  if (body.stop !== undefined && body.stop !== null && typeof body.stop !== "string") {
    expect("stop", body.stop, "array", false);
    if (body.stop.length > 4) throw invalid("Invalid 'stop': array too long. Expected an array with maximum length 4.", "stop", "array_above_max_length");
    body.stop.forEach((s, i) => expect(`stop[${i}]`, s, "string", false));
  }
  if (isObject(body.stream_options)) {
    onlyMembers(body.stream_options, new Set(["include_usage", "include_obfuscation"]), "stream_options");
    if (body.stream_options.include_usage !== undefined) expect("stream_options.include_usage", body.stream_options.include_usage, "boolean", false);
    if (body.stream !== true) {
      throw invalid("The 'stream_options' parameter is only allowed when 'stream' is enabled.", "stream_options", null);
    }
  }
  if (isObject(body.response_format) && !["text", "json_object", "json_schema"].includes(body.response_format.type)) {
    throw invalid(`Invalid value: '${body.response_format.type}'. Supported values are: 'text', 'json_object', and 'json_schema'.`, "response_format.type", "invalid_value");
  }
  if (body.tools !== undefined && body.tools !== null) validateTools(body.tools);
  if (body.tool_choice !== undefined && body.tool_choice !== null && !(Array.isArray(body.tools) && body.tools.length > 0)) {
    throw invalid("Invalid value for 'tool_choice': 'tool_choice' is only allowed when 'tools' are specified.", "tool_choice", null);
  }
}

const EFFORTS = ["none", "minimal", "low", "medium", "high", "xhigh"];

function words(list) {
  const quoted = list.map((v) => `'${v}'`);
  return quoted.length > 1 ? `${quoted.slice(0, -1).join(", ")}, and ${quoted.at(-1)}` : quoted.join("");
}

// reasoning_effort: a value the API knows, on a model that reasons and
// takes that value.
function checkReasoningEffort(body) {
  const effort = body.reasoning_effort;
  if (effort === undefined || effort === null) return;
  expect("reasoning_effort", effort, "string", false);
  if (!EFFORTS.includes(effort)) {
    throw invalid(`Invalid value: '${effort}'. Supported values are: ${words(EFFORTS)}.`, "reasoning_effort", "invalid_value");
  }
  const m = THINKING.openai[body.model];
  if (!m) {
    throw invalid("Unsupported parameter: 'reasoning_effort' is not supported with this model.", "reasoning_effort", "unsupported_parameter");
  }
  if (!m.efforts.includes(effort)) {
    throw invalid(`Unsupported value: 'reasoning_effort' does not support '${effort}' with this model. Supported values are: ${words(m.efforts)}.`, "reasoning_effort", "unsupported_value");
  }
}

// The text of the turn the model answers: the last message when it comes
// from the user or from a tool.
function lastUserText(body) {
  // Instructions after the user's turn are not what the model answers.
  const turns = Array.isArray(body?.messages) ? body.messages.filter((t) => t?.role !== "system" && t?.role !== "developer") : [];
  const m = turns.at(-1);
  if (m?.role !== "user" && m?.role !== "tool") return "";
  if (typeof m.content === "string") return m.content;
  if (Array.isArray(m.content)) return m.content.filter((p) => p?.type === "text").map((p) => p.text).join("\n");
  return "";
}

function newID(prefix, n = 24) {
  return prefix + randomBytes(n).toString("base64url").replace(/[-_]/g, "x").slice(0, n);
}

// The tool calls an answer makes: the first n tools of the request.
function plannedCalls(body, n) {
  const tools = Array.isArray(body.tools) ? body.tools.filter((t) => t.type === "function") : [];
  return tools.slice(0, n).map((t, i) => ({
    id: newID("call_", 24),
    type: "function",
    function: { name: t.function.name, arguments: JSON.stringify(toolArguments(i)) },
  }));
}

function knownModel(kind, model) {
  if (!MODELS.openai[kind].includes(model)) {
    throw refuse(404, `The model \`${model}\` does not exist or you do not have access to it.`, {
      type: "invalid_request_error",
      param: null,
      code: "model_not_found",
    });
  }
}

async function chatCompletions(ctx) {
  const body = ctx.body;
  if (!isObject(body)) throw wrongType("body", "object", body);
  validateChat(body);
  knownModel("chat", body.model);
  checkReasoningEffort(body);
  const fault = ctx.fault(lastUserText(body));
  const calls = fault.tools ? plannedCalls(body, fault.tools) : [];
  const json = ["json_object", "json_schema"].includes(body.response_format?.type);
  const output = fault.fill !== undefined ? (body.max_completion_tokens ?? body.max_tokens ?? fault.fill) : undefined;
  const billed = output !== undefined ? { ...fault, output } : fault;
  const id = newID("chatcmpl-", 29);
  const created = Math.floor(Date.now() / 1000);
  const fingerprint = "fp_e2e0fake";
  if (body.stream === true) {
    const includeUsage = body.stream_options?.include_usage === true;
    const base = { id, object: "chat.completion.chunk", created, model: body.model, service_tier: "default", system_fingerprint: fingerprint };
    const chunk = (delta, finish) => ({
      ...base,
      choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }],
      ...(includeUsage ? { usage: null } : {}),
    });
    const events = [];
    if (calls.length === 0) {
      events.push(chunk({ role: "assistant", content: "", refusal: null }, null));
      for (const piece of answerPieces(json)) events.push(chunk({ content: piece }, null));
      events.push(chunk({}, "stop"));
    } else {
      calls.forEach((call, i) => {
        const head = { index: i, id: call.id, type: "function", function: { name: call.function.name, arguments: "" } };
        events.push(chunk(i === 0 ? { role: "assistant", content: null, tool_calls: [head] } : { tool_calls: [head] }, null));
        for (const piece of splitText(call.function.arguments, ARGUMENT_PIECES)) {
          events.push(chunk({ tool_calls: [{ index: i, function: { arguments: piece } }] }, null));
        }
      });
      events.push(chunk({}, "tool_calls"));
    }
    if (includeUsage) events.push({ ...base, choices: [], usage: usageOf("openai", billed) });
    const chunks = events.map((e) => `data: ${JSON.stringify(e)}\n\n`);
    chunks.push("data: [DONE]\n\n");
    const errorChunk = `data: ${JSON.stringify({ error: { message: "The server had an error while processing your request. Sorry about that!", type: "server_error", param: null, code: null } })}\n\n`;
    return ctx.stream(chunks, { contentType: "text/event-stream; charset=utf-8", errorChunk });
  }
  const message = calls.length === 0
    ? { role: "assistant", content: answerText(json), refusal: null, annotations: [] }
    : { role: "assistant", content: null, tool_calls: calls, refusal: null, annotations: [] };
  return ctx.json(200, {
    id,
    object: "chat.completion",
    created,
    model: body.model,
    choices: [{ index: 0, message, logprobs: null, finish_reason: calls.length === 0 ? "stop" : "tool_calls" }],
    usage: usageOf("openai", billed),
    service_tier: "default",
    system_fingerprint: fingerprint,
  });
}

async function imageGenerations(ctx) {
  const body = ctx.body;
  if (!isObject(body)) throw wrongType("body", "object", body);
  onlyMembers(body, IMAGE_MEMBERS, "");
  if (body.prompt === undefined) throw missing("prompt");
  expect("prompt", body.prompt, "string", false);
  if (body.prompt.trim() === "") throw invalid("Invalid 'prompt': empty string. Expected a string with minimum length 1, but got an empty string instead.", "prompt", "empty_string");
  const model = body.model ?? "dall-e-2";
  expect("model", model, "string", false);
  knownModel("image", model);
  for (const [name, want] of [["n", "integer"], ["size", "string"], ["quality", "string"], ["style", "string"], ["response_format", "string"], ["user", "string"], ["output_compression", "integer"], ["partial_images", "integer"], ["stream", "boolean"]]) {
    if (body[name] !== undefined) expect(name, body[name], want, name !== "user");
  }
  const n = body.n ?? 1;
  if (n < 1 || n > 10) throw invalid(`Invalid 'n': integer out of range. Expected a value between 1 and 10, but got ${n} instead.`, "n", "invalid_value");
  const gptImage = model.startsWith("gpt-image-");
  if (model === "dall-e-3" && n !== 1) throw invalid("Invalid 'n': dall-e-3 only supports n=1.", "n", "invalid_value");
  if (gptImage && body.response_format !== undefined && body.response_format !== null) throw unknownParameter("response_format");
  if (!gptImage && ["background", "moderation", "output_compression", "output_format", "partial_images"].some((k) => body[k] !== undefined)) {
    const k = ["background", "moderation", "output_compression", "output_format", "partial_images"].find((k) => body[k] !== undefined);
    throw invalid(`Unknown parameter: '${k}'.`, k, "unknown_parameter");
  }
  if (body.style !== undefined && body.style !== null && model !== "dall-e-3") throw invalid(`Unknown parameter: 'style'.`, "style", "unknown_parameter");
  ctx.fault(body.prompt);
  const created = Math.floor(Date.now() / 1000);
  const asURL = !gptImage && (body.response_format ?? "url") === "url";
  const data = Array.from({ length: n }, (_, i) => {
    const item = asURL ? { url: `https://images.example.test/${created}-${i}.png` } : { b64_json: IMAGE_B64 };
    if (model === "dall-e-3") item.revised_prompt = `A picture of ${body.prompt}`;
    return item;
  });
  const answer = { created, data };
  if (gptImage) {
    answer.background = "opaque";
    answer.output_format = "png";
    answer.quality = "low";
    answer.size = "1024x1024";
    answer.usage = {
      input_tokens: IMAGE_USAGE.input_tokens,
      output_tokens: IMAGE_USAGE.output_tokens * n,
      total_tokens: IMAGE_USAGE.input_tokens + IMAGE_USAGE.output_tokens * n,
      input_tokens_details: { text_tokens: IMAGE_USAGE.input_tokens, image_tokens: 0 },
    };
  }
  return ctx.json(200, answer);
}

function listModels(ctx) {
  const ids = [...MODELS.openai.chat, ...MODELS.openai.image];
  return ctx.json(200, {
    object: "list",
    data: ids.map((id) => ({ id, object: "model", created: MODEL_CREATED, owned_by: "system" })),
  });
}

const STATUS_DEFAULTS = {
  400: ["invalid_request_error", "The request was invalid."],
  401: ["invalid_request_error", "Incorrect API key provided."],
  403: ["invalid_request_error", "You are not allowed to sample from this model."],
  404: ["invalid_request_error", "The model does not exist or you do not have access to it."],
  409: ["invalid_request_error", "The request conflicted with another request."],
  422: ["invalid_request_error", "The request could not be processed."],
  429: ["requests", "Rate limit reached for requests. Please try again later."],
  500: ["server_error", "The server had an error while processing your request. Sorry about that!"],
  502: ["server_error", "Bad gateway."],
  503: ["server_error", "The engine is currently overloaded, please try again later."],
};

export default {
  name: "openai",
  defaultKey: "sk-fake-openai-3f9c2a7b1d4e6f80",
  baseURL: (origin) => `${origin}/v1`,

  authenticate(req, url, key) {
    const header = req.headers.authorization;
    if (!header) {
      throw refuse(401, "You didn't provide an API key. You need to provide your API key in an Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY), or as the password field (with blank username) if you're accessing the API from your browser and are prompted for a username and password. You can obtain an API key from https://platform.openai.com/account/api-keys.", { type: "invalid_request_error", param: null, code: null });
    }
    const m = /^Bearer (.+)$/.exec(header);
    if (!m || m[1] !== key) {
      const given = m ? m[1] : header;
      throw refuse(401, `Incorrect API key provided: ${given.slice(0, 3)}*******${given.slice(-4)}. You can find your API key at https://platform.openai.com/account/api-keys.`, { type: "invalid_request_error", param: null, code: "invalid_api_key" });
    }
  },

  parseJSON(raw) {
    try {
      return JSON.parse(raw.toString("utf8"));
    } catch {
      throw refuse(400, "We could not parse the JSON body of your request. (HINT: This likely means you aren't using your HTTP library correctly. The OpenAI API expects a JSON payload, but what was sent was not valid JSON. If you have trouble figuring out how to fix this, please contact us through our help center at help.openai.com.)", { type: "invalid_request_error", param: null, code: null });
    }
  },

  notFound(method, path) {
    return refuse(404, `Invalid URL (${method} ${path})`, { type: "invalid_request_error", param: null, code: null });
  },

  tooLarge() {
    return refuse(413, "Request body too large.", { type: "invalid_request_error", param: null, code: null });
  },

  faultRefusal(fault) {
    const [type, text] = STATUS_DEFAULTS[fault.status] ?? ["server_error", `Upstream answered ${fault.status}.`];
    const headers = fault.status === 429 ? { "retry-after": String(fault.retryAfter ?? 1) } : {};
    return refuse(fault.status, fault.message ?? text, { type, param: null, code: fault.status === 429 ? "rate_limit_exceeded" : null, headers });
  },

  errorResponse(r) {
    return {
      status: r.status,
      headers: r.extra.headers ?? {},
      body: { error: { message: r.message, type: r.extra.type ?? "invalid_request_error", param: r.extra.param ?? null, code: r.extra.code ?? null } },
    };
  },

  routes: [
    { method: "POST", path: /^\/v1\/chat\/completions$/, json: true, handle: chatCompletions },
    { method: "POST", path: /^\/v1\/images\/generations$/, json: true, handle: imageGenerations },
    { method: "GET", path: /^\/v1\/models$/, json: false, handle: listModels },
  ],
};

