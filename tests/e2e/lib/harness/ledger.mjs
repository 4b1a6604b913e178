// What a run left behind in the books: usage rows and balances in
// PostgreSQL, the organisation's held counter and open holds in Redis.

import { execFile } from "node:child_process";
import { promisify } from "node:util";

const run = promisify(execFile);

// The run talks to the test Redis Cluster instead of the single server
// (QV_E2E_REDIS_CLUSTER=1; see tests/e2e/README.md).
export const onCluster = process.env.QV_E2E_REDIS_CLUSTER === "1";

// One Redis command through redis-cli (arguments passed as they are, no
// shell); the reply as text lines. On a cluster redis-cli follows the
// command to the node that owns its key.
export async function redisCommand(redisURL, ...args) {
  const mode = onCluster ? ["-c"] : [];
  const { stdout } = await run("redis-cli", ["-u", redisURL, ...mode, "--raw", ...args.map(String)]);
  return stdout.replace(/\n$/, "").split("\n").filter((l) => l !== "");
}

// The URLs of the servers that hold keys: the cluster's primaries, or the
// one server.
async function keyServers(redisURL) {
  if (!onCluster) return [redisURL];
  const nodes = await redisCommand(redisURL, "CLUSTER", "NODES");
  return nodes
    .map((line) => line.split(" "))
    .filter((f) => f[2].split(",").includes("master") && !f[2].includes("fail"))
    .map((f) => `redis://${f[1].split("@")[0]}`);
}

export class Ledger {
  constructor({ db, redisURL, namespace }) {
    this.db = db;
    this.redisURL = redisURL;
    this.namespace = namespace;
  }

  key(...parts) {
    return [this.namespace, ...parts].join(":");
  }

  // A key of an owner (an organisation, or a user without one), in its
  // hash slot: "<namespace>:{<owner>}:<parts>".
  tagged(owner, ...parts) {
    return [this.namespace, `{${owner}}`, ...parts].join(":");
  }

  // The sum of the organisation's open holds, in micro-credits.
  async held(orgId) {
    const [v] = await redisCommand(this.redisURL, "GET", this.tagged(orgId, "billing", "held"));
    return v === undefined ? 0n : BigInt(v);
  }

  // The open holds of every organisation, each as "<org>|<request id>":
  // the fields of its hash of open holds, and the members of the sorted
  // set an earlier release listed its holds in.
  async openHolds() {
    const out = [];
    for (const server of await keyServers(this.redisURL)) {
      const hashes = await redisCommand(server, "--scan", "--pattern", `${this.namespace}:{*}:billing:open`);
      for (const hash of hashes) {
        const org = hash.slice(hash.indexOf("{") + 1, hash.indexOf("}"));
        out.push(...(await redisCommand(server, "HKEYS", hash)).map((req) => `${org}|${req}`));
      }
      const sets = await redisCommand(server, "--scan", "--pattern", `${this.namespace}:{*}:billing:holds`);
      for (const set of sets) out.push(...(await redisCommand(server, "ZRANGE", set, 0, -1)));
    }
    return out;
  }

  async usageRows(filter = {}) {
    const where = [];
    const args = [];
    for (const [column, value] of Object.entries(filter)) {
      args.push(value);
      where.push(`${column} = $${args.length}`);
    }
    const { rows } = await this.db.query(
      `SELECT request_id, user_id, organization_id, api_key_id, model_id, ai_account_id, user_provider_key_id,
              streamed, outcome::text, usage_source::text, commit_trigger::text, billing_mode::text,
              tokens_in, tokens_out, cache_read_tokens, cache_write_tokens, images,
              credits_charged::text, failover_attempts, error_message
         FROM usage_logs ${where.length ? `WHERE ${where.join(" AND ")}` : ""}
        ORDER BY created_at, request_id`,
      args,
    );
    return rows;
  }

  async balance(orgId) {
    const { rows } = await this.db.query(
      "SELECT balance::text, total_consumed::text FROM user_credit_balances WHERE organization_id = $1",
      [orgId],
    );
    return rows[0];
  }

  // The run's keys on each server that holds keys (each primary of a
  // cluster), by the server's URL.
  async keysByServer() {
    const out = new Map();
    for (const server of await keyServers(this.redisURL)) {
      out.set(server, await redisCommand(server, "--scan", "--pattern", `${this.namespace}:*`));
    }
    return out;
  }

  // Deletes every key of the run's namespace.
  async clearNamespace() {
    for (const server of await keyServers(this.redisURL)) {
      const keys = await redisCommand(server, "--scan", "--pattern", `${this.namespace}:*`);
      // A cluster deletes one key per command: the keys lie in many slots.
      const batch = onCluster ? 1 : 500;
      for (let i = 0; i < keys.length; i += batch) {
        await redisCommand(server, "DEL", ...keys.slice(i, i + batch));
      }
    }
  }
}
