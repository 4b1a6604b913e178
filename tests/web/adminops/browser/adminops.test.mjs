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
    // It comes from another origin: refused before anything runs.
    assert.equal(refused.status(), 403);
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

test("an administrator issues a one-time reset link that lets the user back in", async () => {
  const userID = `rst${randomBytes(6).toString("hex")}`;
  const userEmail = `forgot-${randomBytes(4).toString("hex")}@example.test`;
  await gw.db.query("INSERT INTO users (id, email, name, role) VALUES ($1, $2, 'Lupa', 'USER')", [userID, userEmail]);

  await page.goto(`${gw.url}/admin/users/${userID}`);
  const form = page.locator(`form[action="/admin/users/${userID}/reset-link"]`);
  await form.locator("input[name=reason]").fill("lupa password, diminta lewat telepon");
  await Promise.all([page.waitForLoadState("load"), form.locator("button[type=submit]").click()]);
  const shown = await page.locator("#admin-reset-link button[data-copy]").getAttribute("data-copy");
  const link = shown.match(/\/auth\/reset-password\?token=([A-Za-z0-9_-]{43})$/);
  assert.ok(link, `a reset link is shown: ${shown}`);

  // Shown once: the page read again holds no link.
  await page.goto(`${gw.url}/admin/users/${userID}`);
  assert.equal(await page.locator("#admin-reset-link").count(), 0);
  assert.equal((await page.content()).includes(link[1]), false);

  // Audited, without the secret.
  const audited = () =>
    gw.db.query("SELECT * FROM admin_audit_logs WHERE action = 'user.reset_link' AND target_id = $1", [userID]);
  let audit = await audited();
  for (let i = 0; i < 40 && audit.rows.length === 0; i++) {
    await new Promise((r) => setTimeout(r, 50));
    audit = await audited();
  }
  assert.equal(audit.rows.length, 1);
  assert.equal(JSON.stringify(audit.rows[0]).includes(link[1]), false, "the audit row holds no token");

  // The user, in a browser of their own, sets a password and signs in.
  const other = await launchChromium();
  try {
    const them = await other.context.newPage();
    await them.goto(`${gw.url}${link[0]}`);
    await them.fill("#password", password);
    await them.fill("#password2", password);
    await Promise.all([them.waitForURL(/\/auth\/sign-in\?notice=password-updated/), them.click("button[type=submit]")]);
    await them.fill("#email", userEmail);
    await them.fill("#password", password);
    await Promise.all([them.waitForURL((u) => u.pathname === "/dashboard"), them.click("button[type=submit]")]);

    // The same link does not work twice.
    await them.goto(`${gw.url}${link[0]}`);
    await them.fill("#password", "another long password");
    await them.fill("#password2", "another long password");
    await Promise.all([them.waitForLoadState("load"), them.click("button[type=submit]")]);
    assert.equal(new URL(them.url()).pathname, "/auth/reset-password");
  } finally {
    await other.close();
  }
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
