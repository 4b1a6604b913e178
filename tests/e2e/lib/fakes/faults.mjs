// Faults and answer shapes chosen per request. A test names them in one of
// three places, first match wins:
//
//   - the header "x-fake-fault" (when it calls a fake directly);
//   - a fault queued on the fake's control endpoint (POST /__fake/faults);
//   - a marker in the text of the turn the model answers (the last message,
//     when it is the user's or a tool result), which travels through the
//     gateway unchanged: "[[fake status=500]]".
//
// A spec is a list of name=value pairs (values may be double-quoted):
//
//   status=<code>        answer with this error status in the provider's shape
//   message="<text>"     the error message (a default per status otherwise)
//   retry-after=<s>      Retry-After of a 429 (1 when not given)
//   delay=<ms>           wait this long before the answer's head is sent
//   gap=<ms>             wait this long between streamed events
//   cut=<n>              drop the connection after n streamed events (or,
//                        for a whole answer, half way through its body)
//   error-event=<n>      after n streamed events send the provider's error
//                        event and end the stream
//   tools=<n>            answer with calls of the first n tools defined
//   fill=<n>             report as output the whole limit the request named
//                        (n tokens when it named none): an answer that runs
//                        to its limit, the most the provider bills
//   thought="<text>"     a thinking model's answer: (Google) a thought part
//                        with this text before the answer, whose text part
//                        carries a thought signature; (Anthropic) a signed
//                        thinking block with this text and a redacted
//                        thinking block before the text
//   input=<n>, output=<n>, cache-read=<n>, cache-write=<n>,
//   cache-write-hour=<n> the usage to report, each provider in its own way
//                        (see usageOf in scenario.mjs): the uncached input,
//                        the output, the prompt tokens read from and written
//                        to the cache, and of those writes the ones kept for
//                        an hour
//
// The request is validated first: a fault only changes the answer of a
// request the provider would have accepted.

const MARKER = /\[\[fake\s+([^\]]*)\]\]/;

const NUMBERS = new Set([
  "status", "retry-after", "delay", "gap", "cut", "error-event", "tools",
  "input", "output", "cache-read", "cache-write", "cache-write-hour", "fill",
]);

export function parseFaultSpec(text) {
  const fault = {};
  const re = /([a-z-]+)=("((?:[^"\\]|\\.)*)"|\S+)/g;
  let m;
  while ((m = re.exec(text)) !== null) {
    const name = m[1];
    const value = m[3] !== undefined ? m[3].replace(/\\(.)/g, "$1") : m[2];
    if (NUMBERS.has(name)) {
      const n = Number(value);
      if (!Number.isInteger(n) || n < 0) throw new Error(`fake fault ${name}=${value}: not a whole number`);
      fault[camel(name)] = n;
    } else if (name === "message" || name === "thought") {
      fault[name] = value;
    } else {
      throw new Error(`fake fault: unknown setting ${name}`);
    }
  }
  return fault;
}

function camel(name) {
  return name.replace(/-([a-z])/g, (_, c) => c.toUpperCase());
}

// The fault spec inside a message text, or null.
export function faultMarker(text) {
  if (typeof text !== "string") return null;
  const m = MARKER.exec(text);
  return m ? m[1] : null;
}

// Faults queued on a fake's control endpoint, each for a number of
// requests, taken in order.
export class FaultQueue {
  constructor() {
    this.items = [];
  }

  push(spec, times = 1) {
    const fault = parseFaultSpec(spec);
    this.items.push({ fault, left: times });
  }

  take() {
    const head = this.items[0];
    if (!head) return null;
    head.left -= 1;
    if (head.left <= 0) this.items.shift();
    return head.fault;
  }

  clear() {
    this.items = [];
  }
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
