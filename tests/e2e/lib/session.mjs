// How the browser suites start the server signed in: every request acts as
// the fixture user, renamed to a fresh address that the sign-in bypass
// names (and given a role when the suite needs one).
import { randomBytes } from "node:crypto";

import { startGateway } from "./harness/gateway.mjs";

// For pages that call no upstream provider: the fixtures only need addresses.
export const noFakes = new Proxy({}, { get: () => ({ baseURL: "http://127.0.0.1:9", key: "unused" }) });

export async function startSignedIn(prefix, { fakes = noFakes, role = null } = {}) {
  const email = `${prefix}-${randomBytes(4).toString("hex")}@example.test`;
  const gw = await startGateway({ fakes, env: { DEV_AUTH_BYPASS: "true", DEV_AUTH_BYPASS_EMAIL: email } });
  await gw.db.query("UPDATE users SET email = $1, role = coalesce($3, role) WHERE id = $2", [email, gw.plan.user.id, role]);
  return gw;
}
