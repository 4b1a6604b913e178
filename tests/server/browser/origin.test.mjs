// The cross-site refusal in headless Chromium against the real server. The
// site's own forms (password reset, sign-in, a new organisation, sign-out)
// still work in both themes; a page served from another port of the same
// host (same site, so the Lax session cookie goes along) cannot create an
// organisation or sign the user out, and is shown the refusal page.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL), and QV_CHROMIUM for the browser.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { after, before, test } from "node:test";

import { launchChromium } from "../../e2e/lib/chromium.mjs";
import { startGateway } from "../../e2e/lib/harness/gateway.mjs";
import { noFakes, signInThroughReset } from "../../e2e/lib/session.mjs";

const email = `origin-${randomBytes(4).toString("hex")}@example.test`;
const password = "a long enough password";

let gw;
let browser;
let attacker;
let attackerURL;

before(async () => {
  // The bypass names nobody, so only a real session signs in.
  gw = await startGateway({
    fakes: noFakes,
    env: { DEV_AUTH_BYPASS: "true", DEV_AUTH_BYPASS_EMAIL: "nobody-at-all@example.test" },
  });
  await gw.db.query("UPDATE users SET email = $1 WHERE id = $2", [email, gw.plan.user.id]);
  // The other port's pages: each one posts a form to the site as soon as it loads.
  const pages = {
    "/org": `<form method="post" action="${gw.url}/dashboard/orgs"><input name="name" value="Forged Org"></form>`,
    "/signout": `<form method="post" action="${gw.url}/auth/sign-out"></form>`,
    "/plain": `<form method="post" enctype="text/plain" action="${gw.url}/dashboard/orgs"><input name="name" value="Plain Org"></form>`,
  };
  attacker = createServer((req, res) => {
    const form = pages[req.url];
    res.writeHead(form ? 200 : 404, { "content-type": "text/html" });
    res.end(form ? `<!doctype html><body>${form}<script>document.forms[0].submit()</script></body>` : "");
  });
  await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
  attackerURL = `http://127.0.0.1:${attacker.address().port}`;
  browser = await launchChromium();
});

after(async () => {
  if (gw) await gw.stop();
  if (attacker) await new Promise((resolve) => attacker.close(resolve));
  if (browser) await browser.close();
});

async function orgsNamed(name) {
  const { rows } = await gw.db.query("SELECT count(*)::int AS n FROM organizations WHERE name = $1", [name]);
  return rows[0].n;
}

async function themedPage(theme) {
  const page = await browser.context.newPage();
  await page.addInitScript((t) => window.localStorage.setItem("qvl_theme", t), theme);
  return page;
}

test("the site's own forms work in both themes", async () => {
  const light = await themedPage("light");
  await signInThroughReset(light, gw.url, email, password, "/dashboard/orgs");
  assert.equal(await light.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");
  await light.close();

  for (const theme of ["light", "dark"]) {
    const page = await themedPage(theme);
    await page.goto(`${gw.url}/dashboard/orgs`);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), theme);
    const name = `Own ${theme} Org`;
    await page.fill("form[action='/dashboard/orgs'] input[name=name]", name);
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${gw.url}/dashboard/orgs` && r.request().method() === "POST"),
      page.click("form[action='/dashboard/orgs'] button[type=submit]"),
    ]);
    assert.notEqual(res.status(), 403, theme);
    await page.waitForLoadState("load");
    assert.equal(await orgsNamed(name), 1, theme);
    await page.close();
  }
});

test("a page on another port of the same host cannot act", async () => {
  const page = await browser.context.newPage();
  for (const [path, org] of [["/org", "Forged Org"], ["/plain", "Plain Org"]]) {
    const [res] = await Promise.all([
      page.waitForResponse((r) => r.url() === `${gw.url}/dashboard/orgs`),
      page.goto(`${attackerURL}${path}`),
    ]);
    assert.equal(res.status(), 403, path);
    await page.waitForLoadState("load");
    assert.match(await page.textContent("body"), /403/);
    assert.equal(await orgsNamed(org), 0, path);
  }

  const [out] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${gw.url}/auth/sign-out`),
    page.goto(`${attackerURL}/signout`),
  ]);
  assert.equal(out.status(), 403);
  // Still signed in: the session cookie is there and the dashboard opens.
  assert.ok((await browser.context.cookies(gw.url)).some((c) => c.name === "qvl_session"));
  await page.goto(`${gw.url}/dashboard/orgs`);
  assert.equal(new URL(page.url()).pathname, "/dashboard/orgs");

  // The site's own sign-out still works.
  await Promise.all([page.waitForURL(`${gw.url}/`), page.click("form[action='/auth/sign-out'] button")]);
  assert.equal((await browser.context.cookies(gw.url)).some((c) => c.name === "qvl_session"), false);
});
