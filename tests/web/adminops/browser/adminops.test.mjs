// The admin operations console in headless Chromium against the real
// server, signed in with a real session cookie (the development bypass
// names an address that matches nobody, so it only shows the password
// reset link): a page on another site cannot reset a setting, a disabled
// user's API key is refused within a second, a refresh interval of 0
// stops every page from polling, one-click actions ask first, and a refused
// form keeps what was typed beside its message.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL), and QV_CHROMIUM for the browser.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import { launchChromium } from "../../../e2e/lib/chromium.mjs";
import { startGateway } from "../../../e2e/lib/harness/gateway.mjs";
import { noFakes, signInThroughReset } from "../../../e2e/lib/session.mjs";

const adminEmail = `admin-${randomBytes(4).toString("hex")}@example.test`;
const password = "a long enough password";

let gw;
let browser;
let page;
// The confirmations the console asked for; each is accepted.
const dialogs = [];

before(async () => {
  gw = await startGateway({
    fakes: noFakes,
    env: { DEV_AUTH_BYPASS: "true", DEV_AUTH_BYPASS_EMAIL: "nobody-at-all@example.test" },
  });
  await gw.db.query("INSERT INTO users (id, email, name, role) VALUES ($1, $2, 'Admin', 'ADMIN')", [
    `adm${randomBytes(6).toString("hex")}`,
    adminEmail,
  ]);
  browser = await launchChromium();
  page = await browser.context.newPage();
  page.on("dialog", async (d) => {
    dialogs.push(d.message());
    await d.accept();
  });

  // A password through the reset link, then a real sign-in.
  await signInThroughReset(page, gw.url, adminEmail, password, "/admin");
  assert.equal(new URL(page.url()).pathname, "/admin");
});

after(async () => {
  if (gw) await gw.stop();
  if (browser) await browser.close();
});

async function storedSetting(key) {
  const r = await gw.db.query("SELECT value FROM system_configs WHERE key = $1", [key]);
  return r.rows[0]?.value ?? null;
}

// Saves a setting through the editor's own form.
async function saveSetting(key, value) {
  await page.goto(`${gw.url}/admin/config`);
  const form = page.locator(`form[data-config-key="${key}"]`);
  await form.locator("input[name=value]").fill(value);
  await Promise.all([page.waitForURL(/notice=config-saved/), form.locator("button:has-text('Simpan')").click()]);
}

test("a page on another site cannot reset a setting; the editor's button can", async () => {
  await saveSetting("rateLimitPerMinute", "90");
  assert.equal(await storedSetting("rateLimitPerMinute"), "90");

  // The other site: "localhost" is another site than 127.0.0.1.
  const target = gw.url;
  const evil = createServer((req, res) => {
    res.setHeader("content-type", "text/html");
    if (req.url === "/link") {
      res.end(`<script>location.href = ${JSON.stringify(`${target}/admin/config?reset=rateLimitPerMinute`)}</script>`);
      return;
    }
    res.end(`<form method="post" action="${target}/admin/config/reset">
      <input type="hidden" name="key" value="rateLimitPerMinute"><button>Hadiah!</button></form>`);
  });
  await new Promise((resolve) => evil.listen(0, "127.0.0.1", resolve));
  const evilURL = `http://localhost:${evil.address().port}`;
  try {
    const other = await browser.context.newPage();
    // The old reset link, followed at the top level (the cookie goes along).
    await other.goto(`${evilURL}/link`);
    await other.waitForURL(/\/admin\/config/);
    assert.equal(await storedSetting("rateLimitPerMinute"), "90", "a GET changes nothing");
    // A form posted from the other site arrives without the cookie.
    await other.goto(`${evilURL}/post`);
    const [refused] = await Promise.all([
      other.waitForResponse((r) => r.url() === `${target}/admin/config/reset`),
      other.click("button"),
    ]);
    // Without its cookie the POST is not signed in: it goes to sign in.
    assert.match(refused.headers().location ?? "", /^\/auth\/sign-in/);
    assert.equal(await storedSetting("rateLimitPerMinute"), "90", "a cross-site POST changes nothing");
    await other.close();
  } finally {
    evil.close();
  }

  await page.goto(`${gw.url}/admin/config`);
  const form = page.locator('form[data-config-key="rateLimitPerMinute"]');
  await Promise.all([page.waitForURL(/notice=config-reset/), form.locator("button:has-text('Reset')").click()]);
  assert.equal(await storedSetting("rateLimitPerMinute"), null);
  assert.ok(dialogs.includes("Kembalikan setelan ini ke default bawaan?"), dialogs.join(" | "));
});

test("a disabled user's API key is refused within a second", async () => {
  const models = () => fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${gw.key}` } });
  // Verified once, so every cache holds it.
  for (let i = 0; i < 3; i++) assert.equal((await models()).status, 200);

  await page.goto(`${gw.url}/admin/users/${gw.plan.user.id}`);
  await Promise.all([
    page.waitForURL(/notice=disabled/),
    page.locator("button:has-text('Nonaktifkan pengguna')").click(),
  ]);
  assert.ok(dialogs.some((m) => m.startsWith("Nonaktifkan pengguna ini?")), dialogs.join(" | "));
  const disabledAt = Date.now();
  let status = 200;
  while (Date.now() - disabledAt < 1000) {
    status = (await models()).status;
    if (status !== 200) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.notEqual(status, 200, "refused within a second of the action");
  assert.equal((await models()).status, status, "and stays refused");
});

test("a refresh interval of 0 stops every page from polling", async () => {
  await saveSetting("dashboardRefreshSeconds", "0");
  const polls = [];
  const seen = (req) => {
    if (new URL(req.url()).pathname.startsWith("/api/system/")) polls.push(req.url());
  };
  page.on("request", seen);
  try {
    for (const path of ["/admin", "/admin/metrics", "/admin/metrics?window=30d"]) {
      await page.goto(`${gw.url}${path}`);
      assert.equal(await page.locator("[hx-trigger*='every']").count(), 0, path);
    }
    await page.waitForTimeout(1500);
    assert.deepEqual(polls, []);
  } finally {
    page.off("request", seen);
  }

  await saveSetting("dashboardRefreshSeconds", "10");
  await page.goto(`${gw.url}/admin/metrics`);
  assert.equal(await page.locator("[hx-trigger*='every 10s']").count(), 1);
});

test("a refused form keeps what was typed and says why", async () => {
  // The settings editor: the value its reader would ignore is refused with
  // its key and range, and stays in its field.
  await page.goto(`${gw.url}/admin/config`);
  const form = page.locator('form[data-config-key="rateLimitPerMinute"]');
  await form.locator("input[name=value]").fill("0");
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${gw.url}/admin/config` && r.request().method() === "POST"),
    form.locator("button:has-text('Simpan')").click(),
  ]);
  assert.equal(answer.status(), 422);
  await page.getByText("Nilai rateLimitPerMinute tidak sah: harus bilangan bulat 1\u2013100.000.").waitFor();
  assert.equal(
    await page.locator('form[data-config-key="rateLimitPerMinute"] input[name=value]').inputValue(),
    "0",
  );
  assert.equal(await storedSetting("rateLimitPerMinute"), null);

  // A grant typed with an exponent: refused, amount and reason kept.
  await page.goto(`${gw.url}/admin/users/${gw.plan.user.id}`);
  const grant = page.locator("form", { has: page.locator("input[name=amount]") });
  await grant.locator("input[name=amount]").fill("1e3");
  await grant.locator("[name=reason]").fill("bonus");
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith("/grant")),
    grant.locator("button:has-text('Tambah credit')").click(),
  ]);
  await page.getByText("Jumlah credit tidak valid.", { exact: false }).first().waitFor();
  assert.equal(await grant.locator("input[name=amount]").inputValue(), "1e3");
  assert.equal(await grant.locator("[name=reason]").inputValue(), "bonus");
});
