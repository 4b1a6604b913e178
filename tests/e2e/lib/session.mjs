// How the browser suites start the server signed in: every request acts as
// the fixture user, renamed to a fresh address that the sign-in bypass
// names (and given a role when the suite needs one).
import assert from "node:assert/strict";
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

// Signs a browser page in with a real password: the user gets one through
// the reset link (shown on the page while the bypass names someone else),
// then signs in and lands on `next`.
export async function signInThroughReset(page, baseURL, email, password, next) {
  await page.goto(`${baseURL}/auth/forgot-password`);
  await page.fill("#email", email);
  await Promise.all([page.waitForLoadState("load"), page.click("button[type=submit]")]);
  const link = (await page.textContent("body")).match(/\/auth\/reset-password\?token=[A-Za-z0-9_-]{43}/);
  assert.ok(link, "the reset link is on the page");
  await page.goto(`${baseURL}${link[0]}`);
  await page.fill("#password", password);
  await page.fill("#password2", password);
  await Promise.all([page.waitForURL(/\/auth\/sign-in/), page.click("button[type=submit]")]);
  await page.goto(`${baseURL}/auth/sign-in?next=${next}`);
  await page.fill("#email", email);
  await page.fill("#password", password);
  await Promise.all([page.waitForURL((url) => url.pathname === next), page.click("button[type=submit]")]);
}
