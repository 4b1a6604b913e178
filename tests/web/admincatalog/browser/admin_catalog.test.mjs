// The admin catalog console and the live admin pages in headless Chromium
// against the real server, whose upstream accounts point at the fake
// providers: the model form's icon picker, the source-model picker of the
// model, route and account forms, the inline rate cells of the model list
// and the route list (Enter saves once, Escape sends nothing, leaving a
// changed cell saves, refused text brings the stored value back, a gone
// route keeps the typed text), the account page's route table, and the
// live parts of /admin/monitor and /admin, which refresh in place, stop
// while the tab is hidden and refresh at once when it shows again. No page
// may log a console error or see a request fail, except where a test asks
// for an error answer.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL), and QV_CHROMIUM for the browser.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, test } from "node:test";

import { launchChromium } from "../../../e2e/lib/chromium.mjs";
import { startFakes } from "../../../e2e/lib/fakes/index.mjs";
import { watchProblems } from "../../../e2e/lib/problems.mjs";
import { startSignedIn } from "../../../e2e/lib/session.mjs";

let fakes;
let gw;
let context;
let browser;
const problems = [];
// Error answers a test asks for: status and the end of the address.
const expected = [];

before(async () => {
  fakes = await startFakes({ formats: ["openai"] });
  const fakeOf = new Proxy({}, { get: () => fakes.openai });
  // Every request acts as the fixture user, made an administrator.
  gw = await startSignedIn("admin", { fakes: fakeOf, role: "ADMIN" });
  await gw.db.query(
    "INSERT INTO system_configs (key, value, value_type, source) VALUES ('dashboardRefreshSeconds', '10', 'int', 'test')",
  );
  browser = await launchChromium();
  context = browser.context;
  watchProblems(context, problems, isExpected);
});

// The server stops first, then the browser (its close is bounded).
after(async () => {
  if (gw) await gw.stop();
  if (browser) await browser.close();
  if (fakes) await fakes.close();
});

// An error answer a test asks for is taken once.
function isExpected(status, url) {
  const i = expected.findIndex((e) => !e.seen && e.status === status && url.endsWith(e.suffix));
  if (i < 0) return false;
  expected[i].seen = true;
  return true;
}

async function scalar(sql, params = []) {
  const { rows } = await gw.db.query(sql, params);
  return rows.length ? Object.values(rows[0])[0] : undefined;
}

const openaiAccount = () => gw.plan.accounts.find((a) => a.format === "openai");
const chatModel = () => gw.plan.models.find((m) => m.slug === "e2e-chat-openai");

// The rate requests of a page, in order, with their bodies.
function rateRequests(page) {
  const seen = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && r.url().endsWith("/rate")) seen.push(`${new URL(r.url()).pathname} ${r.postData()}`);
  });
  return seen;
}

test("model form: the icon picker searches, chooses, resets and posts its value", async () => {
  const m = chatModel();
  const page = await context.newPage();
  await page.goto(`${gw.url}/admin/models/${m.id}`);
  // The picker's state object is the one that holds the search texts.
  const picker = page.locator("div[x-data=qvlIconPicker]");
  await picker.waitFor();
  const header = picker.locator("span[x-text=\"value || 'bawaan'\"]");
  const posted = picker.locator("input[type=hidden][name=icon]");
  const search = picker.locator("input[placeholder='cari ikon…']");
  const none = picker.getByText("Tidak ada ikon yang cocok.");
  const tiles = picker.locator("button[title]");
  const visibleTitles = () =>
    picker.locator("button[title]").evaluateAll((bs) => bs.filter((b) => b.offsetParent !== null).map((b) => b.title));

  assert.equal(await header.textContent(), "bawaan");
  assert.equal(await posted.inputValue(), "");
  const all = await tiles.count();
  assert.ok(all > 3, "the picker offers icons");
  assert.equal(await none.isVisible(), false);

  // A search with blanks and capitals keeps the tiles whose search text holds it.
  await search.fill("  BRAIN ");
  await page.waitForFunction((n) => {
    const bs = [...document.querySelectorAll("button[title]")].filter((b) => b.closest("[x-data]")?.querySelector("input[name=icon]"));
    return bs.filter((b) => b.offsetParent !== null).length < n;
  }, all);
  const brainy = await visibleTitles();
  assert.ok(brainy.length >= 1, "a brain icon is found");
  assert.equal(await none.isVisible(), false);
  assert.ok(await picker.getByText("Lucide", { exact: true }).isVisible(), "a group caption stays");
  await search.fill("no-icon-is-called-this");
  await none.waitFor({ state: "visible" });
  assert.deepEqual(await visibleTitles(), []);
  await search.fill("bawaan");
  await none.waitFor({ state: "hidden" });
  assert.equal((await visibleTitles()).length, 1, "only the default tile");

  // Choosing a tile changes the header, the posted value and the pressed tile only.
  await search.fill("brain");
  const tile = picker.locator(`button[title="${brainy[0]}"]`);
  await tile.click();
  const chosen = await posted.inputValue();
  assert.match(chosen, /brain/i);
  assert.equal(await header.textContent(), chosen);
  assert.equal(await tile.getAttribute("aria-pressed"), "true");
  assert.equal(await picker.locator("button[aria-pressed=true]").count(), 1);
  await picker.getByRole("button", { name: "Reset" }).click();
  assert.equal(await header.textContent(), "bawaan");
  assert.equal(await posted.inputValue(), "");
  assert.equal(await tile.getAttribute("aria-pressed"), "false");

  // The saved form stores the chosen icon, and the page shows it again.
  await tile.click();
  await Promise.all([page.waitForURL(/notice=/), page.getByRole("button", { name: "Simpan perubahan" }).click()]);
  assert.equal(await scalar("SELECT icon FROM model_details WHERE model_id = $1", [m.id]), chosen);
  await page.reload();
  assert.equal(await picker.locator("span[x-text=\"value || 'bawaan'\"]").textContent(), chosen);
  assert.equal(await picker.locator("button[aria-pressed=true]").getAttribute("title"), brainy[0]);

  // A stored icon the picker does not offer is shown, pressed nowhere, and
  // saved back unchanged.
  await gw.db.query("UPDATE model_details SET icon = 'lucide:no-longer-listed' WHERE model_id = $1", [m.id]);
  await page.reload();
  assert.equal(await picker.locator("span[x-text=\"value || 'bawaan'\"]").textContent(), "lucide:no-longer-listed");
  assert.equal(await picker.locator("button[aria-pressed=true]").count(), 0);
  await Promise.all([page.waitForURL(/notice=/), page.getByRole("button", { name: "Simpan perubahan" }).click()]);
  assert.equal(await scalar("SELECT icon FROM model_details WHERE model_id = $1", [m.id]), "lucide:no-longer-listed");
  await page.close();
});

test("source models: the model, route and account forms list the account's models and fill blank fields", async () => {
  const acc = openaiAccount();
  const m = chatModel();
  const page = await context.newPage();
  const asked = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/admin/source-models")) asked.push(r.postData());
  });

  // The model page's route form: nothing is asked without an account.
  await page.goto(`${gw.url}/admin/models/${m.id}`);
  await page.getByText("+ Tambah rute").click();
  const form = page.locator(`form[action="/admin/models/${m.id}/routes"]`);
  const pull = form.getByRole("button", { name: "Tarik model dari sumber" });
  await pull.click();
  await form.locator("select[name=ai_account_id]").selectOption(acc.id);
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("/admin/source-models")), pull.click()]);
  assert.equal(asked.length, 1, "the click without an account sent nothing");
  assert.deepEqual(Object.fromEntries(new URLSearchParams(asked[0])), { account_id: acc.id, scope: "form" });
  const box = form.locator("#mapping-models");
  await box.getByText("Sumber mengembalikan 8 model.").waitFor();
  const chips = box.locator("button[data-remote-model]");
  const shown = () => chips.evaluateAll((cs) => cs.filter((c) => c.offsetParent !== null).map((c) => c.dataset.remoteModel));
  assert.equal(await chips.count(), 8);

  const filter = box.locator("input[placeholder='Cari model sumber…']");
  await filter.fill("  GPT ");
  await page.waitForFunction(() => [...document.querySelectorAll("#mapping-models button[data-remote-model]")].some((c) => c.offsetParent === null));
  assert.deepEqual((await shown()).sort(), ["gpt-4.1", "gpt-4o-mini", "gpt-5", "gpt-image-1"]);
  await filter.fill("nothing-like-this");
  await box.getByText("Tidak ada model yang cocok.").waitFor({ state: "visible" });
  assert.deepEqual(await shown(), []);
  await filter.fill("");
  await box.getByText("Tidak ada model yang cocok.").waitFor({ state: "hidden" });
  assert.equal((await shown()).length, 8);

  // A pick fills the blank remote id and never overwrites typed text.
  const remote = form.locator("input[name=remote_model_id]");
  await chips.filter({ hasText: "o4-mini" }).click();
  assert.equal(await remote.inputValue(), "o4-mini");
  await remote.fill("kept-by-hand");
  await chips.filter({ hasText: "gpt-4.1" }).click();
  assert.equal(await remote.inputValue(), "kept-by-hand");

  // Asking again replaces the answer, its filter included.
  await filter.fill("dall");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith("/admin/source-models")), pull.click()]);
  await page.waitForFunction(() => document.querySelector("#mapping-models input[placeholder='Cari model sumber…']")?.value === "");
  assert.equal(await box.locator("[x-data]").count(), 1);
  assert.equal((await shown()).length, 8);

  // The route form page asks for the account chosen in its own select.
  await page.goto(`${gw.url}/admin/mappings/new?account_id=${acc.id}`);
  const routeForm = page.locator("form:has(#mapping-models)");
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith("/admin/source-models")),
    routeForm.getByRole("button", { name: "Tarik model dari sumber" }).click(),
  ]);
  await routeForm.locator("#mapping-models button", { hasText: "dall-e-3" }).click();
  assert.equal(await routeForm.locator("input[name=remote_model_id]").inputValue(), "dall-e-3");

  // The new-model form: a pick fills the model's blank fields and its first route.
  await page.goto(`${gw.url}/admin/models/new`);
  const create = page.locator("form:has(select[name=mapping_account_id])");
  await create.locator("input[name=display_name]").fill("Typed by hand");
  await create.locator("select[name=mapping_account_id]").selectOption(acc.id);
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith("/admin/source-models")),
    create.getByRole("button", { name: "Tarik model dari sumber" }).click(),
  ]);
  await create.locator("#first-route-models button", { hasText: "gpt-4.1" }).click();
  const value = (name) => create.locator(`[name=${name}]`).inputValue();
  assert.equal(await value("slug"), "gpt-4.1");
  assert.equal(await value("vendor"), "system");
  assert.equal(await value("display_name"), "Typed by hand");
  assert.equal(await value("mapping_remote_model_id"), "gpt-4.1");
  assert.equal(await value("context_window"), "");

  // The account page: every listed model links to the prefilled new-model form.
  await page.goto(`${gw.url}/admin/accounts/${acc.id}`);
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith(`/admin/accounts/${acc.id}/models`)),
    page.getByRole("button", { name: "Tarik model sumber" }).click(),
  ]);
  const link = page.locator("#account-models a", { hasText: "o4-mini" });
  await link.waitFor();
  assert.equal(await page.locator("#account-models button[data-remote-model]").count(), 0);
  await Promise.all([page.waitForURL(/\/admin\/models\/new\?/), link.click()]);
  assert.equal(await page.inputValue("input[name=slug]"), "o4-mini");
  assert.equal(await page.inputValue("input[name=mapping_remote_model_id]"), "o4-mini");
  assert.equal(await page.inputValue("select[name=mapping_account_id]"), acc.id);
  await page.close();
});

// The cell of one rate of a model or a route on the open page.
const cellInput = (page, kind, id, field) =>
  page.locator(`form[data-rate-cell][hx-post="/admin/${kind}/${id}/rate"]:has(input[name=field][value=${field}]) input[name=usd]`);

async function waitValue(page, kind, id, field, want) {
  const sel = `form[data-rate-cell][hx-post="/admin/${kind}/${id}/rate"]`;
  await page.waitForFunction(
    ([sel, field, want]) =>
      [...document.querySelectorAll(sel)].some(
        (f) => f.querySelector("input[name=field]").value === field && f.querySelector("input[name=usd]").value === want,
      ),
    [sel, field, want],
  );
}

// The cells write rates with the decimal comma, as the rest of the site
// does, and take either mark when typed.
test("model list: a rate cell saves on Enter once, on leaving a changed cell, and Escape sends nothing", async () => {
  const m = chatModel();
  const page = await context.newPage();
  const sent = rateRequests(page);
  await page.goto(`${gw.url}/admin/models`);
  const rate = `/admin/models/${m.id}/rate`;
  assert.equal(await cellInput(page, "models", m.id, "in").inputValue(), "0,15");
  assert.equal(await cellInput(page, "models", m.id, "out").inputValue(), "0,60");

  // Enter: one request, the answer replaces the cell with the stored value.
  await cellInput(page, "models", m.id, "in").click();
  await page.keyboard.type("0,25");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith(rate)), page.keyboard.press("Enter")]);
  await waitValue(page, "models", m.id, "in", "0,25");
  assert.equal(await scalar("SELECT rate_in::text FROM models WHERE id = $1", [m.id]), "250.000000");

  // Escape puts the text of the focus back and sends nothing.
  const out = cellInput(page, "models", m.id, "out");
  await out.click();
  await page.keyboard.type("9");
  assert.equal(await out.inputValue(), "9", "the text is selected on focus, so typing replaces it");
  await page.keyboard.press("Escape");
  assert.equal(await out.inputValue(), "0,60");
  assert.equal(await out.evaluate((el) => el === document.activeElement), false);

  // Leaving a changed cell saves it.
  await cellInput(page, "models", m.id, "per_image").click();
  await page.keyboard.type("0.04");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith(rate)), page.keyboard.press("Tab")]);
  await waitValue(page, "models", m.id, "per_image", "0,04");

  // Refused text saves nothing: the cell keeps it and says why.
  await cellInput(page, "models", m.id, "in").click();
  await page.keyboard.type("abc");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith(rate)), page.keyboard.press("Enter")]);
  await waitValue(page, "models", m.id, "in", "abc");
  const refusal = page.locator(`form[hx-post="${rate}"]:has(input[name=field][value=in]) [role=alert]`);
  assert.match(await refusal.textContent(), /^Tarif harus/);

  assert.deepEqual(sent, [`${rate} field=in&usd=0%2C25`, `${rate} field=per_image&usd=0.04`, `${rate} field=in&usd=abc`]);
  assert.equal(
    await scalar("SELECT rate_in || '/' || rate_out || '/' || rate_per_image FROM models WHERE id = $1", [m.id]),
    "250.000000/600.000000/40.000000",
  );
  assert.equal(await scalar("SELECT count(*)::int FROM model_rate_history WHERE model_id = $1 AND source = 'INLINE'", [m.id]), 2);
  assert.equal(await scalar("SELECT count(*)::int FROM admin_audit_logs WHERE action = 'model.update' AND target_id = $1 AND reason = 'penyuntingan tarif inline'", [m.id]), 2);

  // The saved values stay after a reload.
  await page.reload();
  assert.equal(await cellInput(page, "models", m.id, "in").inputValue(), "0,25");
  assert.equal(await cellInput(page, "models", m.id, "per_image").inputValue(), "0,04");
  await page.close();
});

test("account form: the summary and the icon picker follow the chosen format, typed fields stay", async () => {
  const page = await context.newPage();
  await page.goto(`${gw.url}/admin/accounts/new`);
  const form = page.locator("form:has(select[name=wire_format])");
  const summary = form.locator("[data-wf-summary]");
  const baseURL = form.locator("input[name=base_url]");
  const picker = form.locator("div[x-data=qvlIconPicker]");
  const shown = picker.locator("span[x-text=\"value || 'bawaan'\"]");
  const posted = picker.locator("input[type=hidden][name=icon]");
  const choose = (format) => form.locator("select[name=wire_format]").selectOption(format);

  // Each change: the summary describes the chosen format, the untouched
  // fields take its defaults, and the picker shows what it posts.
  const steps = [
    { format: "anthropic", summary: "x-api-key", base: "https://api.anthropic.com", icon: "asset:anthropic.svg" },
    { format: "google", summary: "x-goog-api-key", base: "https://generativelanguage.googleapis.com", icon: "asset:google.svg" },
    { format: "openai-compatible", summary: "Kunci gateway", base: "", icon: "lucide:Boxes" },
    { format: "openai", summary: "Base URL bawaan: https://api.openai.com/v1", base: "https://api.openai.com/v1", icon: "asset:openai.svg" },
  ];
  for (const s of steps) {
    await choose(s.format);
    assert.ok((await summary.textContent()).includes(s.summary), `${s.format}: ${await summary.textContent()}`);
    assert.equal(await baseURL.inputValue(), s.base, s.format);
    assert.equal(await posted.inputValue(), s.icon, s.format);
    assert.equal(await shown.textContent(), s.icon, s.format);
  }

  // What the administrator typed or chose stays through later changes.
  await baseURL.fill("https://proxy.example/v1");
  await picker.locator("input[placeholder='cari ikon…']").fill("brain");
  // The filter hides the default tile; until it has, the first visible tile
  // may still be that one, and a click would wait on it for good.
  await picker.locator("button[title='Ikon bawaan']").waitFor({ state: "hidden" });
  await picker.locator("button[title]:visible").first().click();
  const mine = await posted.inputValue();
  assert.match(mine, /brain/i);
  await choose("anthropic");
  assert.equal(await baseURL.inputValue(), "https://proxy.example/v1");
  assert.equal(await posted.inputValue(), mine);
  assert.equal(await shown.textContent(), mine);
  assert.ok((await summary.textContent()).includes("x-api-key"));

  // The form posts what it shows.
  await form.locator("input[name=name]").fill("Format switch");
  await form.locator("[name=api_key]").fill("sk-format-switch-0123456789");
  await Promise.all([page.waitForURL(/\/admin\/accounts\?notice=account-created/), form.locator("button[type=submit]").first().click()]);
  assert.equal(
    await scalar("SELECT wire_format || ' ' || coalesce(base_url, '') || ' ' || coalesce(icon, '') FROM ai_accounts WHERE name = 'Format switch'"),
    `anthropic https://proxy.example/v1 ${mine}`,
  );
  await page.close();
});

test("model page: a refused route comes back open with its own messages, the model form untouched", async () => {
  const m = chatModel();
  const acc = openaiAccount();
  const page = await context.newPage();
  const routes = () => scalar("SELECT count(*)::int FROM ai_account_models WHERE model_id = $1", [m.id]);
  const routesBefore = await routes();
  await page.goto(`${gw.url}/admin/models/${m.id}`);
  const modelRate = await page.locator(`form[action="/admin/models/${m.id}"] input[name=rate_in]`).inputValue();
  const details = page.locator("details:has(form[action$='/routes'])");
  assert.equal(await details.evaluate((d) => d.open), false);
  await details.locator("summary").click();
  const route = details.locator("form");
  await route.locator("select[name=ai_account_id]").selectOption(acc.id);
  await route.locator("input[name=rate_in]").fill("abc");
  await route.locator("[name=headers]").fill("[1]");
  expected.push({ status: 422, suffix: `/admin/models/${m.id}/routes` });
  await Promise.all([page.waitForLoadState("domcontentloaded"), route.getByRole("button", { name: "Simpan rute" }).click()]);
  await page.waitForURL(new RegExp(`/admin/models/${m.id}/routes$`));

  const again = page.locator("details:has(form[action$='/routes'])");
  assert.equal(await again.evaluate((d) => d.open), true, "the refused form is open");
  assert.ok(await again.getByText("Tarif harus berupa angka dolar, contoh 0.30.").isVisible());
  assert.ok(await again.getByText("Custom headers harus objek JSON.").isVisible());
  assert.equal(await again.locator("input[name=rate_in]").inputValue(), "abc");
  assert.equal(await again.locator("[name=headers]").inputValue(), "[1]");
  // The model form above keeps its own value and no message.
  const modelForm = page.locator(`form[action="/admin/models/${m.id}"]`);
  assert.equal(await modelForm.locator("input[name=rate_in]").inputValue(), modelRate);
  assert.equal(await modelForm.getByText("Tarif harus berupa angka dolar, contoh 0.30.").count(), 0);
  assert.equal(await routes(), routesBefore);
  await page.close();
});

test("model list: after a rate saved by keyboard the focus stays on the saved cell", async () => {
  const m = chatModel();
  const page = await context.newPage();
  await page.goto(`${gw.url}/admin/models`);
  const rate = `/admin/models/${m.id}/rate`;
  const focused = () => page.evaluate(() => document.activeElement && document.activeElement.id);
  const before = await cellInput(page, "models", m.id, "out").inputValue();

  await cellInput(page, "models", m.id, "out").focus();
  await page.keyboard.type("0.65");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith(rate)), page.keyboard.press("Enter")]);
  await waitValue(page, "models", m.id, "out", "0,65");
  await page.waitForFunction((id) => document.activeElement && document.activeElement.id === id, `rate-model-${m.id}-out`);
  assert.equal(await focused(), `rate-model-${m.id}-out`);
  // Its text is selected, and Escape still brings back the saved value.
  await page.waitForFunction(() => {
    const el = document.activeElement;
    return el.selectionStart === 0 && el.selectionEnd === el.value.length;
  });
  await page.keyboard.type("9");
  await page.keyboard.press("Escape");
  assert.equal(await cellInput(page, "models", m.id, "out").inputValue(), "0,65");
  await cellInput(page, "models", m.id, "out").focus();

  // The keyboard goes on from there: Tab reaches the next cell.
  await page.keyboard.press("Tab");
  assert.equal(await focused(), `rate-model-${m.id}-per_image`);
  await page.keyboard.press("Escape");

  // Put the rate back for the other tests.
  await cellInput(page, "models", m.id, "out").focus();
  await page.keyboard.type(before);
  await Promise.all([page.waitForResponse((r) => r.url().endsWith(rate)), page.keyboard.press("Enter")]);
  await waitValue(page, "models", m.id, "out", before);
  await page.close();
});

test("route list: an override is saved in dollars, a blank one changes nothing, a gone route keeps the text", async () => {
  const m = chatModel();
  const route = gw.plan.routes.find((r) => r.modelId === m.id);
  const gone = gw.plan.routes.find((r) => r.modelId !== m.id);
  const page = await context.newPage();
  const sent = rateRequests(page);
  await page.goto(`${gw.url}/admin/mappings`);
  const row = page.locator(`#mapping-${route.id}`);
  await row.waitFor();
  const cellIn = cellInput(page, "mappings", route.id, "in");
  assert.equal(await cellIn.inputValue(), "");
  assert.equal(await cellIn.getAttribute("placeholder"), "model");
  assert.equal(await row.locator("form[data-rate-cell] span:text-is('$')").count(), 0);

  await cellIn.click();
  await page.keyboard.type("1_000");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith(`/${route.id}/rate`)), page.keyboard.press("Enter")]);
  await waitValue(page, "mappings", route.id, "in", "1000,00");
  assert.equal(await row.locator("form[data-rate-cell] span:text-is('$')").count(), 1, "an answered route cell has its mark");
  assert.equal(await scalar("SELECT rate_in::text FROM ai_account_models WHERE id = $1", [route.id]), "1000000.000000");

  // Clearing the override saves nothing: the stored one comes back. The
  // saved cell kept the focus, its text selected for typing over.
  await page.waitForFunction((id) => document.activeElement?.id === id, `rate-mapping-${route.id}-in`);
  await page.keyboard.press("Backspace");
  await Promise.all([page.waitForResponse((r) => r.url().endsWith(`/${route.id}/rate`)), page.keyboard.press("Enter")]);
  await waitValue(page, "mappings", route.id, "in", "1000,00");
  assert.equal(await scalar("SELECT rate_in::text FROM ai_account_models WHERE id = $1", [route.id]), "1000000.000000");

  // A route deleted meanwhile: the answer is an error and the cell keeps the text.
  await gw.db.query("DELETE FROM ai_account_models WHERE id = $1", [gone.id]);
  expected.push({ status: 404, suffix: `/admin/mappings/${gone.id}/rate` });
  const goneIn = cellInput(page, "mappings", gone.id, "out");
  await goneIn.click();
  await page.keyboard.type("0.5");
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith(`/${gone.id}/rate`)),
    page.keyboard.press("Enter"),
  ]);
  assert.equal(answer.status(), 404);
  assert.equal(await answer.text(), "pemetaan tidak ditemukan\n");
  await page.waitForFunction(() => !document.querySelector(".htmx-request"));
  assert.equal(await goneIn.inputValue(), "0.5");
  assert.equal(sent.length, 3);

  await page.reload();
  assert.equal(await cellInput(page, "mappings", route.id, "in").inputValue(), "1000,00");
  await page.close();
});

test("account page: its routes are in the route table, editable in place", async () => {
  const acc = openaiAccount();
  const routes = gw.plan.routes.filter((r) => r.accountId === acc.id);
  const page = await context.newPage();
  await page.goto(`${gw.url}/admin/accounts/${acc.id}`);
  const table = page.locator("table:has(th:text-is('Remote model'))");
  await table.waitFor();
  const heads = await table.locator("th").allTextContents();
  assert.deepEqual(heads.slice(0, 5), ["Model", "Remote model", "Status", "Breaker", "override in / out / img ($)"]);
  for (const r of routes) {
    const row = table.locator(`#mapping-${r.id}`);
    assert.equal(await row.locator(`a[href="/admin/models/${r.modelId}"]`).count(), 1);
    assert.match(await row.textContent(), new RegExp(r.remote.replace(/[.]/g, "\\.")));
    assert.match(await row.textContent(), /CLOSED/);
  }
  assert.equal(await table.locator("tr[id^=mapping-]").count(), routes.length);

  const r = routes.find((x) => x.remote === "gpt-image-1") ?? routes[0];
  await cellInput(page, "mappings", r.id, "per_image").click();
  await page.keyboard.type("0.02");
  await Promise.all([page.waitForResponse((x) => x.url().endsWith(`/${r.id}/rate`)), page.keyboard.press("Enter")]);
  await waitValue(page, "mappings", r.id, "per_image", "0,02");
  assert.equal(await scalar("SELECT rate_per_image::text FROM ai_account_models WHERE id = $1", [r.id]), "20.000000");
  await page.close();
});

// Makes the page's tab hidden or visible again as the browser would. The
// page counts the reads of the visibility state (the site's script reads it
// on every period) and the requests of its live part.
async function setVisible(page, visible) {
  await page.evaluate((visible) => {
    if (window.qvTest === undefined) {
      window.qvTest = { reads: 0, requests: 0 };
      document.body.addEventListener("htmx:beforeRequest", (e) => {
        if (e.target.id === "monitor-live") window.qvTest.requests += 1;
      });
    }
    const state = visible ? "visible" : "hidden";
    Object.defineProperty(document, "visibilityState", {
      configurable: true,
      get: () => {
        window.qvTest.reads += 1;
        return state;
      },
    });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => !visible });
    document.dispatchEvent(new Event("visibilitychange"));
  }, visible);
}

test("live parts: the monitor and the overview refresh in place, and a hidden tab does not poll", async () => {
  const { user, org, models } = gw.plan;
  await gw.db.query(
    `INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, usage_source, commit_trigger,
                             tokens_in, tokens_out, credits_charged, duration_ms, created_at)
     SELECT 'live-' || g, 'live-' || g, $1, $2, $3, 'PROVIDER', 'ON_FINISH', 10, 5, 1, 100, now() - interval '1 hour'
     FROM generate_series(1, 1234) g`,
    [user.id, org.id, models[0].id],
  );

  // The overview polls every 10 s; it is watched while the monitor is tested.
  const overview = await context.newPage();
  const summaries = [];
  overview.on("response", (r) => {
    if (r.url().endsWith("/api/system/admin/summary")) summaries.push(r);
  });
  await overview.goto(`${gw.url}/admin`);
  await overview.waitForFunction(() => document.querySelector("#admin-live").textContent.includes("1.234"));
  await overview.waitForFunction(() => window.Chart && window.Chart.getChart("admin-usage-chart"));
  const loadedAt = Date.now();

  const monitor = await context.newPage();
  const polls = [];
  monitor.on("request", (r) => {
    if (r.url().endsWith("/api/system/admin/live")) polls.push({ at: Date.now(), hx: r.headers()["hx-request"] });
  });
  await monitor.goto(`${gw.url}/admin/monitor`);
  assert.match(await monitor.textContent("#monitor-live"), /Koneksi per akun AI/);
  assert.doesNotMatch(await monitor.textContent("#monitor-live"), /Akun pantauan baru/);
  await gw.db.query(
    "INSERT INTO ai_accounts (id, name, base_url, api_key, status, wire_format) VALUES ($1, 'Akun pantauan baru', 'http://127.0.0.1:9', 'x', 'DISABLED', 'openai')",
    [`mon${randomBytes(6).toString("hex")}`],
  );
  await monitor.waitForFunction(() => /\ds lalu/.test(document.body.textContent));
  const live = await monitor.waitForResponse((r) => r.url().endsWith("/api/system/admin/live"), { timeout: 10_000 });
  assert.equal(live.status(), 200);
  assert.equal(live.headers()["cache-control"], "no-store");
  assert.equal(polls[0].hx, "true");
  await monitor.locator("#monitor-live", { hasText: "Akun pantauan baru" }).waitFor();
  await monitor.waitForFunction(() => document.body.textContent.includes("baru saja"));
  assert.equal(await monitor.locator("#monitor-live").count(), 1);
  assert.equal(await monitor.locator("#monitor-live #monitor-live").count(), 0);
  assert.equal(await monitor.locator("h2", { hasText: "Koneksi aktif" }).count(), 1);

  // Hidden: the next period comes, reads the state, and sends nothing.
  await setVisible(monitor, false);
  const before = await monitor.evaluate(() => ({ ...window.qvTest }));
  const polled = polls.length;
  await monitor.waitForFunction(
    (b) => window.qvTest.reads > b.reads || window.qvTest.requests > b.requests,
    before,
    { timeout: 10_000 },
  );
  assert.equal(await monitor.evaluate(() => window.qvTest.requests), before.requests, "no poll while the tab is hidden");
  assert.equal(polls.length, polled);
  // Shown again: the live part is asked for at once, not at the next period.
  const shownAt = Date.now();
  await Promise.all([
    monitor.waitForResponse((r) => r.url().endsWith("/api/system/admin/live"), { timeout: 10_000 }),
    setVisible(monitor, true),
  ]);
  assert.ok(polls.at(-1).at - shownAt < 2500, `asked ${polls.at(-1).at - shownAt} ms after showing`);

  // By now the overview has polled: the grid is fresh, the rest as it was.
  await overview.waitForResponse((r) => r.url().endsWith("/api/system/admin/summary"), {
    timeout: Math.max(1, 15_000 - (Date.now() - loadedAt)),
  }).catch(() => {});
  assert.ok(summaries.length >= 1, "the overview polled");
  assert.equal(summaries[0].status(), 200);
  assert.equal(summaries[0].request().headers()["hx-request"], "true");
  await overview.waitForFunction(() => document.querySelector("#admin-live").textContent.includes("1.234"));
  assert.equal(await overview.locator("#admin-live").count(), 1);
  assert.equal(await overview.locator("#admin-live #admin-live").count(), 0);
  assert.ok(await overview.evaluate(() => Boolean(window.Chart.getChart("admin-usage-chart"))));
  assert.match(await overview.textContent("body"), /Konstanta default/);
  await overview.close();
  await monitor.close();

  assert.deepEqual(problems, []);
  assert.ok(expected.every((e) => e.seen), "every asked-for error answer came");
});

// At 1280 px every action of a table row stays inside the box its table is
// shown in: a table wider than its box scrolls inside it with the actions
// kept at its right edge, never cut off.
test("tables keep their row actions in view at 1280 px", async () => {
  await gw.db.query(
    `INSERT INTO packages (id, title, price_idr, price_usd, credit_amount) VALUES ('pk-wide', 'Paket dengan nama yang cukup panjang', 150000, 9.5, 10000)
     ON CONFLICT (id) DO NOTHING`,
  );
  const page = await context.newPage();
  await page.setViewportSize({ width: 1280, height: 900 });
  const cut = [];
  for (const path of ["/admin/packages", "/admin/accounts", "/admin/mappings", "/admin/byok", "/admin/users", "/dashboard",
                      "/dashboard/byok", "/dashboard/keys"]) {
    await page.goto(`${gw.url}${path}`);
    const found = await page.evaluate(() => {
      const out = [];
      let tables = 0;
      for (const table of document.querySelectorAll("main table")) {
        tables += 1;
        // The box the table is seen through: its nearest ancestor that
        // clips (a scroll box), else the page's main area.
        let box = table.parentElement;
        while (box && box.tagName !== "MAIN" && getComputedStyle(box).overflowX === "visible") box = box.parentElement;
        const edge = (box ?? document.querySelector("main")).getBoundingClientRect();
        for (const action of table.querySelectorAll("tbody button, tbody a.rounded, tbody input[type=submit]")) {
          const r = action.getBoundingClientRect();
          if (r.width === 0) continue;
          if (r.right > Math.min(edge.right, window.innerWidth) + 1 || r.left < edge.left - 1) {
            out.push(`${action.textContent.trim() || action.getAttribute("aria-label") || action.tagName}`);
          }
        }
      }
      return { tables, out };
    });
    if (found.out.length) cut.push(`${path}: ${[...new Set(found.out)].join(", ")}`);
  }
  assert.deepEqual(cut, []);
  await page.close();
});
