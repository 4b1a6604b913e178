// A strict stand-in for the Anthropic Messages API: messages whole and
// streamed (message_start, content blocks, message_delta with output-only
// usage, message_stop), tool use, and the model list. Refusals carry the
// API's body {"type": "error", "error": {"type", "message"}, "request_id"}.

import { randomBytes } from "node:crypto";

import { isObject, kindOf, refuse } from "./http.mjs";
import {
  ARGUMENT_PIECES,
  MODEL_CREATED,
  MODELS,
  REDACTED_THINKING,
  THINKING,
  THINKING_SIGNATURE,
  TOOL_PREAMBLE,
  usageOf,
  answerPieces,
  answerText,
  splitText,
  toolArguments,
} from "./scenario.mjs";

const MEMBERS = new Set([
  "model", "messages", "max_tokens", "system", "metadata", "stop_sequences", "stream", "temperature", "top_p",
  "top_k", "tools", "tool_choice", "thinking", "service_tier", "container", "mcp_servers", "context_management",
  "output_config", "output_format", "inference_geo", "speed", "cache_control", "diagnostics",
]);

// Block types a message of each role may hold, with the members of each.
const BLOCKS = {
  user: {
    text: ["type", "text", "cache_control", "citations"],
    image: ["type", "source", "cache_control"],
    document: ["type", "source", "cache_control", "citations", "context", "title"],
    search_result: ["type", "source", "title", "content", "cache_control", "citations"],
    tool_result: ["type", "tool_use_id", "content", "is_error", "cache_control"],
    container_upload: ["type", "file_id", "cache_control"],
  },
  system: {
    text: ["type", "text", "cache_control"],
  },
  assistant: {
    text: ["type", "text", "cache_control", "citations"],
    thinking: ["type", "thinking", "signature"],
    redacted_thinking: ["type", "data"],
    tool_use: ["type", "id", "name", "input", "cache_control", "caller"],
    server_tool_use: ["type", "id", "name", "input", "cache_control"],
    web_search_tool_result: ["type", "tool_use_id", "content", "cache_control"],
  },
};

const TOOL_MEMBERS = new Set(["type", "name", "description", "input_schema", "cache_control", "strict", "input_examples"]);

function invalid(message) {
  return refuse(400, message, { type: "invalid_request_error" });
}

function extra(path) {
  return invalid(`${path}: Extra inputs are not permitted`);
}

function required(path) {
  return invalid(`${path}: Field required`);
}

function onlyMembers(obj, allowed, path) {
  for (const name of Object.keys(obj)) {
    if (!allowed.has(name)) throw extra(path ? `${path}.${name}` : name);
  }
}

function expectString(path, v) {
  if (typeof v !== "string") throw invalid(`${path}: Input should be a valid string`);
}

function expectNumber(path, v, min, max) {
  if (typeof v !== "number") throw invalid(`${path}: Input should be a valid number`);
  if (max !== undefined && v > max) throw invalid(`${path}: Input should be less than or equal to ${max}`);
  if (min !== undefined && v < min) throw invalid(`${path}: Input should be greater than or equal to ${min}`);
}

function expectInteger(path, v, min) {
  if (kindOf(v) !== "integer") throw invalid(`${path}: Input should be a valid integer`);
  if (min !== undefined && v < min) throw invalid(`${path}: Input should be greater than or equal to ${min}`);
}

function checkText(text) {
  if (text.length === 0) throw invalid("messages: text content blocks must be non-empty");
  if (text.trim() === "") throw invalid("messages: text content blocks must contain non-whitespace text");
}

function validateBlocks(path, role, blocks) {
  const allowed = BLOCKS[role];
  blocks.forEach((b, j) => {
    const p = `${path}.${j}`;
    if (!isObject(b)) throw invalid(`${p}: Input should be a valid dictionary or object to extract fields from`);
    const members = allowed[b.type];
    if (!members) {
      const tags = Object.keys(allowed).map((t) => `'${t}'`).join(", ");
      throw invalid(`${p}: Input tag '${b.type}' found using 'type' does not match any of the expected tags: ${tags}`);
    }
    onlyMembers(b, new Set(members), `${p}.${b.type}`);
    switch (b.type) {
      case "text":
        if (b.text === undefined) throw required(`${p}.text.text`);
        expectString(`${p}.text.text`, b.text);
        checkText(b.text);
        break;
      case "tool_use":
        for (const k of ["id", "name", "input"]) if (b[k] === undefined) throw required(`${p}.tool_use.${k}`);
        expectString(`${p}.tool_use.id`, b.id);
        if (!/^[a-zA-Z0-9_-]+$/.test(b.id)) throw invalid(`${p}.tool_use.id: String should match pattern '^[a-zA-Z0-9_-]+$'`);
        expectString(`${p}.tool_use.name`, b.name);
        if (!isObject(b.input)) throw invalid(`${p}.tool_use.input: Input should be a valid dictionary`);
        break;
      case "tool_result":
        if (b.tool_use_id === undefined) throw required(`${p}.tool_result.tool_use_id`);
        expectString(`${p}.tool_result.tool_use_id`, b.tool_use_id);
        if (typeof b.content === "string") {
          // An empty result is allowed; a result with blocks follows the
          // block rules.
        } else if (Array.isArray(b.content)) {
          b.content.forEach((c, k) => {
            const q = `${p}.tool_result.content.${k}`;
            if (!isObject(c) || !["text", "image", "document", "search_result"].includes(c.type)) {
              throw invalid(`${q}: Input tag '${c?.type}' found using 'type' does not match any of the expected tags: 'text', 'image', 'search_result', 'document'`);
            }
            if (c.type === "text") {
              onlyMembers(c, new Set(BLOCKS.user.text), `${q}.text`);
              expectString(`${q}.text.text`, c.text);
              checkText(c.text);
            }
          });
        } else if (b.content !== undefined) {
          throw invalid(`${p}.tool_result.content: Input should be a valid string`);
        }
        if (b.is_error !== undefined && typeof b.is_error !== "boolean") throw invalid(`${p}.tool_result.is_error: Input should be a valid boolean`);
        break;
      case "thinking":
        expectString(`${p}.thinking.thinking`, b.thinking);
        expectString(`${p}.thinking.signature`, b.signature);
        break;
    }
  });
}

// systemTurns: the model takes system messages among the turns, each right
// after a user turn.
function validateMessages(messages, tools, systemTurns = false) {
  if (messages === undefined) throw required("messages");
  if (!Array.isArray(messages)) throw invalid("messages: Input should be a valid list");
  if (messages.length === 0) throw invalid("messages: at least one message is required");
  messages.forEach((m, i) => {
    const path = `messages.${i}`;
    if (!isObject(m)) throw invalid(`${path}: Input should be a valid dictionary or object to extract fields from`);
    onlyMembers(m, new Set(["role", "content"]), path);
    if (m.role === undefined) throw required(`${path}.role`);
    if (m.role === "system" && systemTurns) {
      if (messages[i - 1]?.role !== "user") throw invalid(`${path}: a system message must come right after a user message`);
      if (typeof m.content !== "string") validateBlocks(`${path}.content`, "system", m.content);
      return;
    }
    if (m.role !== "user" && m.role !== "assistant") throw invalid(`${path}.role: Input should be 'user' or 'assistant'`);
    if (m.content === undefined) throw required(`${path}.content`);
    const last = i === messages.length - 1;
    if (typeof m.content === "string") {
      if (m.content === "" && !(last && m.role === "assistant")) {
        throw invalid(`${path}: all messages must have non-empty content except for the optional final assistant message`);
      }
    } else if (Array.isArray(m.content)) {
      if (m.content.length === 0 && !(last && m.role === "assistant")) {
        throw invalid(`${path}: all messages must have non-empty content except for the optional final assistant message`);
      }
      validateBlocks(`${path}.content`, m.role, m.content);
    } else {
      throw invalid(`${path}.content: Input should be a valid list`);
    }
  });
  // Tool use and tool results pair up turn by turn, and only with tools.
  const blocks = (m, type) => (Array.isArray(m.content) ? m.content.filter((b) => b.type === type) : []);
  let anyToolBlocks = false;
  messages.forEach((m, i) => {
    const uses = blocks(m, "tool_use");
    const results = blocks(m, "tool_result");
    if (uses.length || results.length) anyToolBlocks = true;
    if (results.length) {
      const prev = i > 0 ? messages[i - 1] : null;
      const ids = new Set(prev ? blocks(prev, "tool_use").map((b) => b.id) : []);
      results.forEach((r) => {
        if (!ids.has(r.tool_use_id)) {
          const j = m.content.indexOf(r);
          throw invalid(`messages.${i}.content.${j}: unexpected \`tool_use_id\` found in \`tool_result\` blocks: ${r.tool_use_id}. Each \`tool_result\` block must have a corresponding \`tool_use\` block in the previous message.`);
        }
      });
    }
    if (uses.length) {
      const next = messages[i + 1];
      const answered = new Set(next ? blocks(next, "tool_result").map((b) => b.tool_use_id) : []);
      const open = uses.map((u) => u.id).filter((id) => !answered.has(id));
      // The final assistant turn may end in tool use: that is the call the
      // caller still has to answer.
      if (open.length && next) {
        throw invalid(`messages.${i}: \`tool_use\` ids were found without \`tool_result\` blocks immediately after: ${open.join(", ")}. Each \`tool_use\` block must have a corresponding \`tool_result\` block in the next message.`);
      }
    }
  });
  if (anyToolBlocks && !(Array.isArray(tools) && tools.length > 0)) {
    throw invalid("Requests which include `tool_use` or `tool_result` blocks must define tools.");
  }
}

// Tool members a beta switches on.
const BETA_TOOL_MEMBERS = { defer_loading: "advanced-tool-use-2025-11-20", allowed_callers: "advanced-tool-use-2025-11-20" };

function validateTools(tools, betas = new Set()) {
  if (!Array.isArray(tools)) throw invalid("tools: Input should be a valid list");
  const allowed = new Set([...TOOL_MEMBERS, ...Object.keys(BETA_TOOL_MEMBERS).filter((m) => betas.has(BETA_TOOL_MEMBERS[m]))]);
  tools.forEach((t, i) => {
    const p = `tools.${i}`;
    if (!isObject(t)) throw invalid(`${p}: Input should be a valid dictionary or object to extract fields from`);
    if (t.type !== undefined && t.type !== "custom") return; // server tools have their own shapes
    onlyMembers(t, allowed, `${p}.custom`);
    if (t.name === undefined) throw required(`${p}.custom.name`);
    expectString(`${p}.custom.name`, t.name);
    if (!/^[a-zA-Z0-9_-]{1,128}$/.test(t.name)) throw invalid(`${p}.custom.name: String should match pattern '^[a-zA-Z0-9_-]{1,128}$'`);
    if (t.input_schema === undefined) throw required(`${p}.custom.input_schema`);
    if (!isObject(t.input_schema)) throw invalid(`${p}.custom.input_schema: Input should be a valid dictionary`);
    if (t.description !== undefined) expectString(`${p}.custom.description`, t.description);
  });
}

function validateSystem(system) {
  if (typeof system === "string") return;
  if (!Array.isArray(system)) throw invalid("system: Input should be a valid string");
  system.forEach((b, i) => {
    if (!isObject(b) || b.type !== "text") throw invalid(`system.${i}: Input tag '${b?.type}' found using 'type' does not match any of the expected tags: 'text'`);
    onlyMembers(b, new Set(BLOCKS.user.text), `system.${i}`);
    expectString(`system.${i}.text`, b.text);
    if (b.text.length === 0) throw invalid("system: text content blocks must be non-empty");
  });
}

// Members a beta switches on: without its name in anthropic-beta the API
// does not know them.
const BETA_MEMBERS = { context_management: "context-management-2025-06-27" };

const EFFORTS = ["low", "medium", "high", "xhigh", "max"];

function betasOf(headers) {
  return new Set(String(headers?.["anthropic-beta"] ?? "").split(",").map((b) => b.trim()).filter(Boolean));
}

function validateThinking(body) {
  const t = body.thinking;
  if (t === undefined) return;
  if (!isObject(t)) throw invalid("thinking: Input should be a valid dictionary or object to extract fields from");
  const members = { enabled: ["type", "budget_tokens", "display"], adaptive: ["type", "display"], disabled: ["type"] }[t.type];
  if (!members) {
    throw invalid(`thinking: Input tag '${t.type}' found using 'type' does not match any of the expected tags: 'enabled', 'disabled', 'adaptive'`);
  }
  onlyMembers(t, new Set(members), `thinking.${t.type}`);
  if (t.type === "enabled") {
    if (t.budget_tokens === undefined) throw required("thinking.enabled.budget_tokens");
    expectInteger("thinking.enabled.budget_tokens", t.budget_tokens, 1024);
    if (t.budget_tokens >= body.max_tokens) {
      throw invalid("`max_tokens` must be greater than `thinking.budget_tokens`. Please consult our documentation at https://docs.claude.com/en/docs/build-with-claude/extended-thinking#max-tokens-and-context-window-size");
    }
  }
  if (t.display !== undefined && !["summarized", "omitted"].includes(t.display)) {
    throw invalid(`thinking.${t.type}.display: Input should be 'summarized' or 'omitted'`);
  }
}

function validateOutputConfig(c) {
  if (c === undefined) return;
  if (!isObject(c)) throw invalid("output_config: Input should be a valid dictionary or object to extract fields from");
  onlyMembers(c, new Set(["format", "effort"]), "output_config");
  if (c.effort !== undefined && !EFFORTS.includes(c.effort)) {
    throw invalid("output_config.effort: Input should be 'low', 'medium', 'high', 'xhigh' or 'max'");
  }
}

function validateContextManagement(c) {
  if (!isObject(c)) throw invalid("context_management: Input should be a valid dictionary or object to extract fields from");
  onlyMembers(c, new Set(["edits"]), "context_management");
  if (!Array.isArray(c.edits)) throw invalid("context_management.edits: Input should be a valid list");
  c.edits.forEach((e, i) => {
    if (!isObject(e) || !["clear_tool_uses_20250919", "clear_thinking_20251015"].includes(e.type)) {
      throw invalid(`context_management.edits.${i}: Input tag '${e?.type}' found using 'type' does not match any of the expected tags: 'clear_tool_uses_20250919', 'clear_thinking_20251015'`);
    }
  });
}

// What the model itself takes of thinking and effort.
function checkModelThinking(body) {
  const m = THINKING.anthropic[body.model];
  const type = body.thinking?.type;
  if (type !== undefined && type !== "disabled" && !m?.types.includes(type)) {
    throw invalid(`thinking.type: '${type}' is not supported for model ${body.model}.`);
  }
  // A model that only thinks adaptively cannot be switched off.
  if (type === "disabled" && m && !m.types.includes("enabled")) {
    throw invalid(`thinking.type: 'disabled' is not supported for model ${body.model}. Use thinking.type 'adaptive' with output_config.effort.`);
  }
  const effort = body.output_config?.effort;
  if (effort !== undefined && !m?.efforts.includes(effort)) {
    throw invalid(`output_config.effort: '${effort}' is not supported for model ${body.model}.`);
  }
}

export function validateMessagesRequest(body, headers = {}) {
  if (!isObject(body)) throw invalid("Input should be a valid dictionary or object to extract fields from");
  onlyMembers(body, MEMBERS, "");
  const betas = betasOf(headers);
  for (const [member, beta] of Object.entries(BETA_MEMBERS)) {
    if (body[member] !== undefined && !betas.has(beta)) throw extra(member);
  }
  if (body.context_management !== undefined) validateContextManagement(body.context_management);
  if (body.model === undefined) throw required("model");
  expectString("model", body.model);
  if (body.max_tokens === undefined) throw required("max_tokens");
  expectInteger("max_tokens", body.max_tokens, 1);
  validateThinking(body);
  validateOutputConfig(body.output_config);
  if (body.tools !== undefined) validateTools(body.tools, betas);
  validateMessages(body.messages, body.tools, THINKING.anthropic[body.model]?.systemTurns === true);
  if (body.system !== undefined) validateSystem(body.system);
  if (body.temperature !== undefined) expectNumber("temperature", body.temperature, 0, 1);
  if (body.top_p !== undefined) expectNumber("top_p", body.top_p, 0, 1);
  if (body.top_k !== undefined) expectInteger("top_k", body.top_k, 0);
  if (body.stream !== undefined && typeof body.stream !== "boolean") throw invalid("stream: Input should be a valid boolean");
  if (body.stop_sequences !== undefined) {
    if (!Array.isArray(body.stop_sequences)) throw invalid("stop_sequences: Input should be a valid list");
    body.stop_sequences.forEach((s, i) => expectString(`stop_sequences.${i}`, s));
  }
  if (body.metadata !== undefined) {
    if (!isObject(body.metadata)) throw invalid("metadata: Input should be a valid dictionary or object to extract fields from");
    onlyMembers(body.metadata, new Set(["user_id"]), "metadata");
  }
  if (body.tool_choice !== undefined) {
    const c = body.tool_choice;
    if (!isObject(c) || !["auto", "any", "tool", "none"].includes(c.type)) {
      throw invalid(`tool_choice: Input tag '${c?.type}' found using 'type' does not match any of the expected tags: 'auto', 'any', 'tool', 'none'`);
    }
    if (c.type === "tool" && typeof c.name !== "string") throw required("tool_choice.tool.name");
    if (!(Array.isArray(body.tools) && body.tools.length > 0)) throw invalid("tool_choice may only be specified while providing tools.");
  }
}

// The text of the turn the model answers: the last message when it is the
// user's, tool results included.
function lastUserText(body) {
  const turns = Array.isArray(body?.messages) ? body.messages.filter((t) => t?.role !== "system") : [];
  const m = turns.at(-1);
  if (m?.role !== "user") return "";
  if (typeof m.content === "string") return m.content;
  const texts = [];
  for (const b of m.content) {
    if (b?.type === "text") texts.push(b.text);
    if (b?.type === "tool_result" && typeof b.content === "string") texts.push(b.content);
    if (b?.type === "tool_result" && Array.isArray(b.content)) texts.push(...b.content.filter((c) => c?.type === "text").map((c) => c.text));
  }
  return texts.join("\n");
}

function newID(prefix) {
  return prefix + randomBytes(18).toString("base64url").replace(/[-_]/g, "x").slice(0, 24);
}

function event(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

async function messages(ctx) {
  const body = ctx.body;
  validateMessagesRequest(body, ctx.req.headers);
  if (!MODELS.anthropic.chat.includes(body.model)) throw refuse(404, `model: ${body.model}`, { type: "not_found_error" });
  checkModelThinking(body);
  const fault = ctx.fault(lastUserText(body));
  const tools = Array.isArray(body.tools) ? body.tools.filter((t) => t.type === undefined || t.type === "custom") : [];
  const calls = fault.tools
    ? tools.slice(0, fault.tools).map((t, i) => ({ type: "tool_use", id: newID("toolu_"), name: t.name, input: toolArguments(i) }))
    : [];
  const id = newID("msg_");
  const u = usageOf("anthropic", fault.fill !== undefined ? { ...fault, output: body.max_tokens } : fault);
  // Asked for cache counts, message_delta carries the whole usage so far,
  // as the provider's later streams do; else only the output.
  const cached = u.cache_read_input_tokens > 0 || u.cache_creation_input_tokens > 0;
  const stopReason = calls.length ? "tool_use" : "end_turn";
  const json = (body.output_config?.format ?? body.output_format)?.type === "json_schema";
  if (body.stream === true) {
    const chunks = [
      event("message_start", {
        type: "message_start",
        message: {
          id, type: "message", role: "assistant", model: body.model, content: [], stop_reason: null, stop_sequence: null,
          usage: { ...u, output_tokens: 1, service_tier: "standard" },
        },
      }),
    ];
    let index = 0;
    if (fault.thought !== undefined) {
      chunks.push(event("content_block_start", { type: "content_block_start", index, content_block: { type: "thinking", thinking: "" } }));
      chunks.push(event("content_block_delta", { type: "content_block_delta", index, delta: { type: "thinking_delta", thinking: fault.thought } }));
      chunks.push(event("content_block_delta", { type: "content_block_delta", index, delta: { type: "signature_delta", signature: THINKING_SIGNATURE } }));
      chunks.push(event("content_block_stop", { type: "content_block_stop", index }));
      index += 1;
      chunks.push(event("content_block_start", { type: "content_block_start", index, content_block: { type: "redacted_thinking", data: REDACTED_THINKING } }));
      chunks.push(event("content_block_stop", { type: "content_block_stop", index }));
      index += 1;
    }
    const text = calls.length ? [TOOL_PREAMBLE.anthropic] : answerPieces(json);
    chunks.push(event("content_block_start", { type: "content_block_start", index, content_block: { type: "text", text: "" } }));
    chunks.push(event("ping", { type: "ping" }));
    for (const piece of text) {
      chunks.push(event("content_block_delta", { type: "content_block_delta", index, delta: { type: "text_delta", text: piece } }));
    }
    chunks.push(event("content_block_stop", { type: "content_block_stop", index }));
    for (const call of calls) {
      index += 1;
      chunks.push(event("content_block_start", { type: "content_block_start", index, content_block: { type: "tool_use", id: call.id, name: call.name, input: {} } }));
      chunks.push(event("content_block_delta", { type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: "" } }));
      for (const piece of splitText(JSON.stringify(call.input), ARGUMENT_PIECES)) {
        chunks.push(event("content_block_delta", { type: "content_block_delta", index, delta: { type: "input_json_delta", partial_json: piece } }));
      }
      chunks.push(event("content_block_stop", { type: "content_block_stop", index }));
    }
    chunks.push(event("message_delta", { type: "message_delta", delta: { stop_reason: stopReason, stop_sequence: null }, usage: cached ? { input_tokens: u.input_tokens, cache_creation_input_tokens: u.cache_creation_input_tokens, cache_read_input_tokens: u.cache_read_input_tokens, output_tokens: u.output_tokens } : { output_tokens: u.output_tokens } }));
    chunks.push(event("message_stop", { type: "message_stop" }));
    const errorChunk = event("error", { type: "error", error: { type: "overloaded_error", message: "Overloaded" } });
    return ctx.stream(chunks, { contentType: "text/event-stream; charset=utf-8", errorChunk });
  }
  const content = calls.length ? [{ type: "text", text: TOOL_PREAMBLE.anthropic }, ...calls] : [{ type: "text", text: answerText(json) }];
  if (fault.thought !== undefined) {
    content.unshift({ type: "thinking", thinking: fault.thought, signature: THINKING_SIGNATURE }, { type: "redacted_thinking", data: REDACTED_THINKING });
  }
  return ctx.json(200, {
    id,
    type: "message",
    role: "assistant",
    model: body.model,
    content,
    stop_reason: stopReason,
    stop_sequence: null,
    usage: { ...u, service_tier: "standard" },
  });
}

function listModels(ctx) {
  const created = new Date(MODEL_CREATED * 1000).toISOString().replace(/\.\d+Z$/, "Z");
  const ids = MODELS.anthropic.chat;
  return ctx.json(200, {
    data: ids.map((id) => ({ type: "model", id, display_name: id.replace(/-/g, " "), created_at: created })),
    has_more: false,
    first_id: ids[0],
    last_id: ids[ids.length - 1],
  });
}

const STATUS_TYPES = {
  400: "invalid_request_error",
  401: "authentication_error",
  403: "permission_error",
  404: "not_found_error",
  413: "request_too_large",
  429: "rate_limit_error",
  500: "api_error",
  529: "overloaded_error",
};

const STATUS_TEXTS = {
  429: "Number of request tokens has exceeded your per-minute rate limit.",
  500: "Internal server error",
  529: "Overloaded",
};

export default {
  name: "anthropic",
  defaultKey: "sk-ant-fake-8d2e4c6a0b1f3579",
  baseURL: (origin) => origin,

  // The key comes in x-api-key, or (as the current SDK sends it) as a
  // bearer token.
  authenticate(req, url, key) {
    const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? "");
    const given = req.headers["x-api-key"] || bearer?.[1];
    if (!given) throw refuse(401, "x-api-key header is required", { type: "authentication_error" });
    if (given !== key) throw refuse(401, "invalid x-api-key", { type: "authentication_error" });
    const version = req.headers["anthropic-version"];
    if (!version) throw refuse(400, "anthropic-version: header is required", { type: "invalid_request_error" });
    if (!/^\d{4}-\d{2}-\d{2}$/.test(version)) {
      throw refuse(400, `anthropic-version: invalid version ${JSON.stringify(version)}`, { type: "invalid_request_error" });
    }
  },

  parseJSON(raw) {
    try {
      return JSON.parse(raw.toString("utf8"));
    } catch (e) {
      throw refuse(400, `There was an issue with your request body: invalid JSON: ${e.message}`, { type: "invalid_request_error" });
    }
  },

  notFound() {
    return refuse(404, "Not Found", { type: "not_found_error" });
  },

  tooLarge() {
    return refuse(413, "Request exceeds the maximum allowed number of bytes.", { type: "request_too_large" });
  },

  faultRefusal(fault) {
    const headers = fault.status === 429 ? { "retry-after": String(fault.retryAfter ?? 1) } : {};
    return refuse(fault.status, fault.message ?? STATUS_TEXTS[fault.status] ?? `Upstream answered ${fault.status}.`, {
      type: STATUS_TYPES[fault.status] ?? "api_error",
      headers,
    });
  },

  errorResponse(r) {
    const requestId = newID("req_");
    return {
      status: r.status,
      headers: { "request-id": requestId, ...(r.extra.headers ?? {}) },
      body: { type: "error", error: { type: r.extra.type ?? "api_error", message: r.message }, request_id: requestId },
    };
  },

  routes: [
    { method: "POST", path: /^\/v1\/messages$/, json: true, handle: messages },
    { method: "GET", path: /^\/v1\/models$/, json: false, handle: listModels },
  ],
};
