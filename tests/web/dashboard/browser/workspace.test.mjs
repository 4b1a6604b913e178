// The active workspace in headless Chromium against the real server, as a
// team owner meets it: the top bar names it on every user page (on a phone
// too); the switch is labelled and changes only on its button, never on an
// arrow key; the top-up card defaults to it; a new sign-in returns to the
// workspace active at sign-out; and the transactions page says which
// workspace each payment credited. No console error and no failed request
// along the way.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL), and QV_CHROMIUM for the browser.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { eventuallyEqual, launchChromium } from "../../../e2e/lib/chromium.mjs";
import { startGateway } from "../../../e2e/lib/harness/gateway.mjs";
import { rowId } from "../../../e2e/lib/harness/secrets.mjs";
import { watchProblems } from "../../../e2e/lib/problems.mjs";
import { noFakes, signInThroughReset } from "../../../e2e/lib/session.mjs";

const password = "a long enough password";
const USER_PAGES = [
  "/dashboard",
  "/dashboard/keys",
  "/dashboard/quickstart",
  "/dashboard/credit",
  "/dashboard/transactions",
  "/dashboard/usage",
  "/dashboard/byok",
  "/dashboard/orgs",
];

let gw;
let context;
let browser;
const problems = [];

before(async () => {
  gw = await startGateway({
    fakes: noFakes,
    // The bypass shows the password-reset link on the page (for an address
    // that matches nobody, so it signs no one in by itself).
    env: { DEV_AUTH_BYPASS: "true", DEV_AUTH_BYPASS_EMAIL: "nobody-at-all@example.test" },
  });
  await gw.db.query(
    `INSERT INTO payment_gateway_configs (id, category, provider, display_name, is_active, enabled)
     VALUES ('gw-manual', 'MANUAL', 'manual', 'Transfer manual', true, true)`,
  );
  browser = await launchChromium();
  context = browser.context;
  watchProblems(context, problems);
});

// The server stops first, then the browser (its close is bounded).
after(async () => {
  if (gw) await gw.stop();
  if (browser) await browser.close();
});

const named = (page) => page.locator("header a[data-workspace]");

test("the workspace is named, switched on purpose, kept across a sign-in, and shown on payments", async () => {
  const { org } = gw.plan;
  const page = await context.newPage();
  await signInThroughReset(page, gw.url, gw.plan.user.email, password, "/dashboard/orgs");
  assert.equal((await named(page).textContent()).trim(), `Workspace aktif: ${org.name}`);

  // A new organisation becomes the active workspace.
  await page.fill("form[action='/dashboard/orgs'] input[name=name]", "Tim Uji");
  await Promise.all([page.waitForURL(/notice=created/), page.click("form[action='/dashboard/orgs'] button[type=submit]")]);
  const { rows } = await gw.db.query("SELECT id FROM organizations WHERE name = 'Tim Uji'");
  const team = rows[0].id;
  assert.equal(await named(page).getAttribute("data-workspace"), team);

  // Every user page names it in its top bar, on a phone as well.
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 844 });
    for (const path of USER_PAGES) {
      await page.goto(`${gw.url}${path}`);
      assert.equal(await named(page).getAttribute("data-workspace"), team, `${path} ${width}`);
      assert.equal(await named(page).isVisible(), true, `${path} ${width}`);
    }
  }
  await page.setViewportSize({ width: 1280, height: 844 });

  // The switch is labelled; an arrow key moves the choice but switches
  // nothing; the button does.
  await page.goto(`${gw.url}/dashboard/usage`);
  const select = page.getByLabel("Workspace", { exact: true });
  assert.equal(await select.inputValue(), team);
  let switches = 0;
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/org/switch") switches++;
  });
  await select.focus();
  await page.keyboard.press("ArrowUp");
  await eventuallyEqual(() => select.inputValue(), org.id);
  await page.waitForTimeout(300);
  assert.equal(switches, 0, "no switch on an arrow key");
  assert.equal(await named(page).getAttribute("data-workspace"), team);
  await Promise.all([page.waitForURL(`${gw.url}/dashboard/usage`), page.getByRole("button", { name: "Ganti", exact: true }).click()]);
  assert.equal(switches, 1);
  assert.equal(await named(page).getAttribute("data-workspace"), org.id);
  await page.getByLabel("Workspace", { exact: true }).selectOption(team);
  await Promise.all([page.waitForURL(`${gw.url}/dashboard/usage`), page.getByRole("button", { name: "Ganti", exact: true }).click()]);
  assert.equal(await named(page).getAttribute("data-workspace"), team);

  // The top-up card credits the active workspace unless told otherwise.
  await page.goto(`${gw.url}/dashboard/credit`);
  const target = page.locator("form[action='/dashboard/topup'] input[type=hidden][name=organization_id]");
  await eventuallyEqual(() => target.inputValue(), team);

  // Signing out and in again comes back to the team.
  await Promise.all([page.waitForURL(`${gw.url}/`), page.click("form[action='/auth/sign-out'] button")]);
  await page.goto(`${gw.url}/auth/sign-in?next=/dashboard`);
  await page.fill("#email", gw.plan.user.email);
  await page.fill("#password", password);
  await Promise.all([page.waitForURL(`${gw.url}/dashboard`), page.click("button[type=submit]")]);
  assert.equal(await named(page).getAttribute("data-workspace"), team);

  // A payment into the personal workspace, seen from the team: the row
  // says where it went.
  await gw.db.query(
    `INSERT INTO transactions (id, user_id, organization_id, category, currency, amount, status, due_at, auto_fail_at,
                               title, credit_amount, gateway_config_id)
     VALUES ($1, $2, $3, 'MANUAL', 'IDR', 100000, 'PENDING', now() + interval '1 hour', now() + interval '2 hours',
             'Top-up 100.000 IDR', 5555.555556, 'gw-manual')`,
    [rowId(), gw.plan.user.id, org.id],
  );
  await page.goto(`${gw.url}/dashboard/transactions`);
  assert.equal(await page.locator(`[data-credited="${org.name}"]`).first().textContent(), `ke workspace ${org.name}`);
  await page.close();
  assert.deepEqual(problems, []);
});
