// The component preview pages in headless Chromium: they load cleanly under
// a policy as strict as the site's (its own scripts and styles only: no
// inline script or style, no eval), the front-end components answer, and
// the shell is photographed in both themes.
//
// Environment: QV_KIT_PAGE (the program that writes the pages),
// QV_STATIC_DIR (the static folder with the built app.js and app.css),
// QV_ARTIFACT_DIR (where screenshots go).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { eventuallyEqual } from "../../e2e/lib/chromium.mjs";

const kitPage = process.env.QV_KIT_PAGE;
const staticDir = process.env.QV_STATIC_DIR;
const artifactDir = process.env.QV_ARTIFACT_DIR || join(tmpdir(), "qv-artifacts");
const chromiumPath = process.env.QV_CHROMIUM || "/usr/bin/chromium";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".txt": "text/plain; charset=utf-8",
};

const pagePolicy = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; object-src 'none'";

let pagesDir;
let profileDir;
let server;
let base;
let context;

function serve(req, res) {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  let file = null;
  if (path === "/favicon.ico") {
    file = join(staticDir, "brand.svg");
  } else if (path.startsWith("/static/")) {
    // Pages link a file's versioned name, "app.<hash>.js"; the folder holds
    // it under its plain name.
    const rel = normalize(path.slice("/static/".length)).replace(/\.[0-9a-f]{12}(\.[a-z0-9]+)$/, "$1");
    if (!rel.startsWith("..")) file = join(staticDir, rel);
  } else if (/^\/[a-z]+\.html$/.test(path)) {
    file = join(pagesDir, path.slice(1));
  }
  if (!file || !existsSync(file)) {
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("not found");
    return;
  }
  const headers = { "content-type": types[extname(file)] || "application/octet-stream" };
  if (extname(file) === ".html") headers["content-security-policy"] = pagePolicy;
  res.writeHead(200, headers);
  res.end(readFileSync(file));
}

before(async () => {
  assert.ok(kitPage && staticDir, "QV_KIT_PAGE and QV_STATIC_DIR must be set");
  pagesDir = mkdtempSync(join(tmpdir(), "qv-kit-"));
  profileDir = mkdtempSync(join(tmpdir(), "qv-chromium-"));
  execFileSync(kitPage, [pagesDir]);
  server = createServer(serve);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: chromiumPath,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 900 },
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
});

after(async () => {
  if (context) await context.close();
  if (server) server.close();
  for (const dir of [pagesDir, profileDir]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// Opens a page and collects everything that went wrong while it loaded.
async function open(name) {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (msg) => {
    if (msg.type() === "error" || msg.type() === "warning") problems.push(`console ${msg.type()}: ${msg.text()}`);
  });
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("requestfailed", (req) => problems.push(`request failed: ${req.url()} ${req.failure()?.errorText}`));
  page.on("response", (res) => {
    if (res.status() >= 400) problems.push(`HTTP ${res.status()}: ${res.url()}`);
  });
  await page.goto(`${base}/${name}.html`, { waitUntil: "load" });
  await page.waitForFunction(() => window.Alpine && document.querySelector("[x-data]")?._x_dataStack);
  return { page, problems };
}

test("every preview page loads without errors or failed requests", async () => {
  for (const name of ["user", "admin", "public"]) {
    const { page, problems } = await open(name);
    // Let the charts, count-ups and image loads settle.
    await page.waitForTimeout(900);
    assert.deepEqual(problems, [], `${name}.html`);
    const globals = await page.evaluate(() => [typeof window.htmx, typeof window.Alpine, typeof window.Chart, typeof window.quorvelTheme]);
    assert.deepEqual(globals, ["object", "object", "function", "object"], name);
    await page.close();
  }
});

test("theme toggle cycles the stored theme and the colours", async () => {
  const { page } = await open("user");
  await page.evaluate(() => window.localStorage.removeItem("qvl_theme"));
  await page.reload({ waitUntil: "networkidle" });
  await page.waitForFunction(() => window.Alpine);
  const toggle = page.locator('header button[x-data="qvlTheme"]');
  const state = () =>
    page.evaluate(() => ({
      stored: window.localStorage.getItem("qvl_theme"),
      attr: document.documentElement.getAttribute("data-theme"),
      bg: getComputedStyle(document.body).backgroundColor,
    }));

  const start = await state();
  assert.equal(start.attr, "system");
  await page.emulateMedia({ colorScheme: "light" });
  const systemLight = await state();

  await toggle.click();
  const light = await state();
  assert.equal(light.stored, "light");
  assert.equal(light.attr, "light");
  assert.equal(light.bg, systemLight.bg);

  await toggle.click();
  const dark = await state();
  assert.equal(dark.stored, "dark");
  assert.equal(dark.attr, "dark");
  assert.notEqual(dark.bg, light.bg, "the dark set applies");

  // The choice holds on the next page load, before the body paints.
  await page.reload({ waitUntil: "domcontentloaded" });
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "dark");
  await page.waitForFunction(() => window.Alpine);

  await page.locator('header button[x-data="qvlTheme"]').click();
  const back = await state();
  assert.equal(back.stored, "system");
  // "system" follows the operating system's preference live.
  await page.emulateMedia({ colorScheme: "dark" });
  assert.equal((await state()).bg, dark.bg);
  await page.emulateMedia({ colorScheme: "light" });
  assert.equal((await state()).bg, light.bg);
  await page.close();
});

test("copy button, number toggle, count-up, stamp and number hint", async () => {
  const { page } = await open("user");
  // The stamp counts from the last refresh and ticks every second.
  const stamp = page.locator('[x-text="$store.qvlStamp.label()"]');
  assert.match(await stamp.textContent(), /^(baru saja|\d+s lalu)$/);
  await page.evaluate(() => {
    window.Alpine.store("qvlStamp").at = Date.now() - 90_000;
  });
  await page.waitForFunction((el) => el.textContent === "2m lalu", await stamp.elementHandle(), { timeout: 10_000 });
  await page.evaluate(() => {
    window.Alpine.store("qvlStamp").at = Date.now();
  });
  await page.waitForFunction((el) => el.textContent === "baru saja", await stamp.elementHandle(), { timeout: 10_000 });
  const copy = page.locator('button[x-data="qvlCopy"]');
  const flag = copy.locator("span", { hasText: "Tersalin" });
  assert.equal(await flag.isVisible(), false);
  await copy.click();
  await flag.waitFor({ state: "visible" });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "sk-qv-abcd1234");
  await flag.waitFor({ state: "hidden", timeout: 10_000 });

  const credit = page.locator('button[x-data="qvlNum"]', { hasText: "$1,23" });
  assert.equal(await credit.locator('span[x-show="full"]').isVisible(), false);
  await credit.click();
  await eventuallyEqual(() => credit.locator('span[x-show="full"]').isVisible(), true);
  await eventuallyEqual(() => credit.locator('span[x-show="!full"]').isVisible(), false);

  const count = page.locator('[x-data="qvlCount"] span');
  await page.waitForFunction(
    (el) => el.textContent === "1.234.567 tok",
    await count.elementHandle(),
    { timeout: 10_000 },
  );

  const hint = page.locator('label[x-data="qvlNumHint"] span[x-text="pretty"]');
  assert.equal(await hint.textContent(), "= 1.500");
  await page.locator('input[name="quota"]').fill("2,5m");
  assert.equal(await hint.textContent(), "= 2.500.000");
  await page.locator('input[name="quota"]').fill("12x");
  assert.equal(await hint.isVisible(), false);

  const indicator = page.locator(".nav-indicator");
  assert.match((await indicator.getAttribute("class")) || "", /\bon\b/);
  await page.close();
});

test("model picker filters, moves and submits the chosen value", async () => {
  const { page } = await open("user");
  const picker = page.locator('div[x-data="qvlModelPicker"]');
  const hidden = picker.locator('input[type="hidden"][name="public_model"]');
  assert.equal(await hidden.inputValue(), "gpt-4o-mini");
  // The list focuses its search box on the next tick; keys pressed before
  // that go to the button.
  const box = picker.locator('input[x-ref="box"]');
  const openPicker = async () => {
    await picker.locator("button").first().click();
    await page.waitForFunction((el) => el === document.activeElement, await box.elementHandle(), { timeout: 10_000 });
  };
  await openPicker();
  const items = picker.locator("li.cursor-pointer");
  await eventuallyEqual(() => items.count(), 3);
  await page.keyboard.type("CLAUDE");
  await eventuallyEqual(() => items.count(), 1);
  await page.keyboard.press("Enter");
  await eventuallyEqual(() => hidden.inputValue(), "claude-sonnet");
  await eventuallyEqual(() => picker.locator("button span.truncate").textContent(), "Claude Sonnet");

  await openPicker();
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  await eventuallyEqual(() => hidden.inputValue(), "gemini-flash", "arrow up from the first entry wraps to the last");
  await openPicker();
  await page.keyboard.type("zzz");
  await eventuallyEqual(() => picker.locator("li", { hasText: "Tidak ada model yang cocok." }).isVisible(), true);
  await page.keyboard.press("Enter");
  await eventuallyEqual(() => hidden.inputValue(), "gemini-flash");
  await page.close();
});

test("command palette on admin pages only", async () => {
  const { page } = await open("admin");
  const dialog = page.locator("div.fixed.inset-0.z-50");
  assert.equal(await dialog.isVisible(), false);
  await page.keyboard.press("Control+k");
  await dialog.waitFor({ state: "visible" });
  const results = dialog.locator("ul > li a");
  await eventuallyEqual(() => results.count(), 12);
  const search = dialog.locator('input[x-ref="search"]');
  await page.waitForFunction((el) => el === document.activeElement, await search.elementHandle(), { timeout: 10_000 });

  const cases = [
    ["aksi", 4],
    ["GET", 1],
    ["review", 2],
    ["halaman", 12],
    ["   ", 12],
    ["tidak-ada", 0],
  ];
  for (const [q, n] of cases) {
    await search.fill(q);
    await eventuallyEqual(() => results.count(), n, `query ${JSON.stringify(q)}`);
  }
  await eventuallyEqual(() => dialog.locator("li", { hasText: "Tidak ada hasil." }).isVisible(), true);

  await search.fill("aksi");
  await eventuallyEqual(() => results.count(), 4);
  await page.keyboard.press("ArrowUp");
  const current = dialog.locator("ul > li a.bg-\\[var\\(--border\\)\\]");
  await eventuallyEqual(() => current.locator('span[x-text="it.label"]').textContent(), "Health API");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });

  // The header button opens it as well.
  await page.locator("header button", { hasText: "⌘K" }).click();
  await dialog.waitFor({ state: "visible" });
  await dialog.locator("button", { hasText: "esc" }).click();
  await dialog.waitFor({ state: "hidden" });
  await page.close();

  const user = await open("user");
  assert.equal(await user.page.locator("[x-data=qvlPalette]").count(), 0);
  await user.page.close();
});

test("screenshots of the shell in light and dark theme", async () => {
  mkdirSync(artifactDir, { recursive: true });
  for (const theme of ["light", "dark"]) {
    const page = await context.newPage();
    await page.addInitScript((t) => window.localStorage.setItem("qvl_theme", t), theme);
    await page.goto(`${base}/admin.html`, { waitUntil: "networkidle" });
    await page.waitForFunction(() => window.Alpine);
    await page.waitForTimeout(900);
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), theme);
    const file = join(artifactDir, `shell-${theme}.png`);
    await page.screenshot({ path: file, fullPage: false });
    assert.ok(readFileSync(file).length > 10_000, file);
    await page.close();
  }
});

// Contrast of every status colour against the page and the panels, in both
// themes, measured on what the browser paints (4.5:1 is the floor for text
// of this size). Each element drawn in a status colour on the preview pages
// is measured against the first painted background behind it.
test("status colours read at 4.5:1 or better in both themes", async () => {
  for (const theme of ["light", "dark"]) {
    for (const name of ["user", "admin"]) {
      const page = await context.newPage();
      await page.addInitScript((t) => window.localStorage.setItem("qvl_theme", t), theme);
      await page.goto(`${base}/${name}.html`, { waitUntil: "load" });
      const found = await page.evaluate(() => {
        const canvas = document.createElement("canvas");
        canvas.width = canvas.height = 1;
        const ctx = canvas.getContext("2d", { willReadFrequently: true });
        const rgb = (css) => {
          ctx.clearRect(0, 0, 1, 1);
          ctx.fillStyle = "#000";
          ctx.fillStyle = css;
          ctx.fillRect(0, 0, 1, 1);
          const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
          return { r, g, b, a };
        };
        const lum = ({ r, g, b }) => {
          const ch = (v) => {
            const c = v / 255;
            return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
          };
          return 0.2126 * ch(r) + 0.7152 * ch(g) + 0.0722 * ch(b);
        };
        const ratio = (a, b) => {
          const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
          return (x + 0.05) / (y + 0.05);
        };
        const root = getComputedStyle(document.documentElement);
        const out = [];
        for (const tone of ["success", "warn", "danger", "review"]) {
          const fg = rgb(root.getPropertyValue(`--color-status-${tone}`).trim());
          for (const bg of ["--bg", "--panel"]) {
            out.push({ what: `${tone} on ${bg}`, ratio: ratio(fg, rgb(root.getPropertyValue(bg).trim())) });
          }
        }
        const backdrop = (el) => {
          for (let e = el; e; e = e.parentElement) {
            const c = rgb(getComputedStyle(e).backgroundColor);
            if (c.a === 255) return c;
          }
          return rgb(getComputedStyle(document.body).backgroundColor);
        };
        for (const el of document.querySelectorAll('[class*="text-[var(--color-status-"]')) {
          if (!el.textContent.trim()) continue;
          out.push({ what: `"${el.textContent.trim().slice(0, 30)}"`, ratio: ratio(rgb(getComputedStyle(el).color), backdrop(el)) });
        }
        return out;
      });
      assert.ok(found.length > 8, `${theme} ${name}: status colours found`);
      const low = found.filter((f) => f.ratio < 4.5).map((f) => `${f.what} ${f.ratio.toFixed(2)}:1`);
      assert.deepEqual(low, [], `${theme} theme, ${name}.html`);
      await page.close();
    }
  }
});
