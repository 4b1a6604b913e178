// The coding agents people point at a gateway by changing a base URL, run
// with their default settings against `quorvel serve` and the strict fake
// upstreams: Claude Code (Anthropic messages), Gemini CLI (Google
// generateContent), Qwen Code and opencode (OpenAI chat completions), each
// with a one-turn and a tool-using prompt on models of every upstream
// format, reasoning models and a modern model name among them; and Codex,
// which speaks only the Responses API the gateway does not serve.
//
// Each agent runs in a network namespace of its own (unshare -n) where
// nothing but loopback exists; a recorder between it and the gateway keeps
// what it sent and what it got. Where no namespace can be made, the agent
// runs with every proxy variable pointing at a closed port instead.
//
// For every call the suite compares what the upstream received with what
// the agent sent (the whole body for the agent's own format; for another
// format the tools, the thinking and effort asks in the target's words and
// the sampling hints), and the usage row with the fake's counts.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest, createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { ANSWER_TEXT } from "../lib/fakes/scenario.mjs";
import { chatModelSlug, FAKE_OF } from "../lib/harness/fixtures.mjs";
import { expectBilled, explained, useRun } from "../gateway/support.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const MODULES = join(HERE, "node_modules");
const SANDBOX = join(HERE, "sandbox.mjs");
// Where an agent inside its namespace finds the gateway.
const INSIDE_PORT = 18080;
// Generous: Gemini CLI alone took over three minutes on a busy machine.
const AGENT_TIMEOUT_MS = 480_000;

const REASONING = ["TEXT", "TOOL", "REASONING"];
const EXTRA = [
  { slug: "o3-mini", format: "openai", remote: "o3-mini", capabilities: REASONING, rateIn: "1100", rateOut: "4400", routed: true },
  { slug: "claude-opus-4-8", format: "anthropic", remote: "claude-opus-4-8", capabilities: REASONING, rateIn: "5000", rateOut: "25000", routed: true },
  { slug: "gemini-3-pro-preview", format: "google", remote: "gemini-3-pro-preview", capabilities: REASONING, rateIn: "2000", rateOut: "12000", routed: true },
];

// Agents ask for long answers (up to 32,000 tokens), which the calls hold
// credit for.
const run = useRun({ fixtures: { extraModels: EXTRA, balance: "100000.000000" } });

// The upstream format of each model the agents are pointed at.
function formatOf(slug) {
  const extra = EXTRA.find((m) => m.slug === slug);
  if (extra) return extra.format;
  return slug.replace(/^e2e-chat-/, "");
}

const PLATFORM = `${process.platform}-${process.arch}`;

// How each agent is started and pointed at the gateway (`base`, without a
// path), with its own home folder for what it writes.
const AGENTS = {
  claude: {
    protocol: "anthropic",
    // The platform binary the package's install script would have copied.
    bin: join(MODULES, `@anthropic-ai/claude-code-${PLATFORM}`, "claude"),
    args: (prompt, model) => ["-p", prompt, "--model", model, "--output-format", "json", "--max-turns", "4"],
    env: ({ base, key }) => ({ ANTHROPIC_BASE_URL: base, ANTHROPIC_API_KEY: key }),
  },
  gemini: {
    protocol: "google",
    bin: join(MODULES, ".bin", "gemini"),
    args: (prompt, model) => ["-p", prompt, "-m", model],
    // A base URL alone selects the CLI's "gateway" sign-in, which its
    // non-interactive mode refuses; the key sign-in honours the URL too.
    prepare: ({ home }) => writeJSON(join(home, ".gemini", "settings.json"), { security: { auth: { selectedType: "gemini-api-key" } } }),
    env: ({ base, key }) => ({ GEMINI_API_KEY: key, GOOGLE_GEMINI_BASE_URL: base, GEMINI_CLI_TRUST_WORKSPACE: "true" }),
  },
  qwen: {
    protocol: "openai",
    bin: join(MODULES, ".bin", "qwen"),
    args: (prompt) => ["-p", prompt],
    env: ({ base, key, model }) => ({ OPENAI_API_KEY: key, OPENAI_BASE_URL: `${base}/v1`, OPENAI_MODEL: model }),
  },
  opencode: {
    protocol: "openai",
    bin: join(MODULES, `opencode-${PLATFORM}`, "bin", "opencode"),
    args: (prompt, model) => ["run", prompt, "-m", `gw/${model}`],
    prepare: ({ home, base, key, model }) =>
      writeJSON(join(home, ".config", "opencode", "opencode.json"), {
        $schema: "https://opencode.ai/config.json",
        provider: {
          gw: { npm: "@ai-sdk/openai-compatible", name: "Gateway", options: { baseURL: `${base}/v1`, apiKey: key }, models: { [model]: { name: model } } },
        },
        autoupdate: false,
        share: "disabled",
      }),
    env: ({ home }) => ({ XDG_CONFIG_HOME: join(home, ".config"), XDG_DATA_HOME: join(home, ".local", "share"), XDG_CACHE_HOME: join(home, ".cache"), XDG_STATE_HOME: join(home, ".local", "state") }),
  },
  codex: {
    protocol: "openai",
    bin: join(MODULES, ".bin", "codex"),
    args: (prompt) => ["exec", "--skip-git-repo-check", prompt],
    prepare: ({ home, base, model }) => {
      mkdirSync(join(home, ".codex"), { recursive: true });
      writeFileSync(
        join(home, ".codex", "config.toml"),
        `model = "${model}"\nmodel_provider = "gw"\n\n[model_providers.gw]\nname = "Gateway"\nbase_url = "${base}/v1"\nenv_key = "GW_API_KEY"\n`,
      );
    },
    env: ({ home, key }) => ({ CODEX_HOME: join(home, ".codex"), GW_API_KEY: key }),
  },
};

function writeJSON(file, value) {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, JSON.stringify(value, null, 2));
}

// Whether an agent can be given a network namespace of its own here.
const SANDBOXED = spawnSync("unshare", ["-n", "ip", "link", "set", "lo", "up"]).status === 0;

// Sits between the agents and the gateway: forwards every request as it
// came and the answer as it streams, and keeps both, with the fakes'
// request counter before and after, so each call can be paired with what
// reached the upstream.
class Recorder {
  constructor(gatewayURL, fakes) {
    this.target = new URL(gatewayURL);
    this.fakes = fakes;
    this.entries = [];
    this.server = createServer((req, res) => this.forward(req, res));
    this.server.requestTimeout = 0;
  }

  async listen(where) {
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(where, resolve);
    });
  }

  async forward(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const entry = { method: req.method, url: req.url, headers: req.headers, text: body.toString("utf8"), before: this.fakes.recorder.seq };
    this.entries.push(entry);
    const headers = { ...req.headers, host: this.target.host };
    const upstream = httpRequest({ host: this.target.hostname, port: this.target.port, method: req.method, path: req.url, headers }, (answer) => {
      entry.status = answer.statusCode;
      entry.answerHeaders = answer.headers;
      res.writeHead(answer.statusCode, answer.headers);
      const parts = [];
      answer.on("data", (d) => {
        parts.push(d);
        res.write(d);
      });
      answer.on("end", () => {
        entry.answer = Buffer.concat(parts).toString("utf8");
        entry.after = this.fakes.recorder.seq;
        res.end();
      });
    });
    upstream.on("error", (err) => {
      entry.error = String(err);
      res.destroy();
    });
    upstream.end(body);
  }

  since(n) {
    return this.entries.slice(n);
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}

let recorder;
let socketDir;

async function recorderReady() {
  if (recorder) return recorder;
  recorder = new Recorder(run.gw.url, run.fakes);
  socketDir = mkdtempSync(join(tmpdir(), "qv-agents-"));
  if (SANDBOXED) {
    await recorder.listen(join(socketDir, "gateway.sock"));
  } else {
    await recorder.listen({ host: "127.0.0.1", port: 0 });
  }
  return recorder;
}

// Runs one agent on one prompt; gives its exit, its output and what it
// sent through the recorder.
async function runAgent(name, { prompt, model }) {
  const agent = AGENTS[name];
  const rec = await recorderReady();
  const home = mkdtempSync(join(tmpdir(), `qv-agent-${name}-`));
  const work = join(home, "work");
  mkdirSync(work);
  const base = SANDBOXED ? `http://127.0.0.1:${INSIDE_PORT}` : `http://127.0.0.1:${rec.server.address().port}`;
  const key = run.gw.key;
  agent.prepare?.({ home, base, key, model });
  const env = { PATH: process.env.PATH, LANG: "C.UTF-8", HOME: home, ...agent.env({ base, key, model, home }) };
  if (!SANDBOXED) {
    // Nothing but loopback: every proxy is a closed port.
    const closed = "http://127.0.0.1:9";
    Object.assign(env, { HTTP_PROXY: closed, HTTPS_PROXY: closed, ALL_PROXY: closed, http_proxy: closed, https_proxy: closed, all_proxy: closed, NO_PROXY: "127.0.0.1,localhost", no_proxy: "127.0.0.1,localhost" });
  }
  const argv = SANDBOXED
    ? ["unshare", "-n", process.execPath, SANDBOX, String(INSIDE_PORT), join(socketDir, "gateway.sock"), agent.bin, ...agent.args(prompt, model)]
    : [agent.bin, ...agent.args(prompt, model)];
  const first = rec.entries.length;
  try {
    const outcome = await new Promise((resolve, reject) => {
      const child = spawn(argv[0], argv.slice(1), { cwd: work, env, stdio: ["ignore", "pipe", "pipe"] });
      let stdout = "";
      let stderr = "";
      child.stdout.on("data", (d) => (stdout += d));
      child.stderr.on("data", (d) => (stderr += d));
      const timer = setTimeout(() => child.kill("SIGKILL"), AGENT_TIMEOUT_MS);
      child.on("error", reject);
      child.on("close", (code, signal) => {
        clearTimeout(timer);
        resolve({ code, signal, stdout, stderr });
      });
    });
    // An answer's last bytes may still be on their way through the recorder.
    await new Promise((resolve) => setTimeout(resolve, 50));
    return { ...outcome, sent: rec.since(first) };
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

// ---- reading the three formats ----

const CHAT_PATHS = [/^\/v1\/messages(\?|$)/, /^\/v1\/chat\/completions(\?|$)/, /^\/v1beta\/models\/[^/:]+:(generateContent|streamGenerateContent)/];

function isChat(entry) {
  return entry.method === "POST" && CHAT_PATHS.some((p) => p.test(entry.url));
}

function modelOfCall(protocol, entry, body) {
  if (protocol === "google") return decodeURIComponent(/^\/v1beta\/models\/([^/:]+):/.exec(entry.url)[1]);
  return body.model;
}

function streamedCall(protocol, entry, body) {
  return protocol === "google" ? entry.url.includes(":streamGenerateContent") : body.stream === true;
}

// The tools a body shows the model (an Anthropic tool deferred to a tool
// search is not shown).
function toolNames(format, body) {
  switch (format) {
    case "openai": return (body.tools ?? []).map((t) => t.function?.name ?? t.custom?.name).sort();
    case "anthropic": return (body.tools ?? []).filter((t) => !t.defer_loading).map((t) => t.name).sort();
    case "google": return (body.tools ?? []).flatMap((t) => (t.functionDeclarations ?? []).map((d) => d.name)).sort();
  }
  throw new Error(format);
}

// What a body asks of the model's thinking, in its format's own members.
function thinkingOf(format, body) {
  switch (format) {
    case "openai": return { reasoning_effort: body.reasoning_effort };
    case "anthropic": return { thinking: body.thinking, effort: body.output_config?.effort };
    case "google": return { thinkingConfig: body.generationConfig?.thinkingConfig };
  }
  throw new Error(format);
}

// The sampling hints of a body, in neutral names.
function samplingOf(format, body) {
  const g = body.generationConfig ?? {};
  switch (format) {
    case "openai": return { temperature: body.temperature, top_p: body.top_p, top_k: body.top_k };
    case "anthropic": return { temperature: body.temperature, top_p: body.top_p, top_k: body.top_k };
    case "google": return { temperature: g.temperature, top_p: g.topP, top_k: g.topK };
  }
  throw new Error(format);
}

function withoutModel(body) {
  const { model, ...rest } = body;
  return rest;
}

// Whether a request body holds the result of a call of the tool `name`,
// paired with that call in the body's own format (by id, or by name where
// the format pairs by name).
function answersCall(format, body, name) {
  switch (format) {
    case "openai": {
      const ids = body.messages.flatMap((m) => m.tool_calls ?? []).filter((c) => c.function?.name === name).map((c) => c.id);
      return body.messages.some((m) => m.role === "tool" && ids.includes(m.tool_call_id));
    }
    case "anthropic": {
      const blocks = body.messages.flatMap((m) => (Array.isArray(m.content) ? m.content : []));
      const ids = blocks.filter((b) => b.type === "tool_use" && b.name === name).map((b) => b.id);
      return blocks.some((b) => b.type === "tool_result" && ids.includes(b.tool_use_id));
    }
    case "google": return body.contents.some((c) => c.parts.some((p) => p.functionResponse?.name === name));
  }
  throw new Error(format);
}

// The tool calls the fake made in its answer to a request (from what the
// recorder saw the gateway send back, in the agent's format).
function callsAnswered(protocol, entry) {
  const calls = [];
  const events = entry.answer.split(/\r?\n/).filter((l) => l.startsWith("data:")).map((l) => l.slice(5).trim()).filter((d) => d && d !== "[DONE]");
  const docs = events.length ? events.map((d) => JSON.parse(d)) : [JSON.parse(entry.answer)];
  for (const d of docs) {
    if (protocol === "openai") {
      const msg = d.choices?.[0]?.message ?? d.choices?.[0]?.delta;
      for (const c of msg?.tool_calls ?? []) if (c.id) calls.push({ id: c.id, name: c.function?.name });
    } else if (protocol === "anthropic") {
      const blocks = d.content ?? (d.content_block ? [d.content_block] : []);
      for (const b of blocks) if (b.type === "tool_use") calls.push({ id: b.id, name: b.name });
    } else {
      for (const p of d.candidates?.[0]?.content?.parts ?? []) if (p.functionCall) calls.push({ id: p.functionCall.id, name: p.functionCall.name });
    }
  }
  return calls;
}

// The body the agent sent with the output limit the gateway adds when the
// agent named none: a positive whole number of tokens, no more than the
// model's default output limit.
function withHeldLimit(protocol, sent, got) {
  const held = (n) => {
    assert.ok(Number.isInteger(n) && n > 0 && n <= 4096, `the gateway's output limit: ${n}`);
    return n;
  };
  if (protocol === "google" && sent.generationConfig?.maxOutputTokens === undefined) {
    return { ...sent, generationConfig: { ...sent.generationConfig, maxOutputTokens: held(got.generationConfig?.maxOutputTokens) } };
  }
  if (protocol === "openai" && sent.max_tokens === undefined && sent.max_completion_tokens === undefined) {
    return { ...sent, max_completion_tokens: held(got.max_completion_tokens) };
  }
  return sent;
}

// ---- the checks of one run ----

// Every call the agent made: answered 200, paired with exactly one request
// the upstream accepted, carried as the pair of formats requires, and
// billed once with the fake's counts. Gives the pairs.
async function checkCalls(name, slug, result, expectations) {
  const agent = AGENTS[name];
  const format = formatOf(slug);
  const calls = result.sent.filter(isChat);
  assert.ok(calls.length > 0, `${name} made no chat call; it said:\n${result.stdout}\n${result.stderr}`);
  const pairs = [];
  for (const entry of calls) {
    const sent = JSON.parse(entry.text);
    assert.equal(modelOfCall(agent.protocol, entry, sent), slug, `${name} asked for the model it was given`);
    assert.equal(entry.status, 200, `${entry.method} ${entry.url} answered ${entry.status}: ${entry.answer}`);
    const upstream = run.fakes.requests({ format: FAKE_OF[format] }).filter((r) => r.seq > entry.before && r.seq <= entry.after && r.method === "POST");
    assert.equal(upstream.length, 1, `one upstream request for ${entry.url}, got ${upstream.length}`);
    const received = upstream[0];
    assert.equal(received.refusal, undefined, `the ${format} fake accepted it: ${received.refusal}`);
    const got = received.body;
    if (agent.protocol === FAKE_OF[format]) {
      // The agent's own format: everything it sent, only the model renamed
      // and, where it named no output limit, the one the gateway holds.
      assert.deepEqual(withoutModel(got), withoutModel(withHeldLimit(agent.protocol, sent, got)), "the body is relayed as sent");
      if (format === "anthropic") {
        assert.equal(received.headers["anthropic-beta"], entry.headers["anthropic-beta"], "anthropic-beta as sent");
        assert.equal(received.headers["anthropic-version"], entry.headers["anthropic-version"], "anthropic-version as sent");
      }
    } else {
      assert.deepEqual(toolNames(FAKE_OF[format], got), toolNames(agent.protocol, sent), "every tool is declared upstream");
      assert.deepEqual(thinkingOf(FAKE_OF[format], got), { ...thinkingOf(FAKE_OF[format], {}), ...expectations.thinking }, "thinking and effort in the target's words");
      const hints = samplingOf(agent.protocol, sent);
      const carried = samplingOf(FAKE_OF[format], got);
      for (const hint of ["temperature", "top_p"]) {
        if (hints[hint] !== undefined) assert.equal(carried[hint], hints[hint], `${hint} carried`);
      }
      const omitted = entry.answerHeaders["x-omitted-params"];
      if (hints.top_k !== undefined && FAKE_OF[format] === "openai") {
        assert.equal(carried.top_k, undefined, "top_k has no knob upstream");
        assert.equal(omitted, expectations.omitted, "the answer names the hint left out");
      } else {
        if (hints.top_k !== undefined) assert.equal(carried.top_k, hints.top_k, "top_k carried");
        assert.equal(omitted, undefined, "nothing was left out");
      }
    }
    await expectBilled(run.gw, entry.answerHeaders["x-request-id"], { slug, format, streamed: streamedCall(agent.protocol, entry, sent) });
    pairs.push({ entry, sent, got });
  }
  return pairs;
}

// The prompts: one turn, and one where the model calls the agent's first
// tool (with arguments no real tool takes, so the agent answers with an
// error result) and then answers.
const ONE_TURN = "Say hello to the gateway.";
const TOOL_TURN = "Look this up for me [[fake tools=1]]";

// Agent, model, and what a model of another format must be asked for the
// agent's own thinking and effort asks (those members' values; absent ones
// left out), with the header naming a hint left out.
const MATRIX = [
  // Claude Code asks for adaptive thinking with its thoughts omitted, at
  // high effort.
  ["claude", "claude-opus-4-8", {}],
  ["claude", "o3-mini", { thinking: { reasoning_effort: "high" } }],
  ["claude", "gemini-3-pro-preview", { thinking: { thinkingConfig: { thinkingLevel: "HIGH", includeThoughts: false } } }],
  ["claude", chatModelSlug("openai"), { thinking: {} }],
  // Gemini CLI asks for thoughts if any, and sends topK.
  ["gemini", chatModelSlug("google"), {}],
  ["gemini", "o3-mini", { thinking: {}, omitted: "generationConfig.topK" }],
  ["gemini", "claude-opus-4-8", { thinking: {} }],
  ["qwen", chatModelSlug("openai"), {}],
  ["qwen", "claude-opus-4-8", { thinking: {} }],
  ["qwen", chatModelSlug("google"), { thinking: {} }],
  ["opencode", chatModelSlug("openai"), {}],
  ["opencode", chatModelSlug("anthropic"), { thinking: {} }],
  ["opencode", "gemini-3-pro-preview", { thinking: {} }],
];

describe(`coding agents (${SANDBOXED ? "each in a network namespace with loopback only" : "proxies pointed at a closed port"})`, () => {
  for (const [name, slug, expectations] of MATRIX) {
    test(`${name} on ${slug} (${formatOf(slug)} upstream): one turn`, () => explained(run, async () => {
      const result = await runAgent(name, { prompt: ONE_TURN, model: slug });
      assert.equal(result.code, 0, `${name} ended with ${result.code ?? result.signal}:\n${result.stdout}\n${result.stderr}`);
      assert.ok(result.stdout.includes(ANSWER_TEXT), `${name} showed the answer:\n${result.stdout}`);
      await checkCalls(name, slug, result, expectations);
    }));

    test(`${name} on ${slug} (${formatOf(slug)} upstream): a tool round trip`, () => explained(run, async () => {
      const result = await runAgent(name, { prompt: TOOL_TURN, model: slug });
      assert.equal(result.code, 0, `${name} ended with ${result.code ?? result.signal}:\n${result.stdout}\n${result.stderr}`);
      const pairs = await checkCalls(name, slug, result, expectations);
      // The call the fake made reached the agent, and its result went back
      // upstream in the next request.
      const at = pairs.findIndex((p) => callsAnswered(AGENTS[name].protocol, p.entry).length > 0);
      assert.ok(at >= 0 && at + 1 < pairs.length, `${name} got a tool call and called again (${pairs.length} calls):\n${result.stdout}\n${result.stderr}`);
      const [call] = callsAnswered(AGENTS[name].protocol, pairs[at].entry);
      assert.ok(answersCall(AGENTS[name].protocol, pairs[at + 1].sent, call.name), `${name} answered the call ${call.name}`);
      assert.ok(answersCall(FAKE_OF[formatOf(slug)], pairs[at + 1].got, call.name), "the result reached the upstream in its shape");
      assert.ok(result.stdout.includes(ANSWER_TEXT), `${name} showed the final answer:\n${result.stdout}`);
    }));
  }

  test("codex: the Responses API is not served, said once in its own error shape, never retried as a fault", () => explained(run, async () => {
    const seq = run.fakes.recorder.seq;
    const rows = (await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length;
    const result = await runAgent("codex", { prompt: ONE_TURN, model: "o3-mini" });
    assert.notEqual(result.code, 0, "codex cannot work without the Responses API");
    const calls = result.sent.filter((e) => e.url.startsWith("/v1/"));
    assert.ok(calls.length > 0, `codex called the gateway:\n${result.stderr}`);
    for (const e of calls) {
      assert.deepEqual([e.method, e.url, e.status], ["POST", "/v1/responses", 404]);
      const body = JSON.parse(e.answer);
      assert.equal(body.error.type, "invalid_request_error");
      assert.match(body.error.message, /POST \/v1\/chat\/completions/);
    }
    // Codex reconnects a few times on any failed stream; a 5xx made it try
    // dozens of times.
    assert.ok(calls.length <= 6, `codex gave up after ${calls.length} calls`);
    assert.match(result.stdout + result.stderr, /tidak dilayani/);
    assert.deepEqual(run.fakes.requests({ since: seq }), [], "nothing reached an upstream");
    assert.equal((await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length, rows, "nothing was billed");
  }));

  after(async () => {
    await recorder?.close();
    if (socketDir) rmSync(socketDir, { recursive: true, force: true });
  });
});
