// A fast OpenAI-format upstream for the load benchmark: answers POST
// /v1/chat/completions from prepared bytes, whole or streamed (a number of
// content events a fixed time apart, then the usage chunk and [DONE]),
// with several worker processes on one port. It checks the key and nothing
// else: the strict fakes of the end-to-end tests check the format.
//
//   node fast-upstream.mjs <port> [workers]
//
// Environment: QV_BENCH_UPSTREAM_KEY (the key to accept),
// QV_BENCH_EVENTS (content events per stream, 64),
// QV_BENCH_EVENT_GAP_MS (time between them, 20).
// Prints "ready <port>" once every worker listens.
//
// Started with an IPC channel, it records when each chat request arrives
// (wall clock, microseconds) between the messages {record: true} and
// {record: false}; the latter is answered with {arrivals: [...]}. The
// benchmark lines these up with Redis's log of the same calls.

import cluster from "node:cluster";
import { createServer } from "node:http";

const port = Number(process.argv[2] || 0);
const workers = Number(process.argv[3] || 4);
const key = process.env.QV_BENCH_UPSTREAM_KEY || "sk-bench-upstream";
const events = Number(process.env.QV_BENCH_EVENTS || 64);
const gap = Number(process.env.QV_BENCH_EVENT_GAP_MS || 20);

const USAGE = { prompt_tokens: 31, completion_tokens: 17, total_tokens: 48 };

// Workers accept their connections themselves, without a hand-off through
// the primary process.
cluster.schedulingPolicy = cluster.SCHED_NONE;

if (cluster.isPrimary) {
  let ready = 0;
  for (let i = 0; i < workers; i++) {
    cluster.fork().on("message", (m) => {
      if (m === "listening" && ++ready === workers) console.log(`ready ${port}`);
    });
  }
  // Recording: the workers' arrival times, collected here.
  let arrivals = [];
  let pending = 0;
  const broadcast = (m) => {
    for (const w of Object.values(cluster.workers)) w.send(m);
  };
  cluster.on("message", (_, m) => {
    if (m?.arrivals) {
      arrivals.push(...m.arrivals);
      if (--pending === 0) {
        process.send?.({ arrivals: arrivals.sort((a, b) => a - b) });
        arrivals = [];
      }
    }
  });
  process.on("message", (m) => {
    if (m?.record === true) broadcast({ record: true });
    if (m?.record === false) {
      pending = Object.keys(cluster.workers).length;
      broadcast({ record: false });
    }
  });
  const stop = () => {
    for (const w of Object.values(cluster.workers)) w.kill();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
} else {
  const created = Math.floor(Date.now() / 1000);
  const whole = Buffer.from(
    JSON.stringify({
      id: "chatcmpl-bench",
      object: "chat.completion",
      created,
      model: "gpt-4o-mini",
      choices: [{ index: 0, message: { role: "assistant", content: "Hello from the benchmark upstream." }, finish_reason: "stop" }],
      usage: USAGE,
    }),
  );
  const chunk = (delta, finish) =>
    Buffer.from(`data: ${JSON.stringify({ id: "chatcmpl-bench", object: "chat.completion.chunk", created, model: "gpt-4o-mini", choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`);
  const opening = chunk({ role: "assistant", content: "" }, null);
  const piece = chunk({ content: "word " }, null);
  const closing = Buffer.concat([
    chunk({}, "stop"),
    Buffer.from(`data: ${JSON.stringify({ id: "chatcmpl-bench", object: "chat.completion.chunk", created, model: "gpt-4o-mini", choices: [], usage: USAGE })}\n\n`),
    Buffer.from("data: [DONE]\n\n"),
  ]);
  const unauthorized = Buffer.from(JSON.stringify({ error: { message: "Incorrect API key provided.", type: "invalid_request_error", param: null, code: "invalid_api_key" } }));

  let recorded = null;
  process.on("message", (m) => {
    if (m?.record === true) recorded = [];
    if (m?.record === false) {
      process.send({ arrivals: recorded ?? [] });
      recorded = null;
    }
  });

  const server = createServer((req, res) => {
    if (recorded) recorded.push(Math.round((performance.timeOrigin + performance.now()) * 1000));
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => {
      if (req.method !== "POST" || !req.url.startsWith("/v1/chat/completions")) {
        res.writeHead(404).end();
        return;
      }
      if (req.headers.authorization !== `Bearer ${key}`) {
        res.writeHead(401, { "content-type": "application/json", "content-length": unauthorized.length }).end(unauthorized);
        return;
      }
      const body = Buffer.concat(parts).toString("utf8");
      if (!/"stream"\s*:\s*true/.test(body)) {
        res.writeHead(200, { "content-type": "application/json", "content-length": whole.length }).end(whole);
        return;
      }
      res.writeHead(200, { "content-type": "text/event-stream; charset=utf-8", "cache-control": "no-cache" });
      res.write(opening);
      let sent = 0;
      const timer = setInterval(() => {
        if (sent === events) {
          clearInterval(timer);
          res.end(closing);
          return;
        }
        res.write(piece);
        sent += 1;
      }, gap);
      res.on("close", () => clearInterval(timer));
    });
  });
  server.keepAliveTimeout = 120_000;
  server.requestTimeout = 0;
  // Thousands of streams open at once: a short accept queue would turn
  // into connect retries of a second and more.
  server.listen({ port, host: "127.0.0.1", backlog: 4096 }, () => process.send("listening"));
}
