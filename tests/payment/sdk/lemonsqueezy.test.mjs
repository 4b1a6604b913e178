// The Lemon Squeezy checkout request, as the provider's own client sends it.
// For each case of testdata/lemonsqueezy_checkout.json the client is called
// with the same input (fetch stubbed) and must send exactly the recorded
// request; adapters_test.cpp holds the adapter to the same file. So the
// adapter asks for what the provider's client asks for, types included.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { createCheckout, lemonSqueezySetup } from "../../e2e/lib/payments.mjs";

const { cases } = JSON.parse(readFileSync(new URL("../testdata/lemonsqueezy_checkout.json", import.meta.url), "utf8"));

// What the client sends for one input, read from a stubbed fetch.
async function clientRequest(input) {
  const sent = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url, init) => {
    sent.push({ url: String(url), init });
    const answer = { data: { id: "1", type: "checkouts", attributes: { url: "https://shop.example/checkout/1" } } };
    return new Response(JSON.stringify(answer), { status: 201, headers: { "Content-Type": "application/vnd.api+json" } });
  };
  try {
    lemonSqueezySetup({ apiKey: input.api_key });
    const { error } = await createCheckout(input.store_id, input.variant_id, {
      checkoutData: { email: input.email || undefined, custom: { transaction_id: input.transaction_id } },
      productOptions: {
        enabledVariants: [Number(input.variant_id)],
        redirectUrl: input.return_url || undefined,
      },
      customPrice: input.custom_price,
      testMode: input.test_mode,
    });
    assert.equal(error, null);
  } finally {
    globalThis.fetch = realFetch;
  }
  assert.equal(sent.length, 1);
  return sent[0];
}

for (const c of cases) {
  test(`checkout request: ${c.name}`, async () => {
    const { url, init } = await clientRequest(c.input);
    const u = new URL(url);
    assert.equal(init.method, "POST");
    assert.equal(u.origin, "https://api.lemonsqueezy.com");
    assert.equal(u.pathname, c.request.path);
    for (const [name, value] of Object.entries(c.request.headers)) {
      assert.equal(init.headers.get(name), value, name);
    }
    assert.deepEqual(JSON.parse(init.body), c.request.body);
  });
}
