// One process of the benchmark's stream clients (load.mjs forks several, so
// that no single client event loop holds thousands of streams back). On the
// parent's message {url, key, body, count} it opens `count` streamed calls
// at once and answers with, per stream, the milliseconds to its first event
// and to its first content event, and how many streams failed.

import { Agent, request } from "node:http";

function streamsAtOnce({ url, key, body, count }) {
  const agent = new Agent({ keepAlive: false, maxSockets: Infinity });
  const first = [];
  const firstContent = [];
  let failed = 0;
  const one = () =>
    new Promise((resolve) => {
      const started = process.hrtime.bigint();
      const ms = () => Number(process.hrtime.bigint() - started) / 1e6;
      const fail = () => {
        failed += 1;
        resolve();
      };
      const req = request(url, {
        method: "POST",
        agent,
        headers: { "content-type": "application/json", authorization: `Bearer ${key}`, "content-length": Buffer.byteLength(body) },
      });
      req.on("error", fail);
      req.on("response", (res) => {
        if (res.statusCode !== 200) {
          res.resume();
          res.on("end", fail);
          return;
        }
        let pending = "";
        let sawFirst = false;
        let sawContent = false;
        let done = false;
        res.setEncoding("utf8");
        res.on("data", (d) => {
          if (!sawFirst && d.includes("data:")) {
            sawFirst = true;
            first.push(ms());
          }
          // Keep a short tail so a marker split across reads is still seen.
          pending = pending.slice(-32) + d;
          if (!sawContent && pending.includes('"content":"word')) {
            sawContent = true;
            firstContent.push(ms());
          }
          if (pending.includes("[DONE]")) done = true;
        });
        res.on("error", fail);
        res.on("end", () => (done ? resolve() : fail()));
      });
      req.end(body);
    });
  return Promise.all(Array.from({ length: count }, one)).then(() => {
    agent.destroy();
    return { first, firstContent, failed };
  });
}

process.on("message", async (job) => {
  const result = await streamsAtOnce(job);
  process.send(result, () => process.exit(0));
});
process.send("ready");
