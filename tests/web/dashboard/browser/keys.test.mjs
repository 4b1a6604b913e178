// The API keys page in headless Chromium against the real server: a new
// key is shown once (in an answer that no cache may keep) and works on the
// gateway API, is gone from the page on the next visit, is revoked (then
// refused by the API) and deleted. No console error and no failed request
// along the way.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL), and QV_CHROMIUM for the browser.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchChromium } from "../../../e2e/lib/chromium.mjs";
import { startGateway } from "../../../e2e/lib/harness/gateway.mjs";
import { watchProblems } from "../../../e2e/lib/problems.mjs";
import { noFakes, signInThroughReset } from "../../../e2e/lib/session.mjs";

const password = "a long enough password";

let gw;
let context;
let browser;

before(async () => {
  gw = await startGateway({
    fakes: noFakes,
    // The bypass shows the password-reset link on the page (for an address
    // that matches nobody, so it signs no one in by itself).
    env: { DEV_AUTH_BYPASS: "true", DEV_AUTH_BYPASS_EMAIL: "nobody-at-all@example.test" },
  });
  browser = await launchChromium();
  context = browser.context;
});

// The server stops first, then the browser (its close is bounded).
after(async () => {
  if (gw) await gw.stop();
  if (browser) await browser.close();
});

async function modelsStatus(key) {
  const res = await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${key}` } });
  await res.arrayBuffer();
  return res.status;
}

// The fixture user gets a password through the reset link, then signs in.
async function signIn(page) {
  await signInThroughReset(page, gw.url, gw.plan.user.email, password, "/dashboard/keys");
  assert.equal(new URL(page.url()).pathname, "/dashboard/keys");
}

test("create a key, see it once, revoke it, delete it", async () => {
  const problems = [];
  watchProblems(context, problems);
  const page = await context.newPage();
  page.on("dialog", (d) => d.accept());

  await signIn(page);
  assert.match(await page.title(), /API Keys · QUORVEL/);

  // Create: the answer is the page itself, with the key once and no-store.
  await page.fill("input[name=name]", "browser-key");
  const [created] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${gw.url}/dashboard/keys` && r.request().method() === "POST"),
    page.click("button:has-text('Buat kunci')"),
  ]);
  await page.waitForLoadState("load");
  assert.equal(created.status(), 200);
  assert.equal(created.headers()["cache-control"], "no-store");
  const key = await page.inputValue("#new-api-key");
  assert.match(key, /^sk-qv-[A-Za-z0-9_-]{32}$/);
  assert.equal((await page.content()).split(key).length, 2, "the key is on the page exactly once");
  await page.click("button:has-text('Salin')");
  await page.waitForSelector("button:has-text('Tersalin')");
  const row = page.locator("tr", { hasText: "browser-key" });
  assert.match(await row.textContent(), /belum dipakai/);
  assert.equal(await modelsStatus(key), 200);

  // The next visit shows only the prefix.
  await page.goto(`${gw.url}/dashboard/keys`);
  assert.equal(await page.locator("#new-api-key").count(), 0);
  assert.ok(!(await page.content()).includes(key));
  assert.match(await row.textContent(), new RegExp(key.slice(0, 14)));

  // Revoke: the row says so and the API refuses the key at once.
  await Promise.all([page.waitForURL(/notice=key-revoked/), row.locator("button:has-text('Cabut')").click()]);
  assert.match(await page.textContent("body"), /Kunci dicabut\. Cache verifikasinya sudah dibersihkan\./);
  assert.match(await row.textContent(), /DICABUT/);
  assert.equal(await modelsStatus(key), 401);

  // Delete: gone from the list.
  await Promise.all([page.waitForURL(/notice=key-deleted/), row.locator("button:has-text('Hapus')").click()]);
  assert.match(await page.textContent("body"), /Kunci dihapus permanen dari daftar\./);
  assert.equal(await row.count(), 0);

  assert.deepEqual(problems, []);
});
