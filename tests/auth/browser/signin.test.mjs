// Signing up, in and out in headless Chromium against the real server:
// the identity service reports a new user through its signed webhook, the
// user sets a password through the reset link (shown on the page because
// the development bypass is on, for an address that matches nobody), lands
// on the signed-in organisations page, signs out, is refused with a wrong
// password and signs in again. The session cookie must be HttpOnly and
// SameSite=Lax.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL), and QV_CHROMIUM for the browser.
import assert from "node:assert/strict";
import { createHmac, randomBytes } from "node:crypto";
import { after, before, test } from "node:test";

import { launchChromium } from "../../e2e/lib/chromium.mjs";
import { startGateway } from "../../e2e/lib/harness/gateway.mjs";

const secret = randomBytes(24).toString("base64");
const email = `new-${randomBytes(4).toString("hex")}@example.test`;
const password = "a long enough password";

// No upstream provider is called here; the fixtures only need addresses.
const noFakes = new Proxy({}, { get: () => ({ baseURL: "http://127.0.0.1:9", key: "unused" }) });

let gw;
let context;
let browser;

before(async () => {
  gw = await startGateway({
    fakes: noFakes,
    env: {
      CLERK_WEBHOOK_SIGNING_SECRET: `whsec_${secret}`,
      DEV_AUTH_BYPASS: "true",
      DEV_AUTH_BYPASS_EMAIL: "nobody-at-all@example.test",
    },
  });
  browser = await launchChromium();
  context = browser.context;
});

// The server stops first, then the browser (its close is bounded).
after(async () => {
  if (gw) await gw.stop();
  if (browser) await browser.close();
});

async function deliver(type, data) {
  const body = JSON.stringify({ type, data });
  const id = `msg_${randomBytes(6).toString("hex")}`;
  const ts = String(Math.floor(Date.now() / 1000));
  const sig = createHmac("sha256", Buffer.from(secret, "base64")).update(`${id}.${ts}.${body}`).digest("base64");
  return fetch(`${gw.url}/api/webhooks/clerk`, {
    method: "POST",
    headers: { "content-type": "application/json", "svix-id": id, "svix-timestamp": ts, "svix-signature": `v1,${sig}` },
    body,
  });
}

async function signIn(page, pw) {
  await page.goto(`${gw.url}/auth/sign-in?next=/dashboard/orgs`);
  await page.fill("#email", email);
  await page.fill("#password", pw);
  await Promise.all([page.waitForLoadState("load"), page.click("button[type=submit]")]);
}

test("sign up, land, sign out, a wrong password, sign in again", async () => {
  const res = await deliver("user.created", {
    id: "user_browser",
    first_name: "Browser",
    last_name: "Tester",
    primary_email_address_id: "e1",
    email_addresses: [{ id: "e1", email_address: email }],
  });
  assert.equal(res.status, 200, await res.text());

  const page = await context.newPage();
  await page.goto(`${gw.url}/auth/forgot-password`);
  await page.fill("#email", email);
  await Promise.all([page.waitForLoadState("load"), page.click("button[type=submit]")]);
  const notice = await page.textContent("body");
  const link = notice.match(/\/auth\/reset-password\?token=[A-Za-z0-9_-]{43}/);
  assert.ok(link, "the reset link is on the page");

  await page.goto(`${gw.url}${link[0]}`);
  await page.fill("#password", password);
  await page.fill("#password2", password);
  await Promise.all([page.waitForURL(/\/auth\/sign-in\?notice=password-updated/), page.click("button[type=submit]")]);
  assert.match(await page.textContent("body"), /Password berhasil diganti\. Silakan masuk\./);

  await signIn(page, password);
  assert.equal(new URL(page.url()).pathname, "/dashboard/orgs");
  assert.match(await page.title(), /Organizations · QUORVEL/);
  assert.match(await page.textContent("body"), /Browser Tester/);  // the personal workspace

  const cookies = await context.cookies(gw.url);
  const session = cookies.find((c) => c.name === "qvl_session");
  assert.ok(session, "a session cookie");
  assert.equal(session.httpOnly, true);
  assert.equal(session.sameSite, "Lax");
  assert.equal(await page.evaluate(() => document.cookie.includes("qvl_session")), false);

  await Promise.all([page.waitForURL(`${gw.url}/`), page.click("form[action='/auth/sign-out'] button")]);
  assert.equal((await context.cookies(gw.url)).some((c) => c.name === "qvl_session"), false);
  await page.goto(`${gw.url}/dashboard/orgs`);
  assert.equal(new URL(page.url()).pathname, "/auth/sign-in");

  await signIn(page, "not the password");
  assert.match(await page.textContent("body"), /Email atau password salah\./);
  assert.equal(await page.inputValue("#email"), email);
  assert.equal(await page.inputValue("#password"), "");

  await signIn(page, password);
  assert.equal(new URL(page.url()).pathname, "/dashboard/orgs");
  // The page goes with the context in the after hook, which bounds the close.
});

// Outside development the system sends no mail: the forgot-password page
// says who issues a reset link, and neither the page nor its form ever
// claims a message went out or shows a link. Visitors see no setting names.
test("without the development bypass, forgot-password points to the administrator", async () => {
  const plain = await startGateway({ fakes: noFakes });
  try {
    const page = await context.newPage();
    for (const path of ["/auth/forgot-password"]) {
      await page.goto(`${plain.url}${path}`);
      const text = await page.textContent("body");
      assert.match(text, /administrator/i);
      assert.doesNotMatch(text, /kotak masuk kamu|terkirim|sudah dikirim/i);
      assert.equal(await page.locator("form[action='/auth/forgot-password']").count(), 0);
    }
    // A post made by hand answers the same way and makes no link.
    const res = await fetch(`${plain.url}/auth/forgot-password`, {
      method: "POST",
      headers: { "content-type": "application/x-www-form-urlencoded", origin: plain.url },
      body: `email=${encodeURIComponent(plain.plan.user.email)}`,
    });
    const body = await res.text();
    assert.equal(res.status, 200);
    assert.doesNotMatch(body, /reset-password\?token=/);
    assert.match(body, /administrator/i);
    for (const path of ["/auth/sign-up", "/auth/sign-in"]) {
      await page.goto(`${plain.url}${path}`);
      assert.doesNotMatch(await page.textContent("body"), /CLERK_|DEV_AUTH_BYPASS/, path);
    }
    await page.close();
  } finally {
    await plain.stop();
  }
});
