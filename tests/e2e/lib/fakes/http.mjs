// The HTTP side shared by the three fakes: reading bodies, refusals, whole
// and streamed answers with their faults, and the record of every request.

import { sleep } from "./faults.mjs";

// A request the provider refuses; each format writes it in its own shape.
// `extra` holds what that shape needs beyond status and message (an error
// type, a code, a parameter name, details).
export class Refusal extends Error {
  constructor(status, message, extra = {}) {
    super(message);
    this.status = status;
    this.extra = extra;
  }
}

// Refusals can be built without `new` in the validators.
export function refuse(status, message, extra) {
  return new Refusal(status, message, extra);
}

export const BODY_LIMIT = 64 * 1024 * 1024;

export async function readBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > BODY_LIMIT) return null;
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

export function kindOf(v) {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  if (typeof v === "number") return Number.isInteger(v) ? "integer" : "number";
  return typeof v;
}

export function isObject(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// Every request a fake received, in arrival order, for the tests to read.
export class Recorder {
  constructor() {
    this.entries = [];
    this.seq = 0;
  }

  add(entry) {
    entry.seq = ++this.seq;
    entry.receivedAt = Date.now();
    this.entries.push(entry);
    return entry;
  }

  list({ format, since = 0 } = {}) {
    return this.entries.filter((e) => e.seq > since && (!format || e.format === format));
  }

  clear() {
    this.entries = [];
  }
}

// Writes a whole JSON answer; with a `cut` fault only half of the body goes
// out before the connection drops.
export async function sendJSON(res, status, body, { headers = {}, fault = {} } = {}) {
  if (fault.delay) await sleep(fault.delay);
  const text = JSON.stringify(body);
  const bytes = Buffer.from(text);
  res.writeHead(status, {
    "content-type": "application/json",
    "content-length": String(bytes.length),
    ...headers,
  });
  if (fault.cut !== undefined && status < 400) {
    res.write(bytes.subarray(0, Math.floor(bytes.length / 2)));
    await new Promise((resolve) => setTimeout(resolve, 20));
    res.socket?.destroy();
    return { cut: true };
  }
  res.end(bytes);
  return {};
}

// Writes a stream of already-encoded events. A `cut` fault drops the
// connection after that many events, an `error-event` fault sends the
// format's error event instead of the rest, and `gap` spaces the events.
// Stops quietly when the client goes away.
export async function sendStream(res, chunks, { contentType, headers = {}, fault = {}, errorChunk } = {}) {
  if (fault.delay) await sleep(fault.delay);
  let gone = false;
  res.on("close", () => {
    gone = true;
  });
  res.writeHead(200, {
    "content-type": contentType,
    "cache-control": "no-cache",
    connection: "keep-alive",
    ...headers,
  });
  res.flushHeaders();
  let sent = 0;
  for (const chunk of chunks) {
    if (gone) return { sent, clientGone: true };
    if (fault.cut !== undefined && sent >= fault.cut) {
      // Let the events already written leave before the connection drops.
      await new Promise((resolve) => setTimeout(resolve, 20));
      res.socket?.destroy();
      return { sent, cut: true };
    }
    if (fault.errorEvent !== undefined && sent >= fault.errorEvent) {
      res.end(errorChunk);
      return { sent, errorEvent: true };
    }
    if (sent > 0 && fault.gap) await sleep(fault.gap);
    if (gone) return { sent, clientGone: true };
    res.write(chunk);
    sent += 1;
  }
  res.end();
  return { sent };
}
