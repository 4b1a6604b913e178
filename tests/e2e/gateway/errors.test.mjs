// Bad input through each client protocol: malformed JSON, wrong types, an
// unknown model, an empty message list, a body over the limit, a missing,
// unknown or revoked key, and the key in each of the four places it may
// travel. Each answer is the protocol's own error body, byte for byte where
// the text is fixed, and none leaves a hold, a usage row or an upstream
// call behind.

import assert from "node:assert/strict";
import { request } from "node:http";
import { describe, test } from "node:test";

import { chatModelSlug } from "../lib/harness/fixtures.mjs";
import { expectSettled, useRun } from "./support.mjs";

const run = useRun();

const BODY_LIMIT = 32 * 1024 * 1024;

// The three chat routes, each with a valid body for a model of the catalog.
const ROUTES = {
  openai: {
    path: () => "/v1/chat/completions",
    body: (over = {}) => ({ model: chatModelSlug("openai"), messages: [{ role: "user", content: "Hello" }], ...over }),
    headers: { "content-type": "application/json" },
  },
  anthropic: {
    path: () => "/v1/messages",
    body: (over = {}) => ({ model: chatModelSlug("anthropic"), max_tokens: 64, messages: [{ role: "user", content: "Hello" }], ...over }),
    headers: { "content-type": "application/json", "anthropic-version": "2023-06-01" },
  },
  google: {
    path: (model = chatModelSlug("google")) => `/v1beta/models/${model}:generateContent`,
    body: (over = {}) => ({ contents: [{ role: "user", parts: [{ text: "Hello" }] }], ...over }),
    headers: { "content-type": "application/json" },
  },
};

const TYPES = {
  openai: { 400: "invalid_request_error", 401: "invalid_request_error", 402: "insufficient_quota", 404: "invalid_request_error" },
  anthropic: { 400: "invalid_request_error", 401: "authentication_error", 402: "invalid_request_error", 404: "not_found_error" },
  google: { 400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 402: "FAILED_PRECONDITION", 404: "NOT_FOUND" },
};

// The error body of a protocol, members in ascending order at every level,
// as the gateway writes it.
function errorBody(protocol, status, code, message) {
  switch (protocol) {
    case "google":
      return { error: { code: status, details: [{ "@type": "type.googleapis.com/google.rpc.ErrorInfo", reason: code }], message, status: TYPES.google[status] } };
    case "anthropic":
      return { error: { message, type: TYPES.anthropic[status] }, type: "error" };
    default:
      return { error: { code, message, param: null, type: TYPES.openai[status] } };
  }
}

// A POST whose answer is read even when the server stops reading the body
// early (as it may past the size limit).
function post(url, headers, body) {
  return new Promise((resolve, reject) => {
    const req = request(url, { method: "POST", headers: { ...headers, "content-length": Buffer.byteLength(body) } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (text += d));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
      res.on("error", reject);
    });
    req.on("error", (err) => {
      if (!req.res) reject(err);
    });
    req.end(body);
  });
}

function get(url, headers) {
  return fetch(url, { headers }).then(async (res) => ({ status: res.status, headers: res.headers, text: await res.text() }));
}

async function usageCount() {
  return (await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length;
}

// Sends a request that must be refused, and checks the answer and that it
// left nothing behind.
async function expectRefused(send, { protocol, status, code, message }) {
  const rows = await usageCount();
  const seq = run.fakes.recorder.seq;
  const res = await send();
  assert.equal(res.status, status, res.text);
  assert.equal(res.headers["content-type"], "application/json; charset=utf-8");
  assert.ok(res.text.endsWith("}\n"), "one trailing newline");
  const body = JSON.parse(res.text);
  if (typeof message === "string") {
    assert.equal(res.text, `${JSON.stringify(errorBody(protocol, status, code, message))}\n`);
  } else {
    const got = body.error.message;
    assert.match(got, message);
    const want = errorBody(protocol, status, code, got);
    assert.deepEqual(body, want);
    assert.equal(res.text, `${JSON.stringify(want)}\n`, "members in ascending order");
  }
  assert.equal(run.fakes.requests({ since: seq }).length, 0, "nothing went upstream");
  assert.equal(await usageCount(), rows, "no usage row");
  await expectSettled(run.gw);
}

for (const protocol of ["openai", "anthropic", "google"]) {
  const route = ROUTES[protocol];
  const auth = () => (protocol === "openai" ? { authorization: `Bearer ${run.gw.key}` } : protocol === "anthropic" ? { "x-api-key": run.gw.key } : { "x-goog-api-key": run.gw.key });
  // The request is built when the test runs, once the gateway is up.
  const send = (body, options = {}) => () => {
    const path = options.path ?? route.path();
    const headers = options.headers ?? auth();
    return post(`${run.gw.url}${path}`, { ...route.headers, ...headers }, typeof body === "string" ? body : JSON.stringify(body));
  };
  const messagesField = protocol === "google" ? "contents" : "messages";

  describe(`${protocol} protocol, bad input`, () => {
    const cases = [
      ["malformed JSON", send('{"model": "x", "messages": ['), 400, "INVALID_REQUEST", /^body JSON tidak valid: ./],
      ["a JSON array instead of an object", send("[1, 2]"), 400, "INVALID_REQUEST", /^body JSON tidak valid: ./],
      ["JSON null", send("null"), 400, "INVALID_REQUEST", "body JSON harus berupa objek"],
      [
        `${messagesField} of the wrong type`,
        send(route.body({ [messagesField]: "Hello" })),
        400,
        "INVALID_REQUEST",
        `field \`${messagesField}\` tidak boleh kosong`,
      ],
      [`an empty ${messagesField} list`, send(route.body({ [messagesField]: [] })), 400, "INVALID_REQUEST", `field \`${messagesField}\` tidak boleh kosong`],
      protocol === "google"
        ? ["an unknown model", send(route.body(), { path: route.path("no-such-model") }), 404, "MODEL_NOT_FOUND", "Model `no-such-model` tidak ditemukan."]
        : ["an unknown model", send(route.body({ model: "no-such-model" })), 404, "MODEL_NOT_FOUND", "Model `no-such-model` tidak ditemukan."],
      // The catalog cannot hold such a name: refused as unknown, never a
      // failed lookup.
      protocol === "google"
        ? ["a model name with a NUL byte", send(route.body(), { path: route.path("no%00model") }), 404, "MODEL_NOT_FOUND", "Model `no\u0000model` tidak ditemukan."]
        : ["a model name with a NUL byte", send(route.body({ model: "no\u0000model" })), 404, "MODEL_NOT_FOUND", "Model `no\u0000model` tidak ditemukan."],
      protocol === "google"
        ? ["no model name", send(route.body(), { path: "/v1beta/models/:generateContent" }), 400, "INVALID_REQUEST", "Nama model tidak boleh kosong."]
        : ["no model name", send(route.body({ model: "" })), 400, "INVALID_REQUEST", "field `model` wajib diisi"],
      ["no key", send(route.body(), { headers: {} }), 401, "INVALID_API_KEY", "Header Authorization: Bearer <API_KEY> wajib diisi."],
      ["an unknown key", send(route.body(), { headers: { authorization: "Bearer sk-qv-0000000000000000000000000000000a" } }), 401, "INVALID_API_KEY", "API key tidak dikenali."],
    ];
    for (const [name, call, status, code, message] of cases) {
      test(name, () => expectRefused(call, { protocol, status, code, message }));
    }

    // A key is kept for a day: its length is bounded. 255 characters pass.
    const keyed = (key) => () =>
      post(`${run.gw.url}${route.path()}`, { ...route.headers, ...auth(), "idempotency-key": key }, JSON.stringify(route.body()));
    test("an Idempotency-Key over 255 characters", async () => {
      await expectRefused(keyed(`${protocol}-${"k".repeat(256)}`.slice(0, 256)), {
        protocol,
        status: 400,
        code: "INVALID_REQUEST",
        message: "Idempotency-Key maksimal 255 karakter.",
      });
      const res = await keyed(`${protocol}-${"k".repeat(255)}`.slice(0, 255))();
      assert.equal(res.status, 200, res.text);
    });

    // The balance checked before the hold is read while the rate limit is
    // checked; an organisation with nothing left is refused before any
    // upstream call, and one that has credit again is served at once.
    test("an organisation without credit", async () => {
      const db = run.gw.ledger.db;
      const org = run.gw.plan.org.id;
      const { rows: [{ balance }] } = await db.query("SELECT balance::text AS balance FROM user_credit_balances WHERE organization_id = $1", [org]);
      await db.query("UPDATE user_credit_balances SET balance = 0 WHERE organization_id = $1", [org]);
      try {
        await expectRefused(send(route.body()), { protocol, status: 402, code: "QUOTA_EXCEEDED", message: "Saldo kredit habis. Isi ulang untuk melanjutkan." });
      } finally {
        await db.query("UPDATE user_credit_balances SET balance = $2::numeric WHERE organization_id = $1", [org, balance]);
      }
      const res = await send(route.body())();
      assert.equal(res.status, 200, res.text);
    });

    test("a body over the limit", () => {
      const prefix = JSON.stringify(route.body()).slice(0, -1);
      const filler = `,"padding":"${"a".repeat(BODY_LIMIT)}"}`;
      return expectRefused(send(prefix + filler), { protocol, status: 400, code: "INVALID_REQUEST", message: /^body JSON tidak valid: ./ });
    });

    // A revoked key is refused wherever it travels; the error shape follows
    // the gate's choice of protocol (on the OpenAI route a lone x-api-key
    // marks an Anthropic caller).
    const revokedIn = {
      "Authorization: Bearer": (k) => ({ headers: { authorization: `Bearer ${k}` } }),
      "x-api-key": (k) => ({ headers: { "x-api-key": k } }),
      "x-goog-api-key": (k) => ({ headers: { "x-goog-api-key": k } }),
      "the key query parameter": (k) => ({ headers: {}, query: `?key=${encodeURIComponent(k)}` }),
    };
    for (const [place, where] of Object.entries(revokedIn)) {
      test(`a revoked key in ${place}`, () => {
        const { headers, query = "" } = where(run.gw.plan.keys.revoked.key);
        const shape = protocol === "openai" && place === "x-api-key" ? "anthropic" : protocol;
        return expectRefused(send(route.body(), { headers, path: route.path() + query }), {
          protocol: shape,
          status: 401,
          code: "INVALID_API_KEY",
          message: "API key sudah dicabut.",
        });
      });
    }
  });
}

describe("the key is accepted in each of its four places", () => {
  const places = {
    "Authorization: Bearer": (k) => [{ authorization: `Bearer ${k}` }, ""],
    "x-api-key": (k) => [{ "x-api-key": k }, ""],
    "x-goog-api-key": (k) => [{ "x-goog-api-key": k }, ""],
    "the key query parameter": (k) => [{}, `?key=${encodeURIComponent(k)}`],
  };
  for (const [place, where] of Object.entries(places)) {
    test(place, async () => {
      const [headers, query] = where(run.gw.key);
      for (const path of ["/v1/models", "/v1beta/models"]) {
        const res = await get(`${run.gw.url}${path}${query}`, headers);
        assert.equal(res.status, 200, `${path}: ${res.text}`);
      }
    });
  }
});

describe("endpoints the gateway does not serve are a 404 in the caller's shape, naming what is served", () => {
  const SERVED = {
    openai: "POST /v1/chat/completions, POST /v1/completions, POST /v1/images/generations, GET /v1/models, GET /v1/usage",
    anthropic: "POST /v1/messages, POST /v1/messages/count_tokens, GET /v1/models",
    google: "POST /v1beta/models/{model}:generateContent, :streamGenerateContent, :countTokens, GET /v1beta/models",
  };
  const bearer = () => ({ authorization: `Bearer ${run.gw.key}` });
  const anthropicKey = () => ({ "x-api-key": run.gw.key, "anthropic-version": "2023-06-01" });
  const googleKey = () => ({ "x-goog-api-key": run.gw.key });
  // [caller's shape, method, path, headers, known endpoint]
  const CASES = [
    ["openai", "POST", "/v1/responses", bearer, true],
    ["openai", "POST", "/v1/embeddings", bearer, true],
    ["openai", "POST", "/v1/batches", bearer, true],
    ["anthropic", "POST", "/v1/messages/batches", anthropicKey, true],
    // The headers say Anthropic where the path says nothing.
    ["anthropic", "POST", "/v1/responses", anthropicKey, true],
    ["google", "POST", `/v1beta/models/${"e2e-chat-google"}:embedContent`, googleKey, true],
    ["google", "POST", `/v1beta/models/${"e2e-chat-google"}:batchEmbedContents`, googleKey, true],
    ["openai", "GET", "/v1/no-such-endpoint", bearer, false],
  ];
  for (const [protocol, method, path, headers, known] of CASES) {
    test(`${method} ${path} (${protocol})`, () =>
      expectRefused(
        () => (method === "GET" ? get(`${run.gw.url}${path}`, headers()).then((r) => ({ ...r, headers: Object.fromEntries(r.headers) })) : post(`${run.gw.url}${path}`, { "content-type": "application/json", ...headers() }, "{}")),
        {
          protocol,
          status: 404,
          code: "NOT_FOUND",
          message: `${known ? `Endpoint \`${method} ${path}\` tidak dilayani gateway ini.` : `Path \`${method} ${path}\` tidak dikenal.`} Yang dilayani: ${SERVED[protocol]}.`,
        },
      ));
  }
});
