// A Redis server of a run's own, for suites that take Redis away and bring
// it back (the shared test server must stay up for the other suites): the
// same port each time, nothing kept on disk.

import { spawn } from "node:child_process";

import { freePort } from "./harness/gateway.mjs";

export async function privateRedis() {
  const port = await freePort();
  let child;
  const server = {
    port,
    url: `redis://127.0.0.1:${port}/0`,
    async start() {
      const c = spawn("redis-server", ["--port", String(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no"], {
        stdio: ["ignore", "pipe", "pipe"],
      });
      let out = "";
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`redis-server did not start: ${out}`)), 10_000);
        c.stdout.on("data", (d) => {
          out += d;
          if (out.includes("Ready to accept connections")) {
            clearTimeout(timer);
            resolve();
          }
        });
        c.once("exit", (code) => {
          clearTimeout(timer);
          reject(new Error(`redis-server ended (${code}): ${out}`));
        });
      });
      c.removeAllListeners("exit");
      child = c;
    },
    async stop() {
      if (!child) return;
      const c = child;
      child = undefined;
      const gone = new Promise((resolve) => c.once("exit", resolve));
      c.kill("SIGKILL");
      await gone;
    },
  };
  await server.start();
  return server;
}
