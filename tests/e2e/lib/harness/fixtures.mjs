// The rows a gateway run needs, written straight into a migrated database:
// one user with a personal workspace, its credit and API keys, and an
// upstream account of every wire format pointed at the fakes, each with
// models and routes. `planFixtures` decides every value first, so a test
// knows ids, keys and rates without reading them back.

import { MODELS } from "../fakes/scenario.mjs";
import { newApiKey, rowId, seal } from "./secrets.mjs";

// The wire formats an upstream account can speak, and the fake that serves
// each: an "openai-compatible" account is an OpenAI-format server at its
// own address.
export const UPSTREAM_FORMATS = ["openai", "openai-compatible", "anthropic", "google"];

export const FAKE_OF = {
  openai: "openai",
  "openai-compatible": "openai",
  anthropic: "anthropic",
  google: "google",
};

// Rates in credits per million tokens, different for every format, so a
// call billed at the wrong rate shows.
export const CHAT_RATES = {
  openai: { in: "150", out: "600" },
  "openai-compatible": { in: "120", out: "480" },
  anthropic: { in: "300", out: "1500" },
  google: { in: "125", out: "1000" },
};

export const IMAGE_RATES = { in: "5", out: "40", perImage: "0.5" };

export const STARTING_BALANCE = "1000.000000";

export function chatModelSlug(format) {
  return `e2e-chat-${format}`;
}

// A model whose only route goes through its own account, so a fault case
// never opens the circuit of an account another test relies on.
export function faultModelSlug(format, name) {
  return `e2e-fault-${format}-${name}`;
}

export const IMAGE_MODEL = "e2e-image";

// extraModels: further chat models, each { slug, rateIn, rateOut, routed, format, remote, capabilities,
// maxOutputTokens }, served (when routed) by the account of `format` ("openai" unless given) under the
// upstream name `remote` (that fake's first chat model unless given); `capabilities` (e.g. ["TEXT",
// "REASONING"]) and `maxOutputTokens` (the output limit) become the model's details.
export function planFixtures({
  fakes,
  keyring,
  faultCases = [],
  rateLimitOverride = 1_000_000,
  balance = STARTING_BALANCE,
  extraModels = [],
}) {
  const tag = rowId().slice(0, 10);
  const user = { id: rowId(), email: `e2e-${tag}@example.test`, name: "E2E Tester", rateLimitOverride };
  const org = { id: rowId(), name: "E2E Tester", slug: `e2e-${tag}`, type: "PERSONAL" };
  const keys = {
    active: { id: rowId(), name: "e2e active", ...newApiKey(), revoked: false },
    revoked: { id: rowId(), name: "e2e revoked", ...newApiKey(), revoked: true },
  };
  const accounts = [];
  const models = [];
  const routes = [];
  const account = (format, name) => {
    const fake = fakes[FAKE_OF[format]];
    const a = {
      id: rowId(),
      name,
      format,
      baseURL: fake.baseURL,
      apiKey: seal(keyring, fake.key),
    };
    accounts.push(a);
    return a;
  };
  const model = (slug, displayName, vendor, rates, capabilities) => {
    const m = { id: rowId(), slug, displayName, vendor, rateIn: rates.in, rateOut: rates.out, ratePerImage: rates.perImage ?? "0", capabilities };
    models.push(m);
    return m;
  };
  const route = (a, m, remote) => routes.push({ id: rowId(), accountId: a.id, modelId: m.id, remote });

  for (const format of UPSTREAM_FORMATS) {
    const a = account(format, `e2e ${format}`);
    const m = model(chatModelSlug(format), `E2E chat via ${format}`, format, CHAT_RATES[format]);
    route(a, m, MODELS[FAKE_OF[format]].chat[0]);
    for (const name of faultCases) {
      const fa = account(format, `e2e ${format} ${name}`);
      route(fa, model(faultModelSlug(format, name), `E2E ${name} via ${format}`, format, CHAT_RATES[format]), MODELS[FAKE_OF[format]].chat[0]);
    }
  }
  for (const x of extraModels) {
    const format = x.format ?? "openai";
    const m = model(x.slug, `E2E ${x.slug}`, format, { in: x.rateIn, out: x.rateOut }, x.capabilities);
    if (x.maxOutputTokens !== undefined) m.maxOutputTokens = x.maxOutputTokens;
    if (x.routed) route(accounts.find((a) => a.format === format), m, x.remote ?? MODELS[FAKE_OF[format]].chat[0]);
  }
  const image = model(IMAGE_MODEL, "E2E image", "openai", IMAGE_RATES, ["IMAGE_GEN"]);
  route(accounts.find((a) => a.format === "openai"), image, "gpt-image-1");

  return { user, org, balance, keys, accounts, models, routes };
}

// Writes the plan in one transaction.
export async function writeFixtures(db, plan) {
  const { user, org, keys } = plan;
  await db.query("BEGIN");
  try {
    await db.query(
      "INSERT INTO users (id, email, name, role, rate_limit_override) VALUES ($1, $2, $3, 'USER', $4)",
      [user.id, user.email, user.name, user.rateLimitOverride],
    );
    await db.query(
      "INSERT INTO organizations (id, name, slug, type, owner_id) VALUES ($1, $2, $3, 'PERSONAL', $4)",
      [org.id, org.name, org.slug, user.id],
    );
    await db.query(
      "INSERT INTO organization_members (id, organization_id, user_id, role) VALUES ($1, $2, $3, 'OWNER')",
      [rowId(), org.id, user.id],
    );
    await db.query(
      "INSERT INTO user_credit_balances (id, user_id, organization_id, balance, total_purchased) VALUES ($1, $2, $3, $4, $4)",
      [rowId(), user.id, org.id, plan.balance],
    );
    for (const k of Object.values(keys)) {
      await db.query(
        `INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix, billing_mode, key_type, revoked_at)
         VALUES ($1, $2, $3, $4, $5, $6, 'AUTO', 'PLATFORM', CASE WHEN $7 THEN now() END)`,
        [k.id, user.id, org.id, k.name, k.hash, k.prefix, k.revoked],
      );
    }
    for (const a of plan.accounts) {
      await db.query(
        "INSERT INTO ai_accounts (id, name, base_url, api_key, status, wire_format) VALUES ($1, $2, $3, $4, 'ACTIVE', $5)",
        [a.id, a.name, a.baseURL, a.apiKey, a.format],
      );
    }
    for (const m of plan.models) {
      await db.query(
        `INSERT INTO models (id, slug, display_name, active, rate_in, rate_out, rate_per_image, vendor)
         VALUES ($1, $2, $3, true, $4, $5, $6, $7)`,
        [m.id, m.slug, m.displayName, m.rateIn, m.rateOut, m.ratePerImage, m.vendor],
      );
      if (m.capabilities || m.maxOutputTokens !== undefined) {
        await db.query(
          `INSERT INTO model_details (id, model_id, capabilities, max_output_tokens)
           VALUES ($1, $2, COALESCE($3::text[], '{}')::model_capability[], $4)`,
          [rowId(), m.id, m.capabilities ?? null, m.maxOutputTokens ?? null],
        );
      }
    }
    for (const r of plan.routes) {
      await db.query(
        "INSERT INTO ai_account_models (id, ai_account_id, model_id, remote_model_id, active) VALUES ($1, $2, $3, $4, true)",
        [r.id, r.accountId, r.modelId, r.remote],
      );
    }
    await db.query("COMMIT");
  } catch (err) {
    await db.query("ROLLBACK");
    throw err;
  }
}
