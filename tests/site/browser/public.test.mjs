// The landing page and the public model catalog in headless Chromium,
// against `quorvel serve` on a database with a seeded catalog: filters,
// search and sorting without a request, the detail panel by click and key
// with the history kept in step, the landing anchors and the simulated
// stream. No console error and no failed request anywhere; screenshots at
// 1280 and 390 pixels wide are kept.
//
// Environment: QV_QUORVEL_BIN (the server), QV_SITE_DB (the program that
// makes the seeded database), QV_TEST_REDIS_URL, QV_ARTIFACT_DIR.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createWriteStream, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

const serverBin = process.env.QV_QUORVEL_BIN && resolve(process.env.QV_QUORVEL_BIN);
const seedBin = process.env.QV_SITE_DB && resolve(process.env.QV_SITE_DB);
const redisURL = process.env.QV_TEST_REDIS_URL;
const artifactDir = process.env.QV_ARTIFACT_DIR || join(tmpdir(), "qv-artifacts");
const chromiumPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";

const SEEDED = 7;

let seed;
let server;
let serverExited;
let workDir;
let profileDir;
let base;
let context;

async function freePort() {
  const srv = createServer();
  await new Promise((resolve) => srv.listen(0, "127.0.0.1", resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

// Starts the seed program and waits for its database's address.
async function startSeed() {
  seed = spawn(seedBin, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: seed.stdout });
  for await (const line of lines) {
    if (line.startsWith("DATABASE_URL=")) return line.slice("DATABASE_URL=".length);
  }
  throw new Error("the seed program ended without a database");
}

async function waitHealthy(limitMs = 30_000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (server.exitCode !== null) throw new Error(`quorvel serve ended with ${server.exitCode}`);
    try {
      const res = await fetch(`${base}/api/system/health`);
      if (res.status === 200) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("quorvel serve did not become healthy");
}

before(async () => {
  assert.ok(serverBin && seedBin && redisURL, "QV_QUORVEL_BIN, QV_SITE_DB and QV_TEST_REDIS_URL must be set");
  mkdirSync(artifactDir, { recursive: true });
  const dbURL = await startSeed();
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  // An empty folder, so no ".env" of a checkout is read.
  workDir = mkdtempSync(join(tmpdir(), "qv-site-"));
  const log = createWriteStream(join(artifactDir, "server.log"));
  server = spawn(serverBin, ["serve"], {
    cwd: workDir,
    stdio: ["ignore", "pipe", "pipe"],
    env: {
      PATH: process.env.PATH,
      APP_ENV: "test",
      APP_URL: `${base}/`,
      HOST: "127.0.0.1",
      PORT: String(port),
      LOG_LEVEL: "warn",
      DATABASE_URL: dbURL,
      REDIS_URL: redisURL,
      REDIS_PROFILE: `site${randomBytes(4).toString("hex")}`,
      ENCRYPTION_KEYS: `v1:${randomBytes(32).toString("hex")}`,
      ENCRYPTION_ACTIVE_KEY: "v1",
      SESSION_SECRET: randomBytes(32).toString("hex"),
      GATEWAY_JOBS: "false",
      SERVE_WORKERS: "2",
    },
  });
  server.stdout.pipe(log);
  server.stderr.pipe(log);
  serverExited = new Promise((resolve) => server.once("exit", resolve));
  server.once("error", (err) => log.write(`spawn: ${err.message}\n`));
  await waitHealthy();

  profileDir = mkdtempSync(join(tmpdir(), "qv-chromium-"));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
});

after(async () => {
  await context?.close();
  if (server && server.exitCode === null) {
    server.kill("SIGTERM");
    await serverExited;
  }
  if (seed) {
    seed.stdin.end();
    await new Promise((resolve) => (seed.exitCode !== null ? resolve() : seed.once("exit", resolve)));
  }
  if (workDir) rmSync(workDir, { recursive: true, force: true });
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
});

// A page that records every console error, script error, dialog and
// failed or refused request.
async function openPage(options = {}) {
  const page = await context.newPage();
  if (options.reducedMotion) await page.emulateMedia({ reducedMotion: "reduce" });
  page.problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") page.problems.push(`console: ${m.text()} ${m.location().url}`);
  });
  page.on("pageerror", (e) => page.problems.push(`page error: ${e.message}`));
  page.on("dialog", (d) => {
    page.problems.push(`dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  page.on("requestfailed", (r) => page.problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on("response", (r) => r.status() >= 400 && !own(r.url()) && page.problems.push(`${r.status()}: ${r.url()}`));
  return page;
}

async function visibleSlugs(page) {
  return page.$$eval("tbody[data-catalog] tr[data-row]", (rows) => rows.filter((r) => !r.hidden).map((r) => r.dataset.slug));
}

async function expectCounter(page, n) {
  await page.waitForFunction((n) => document.querySelector('[x-text="shown"]')?.textContent === String(n), n);
  const text = await page.locator('[x-text="shown"]').locator("..").textContent();
  assert.equal(text.trim(), `${n} / ${SEEDED} model`);
}

test("the catalog filters, searches and sorts in the page", async () => {
  const page = await openPage();
  let pageRequests = 0;
  page.on("request", (r) => r.resourceType() === "document" || r.resourceType() === "fetch" ? pageRequests++ : 0);
  await page.goto(`${base}/model/catalog`);
  await expectCounter(page, SEEDED);
  assert.equal(pageRequests, 1);

  await page.fill("#q", "gpt");
  await expectCounter(page, 2);
  assert.deepEqual(await visibleSlugs(page), ["gpt-4o", "gpt-4o-mini"]);
  await page.fill("#q", "");

  const segments = [
    ["Tanpa rute", ["gemini-1.5-flash"]],
    ["Nonaktif", ["llama-2-70b"]],
  ];
  for (const [label, want] of segments) {
    await page.locator('[aria-label="Filter status"] button', { hasText: label }).click();
    await expectCounter(page, want.length);
    assert.deepEqual(await visibleSlugs(page), want, label);
  }
  await page.locator('[aria-label="Filter status"] button', { hasText: "Semua" }).click();

  await page.selectOption("#vendor", "openai");
  await expectCounter(page, 3);
  assert.deepEqual((await visibleSlugs(page)).sort(), ["dall-e-3", "gpt-4o", "gpt-4o-mini"]);
  await page.selectOption("#vendor", "all");
  await page.selectOption("#capability", "REASONING");
  await expectCounter(page, 1);
  assert.deepEqual(await visibleSlugs(page), ["claude-3-5-sonnet"]);
  await page.selectOption("#capability", "all");

  await page.selectOption("#sort", "price_asc");
  await expectCounter(page, SEEDED);
  const cheapest = await visibleSlugs(page);
  assert.deepEqual(cheapest.slice(0, 3), ["dall-e-3", "gemini-1.5-flash", "gpt-4o-mini"]);

  await page.fill("#q", "tidak-ada-model-ini");
  await expectCounter(page, 0);
  const none = page.getByText("Tidak ada model yang cocok");
  await none.waitFor({ state: "visible" });
  await page.locator("div[x-show='shown === 0'] button", { hasText: "Hapus filter" }).click();
  await expectCounter(page, SEEDED);
  assert.equal(await page.inputValue("#q"), "");
  assert.equal(await page.inputValue("#sort"), "default");
  await none.waitFor({ state: "hidden" });
  assert.equal(pageRequests, 1, "filters and sorting send no request");

  await page.screenshot({ path: join(artifactDir, "catalog-1280.png"), fullPage: true });
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the detail panel opens by click and key and follows the history", async () => {
  const page = await openPage();
  await page.goto(`${base}/model/catalog`);
  await expectCounter(page, SEEDED);
  const panel = page.locator("#catalog-panel");

  await page.locator('tr[data-slug="gpt-4o-mini"] td').nth(2).click();
  await page.waitForURL(/\?model=gpt-4o-mini$/);
  await panel.locator("h2", { hasText: "GPT-4o mini" }).waitFor();
  assert.equal(await page.getAttribute("[data-catalog-body]", "data-open"), "1");
  assert.match(await page.getAttribute('tr[data-slug="gpt-4o-mini"]', "class"), /catalog-row-sel/);

  await panel.getByRole("button", { name: "Salin slug" }).click();
  await panel.getByText("Tersalin").waitFor({ state: "visible" });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "gpt-4o-mini");

  await page.goBack();
  await page.waitForURL(`${base}/model/catalog`);
  await page.waitForFunction(() => document.querySelector("[data-catalog-body]").dataset.open === "0");
  assert.equal(await panel.innerHTML(), "");
  await page.goForward();
  await page.waitForURL(/\?model=gpt-4o-mini$/);
  await panel.locator("h2", { hasText: "GPT-4o mini" }).waitFor();

  await page.keyboard.press("Escape");
  await page.waitForURL(`${base}/model/catalog`);
  await page.waitForFunction(() => document.querySelector("[data-catalog-body]").dataset.open === "0");
  assert.equal(await page.locator(".catalog-row-sel").count(), 0);

  // Keyboard: Enter and Space on a focused row.
  await page.focus('tr[data-slug="claude-3-5-sonnet"]');
  await page.keyboard.press("Enter");
  await panel.locator("h2", { hasText: "Claude 3.5 Sonnet" }).waitFor();
  await page.focus('tr[data-slug="gemini-1.5-flash"]');
  await page.keyboard.press(" ");
  await panel.locator("h2", { hasText: "Gemini 1.5 Flash" }).waitFor();
  await panel.getByText("belum ada rute/akun AI aktif").waitFor();
  await page.screenshot({ path: join(artifactDir, "catalog-panel-1280.png") });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: join(artifactDir, "catalog-panel-390.png"), fullPage: true });

  // The close link works as a link without script, and closes in place with it.
  await panel.getByRole("link", { name: "Tutup panel" }).click();
  await page.waitForURL(`${base}/model/catalog`);
  assert.deepEqual(page.problems, []);
  await page.close();
});

// Every price cell inside the table's visible box, at 1280 px with the
// detail panel open beside the table as well as closed.
test("the price columns stay in view beside the open panel at 1280 px", async () => {
  const page = await openPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  const pricesOutside = () =>
    page.evaluate(() => {
      const table = document.querySelector("table.catalog-table");
      const box = table.parentElement.getBoundingClientRect();
      const heads = [...table.querySelectorAll("thead th")].map((th) => th.textContent.trim());
      const cols = ["Input / 1M", "Output / 1M"].map((t) => heads.indexOf(t));
      const out = [];
      for (const [i, col] of cols.entries()) {
        if (col < 0) {
          out.push(`no column ${i}`);
          continue;
        }
        for (const tr of table.querySelectorAll("tbody tr[data-row]:not([hidden])")) {
          const r = tr.children[col].getBoundingClientRect();
          if (r.width === 0 || r.left < box.left - 1 || r.right > box.right + 1) {
            out.push(`${tr.dataset.slug} ${heads[col]}: ${Math.round(r.left)}..${Math.round(r.right)} in ${Math.round(box.left)}..${Math.round(box.right)}`);
          }
        }
      }
      return out;
    });
  for (const url of [`${base}/model/catalog`, `${base}/model/catalog?model=gpt-4o-mini`]) {
    await page.goto(url);
    await expectCounter(page, SEEDED);
    assert.deepEqual(await pricesOutside(), [], url);
  }
  assert.equal(await page.getAttribute("[data-catalog-body]", "data-open"), "1");
  // Opened by a click in the page as well, not only by the address.
  await page.goto(`${base}/model/catalog`);
  await page.locator('tr[data-slug="claude-3-5-sonnet"] td').nth(2).click();
  await page.locator("#catalog-panel h2", { hasText: "Claude 3.5 Sonnet" }).waitFor();
  assert.deepEqual(await pricesOutside(), [], "after a click");
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("a model's markup is shown as text and its unsafe link is replaced", async () => {
  const page = await openPage();
  const slug = 'xss-<b>"';
  await page.goto(`${base}/model/catalog?model=${encodeURIComponent(slug)}`);
  const panel = page.locator("#catalog-panel");
  await panel.locator("h2").waitFor();
  assert.equal(await panel.locator("h2").textContent(), "Evil <img src=x onerror=alert(1)></script>");
  assert.equal(await panel.locator("code").textContent(), slug);
  assert.equal(await panel.getByRole("link", { name: /Dokumentasi resmi/ }).getAttribute("href"), "about:invalid#blocked");
  assert.equal(await page.locator(`tr[data-slug='${slug.replace(/"/g, '\\"')}']`).count(), 1);
  // Opening and closing it through the fragment runs nothing either.
  await page.keyboard.press("Escape");
  await page.locator(`tr[data-slug='${slug.replace(/"/g, '\\"')}'] td`).nth(2).click();
  await panel.locator("h2").waitFor();
  assert.deepEqual(page.problems, []);
  await page.close();
});

test("the landing anchors land on their sections and the stream keeps six rows", async () => {
  const page = await openPage();
  await page.goto(`${base}/`);
  for (const id of ["cara-kerja", "kemampuan", "model"]) {
    await page.locator(`header.lp-nav a[href="/#${id}"]`).click();
    await page.waitForURL(`${base}/#${id}`);
    await page.waitForFunction((id) => {
      const top = document.getElementById(id).getBoundingClientRect().top;
      return top >= 0 && top < 120;
    }, id);
  }
  // Four rows at once, one more every 2.2 s, never more than six: watched
  // long enough for three more rows to have come.
  const rows = page.locator(".lp-stream-row");
  await page.waitForFunction(() => document.querySelectorAll(".lp-stream-row").length >= 4);
  let most = 0;
  for (const deadline = Date.now() + 9000; Date.now() < deadline; ) {
    most = Math.max(most, await rows.count());
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  assert.equal(most, 6);
  // A row is added every 2.2 s, so a check that reads the rows one by one
  // can pair one row's code with the next row's outcome: read every row in
  // one pass, and wait (bounded) for a pass in which each outcome matches
  // its code; a row that never does fails the check.
  const mismatched = () =>
    [...document.querySelectorAll(".lp-stream-row")]
      .map((row) => [...row.querySelectorAll("span")].map((s) => s.textContent))
      .filter((spans) => spans.at(-1) !== (spans[0] === "429" ? "reroute" : "ok"))
      .map((spans) => `${spans[0]} ${spans.at(-1)}`);
  const settled = await page.waitForFunction(`(${mismatched})().length === 0`, null, { timeout: 5000, polling: 100 }).then(
    () => true,
    () => false,
  );
  if (!settled) assert.deepEqual(await page.evaluate(mismatched), [], "every 429 row says reroute, every 200 row ok");
  await page.screenshot({ path: join(artifactDir, "landing-1280.png"), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  await page.screenshot({ path: join(artifactDir, "landing-390.png"), fullPage: true });
  assert.deepEqual(page.problems, []);
  await page.close();

  const still = await openPage({ reducedMotion: true });
  await still.goto(`${base}/`);
  await still.waitForFunction(() => document.querySelectorAll(".lp-stream-row").length === 4);
  await new Promise((resolve) => setTimeout(resolve, 5000));
  assert.equal(await still.locator(".lp-stream-row").count(), 4);
  assert.deepEqual(still.problems, []);
  await still.close();
});

// The landing table lists models the catalog sells, at the catalog's prices.
test("landing prices are the catalog's", async () => {
  const page = await openPage();
  await page.goto(`${base}/model/catalog`);
  const catalog = await page.$$eval("tbody[data-catalog] tr[data-row]", (rows) =>
    Object.fromEntries(
      rows.map((r) => {
        const rates = [...r.querySelectorAll("td")].map((td) => td.textContent.trim()).filter((t) => t.startsWith("$"));
        return [r.dataset.slug, { in: rates[0], out: rates[1], status: r.dataset.status }];
      }),
    ),
  );
  await page.goto(`${base}/`);
  const landing = await page.$$eval("#model tr[data-slug]", (rows) =>
    rows.map((r) => ({
      slug: r.dataset.slug,
      in: r.querySelector('td[data-rate="in"]').textContent.trim(),
      out: r.querySelector('td[data-rate="out"]').textContent.trim(),
    })),
  );
  assert.ok(landing.length > 0, "the landing table lists models");
  for (const m of landing) {
    assert.ok(catalog[m.slug], `${m.slug} is in the catalog`);
    // A model priced per image alone has one price, and no output price.
    assert.deepEqual({ in: m.in, out: m.out }, { in: catalog[m.slug].in, out: catalog[m.slug].out ?? "—" }, m.slug);
  }
  assert.deepEqual(page.problems, []);
  await page.close();
});
