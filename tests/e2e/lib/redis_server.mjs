// A Redis server of a run's own, for suites that take Redis away and bring
// it back (the shared test server must stay up for the other suites): the
// same port each time, nothing kept on disk.

import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";

// A port free now and below the range the system hands out to outgoing
// connections: while the server is down, any connection on a busy machine
// could otherwise be given its port, and the restart would fail to bind.
async function restartablePort() {
  let low = 32768;
  try {
    low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
  } catch {}
  const first = Math.max(1024, Math.min(low, 32768) - 12000);
  for (let tries = 0; tries < 200; tries++) {
    const port = first + Math.floor(Math.random() * (Math.min(low, 32768) - first));
    const srv = createServer();
    const ok = await new Promise((resolve) => {
      srv.once("error", () => resolve(false));
      srv.listen(port, "127.0.0.1", () => resolve(true));
    });
    if (ok) {
      await new Promise((resolve) => srv.close(resolve));
      return port;
    }
  }
  throw new Error("no free port below the outgoing range");
}

export async function privateRedis() {
  const port = await restartablePort();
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
