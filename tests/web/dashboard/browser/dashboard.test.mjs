// The user dashboard in headless Chromium against the real server: the
// overview polls its live part, "Generate API key" swaps the quick key card
// with an answer that is never cached and whose key calls the API, the
// card's revoke asks first and then refuses the key, the usage chart draws,
// and a quick start pick swaps the configuration in place. No page may log
// a console error or see a request fail.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL), and QV_CHROMIUM for the browser.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { launchChromium } from "../../../e2e/lib/chromium.mjs";
import { watchProblems } from "../../../e2e/lib/problems.mjs";
import { startSignedIn } from "../../../e2e/lib/session.mjs";

let gw;
let context;
let browser;
const problems = [];

before(async () => {
  gw = await startSignedIn("dash");
  const { user, org, models } = gw.plan;
  await gw.db.query(
    "INSERT INTO system_configs (key, value, value_type, source) VALUES ('dashboardRefreshSeconds', '10', 'int', 'test')",
  );
  // Usage on three of the last days, one of them today.
  for (const [i, days] of [0, 0, 2, 5].entries()) {
    await gw.db.query(
      `INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, usage_source, commit_trigger,
                               tokens_in, tokens_out, credits_charged, duration_ms, created_at)
       VALUES ($1, $1, $2, $3, $4, 'PROVIDER', 'ON_FINISH', 1200, 300, 2500, 840, now() - make_interval(days => $5))`,
      [`usage-browser-${i}`, user.id, org.id, models[0].id, days],
    );
  }
  // A charge far below a cent, yesterday: it must never read as nothing.
  await gw.db.query(
    `INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, usage_source, commit_trigger,
                             tokens_in, tokens_out, credits_charged, duration_ms, created_at)
     VALUES ('usage-browser-tiny', 'usage-browser-tiny', $1, $2, $3, 'PROVIDER', 'ON_FINISH', 3, 1, 0.004321, 840,
             now() - interval '1 day')`,
    [user.id, org.id, models[0].id],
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

test("overview: the quick key card makes and revokes a key in place, and the live part polls", async () => {
  const page = await context.newPage();
  await page.goto(`${gw.url}/dashboard`);
  assert.match(await page.title(), /Dashboard · QUORVEL/);
  assert.match(await page.textContent("#dash-live"), /Pemakaian per model/);
  assert.match(await page.textContent("#dash-live"), /Belum ada transaksi\./);
  assert.match(await page.textContent("#quick-key-card"), /1 \/ 20 aktif/);

  await page.fill("#quick-key-card input[name=name]", "browser key");
  const [created] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith("/api/system/dashboard/key") && r.request().method() === "POST"),
    page.click("#quick-key-card button[type=submit]:has-text('Generate API key')"),
  ]);
  assert.equal(created.status(), 200);
  assert.equal(created.headers()["cache-control"], "no-store");
  await page.waitForSelector("#quick-key-card [data-new-key]");
  assert.equal(new URL(page.url()).pathname, "/dashboard", "swapped in place, no navigation");
  // The whole key, every character in view.
  const key = await page.inputValue("#quick-key-card textarea[aria-label='API key baru']");
  assert.match(key, /^sk-qv-[A-Za-z0-9_-]{32}$/);
  assert.match(await page.textContent("#quick-key-card"), /2 \/ 20 aktif/);
  assert.equal(await page.inputValue("#quick-key-card input[name=name]"), "My API");

  const models = await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${key}` } });
  assert.equal(models.status, 200);

  // A refused confirm changes nothing; an accepted one revokes.
  page.once("dialog", (d) => d.dismiss());
  await page.click("#quick-key-card li:has-text('browser key') button:has-text('Cabut')");
  await page.waitForTimeout(300);
  assert.match(await page.textContent("#quick-key-card"), /2 \/ 20 aktif/);
  page.once("dialog", (d) => d.accept());
  await Promise.all([
    page.waitForResponse((r) => r.url().includes("/revoke")),
    page.click("#quick-key-card li:has-text('browser key') button:has-text('Cabut')"),
  ]);
  await page.waitForFunction(() => document.querySelector("#quick-key-card").textContent.includes("Kunci dicabut."));
  assert.match(await page.textContent("#quick-key-card"), /1 \/ 20 aktif/);
  assert.equal(await page.locator("#quick-key-card [data-new-key]").count(), 0);
  const refused = await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${key}` } });
  assert.equal(refused.status, 401);

  // The live part asks again within its period (10 s) and is swapped in.
  const poll = await page.waitForResponse((r) => r.url().endsWith("/api/system/dashboard/summary"), { timeout: 15_000 });
  assert.equal(poll.status(), 200);
  assert.equal(poll.headers()["cache-control"], "no-store");
  await page.waitForTimeout(200);
  assert.equal(await page.locator("#dash-live").count(), 1);
  assert.match(await page.textContent("#dash-live"), /Aktivitas terbaru/);
  await page.close();
});

test("usage: the chart draws fourteen days and the live part polls", async () => {
  const page = await context.newPage();
  await page.goto(`${gw.url}/dashboard/usage`);
  assert.match(await page.title(), /Usage · QUORVEL/);
  await page.waitForFunction(() => window.Chart && window.Chart.getChart("usage-chart"));
  const drawn = await page.evaluate(() => {
    const chart = window.Chart.getChart("usage-chart");
    return { labels: chart.data.labels.length, today: chart.data.datasets[0].data.at(-1) };
  });
  assert.equal(drawn.labels, 14);
  assert.equal(drawn.today, 5, "two rows of 2500 credits today: US$5");
  assert.match(await page.textContent("#usage-live"), /840 ms/);
  const poll = await page.waitForResponse((r) => r.url().endsWith("/api/system/dashboard/usage"), { timeout: 15_000 });
  assert.equal(poll.status(), 200);
  await page.close();
});

test("quick start: a pick swaps the configuration and the address", async () => {
  const page = await context.newPage();
  await page.goto(`${gw.url}/dashboard/quickstart`);
  const slugs = gw.plan.models.map((m) => m.slug).sort();
  assert.match(await page.textContent("#quickstart-config"), new RegExp(`"model":"${slugs[0]}"`));
  const target = slugs[1];
  await Promise.all([
    page.waitForResponse((r) => r.url().includes(`/dashboard/quickstart?model=${target}`)),
    page.click(`#quickstart-config a.rounded-full[href='/dashboard/quickstart?model=${target}']`),
  ]);
  await page.waitForFunction((t) => document.querySelector("#quickstart-config").textContent.includes(`"model":"${t}"`), target);
  assert.equal(new URL(page.url()).search, `?model=${target}`);
  assert.equal(await page.locator("#quickstart-config").count(), 1);
  await page.close();
  assert.deepEqual(problems, []);
});

test("money: no non-zero charge reads $0,00, and every dollar amount has one decimal mark", async () => {
  const page = await context.newPage();
  for (const path of ["/dashboard", "/dashboard/usage", "/dashboard/credit"]) {
    await page.goto(`${gw.url}${path}`);
    const text = await page.textContent("main");
    assert.doesNotMatch(text, /\$0,00(?![0-9])/, `${path}: a charge shown as $0,00`);
    assert.doesNotMatch(text, /\$[0-9.]*[0-9]\.[0-9]{1,2}(?![0-9])/, `${path}: a dollar amount with a decimal point`);
  }
  await page.goto(`${gw.url}/dashboard/usage`);
  assert.match(await page.textContent("main"), /\$0,0000043/, "the tiny charge keeps two significant digits");
  // The chart's axis and tooltips write dollars the same way.
  await page.waitForFunction(() => window.Chart && window.Chart.getChart("usage-chart"));
  const ticks = await page.evaluate(() => {
    const fmt = window.Chart.getChart("usage-chart").options.scales.y.ticks.callback;
    return [0, 0.0000043, 0.004, 5].map((v) => fmt(v));
  });
  assert.deepEqual(ticks, ["$0,00", "$0,0000043", "$0,004", "$5,00"]);
  await page.close();
});

// At 1280 px the overview's per-model table fits its card: no column is cut
// and a model's name takes at most two lines.
test("the per-model table fits its card at 1280 px", async () => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.goto(`${gw.url}/dashboard`);
  const fit = await page.evaluate(() => {
    const table = [...document.querySelectorAll("#dash-live table")].find((t) => t.textContent.includes("Token (in/out)"));
    if (!table) return null;
    const box = table.parentElement;
    const name = table.querySelector("tbody td span.font-medium");
    const lh = parseFloat(getComputedStyle(name).lineHeight) || 20;
    const widths = [...table.querySelectorAll("thead th")].map((th) => Math.round(th.getBoundingClientRect().width)).join(",");
    return { overflow: table.scrollWidth - box.clientWidth, lines: Math.round(name.getBoundingClientRect().height / lh),
             widths, card: box.clientWidth };
  });
  assert.ok(fit, "the table is on the page");
  assert.ok(fit.overflow <= 1, `the table is ${fit.overflow}px wider than its card (${fit.card}: ${fit.widths})`);
  assert.ok(fit.lines <= 2, `a model name takes ${fit.lines} lines`);
  await page.close();
});
