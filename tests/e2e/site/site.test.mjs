// The whole site in headless Chromium, as a visitor, a user and an
// administrator, 1280 and 390 pixels wide, in the light and the dark
// theme: every page answers, no page is wider than the screen (a table may
// scroll inside its own box), axe-core finds nothing critical or serious,
// the content policy refuses nothing and every Alpine expression is one its
// policy-safe build reads, no console error or failed request anywhere.
// Then what went wrong before: the pipeline drawing's labels readable on
// their boxes, the catalog's detail panel in view after a tap on a phone,
// an opened disclosure in view, the accounts table's buttons on screen
// beside a long error, the side menu by keyboard on a phone, connection
// tests by route kind against the fake upstreams, and a new team
// workspace's overview showing its own figures. A screenshot of every
// visit is kept.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL), QV_CHROMIUM for the browser, QV_ARTIFACT_DIR.
import assert from "node:assert/strict";
import { createHmac, randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { eventuallyEqual, launchChromium } from "../lib/chromium.mjs";
import { startFakes } from "../lib/fakes/index.mjs";
import { startGateway } from "../lib/harness/gateway.mjs";
import { rowId } from "../lib/harness/secrets.mjs";
import { watchProblems } from "../lib/problems.mjs";
import { policyViolations, seriousViolations, unreadableExpressions, watchPolicy } from "../lib/pagecheck.mjs";

const artifactDir = join(process.env.QV_ARTIFACT_DIR || join(tmpdir(), "qv-artifacts"), "screens");
const sessionSecret = randomBytes(32).toString("hex");

const WIDTHS = [
  { name: "1280", width: 1280, height: 860 },
  { name: "390", width: 390, height: 844 },
];
const THEMES = ["light", "dark"];
// An upstream error as long as the accounts table keeps, without a space
// to break at.
const LONG_ERROR = `upstream_error:${"x".repeat(120)}/${"y".repeat(118)}`;

let gw;
let fakes;
let browser;
let context;
let adminID;
let accountID;
const problems = [];

// A session token as the server signs them: "<payload>.<signature>", both
// URL-safe base64 without padding.
function sessionToken(userID) {
  const now = Math.floor(Date.now() / 1000);
  const payload = Buffer.from(JSON.stringify({ uid: userID, iat: now, exp: now + 3600 })).toString("base64url");
  return `${payload}.${createHmac("sha256", sessionSecret).update(payload).digest("base64url")}`;
}

async function signInAs(userID) {
  await context.clearCookies();
  if (userID) await context.addCookies([{ name: "qvl_session", value: sessionToken(userID), url: gw.url }]);
}

before(async () => {
  mkdirSync(artifactDir, { recursive: true });
  // Real fake upstreams: the connection tests reach them.
  fakes = await startFakes();
  gw = await startGateway({ fakes, env: { SESSION_SECRET: sessionSecret } });
  const { models, accounts } = gw.plan;
  adminID = rowId();
  await gw.db.query("INSERT INTO users (id, email, name, role) VALUES ($1, $2, 'Site Admin', 'ADMIN')", [
    adminID,
    `admin-${adminID.slice(0, 8)}@a-rather-long-organisation-domain.example.test`,
  ]);
  // The public catalog shows a model's icon and capabilities from its details.
  for (const m of models) {
    await gw.db.query(
      `INSERT INTO model_details (id, model_id, icon, capabilities, context_window)
       VALUES ($1, $2, 'asset:openai.svg', $3::model_capability[], 128000)
       ON CONFLICT (model_id) DO UPDATE SET icon = EXCLUDED.icon, capabilities = EXCLUDED.capabilities,
         context_window = EXCLUDED.context_window`,
      [rowId(), m.id, m.ratePerImage !== "0" ? "{IMAGE_GEN}" : "{TEXT,TOOL}"],
    );
  }
  accountID = accounts[0].id;
  await gw.db.query(
    "UPDATE ai_accounts SET last_error = $2, last_error_at = now(), circuit_state = 'OPEN', failure_count = 5 WHERE id = $1",
    [accountID, LONG_ERROR],
  );
  browser = await launchChromium();
  context = browser.context;
  watchProblems(context, problems);
  await watchPolicy(context);
});

// The server stops first, then the browser (its close is bounded).
after(async () => {
  if (gw) await gw.stop();
  if (fakes) await fakes.close();
  if (browser) await browser.close();
});

// Elements reaching past the right edge that no scrolling box of their own
// holds: what makes a page wider than the screen. The signed-in frame's
// main box scrolls the whole page, so it holds nothing back.
function overflowing() {
  const vw = document.documentElement.clientWidth;
  const clipped = (el) => {
    for (let p = el.parentElement; p && p !== document.body && p.id !== "konten"; p = p.parentElement) {
      const ox = getComputedStyle(p).overflowX;
      if (ox === "auto" || ox === "scroll" || ox === "hidden" || ox === "clip") return true;
    }
    return false;
  };
  const out = [];
  for (const el of document.body.querySelectorAll("*")) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.right <= vw + 1 || clipped(el)) continue;
    if (getComputedStyle(el).position === "fixed" && r.left >= vw) continue;  // a closed drawer
    const name = el.tagName.toLowerCase() + (el.id ? `#${el.id}` : "") + (el.className && typeof el.className === "string" ? `.${el.className.trim().split(/\s+/).slice(0, 3).join(".")}` : "");
    out.push(`${name} right=${Math.round(r.right)}`);
    if (out.length >= 4) break;
  }
  const main = document.getElementById("konten");
  const scroll = Math.max(document.documentElement.scrollWidth, main ? main.scrollWidth + main.getBoundingClientRect().left : 0);
  return { scroll, vw, out };
}

// Visits every path at both widths in both themes; each must answer below
// 400, fit the screen, have one h1, pass axe-core without a critical or serious finding
// and draw no refusal of the content policy; once per path, its Alpine
// expressions must all parse.
async function walk(role, paths) {
  const failures = [];
  const parsed = new Set();
  for (const theme of THEMES) {
    const page = await context.newPage();
    await page.addInitScript((t) => localStorage.setItem("qvl_theme", t), theme);
    await page.emulateMedia({ colorScheme: theme });
    for (const size of WIDTHS) {
      await page.setViewportSize({ width: size.width, height: size.height });
      for (const path of paths) {
        const res = await page.goto(gw.url + path, { waitUntil: "load" });
        const where = `${role} ${path} ${size.name} ${theme}`;
        if (!res || res.status() >= 400) failures.push(`${where}: status ${res && res.status()}`);
        await page.waitForTimeout(50);
        const o = await page.evaluate(overflowing);
        if (o.scroll > o.vw + 1) failures.push(`${where}: ${o.scroll}px wide on ${o.vw}px (${o.out.join(", ")})`);
        const headings = await page.locator("h1").count();
        if (headings !== 1) failures.push(`${where}: ${headings} h1`);
        for (const v of await seriousViolations(page)) failures.push(`${where}: axe ${v}`);
        for (const v of await policyViolations(page)) failures.push(`${where}: policy refused ${v}`);
        if (!parsed.has(path)) {
          parsed.add(path);
          for (const e of await unreadableExpressions(page)) failures.push(`${where}: ${e}`);
        }
        const file = `${role}${path.replace(/[^a-z0-9]+/gi, "-")}-${size.name}-${theme}.png`;
        await page.screenshot({ path: join(artifactDir, file) });
      }
    }
    await page.close();
  }
  return failures;
}

// The first link on each listed page to one of its rows' own pages.
async function detailPages(paths, pattern) {
  const page = await context.newPage();
  const found = [];
  for (const path of paths) {
    await page.goto(gw.url + path);
    const hrefs = await page.$$eval("main a[href]", (as) => as.map((a) => a.getAttribute("href")));
    const hit = hrefs.find((h) => pattern.test(h) && h.split("?")[0].startsWith(path) && h !== path);
    if (hit) found.push(hit);
  }
  await page.close();
  return found;
}

const VISITOR_PAGES = [
  "/",
  "/model/catalog",
  "/auth/sign-in",
  "/auth/sign-up",
  "/auth/forgot-password",
  "/auth/reset-password?token=none",
];
const USER_PAGES = [
  "/dashboard",
  "/dashboard/usage",
  "/dashboard/quickstart",
  "/dashboard/keys",
  "/dashboard/byok",
  "/dashboard/orgs",
  "/dashboard/credit",
  "/dashboard/transactions",
  "/model/catalog",
];
const ADMIN_PAGES = [
  "/admin",
  "/admin/metrics",
  "/admin/monitor",
  "/admin/models",
  "/admin/accounts",
  "/admin/mappings",
  "/admin/gateways",
  "/admin/market",
  "/admin/transactions",
  "/admin/review",
  "/admin/packages",
  "/admin/webhooks",
  "/admin/users",
  "/admin/orgs",
  "/admin/byok",
  "/admin/audit",
  "/admin/config",
];

test("visitor: every public page fits the screen at both widths in both themes", async () => {
  await signInAs(null);
  assert.deepEqual(await walk("visitor", VISITOR_PAGES), []);
});

test("user: every dashboard page fits the screen at both widths in both themes", async () => {
  await signInAs(gw.plan.user.id);
  assert.deepEqual(await walk("user", USER_PAGES), []);
});

test("administrator: every admin page and a row's own page fit the screen", async () => {
  await signInAs(adminID);
  const details = await detailPages(ADMIN_PAGES.slice(1), /^\/admin\/[a-z-]+(\/[^/?]+|\?id=)/);
  assert.ok(details.some((d) => d.startsWith("/admin/orgs")), `an organisation's page among ${details}`);
  assert.deepEqual(await walk("admin", [...ADMIN_PAGES, ...details]), []);
});

// Each text of the pipeline drawing against what lies under its middle: the
// filled shape below it in the drawing, else the first box behind the
// drawing with a background colour. Contrast ratio as WCAG defines it;
// colours are read back from a canvas, so any colour space compares.
function drawingContrast() {
  const ctx = document.createElement("canvas").getContext("2d", { willReadFrequently: true });
  const paint = (css) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = "#000";
    ctx.fillStyle = css;
    ctx.fillRect(0, 0, 1, 1);
    return [...ctx.getImageData(0, 0, 1, 1).data];
  };
  const lum = ([r, g, b]) => {
    const c = [r, g, b].map((v) => {
      v /= 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const out = [];
  for (const t of document.querySelectorAll("svg[aria-label='Alur agregasi model ke endpoint'] text")) {
    const st = getComputedStyle(t);
    const r = t.getBoundingClientRect();
    if (st.display === "none" || st.visibility === "hidden" || r.width === 0) continue;
    let bg = null;
    for (const el of document.elementsFromPoint(r.left + r.width / 2, r.top + r.height / 2)) {
      if (el === t) continue;
      const s = getComputedStyle(el);
      if (el instanceof SVGElement) {
        if (el instanceof SVGGeometryElement && s.fill !== "none" && Number(s.fillOpacity) > 0.5 && paint(s.fill)[3] > 0) {
          bg = paint(s.fill);
          break;
        }
        continue;
      }
      const c = paint(s.backgroundColor);
      if (c[3] > 0) {
        bg = c;
        break;
      }
    }
    const [hi, lo] = [lum(paint(st.fill)), lum(bg || [255, 255, 255])].sort((a, b) => b - a);
    out.push({ text: t.textContent, ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 10) / 10 });
  }
  return out;
}

test("the pipeline drawing's labels stand out from their boxes in both themes", async () => {
  await signInAs(null);
  const page = await context.newPage();
  for (const theme of THEMES) {
    await page.emulateMedia({ colorScheme: theme });
    await page.addInitScript((t) => localStorage.setItem("qvl_theme", t), theme);
    for (const path of ["/", "/auth/sign-in"]) {
      await page.goto(gw.url + path);
      const labels = await page.evaluate(drawingContrast);
      assert.ok(labels.some((l) => l.text === "POST /v1/chat/completions"), `${path} ${theme}: drawing found`);
      for (const l of labels) assert.ok(l.ratio >= 3, `${path} ${theme}: "${l.text}" contrast ${l.ratio}`);
    }
  }
  await page.close();
});

test("catalog on a phone: a tapped model's panel comes into view", async () => {
  await signInAs(null);
  const page = await context.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${gw.url}/model/catalog`);
  const rows = page.locator("tbody[data-catalog] tr[data-row]");
  await rows.last().scrollIntoViewIfNeeded();
  await rows.last().locator("td").first().click();
  const panel = page.locator("#catalog-panel");
  await panel.locator("h2").waitFor();
  await page.waitForFunction(() => {
    const r = document.querySelector("#catalog-panel").getBoundingClientRect();
    return r.height > 0 && r.top < innerHeight && r.bottom > 0 && r.top >= -1;
  }, null, { timeout: 5000 });
  await page.screenshot({ path: join(artifactDir, "catalog-panel-tap-390.png") });
  const o = await page.evaluate(overflowing);
  assert.ok(o.scroll <= o.vw + 1, `panel open: ${o.scroll}px wide (${o.out.join(", ")})`);
  await page.close();
});

test("accounts at 1280: a long error leaves every row's buttons on screen", async () => {
  await signInAs(adminID);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.goto(`${gw.url}/admin/accounts`);
  const row = page.locator("tbody tr", { hasText: LONG_ERROR.slice(0, 20) });
  assert.equal(await row.count(), 1, "the account with the long error is listed");
  const outside = await page.$$eval("tbody tr", (trs) => {
    const vw = document.documentElement.clientWidth;
    return trs
      .flatMap((tr) => [...tr.querySelectorAll("button, a, select")])
      .map((b) => ({ text: b.textContent.trim(), r: b.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && (r.right > vw || r.left < 0))
      .map(({ text, r }) => `${text} at ${Math.round(r.left)}..${Math.round(r.right)}`);
  });
  await page.screenshot({ path: join(artifactDir, "accounts-long-error-1280.png"), fullPage: true });
  assert.deepEqual(outside, []);
  await page.close();
});

// Under the policy every page carries, what runs in the page still runs:
// the theme switch (Alpine), the command palette (a component of the
// site's script), a live part's refresh (htmx), the usage chart (Chart.js)
// and a question before a destructive button.
test("the policy allows only the site's scripts, and the interactive parts work under it", async () => {
  await signInAs(adminID);
  const page = await context.newPage();
  const res = await page.goto(`${gw.url}/admin`);
  const policy = res.headers()["content-security-policy"] || "";
  const scripts = policy.split(";").map((d) => d.trim()).find((d) => d.startsWith("script-src"));
  assert.equal(scripts, "script-src 'self'", policy);
  assert.doesNotMatch(policy, /unsafe-eval/);
  const api = await fetch(`${gw.url}/api/system/health`);
  assert.equal(api.headers.get("content-security-policy"), null, "not on an answer that is no page");

  // The command palette: a component registered by the site's script.
  const dialog = page.getByRole("dialog", { name: "Palet perintah" });
  assert.equal(await dialog.isVisible(), false);
  await page.getByTitle("Buka palet perintah").click();
  await dialog.waitFor({ state: "visible" });
  await page.keyboard.type("audit");
  await page.keyboard.press("Enter");
  await page.waitForURL(`${gw.url}/admin/audit`);

  // The theme switch cycles system → light → dark and keeps the choice.
  const theme = page.locator("header button[x-data=qvlTheme]");
  const root = () => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  const order = ["system", "light", "dark"];
  let at = order.indexOf(await root());
  for (let i = 0; i < 3; i++) {
    await theme.click();
    at = (at + 1) % order.length;
    assert.equal(await root(), order[at]);
    assert.equal(await page.evaluate(() => localStorage.getItem("qvl_theme")), order[at]);
  }

  await signInAs(gw.plan.user.id);
  // A live part refreshes through htmx, and the chart is drawn.
  await page.goto(`${gw.url}/dashboard/usage`);
  const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === "/api/system/dashboard/usage");
  await page.evaluate(() => {
    for (const el of document.querySelectorAll("[hx-get][hx-trigger]")) window.htmx.trigger(el, "qvl:refresh");
  });
  assert.equal((await refreshed).status(), 200);
  const drawn = await page.evaluate(() => {
    const chart = window.Chart.getChart(document.querySelector("#usage-chart"));
    return chart ? chart.data.labels.length : 0;
  });
  assert.equal(drawn, 14);

  // A destructive button asks first; declined, nothing is sent.
  await page.goto(`${gw.url}/dashboard/keys`);
  let asked = "";
  page.once("dialog", (d) => {
    asked = d.message();
    d.dismiss();
  });
  let posted = false;
  page.on("request", (r) => {
    if (r.method() === "POST") posted = true;
  });
  await page.locator("button[data-confirm]").first().click();
  await page.waitForTimeout(300);
  assert.match(asked, /Cabut kunci ini\?/);
  assert.equal(posted, false);
  assert.deepEqual(await policyViolations(page), []);
  await page.close();
});

// On a phone the side menu is a drawer. Closed, none of its controls takes
// a Tab stop; the menu button says whether it is open, opening it puts the
// focus inside, and Escape closes it and gives the focus back.
test("side menu on a phone: closed it takes no focus, open it holds it, Escape gives it back", async () => {
  await signInAs(gw.plan.user.id);
  for (const theme of THEMES) {
    const page = await context.newPage();
    await page.addInitScript((t) => localStorage.setItem("qvl_theme", t), theme);
    await page.emulateMedia({ colorScheme: theme });
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${gw.url}/dashboard/usage`);
    const where = () =>
      page.evaluate(() => {
        const a = document.activeElement;
        return { inMenu: !!a.closest("aside"), label: a.getAttribute("aria-label") || a.textContent.trim().slice(0, 30) };
      });
    const stops = [];
    for (let i = 0; i < 16; i++) {
      await page.keyboard.press("Tab");
      stops.push(await where());
    }
    assert.deepEqual(stops.filter((s) => s.inMenu), [], `${theme}: Tab stops inside the closed menu`);
    const opener = page.getByRole("button", { name: "Buka menu" });
    assert.ok(stops.some((s) => s.label === "Buka menu"), `${theme}: the menu button is a Tab stop`);
    assert.equal(await opener.getAttribute("aria-expanded"), "false");

    await opener.focus();
    await page.keyboard.press("Enter");
    await eventuallyEqual(async () => (await where()).inMenu, true, `${theme}: focus moves into the open menu`);
    assert.equal(await opener.getAttribute("aria-expanded"), "true");
    await page.keyboard.press("Tab");
    assert.equal((await where()).inMenu, true, `${theme}: Tab stays among the menu's controls`);
    for (const v of await seriousViolations(page)) assert.fail(`${theme} open menu: axe ${v}`);
    await page.screenshot({ path: join(artifactDir, `menu-open-390-${theme}.png`) });

    await page.keyboard.press("Escape");
    await eventuallyEqual(async () => (await where()).label, "Buka menu", `${theme}: Escape gives focus back`);
    assert.equal(await opener.getAttribute("aria-expanded"), "false");
    const hidden = await page.evaluate(() => getComputedStyle(document.querySelector("aside")).visibility);
    await eventuallyEqual(
      () => page.evaluate(() => getComputedStyle(document.querySelector("aside")).visibility),
      "hidden",
      `${theme}: the closed menu is hidden (was ${hidden})`,
    );
    await page.close();
  }
});

// An account's test goes through a chat route, an image route's through the
// model list (an image model refuses a chat request, and a real image is
// billed); a failure says what was sent and clears the base URL when the
// model list answers.
test("connection tests by route kind against the fake upstreams", async () => {
  await signInAs(adminID);
  const openai = gw.plan.accounts.find((a) => a.format === "openai");
  const route = (remote) => gw.plan.routes.find((r) => r.accountId === openai.id && r.remote === remote);
  const imageRoute = route("gpt-image-1");
  assert.ok(imageRoute, "the fixtures route an image model through the OpenAI account");
  const missing = { id: rowId(), model: rowId() };
  await gw.db.query(
    "INSERT INTO models (id, slug, display_name, active, rate_in, rate_out) VALUES ($1, 'site-missing', 'Zz missing model', true, 1, 1)",
    [missing.model],
  );
  await gw.db.query(
    "INSERT INTO ai_account_models (id, ai_account_id, model_id, remote_model_id, active) VALUES ($1, $2, $3, 'no-such-model', true)",
    [missing.id, openai.id, missing.model],
  );
  fakes.clear();
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  const box = async (path, button, target) => {
    await page.goto(gw.url + path);
    await page.locator(button).click();
    const result = page.locator(`${target} [data-conn-test]`);
    await result.waitFor();
    return (await result.textContent()).replace(/\s+/g, " ");
  };
  const cases = [
    {
      name: "account",
      text: await box("/admin/accounts", `tr:has(#test-${openai.id}) button:has-text("Uji")`, `#test-${openai.id}`),
      says: ["Sumber menjawab 200 — jalur ini siap dipakai.", "Dikirim: POST", "/chat/completions · model"],
    },
    {
      name: "image route",
      text: await box("/admin/mappings", `button[hx-post="/admin/mappings/${imageRoute.id}/test"]`, `#test-${imageRoute.id}`),
      says: ["daftar modelnya mencantumkan gpt-image-1", "Dikirim: GET", "/models"],
    },
    {
      name: "a model the upstream does not know",
      text: await box("/admin/mappings", `button[hx-post="/admin/mappings/${missing.id}/test"]`, `#test-${missing.id}`),
      says: ["(404)", "Dikirim: POST", "model no-such-model", "jadi Base URL benar", "no-such-model tidak tercantum"],
    },
  ];
  await page.screenshot({ path: join(artifactDir, "connection-tests-1280.png"), fullPage: true });
  for (const c of cases) for (const w of c.says) assert.ok(c.text.includes(w), `${c.name}: "${w}" in ${c.text}`);
  // No image was drawn, and no chat request named the image model.
  const sent = fakes.requests().map((r) => `${r.method} ${r.path} ${JSON.stringify(r.body ?? "")}`);
  assert.deepEqual(sent.filter((r) => r.includes("/images/") || (r.includes("chat/completions") && r.includes("gpt-image-1"))), []);
  await page.close();
});

// A new team workspace's overview shows the team's own figures: none of the
// personal workspace's keys or balance, and a payment that credited the
// personal workspace names it.
test("a new team workspace's overview shows its own keys and transactions", async () => {
  const { user, org } = gw.plan;
  await gw.db.query(
    `INSERT INTO transactions (id, user_id, organization_id, category, currency, amount, status, due_at, auto_fail_at,
                               credit_amount, title)
     VALUES ($1, $2, $3, 'MANUAL', 'IDR', 45000, 'SUCCESS', now(), now(), 2500, 'Top-up 45.000 IDR')`,
    [rowId(), user.id, org.id],
  );
  await signInAs(user.id);
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.goto(`${gw.url}/dashboard/orgs`);
  const team = "Tim Riset dan Pengembangan Produk Nusantara";
  await page.locator("form[action='/dashboard/orgs'] input[name=name]").fill(team);
  await Promise.all([page.waitForURL(/notice=created/), page.locator("form[action='/dashboard/orgs'] button[type=submit]").click()]);
  await page.goto(`${gw.url}/dashboard`);
  await page.selectOption("#workspace-switch", { label: team });
  await Promise.all([page.waitForURL(`${gw.url}/dashboard`), page.getByRole("button", { name: "Ganti", exact: true }).click()]);
  await page.waitForLoadState("load");

  const card = (label) =>
    page.evaluate((l) => {
      const box = [...document.querySelectorAll("#dash-live div")].find((d) => d.firstElementChild?.textContent === l);
      return box ? box.children[1].textContent.replace(/\s+/g, " ").trim() : null;
    }, label);
  assert.equal(await card("API key aktif"), "0", "the team has no key");
  assert.match(await card("Saldo credit"), /^0 credit/, "the team's balance");
  assert.match(await card("Credit terpakai"), /^0 credit/, "spent, in credit first");
  const quick = (await page.locator("#quick-key-card").textContent()).replace(/\s+/g, " ");
  assert.ok(!quick.includes(gw.plan.keys.active.name), `the personal key is not listed: ${quick}`);
  assert.ok(quick.includes("semua workspace"), "the limit says it counts every workspace");
  const credited = page.locator("#dash-live [data-credited]");
  assert.equal(await credited.first().getAttribute("data-credited"), org.name, "the payment names its workspace");
  const name = await page.evaluate(() => {
    const el = document.querySelector("#workspace-switch");
    return { clipped: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow };
  });
  assert.equal(name.overflow, "ellipsis", "a long workspace name ends in an ellipsis");
  for (const v of await seriousViolations(page)) assert.fail(`team overview: axe ${v}`);
  await page.screenshot({ path: join(artifactDir, "team-overview-1280.png"), fullPage: true });

  // Seen from the personal workspace on a phone, a payment into the team
  // names it, and the long name leaves the page as wide as the screen.
  const teamID = (await gw.db.query("SELECT id FROM organizations WHERE name = $1", [team])).rows[0].id;
  await gw.db.query(
    `INSERT INTO transactions (id, user_id, organization_id, category, currency, amount, status, due_at, auto_fail_at,
                               credit_amount, title)
     VALUES ($1, $2, $3, 'MANUAL', 'IDR', 25000, 'SUCCESS', now(), now(), 1388.89, 'Top-up 25.000 IDR')`,
    [rowId(), user.id, teamID],
  );
  await page.setViewportSize({ width: 390, height: 844 });
  await page.getByRole("button", { name: "Buka menu" }).click();
  await page.selectOption("#workspace-switch", { label: org.name });
  await Promise.all([page.waitForURL(`${gw.url}/dashboard`), page.getByRole("button", { name: "Ganti", exact: true }).click()]);
  await page.waitForLoadState("load");
  assert.equal(await page.locator("#dash-live [data-credited]").first().getAttribute("data-credited"), team);
  // The page's main box scrolls on its own, so what reaches past the
  // screen's edge is looked for inside it (a table's own scrolling box
  // aside).
  const past = await page.evaluate(() =>
    [...document.querySelectorAll("#dash-live *")]
      .filter((el) => el.getBoundingClientRect().right > document.documentElement.clientWidth + 1)
      .filter((el) => !el.closest(".overflow-x-auto"))
      .map((el) => `${el.tagName.toLowerCase()} ${(el.textContent || "").trim().slice(0, 30)}`)
      .slice(0, 4),
  );
  assert.deepEqual(past, [], "personal overview at 390: nothing past the screen's edge");
  await page.screenshot({ path: join(artifactDir, "personal-overview-390.png"), fullPage: true });
  await page.close();
});

test("no console error and no failed request on any page", () => {
  assert.deepEqual(problems, []);
});
