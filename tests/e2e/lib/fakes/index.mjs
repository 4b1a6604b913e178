// Fake upstream providers on loopback, one HTTP server per wire format in
// this process, sharing one record of every request they received.
//
//   const fakes = await startFakes();            // openai, anthropic, google
//   fakes.openai.baseURL, fakes.openai.key        // what an SDK or an account uses
//   fakes.requests({ format: "anthropic" })       // what arrived, in order
//   await fakes.close();
//
// Each server also answers a control API under /__fake/ (GET and DELETE
// /__fake/requests, POST and DELETE /__fake/faults, GET /__fake/health), so
// a process that did not start the fakes can read and steer them.

import { createServer } from "node:http";

import anthropic from "./anthropic.mjs";
import { FaultQueue, faultMarker, parseFaultSpec, sleep } from "./faults.mjs";
import google from "./google.mjs";
import { Recorder, Refusal, readBody, sendJSON, sendStream } from "./http.mjs";
import openai from "./openai.mjs";

export const FORMATS = { openai, anthropic, google };

export { FaultQueue, parseFaultSpec };

function headersOf(req) {
  const out = {};
  for (const [k, v] of Object.entries(req.headers)) out[k] = v;
  return out;
}

class Fake {
  constructor(format, { key, recorder, host }) {
    this.format = format;
    this.name = format.name;
    this.key = key ?? format.defaultKey;
    this.recorder = recorder;
    this.host = host;
    this.faults = new FaultQueue();
    this.server = createServer((req, res) => {
      this.handle(req, res).catch((err) => {
        console.error(`fake ${this.name}: ${err.stack || err}`);
        if (!res.headersSent) {
          res.writeHead(500, { "content-type": "text/plain" });
          res.end(String(err));
        } else {
          res.destroy();
        }
      });
    });
    // Streams may stay open for long; the fake never times them out.
    this.server.requestTimeout = 0;
    this.server.keepAliveTimeout = 60_000;
  }

  async listen(port = 0) {
    await new Promise((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(port, this.host, resolve);
    });
    this.port = this.server.address().port;
    this.origin = `http://${this.host}:${this.port}`;
    this.baseURL = this.format.baseURL(this.origin);
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }

  async handle(req, res) {
    const url = new URL(req.url, `http://${req.headers.host || this.host}`);
    if (url.pathname.startsWith("/__fake/")) return this.control(req, res, url);
    const entry = this.recorder.add({
      format: this.name,
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: headersOf(req),
    });
    try {
      const raw = await readBody(req);
      if (raw === null) throw this.format.tooLarge();
      entry.rawBody = raw.toString("utf8");
      const route = this.format.routes.find((r) => r.method === req.method && r.path.test(url.pathname));
      // Keys are checked before anything else, as the providers do.
      this.format.authenticate(req, url, this.key);
      if (!route) throw this.format.notFound(req.method, url.pathname);
      const body = route.json ? this.format.parseJSON(raw) : undefined;
      entry.body = body;
      const ctx = this.context(req, res, url, route, body, entry);
      const outcome = await route.handle(ctx);
      entry.status = 200;
      Object.assign(entry, outcome ?? {});
    } catch (err) {
      if (!(err instanceof Refusal)) throw err;
      if (err.delay) await sleep(err.delay);
      const { status, headers, body } = this.format.errorResponse(err);
      entry.status = status;
      entry.refusal = err.message;
      await sendJSON(res, status, body, { headers });
    }
  }

  context(req, res, url, route, body, entry) {
    let fault = {};
    return {
      req,
      res,
      url,
      body,
      match: route.path.exec(url.pathname),
      // Chooses the request's fault once it has been found valid; a status
      // fault refuses it here, after its delay.
      fault: (lastUserText) => {
        const header = req.headers["x-fake-fault"];
        const marker = faultMarker(lastUserText);
        if (header) fault = parseFaultSpec(header);
        else fault = this.faults.take() ?? (marker ? parseFaultSpec(marker) : {});
        entry.fault = fault;
        if (fault.status) {
          const refusal = this.format.faultRefusal(fault);
          refusal.delay = fault.delay;
          throw refusal;
        }
        return fault;
      },
      json: async (status, answer, headers = {}) => {
        const sent = await sendJSON(res, status, answer, { headers, fault });
        return { streamed: false, answer, ...sent };
      },
      stream: async (chunks, options) => {
        const sent = await sendStream(res, chunks, { ...options, fault });
        return { streamed: true, events: chunks.length, ...sent };
      },
    };
  }

  async control(req, res, url) {
    const reply = (status, body) => sendJSON(res, status, body);
    const raw = await readBody(req);
    if (url.pathname === "/__fake/health") return reply(200, { format: this.name, ok: true });
    if (url.pathname === "/__fake/requests" && req.method === "GET") {
      const since = Number(url.searchParams.get("since") || 0);
      return reply(200, { requests: this.recorder.list({ format: url.searchParams.get("format") || undefined, since }) });
    }
    if (url.pathname === "/__fake/requests" && req.method === "DELETE") {
      this.recorder.clear();
      return reply(200, { ok: true });
    }
    if (url.pathname === "/__fake/faults" && req.method === "POST") {
      let spec;
      try {
        spec = JSON.parse(raw.toString("utf8"));
        this.faults.push(String(spec.fault ?? ""), Number(spec.times ?? 1));
      } catch (e) {
        return reply(400, { error: String(e.message || e) });
      }
      return reply(200, { ok: true, queued: this.faults.items.length });
    }
    if (url.pathname === "/__fake/faults" && req.method === "DELETE") {
      this.faults.clear();
      return reply(200, { ok: true });
    }
    return reply(404, { error: `no control endpoint ${req.method} ${url.pathname}` });
  }
}

export async function startFakes({ formats = Object.keys(FORMATS), host = "127.0.0.1", keys = {}, ports = {} } = {}) {
  const recorder = new Recorder();
  const fakes = { recorder };
  for (const name of formats) {
    const fake = new Fake(FORMATS[name], { key: keys[name], recorder, host });
    await fake.listen(ports[name] ?? 0);
    fakes[name] = fake;
  }
  fakes.requests = (filter) => recorder.list(filter);
  fakes.clear = () => recorder.clear();
  fakes.close = () => Promise.all(formats.map((name) => fakes[name].close()));
  return fakes;
}
