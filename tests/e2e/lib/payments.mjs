// The payment providers' own client packages, for the tests that hold the
// adapters' requests against them.

export { createCheckout, lemonSqueezySetup } from "@lemonsqueezy/lemonsqueezy.js";
