// The top-up card of the credit page in headless Chromium against the real
// server: the currency switch and the gateway options it leaves, presets
// and the typed amount, the estimate, the limits left to the server, and a
// checkout through the manual gateway. With the manual gateway alone,
// "Otomatis" pays in either currency. With one currency only that one is
// offered; with no gateway the card says so. No console error and no failed
// request along the way.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL), and QV_CHROMIUM for the browser.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { eventuallyEqual, launchChromium } from "../../../e2e/lib/chromium.mjs";
import { redisCommand } from "../../../e2e/lib/harness/ledger.mjs";
import { watchProblems } from "../../../e2e/lib/problems.mjs";
import { startSignedIn } from "../../../e2e/lib/session.mjs";

let gw;
let context;
let browser;
const problems = [];

before(async () => {
  gw = await startSignedIn("topup");
  await gw.db.query(
    `INSERT INTO payment_gateway_configs (id, category, provider, display_name, is_active, enabled) VALUES
       ('gw-domestic', 'DOMESTIC', 'pakasir', 'Pakasir QRIS', true, true),
       ('gw-intl', 'INTERNATIONAL', 'lemonsqueezy', '', true, true),
       ('gw-manual', 'MANUAL', 'manual', 'Transfer manual', true, true)`,
  );
  await gw.db.query(
    `UPDATE payment_gateway_configs
        SET config = '{"bank":"Bank Contoh","account_number":"0123456789","account_holder":"PT Contoh Niaga"}'
      WHERE id = 'gw-manual'`,
  );
  browser = await launchChromium();
  context = browser.context;
  watchProblems(context, problems);
});

after(async () => {
  if (gw) await gw.stop();
  if (browser) await browser.close();
});

// Gateways are switched in the table; the payment service's cached copy goes.
async function setActive(active) {
  for (const [id, on] of Object.entries(active)) {
    await gw.db.query("UPDATE payment_gateway_configs SET is_active = $2 WHERE id = $1", [id, on]);
  }
  await redisCommand(gw.ledger.redisURL, "DEL", gw.ledger.key("payment", "configs"));
}

function card(page) {
  const form = page.locator("form[action='/dashboard/topup']");
  return {
    form,
    currency: () => form.locator("input[type=hidden][name=currency]").inputValue(),
    amount: () => form.locator("input[type=hidden][name=amount]").inputValue(),
    custom: form.locator("input[x-ref=amountInput]"),
    estimate: () => form.locator("[x-text=creditText]").textContent(),
    gateway: form.locator("select[name=provider]"),
    options: () => form.locator("select[name=provider] option").allTextContents(),
    checked: () =>
      form.locator("input[name=nominal_choice]").evaluateAll((rs) =>
        rs.filter((r) => r.checked && r.offsetParent !== null).map((r) => r.closest("label").querySelector("span").textContent),
      ),
    customSelected: () =>
      form.locator("label[\\@click='focusCustom()']:visible").evaluate((l) => l.className.includes("bg-[var(--accent)]/10")),
  };
}

test("both currencies: presets, the switch, the typed amount, the limits and a checkout", async () => {
  const page = await context.newPage();
  await page.goto(`${gw.url}/dashboard/credit`);
  const c = card(page);
  await c.form.waitFor();

  // Rupiah first, at the default preset, with the rupiah gateways only.
  assert.equal(await c.currency(), "IDR");
  assert.equal(await c.amount(), "100000");
  const [preset] = await c.checked();
  assert.equal(preset, "100.000 IDR");
  assert.equal((await c.checked()).length, 1);
  assert.equal(await c.customSelected(), false);
  assert.equal(await c.custom.inputValue(), "100.000");
  assert.equal(await c.estimate(), "≈ 5.555,56 credit");
  assert.deepEqual(await c.options(), ["Otomatis (gateway aktif)", "Pakasir QRIS · IDR", "Transfer manual · IDR/USD"]);
  assert.match(await c.form.textContent(), /Rentang 10\.000 IDR–1\.000\.000 IDR\./);

  // The switch: dollar default, dollar presets and gateways; a rupiah-only
  // choice falls back to the automatic one.
  await c.gateway.selectOption({ label: "Pakasir QRIS · IDR" });
  await c.form.locator("label", { hasText: "Dolar AS" }).click();
  assert.equal(await c.currency(), "USD");
  assert.equal(await c.amount(), "10");
  assert.equal(await c.estimate(), "≈ 10.000 credit");
  assert.deepEqual(await c.options(), ["Otomatis (gateway aktif)", "lemonsqueezy · USD", "Transfer manual · IDR/USD"]);
  assert.equal(await c.gateway.inputValue(), "");
  assert.match(await c.form.textContent(), /Rentang 5,00 USD–100,00 USD\./);
  assert.equal((await c.checked()).length, 1);

  // A preset sets the amount.
  const usdTiles = c.form.locator("div[x-show=\"currency === 'USD'\"] label");
  await usdTiles.nth(2).click();
  assert.equal(await c.amount(), "25");
  assert.equal(await c.custom.inputValue(), "25");
  assert.equal(await c.estimate(), "≈ 25.000 credit");

  // Custom: the input takes the focus with its text selected, keeps digits only.
  await usdTiles.last().click();
  await page.waitForFunction(() => document.activeElement?.getAttribute("x-ref") === "amountInput");
  assert.equal(await page.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 2);
  await page.keyboard.type("1x2a3");
  assert.equal(await c.custom.inputValue(), "123");
  assert.equal(await c.amount(), "123");
  assert.equal(await c.customSelected(), true);
  assert.deepEqual(await c.checked(), []);
  await c.custom.fill("");
  await page.keyboard.type("50");
  assert.equal(await c.amount(), "50");
  assert.equal((await c.checked()).length, 1, "a typed preset amount selects its tile");
  assert.equal(await c.customSelected(), false);
  await c.custom.fill("");
  await page.keyboard.type("abc");
  assert.equal(await c.amount(), "0");
  assert.equal(await c.custom.inputValue(), "0");

  // The full card takes any amount and leaves the limits to the server.
  await c.custom.fill("");
  await page.keyboard.type("250000000");
  assert.equal(await c.custom.inputValue(), "250.000.000");
  assert.equal(await c.amount(), "250000000");
  await Promise.all([page.waitForURL(/\/dashboard\/credit\?err=nominal$/), c.form.getByRole("button", { name: "Checkout" }).click()]);
  assert.match(await page.textContent("body"), /Nominal top-up di luar rentang yang diizinkan\./);
  assert.equal(await countTransactions(), 0);

  // A checkout through the manual gateway in dollars.
  const d = card(page);
  await d.form.locator("label", { hasText: "Dolar AS" }).click();
  await d.form.locator("div[x-show=\"currency === 'USD'\"] label").nth(2).click();
  await d.gateway.selectOption({ label: "Transfer manual · IDR/USD" });
  await Promise.all([page.waitForURL(/notice=checkout-created/), d.form.getByRole("button", { name: "Checkout" }).click()]);
  const { rows } = await gw.db.query(
    `SELECT t.id, t.currency, t.amount::text AS amount, t.credit_amount::text AS credit, g.provider
       FROM transactions t JOIN payment_gateway_configs g ON g.id = t.gateway_config_id`,
  );
  assert.equal(rows.length, 1);
  assert.deepEqual(
    { currency: rows[0].currency, amount: rows[0].amount, provider: rows[0].provider },
    { currency: "USD", amount: "25.00", provider: "manual" },
  );
  assert.equal(Number(rows[0].credit), 25000);
  // The buyer lands on the purchase's invoice, which says where to transfer,
  // how much, and what to quote.
  assert.equal(new URL(page.url()).pathname, `/dashboard/transactions/${rows[0].id}`);
  const how = page.locator("#manual-payment");
  assert.equal(await how.isVisible(), true);
  const text = await how.textContent();
  for (const want of ["Cara membayar", "Bank Contoh", "0123456789", "PT Contoh Niaga", "25", rows[0].id]) {
    assert.ok(text.includes(want), `${want} in ${text}`);
  }
  await page.close();
});

test("compact card: range errors beside the typed amount, the cap, and the gateway pills across a switch", async () => {
  const page = await context.newPage();
  await page.goto(`${gw.url}/dashboard`);
  const c = card(page);
  await c.form.waitFor();
  const toggle = c.form.getByRole("button", { name: "Opsi lanjutan" });
  assert.equal(await c.custom.isVisible(), false, "the extra options start closed");
  await toggle.click();
  await c.form.getByRole("button", { name: "Sembunyikan opsi lanjutan" }).waitFor();
  const rangeError = c.form.locator("span[x-text=rangeError]");
  const typed = async (text) => {
    await c.custom.fill("");
    await c.custom.pressSequentially(text);
  };

  const cases = [
    ["IDR", "5000", "<10K", "5.000"],
    ["IDR", "1500000", ">1JT", "1.500.000"],
    ["IDR", "250000000", ">1JT", "100.000.000"],
    ["IDR", "50000", "", "50.000"],
    ["USD", "3", "<5,00 USD", "3"],
    ["USD", "150", ">100,00 USD", "150"],
    ["USD", "abc", "", "0"],
  ];
  for (const [currency, text, error, shown] of cases) {
    if ((await c.currency()) !== currency) await c.form.locator("label", { hasText: new RegExp(`^\\s*${currency}\\s*$`) }).click();
    await typed(text);
    assert.equal(await c.custom.inputValue(), shown, `${currency} ${text}`);
    await eventuallyEqual(() => rangeError.isVisible(), error !== "", `${currency} ${text}`);
    if (error) await eventuallyEqual(() => rangeError.textContent(), error, `${currency} ${text}`);
  }

  // A rupiah gateway chosen in the pills falls back to automatic on the
  // switch; the manual gateway serves both and stays chosen.
  const pill = (name) => c.form.locator("label", { has: page.locator(`span[x-text='g.name']:text-is('${name}')`) });
  const chosen = () => c.form.locator("input[name=provider]:checked").evaluate((r) => r.value);
  await c.form.locator("label", { hasText: /^\s*IDR\s*$/ }).click();
  await pill("Pakasir QRIS").click();
  assert.equal(await chosen(), "pakasir");
  await c.form.locator("label", { hasText: /^\s*USD\s*$/ }).click();
  assert.equal(await chosen(), "");
  assert.equal(await pill("Pakasir QRIS").count(), 0);
  await pill("lemonsqueezy").waitFor();
  await pill("Transfer manual").click();
  await c.form.locator("label", { hasText: /^\s*IDR\s*$/ }).click();
  assert.equal(await chosen(), "manual");
  await page.close();
});

// The first payment of a newcomer: with only the manual gateway active,
// "Otomatis" is the manual transfer for either currency, in the full card
// and in the compact one; each ends on its invoice.
test("only the manual gateway: Otomatis pays by transfer in rupiah and dollars", async () => {
  await setActive({ "gw-domestic": false, "gw-intl": false, "gw-manual": true });
  const before = await countTransactions();
  const page = await context.newPage();
  for (const [path, currency] of [["/dashboard/credit", "IDR"], ["/dashboard/credit", "USD"], ["/dashboard", "USD"]]) {
    await page.goto(`${gw.url}${path}`);
    const c = card(page);
    await c.form.waitFor();
    if ((await c.currency()) !== currency) {
      await c.form.locator("label:has(input[name=currency_choice])", { hasText: currency }).first().click();
    }
    await eventuallyEqual(() => c.currency(), currency, `${path} ${currency}`);
    if (path === "/dashboard/credit") {
      // The one gateway is preselected; "Otomatis" is chosen by hand, as a
      // newcomer leaving the default would have it.
      assert.equal(await c.gateway.inputValue(), "manual", `${path} ${currency}`);
      await c.gateway.selectOption("");
    }
    await Promise.all([page.waitForURL(/\/dashboard\/transactions\/[^/?]+\?notice=checkout-created$/), c.form.getByRole("button", { name: "Checkout" }).click()]);
    assert.equal(await page.locator("#manual-payment").isVisible(), true, `${path} ${currency}`);
    const id = new URL(page.url()).pathname.split("/").pop();
    const { rows } = await gw.db.query(
      "SELECT t.currency, g.provider FROM transactions t JOIN payment_gateway_configs g ON g.id = t.gateway_config_id WHERE t.id = $1",
      [id],
    );
    assert.deepEqual(rows[0], { currency, provider: "manual" }, `${path} ${currency}`);
  }
  assert.equal(await countTransactions(), before + 3);
  await page.close();
  await setActive({ "gw-domestic": true, "gw-intl": true });
});

// A long preset stays inside its tile at both widths.
test("every preset fits its tile", async () => {
  const page = await context.newPage();
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 900 });
    await page.goto(`${gw.url}/dashboard/credit`);
    const c = card(page);
    await c.form.waitFor();
    const spilled = await c.form.locator("label:has(input[name=nominal_choice])").evaluateAll((labels) =>
      labels
        .filter((l) => l.offsetParent !== null)
        .filter((l) => [...l.querySelectorAll("span")].some((s) => s.scrollWidth > l.clientWidth + 1 || s.getBoundingClientRect().right > l.getBoundingClientRect().right + 1))
        .map((l) => l.textContent.trim()),
    );
    assert.deepEqual(spilled, [], `${width} px`);
  }
  await page.close();
});

async function countTransactions() {
  const { rows } = await gw.db.query("SELECT count(*)::int AS n FROM transactions");
  return rows[0].n;
}

test("one currency is all the card offers; without a gateway it says so", async () => {
  await setActive({ "gw-domestic": false, "gw-manual": false });
  const page = await context.newPage();
  await page.goto(`${gw.url}/dashboard/credit`);
  const c = card(page);
  await c.form.waitFor();
  assert.equal(await c.currency(), "USD");
  assert.equal(await c.amount(), "10");
  assert.equal(await c.form.locator("label", { hasText: "Rupiah" }).count(), 0);
  assert.equal(await c.form.locator("div[x-show=\"currency === 'IDR'\"]").count(), 0);
  assert.deepEqual(await c.options(), ["Otomatis (gateway aktif)", "lemonsqueezy · USD"]);
  assert.equal(await c.gateway.inputValue(), "lemonsqueezy", "the one gateway that can take the payment is chosen");

  await setActive({ "gw-intl": false });
  await page.reload();
  await page.getByText("Belum ada gateway pembayaran aktif. Hubungi admin.").first().waitFor();
  assert.equal(await page.locator("form[action='/dashboard/topup']").count(), 0);
  await page.close();
  assert.deepEqual(problems, []);
});
