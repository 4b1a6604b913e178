// Runs one command with no network but loopback, reaching the gateway
// through a Unix socket. Started inside a new network namespace (unshare
// -n), where nothing but a loopback device exists: it brings loopback up,
// listens on 127.0.0.1:<port>, pipes each connection to <socket>, runs the
// command and ends with its exit code.
//
//   unshare -n node sandbox.mjs <port> <socket> <command> [args...]

import { spawn, spawnSync } from "node:child_process";
import { createConnection, createServer } from "node:net";

const [port, socket, command, ...args] = process.argv.slice(2);
const up = spawnSync("ip", ["link", "set", "lo", "up"], { stdio: "inherit" });
if (up.status !== 0) {
  console.error("sandbox: loopback cannot be brought up");
  process.exit(125);
}

const server = createServer((client) => {
  const gateway = createConnection(socket);
  client.pipe(gateway);
  gateway.pipe(client);
  client.on("error", () => gateway.destroy());
  gateway.on("error", () => client.destroy());
});
server.listen(Number(port), "127.0.0.1", () => {
  const child = spawn(command, args, { stdio: "inherit" });
  for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => child.kill(signal));
  child.on("error", (err) => {
    console.error(`sandbox: ${err.message}`);
    process.exit(127);
  });
  child.on("exit", (code, signal) => process.exit(code ?? (signal ? 128 : 1)));
});
