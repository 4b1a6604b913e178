// Upstream faults through the gateway: a refusal, a 5xx, a 429, a timeout,
// a whole answer cut off, a stream cut or failing mid-way, and a client
// that leaves mid-stream. Callers get the gateway's answers in their own
// protocol, a stream that fails after the upstream answered ends with the
// protocol's error event (never a clean close), failed relays leave no
// usage row, and nothing stays held. A call no account could serve is
// still counted on the admin pages.
//
// Each fault uses a model whose only route goes through its own account,
// so the circuits these faults open never touch another test.

import assert from "node:assert/strict";
import { createHmac, randomBytes } from "node:crypto";
import { describe, test } from "node:test";

import { ANSWER_PIECES } from "../lib/fakes/scenario.mjs";
import { estimateTokens } from "../lib/harness/estimate.mjs";
import { FAKE_OF, faultModelSlug } from "../lib/harness/fixtures.mjs";
import { cost, fromMicro } from "../lib/harness/money.mjs";
import { rowId } from "../lib/harness/secrets.mjs";
import { eventually, expectSettled, explained, modelOf, readEvents, requestIdOf, upstreamRequests, useRun } from "./support.mjs";

const CASES = ["refused", "failing", "limited", "slow", "cut", "broken", "gone"];
const FORMATS = ["openai", "anthropic", "google"];

// Where each upstream's stream is cut: after some text has gone out, before
// the end (an Anthropic stream opens with three events without text).
const CUT_AFTER = { openai: 3, anthropic: 5, google: 2 };

const sessionSecret = randomBytes(32).toString("hex");
// Answers may take 3 s to begin here, so that the slow case is quick.
const run = useRun({ fixtures: { faultCases: CASES }, env: { SESSION_SECRET: sessionSecret, UPSTREAM_ANSWER_TIMEOUT: "3s" } });

function chat(protocol, slug, text, { stream = false, signal } = {}) {
  const headers = { "content-type": "application/json", authorization: `Bearer ${run.gw.key}` };
  let path;
  let body;
  switch (protocol) {
    case "anthropic":
      headers["anthropic-version"] = "2023-06-01";
      path = "/v1/messages";
      body = { model: slug, max_tokens: 256, messages: [{ role: "user", content: text }], ...(stream ? { stream: true } : {}) };
      break;
    case "google":
      path = `/v1beta/models/${slug}:${stream ? "streamGenerateContent?alt=sse" : "generateContent"}`;
      body = { contents: [{ role: "user", parts: [{ text }] }] };
      break;
    default:
      path = "/v1/chat/completions";
      body = { model: slug, messages: [{ role: "user", content: text }], ...(stream ? { stream: true } : {}) };
  }
  return fetch(`${run.gw.url}${path}`, { method: "POST", headers, body: JSON.stringify(body), signal });
}

async function usageCount() {
  return (await run.gw.ledger.usageRows({ user_id: run.gw.plan.user.id })).length;
}

// A relay that failed before any answer: the error, no usage row, no hold.
async function expectRefusedRelay(res, rowsBefore, { status, code, message }) {
  const body = await res.json();
  assert.equal(res.status, status, JSON.stringify(body));
  assert.equal(body.error.code, code);
  if (message instanceof RegExp) assert.match(body.error.message, message);
  else assert.equal(body.error.message, message);
  assert.equal(await usageCount(), rowsBefore, "no usage row");
  await expectSettled(run.gw);
}

// The error event each protocol ends a failed stream with.
const STREAM_ERROR = "Upstream terputus sebelum stream selesai.";
const ERROR_EVENTS = {
  openai: (events) => {
    assert.ok(!events.some((e) => e.data === "[DONE]"), "no [DONE] after a failure");
    assert.deepEqual(JSON.parse(events.at(-1).data), { error: { code: "UPSTREAM_ERROR", message: STREAM_ERROR, type: "api_error" } });
  },
  anthropic: (events) => {
    assert.ok(!events.some((e) => e.event === "message_stop"), "no message_stop after a failure");
    assert.equal(events.at(-1).event, "error");
    assert.deepEqual(JSON.parse(events.at(-1).data), { error: { message: STREAM_ERROR, type: "api_error" }, type: "error" });
  },
  google: (events) => {
    assert.deepEqual(JSON.parse(events.at(-1).data), { error: { code: 502, message: STREAM_ERROR, status: "UNAVAILABLE" } });
  },
};

// The one usage row of a stream that failed after the upstream answered:
// outcome ERROR, charged consistently with its own counts.
async function expectFailedStreamRow(requestId, slug) {
  const rows = await run.gw.ledger.usageRows({ request_id: requestId });
  assert.equal(rows.length, 1, `one usage row for ${requestId}`);
  const row = rows[0];
  assert.equal(row.outcome, "ERROR");
  assert.equal(row.commit_trigger, "ON_ERROR");
  assert.equal(row.streamed, true);
  assert.equal(row.credits_charged, fromMicro(cost(modelOf(run.gw, slug), { input: row.tokens_in, output: row.tokens_out })));
  await expectSettled(run.gw);
  return row;
}

for (const format of FORMATS) {
  describe(`${format} upstream faults`, () => {
    test("a refusal (400) reaches the caller as 400 with the upstream's message", () => explained(run, async () => {
      const rows = await usageCount();
      const res = await chat("openai", faultModelSlug(format, "refused"), 'Hi [[fake status=400 message="upstream says no"]]');
      await expectRefusedRelay(res, rows, { status: 400, code: "INVALID_REQUEST", message: "Permintaan ditolak upstream: upstream says no" });
    }));

    test("a 5xx and a 429 make the model unavailable", () => explained(run, async () => {
      for (const [name, marker] of [["failing", "status=500"], ["limited", "status=429 retry-after=30"]]) {
        const slug = faultModelSlug(format, name);
        const rows = await usageCount();
        const res = await chat("openai", slug, `Hi [[fake ${marker}]]`);
        await expectRefusedRelay(res, rows, { status: 503, code: "MODEL_UNAVAILABLE", message: new RegExp(`^Model \`${slug}\` sedang tidak tersedia`) });
      }
    }));

    test("a whole answer cut off is a 502, recorded without charge", () => explained(run, async () => {
      const slug = faultModelSlug(format, "cut");
      const res = await chat("openai", slug, "Hi [[fake cut=0]]");
      const body = await res.json();
      assert.equal(res.status, 502, JSON.stringify(body));
      assert.deepEqual(body.error, { code: "UPSTREAM_ERROR", message: "Respons upstream terpotong.", param: null, type: "api_error" });
      const [row] = await run.gw.ledger.usageRows({ request_id: requestIdOf(res.headers) });
      assert.deepEqual([row?.outcome, row?.usage_source, row?.commit_trigger, row?.credits_charged], ["ERROR", "MINIMUM", "ON_ERROR", "0.000000"]);
      await expectSettled(run.gw);
    }));

    for (const protocol of ["openai", "anthropic", "google"]) {
      test(`a stream cut mid-way ends with the ${protocol} error event`, () => explained(run, async () => {
        const slug = faultModelSlug(format, "cut");
        const res = await chat(protocol, slug, `Hi [[fake cut=${CUT_AFTER[format]}]]`, { stream: true });
        assert.equal(res.status, 200);
        const { events } = await readEvents(res);
        assert.ok(events.length >= 2, "some events came before the failure");
        ERROR_EVENTS[protocol](events);
        // What the caller received is what the upstream bills: it is charged,
        // at least the estimate of the two pieces of text delivered (an
        // opening placeholder count never wins).
        const row = await expectFailedStreamRow(requestIdOf(res.headers), slug);
        assert.notEqual(row.usage_source, "MINIMUM");
        assert.ok(Number(row.credits_charged) > 0, `charged ${row.credits_charged}`);
        const delivered = estimateTokens(ANSWER_PIECES.slice(0, 2).join(""));
        assert.ok(row.tokens_out >= delivered, `billed ${row.tokens_out} output tokens for ${delivered} delivered`);
      }));
    }

    test("a stream cut before any content is charged nothing", () => explained(run, async () => {
      const slug = faultModelSlug(format, "cut");
      const res = await chat("openai", slug, "Hi [[fake cut=0]]", { stream: true });
      const { events } = await readEvents(res);
      ERROR_EVENTS.openai(events);
      const row = await expectFailedStreamRow(requestIdOf(res.headers), slug);
      assert.deepEqual([row.usage_source, row.credits_charged], ["MINIMUM", "0.000000"]);
    }));

    test("an error event of the upstream ends the stream with the error event and is recorded with its message", () => explained(run, async () => {
      const slug = faultModelSlug(format, "broken");
      const res = await chat("openai", slug, "Hi [[fake error-event=2]]", { stream: true });
      const { events } = await readEvents(res);
      ERROR_EVENTS.openai(events);
      const row = await expectFailedStreamRow(requestIdOf(res.headers), slug);
      const upstreamMessage = { openai: "The server had an error", anthropic: "Overloaded", google: "The model is overloaded" }[format];
      assert.ok(row.error_message?.includes(upstreamMessage), `error message ${row.error_message}`);
    }));

    test("a client that leaves mid-stream is charged for what was delivered and its hold is released", () => explained(run, async () => {
      const slug = faultModelSlug(format, "gone");
      const seq = run.fakes.recorder.seq;
      const abort = new AbortController();
      const res = await chat("openai", slug, "Hi [[fake gap=300]]", { stream: true, signal: abort.signal });
      const requestId = requestIdOf(res.headers);
      const reader = res.body.getReader();
      let seen = "";
      while (!seen.includes('"content"')) {
        const { value, done } = await reader.read();
        assert.ok(!done, "the stream delivered content before the client left");
        seen += Buffer.from(value).toString("utf8");
      }
      abort.abort();
      const rows = await eventually(async () => {
        const r = await run.gw.ledger.usageRows({ request_id: requestId });
        return r.length ? r : null;
      });
      assert.equal(rows?.length, 1, "the call was settled after the client left");
      assert.ok(Number(rows[0].credits_charged) > 0, `charged ${rows[0].credits_charged}`);
      assert.equal(await eventually(async () => (await run.gw.ledger.held(run.gw.plan.org.id)) === 0n), true, "the hold was released");
      await expectSettled(run.gw);
      const upstream = await eventually(() => upstreamRequests(run, format, seq).find((e) => e.clientGone));
      assert.ok(upstream, `the gateway let go of the ${FAKE_OF[format]} upstream`);
    }));
  });
}

test("an upstream slower than the answer limit makes the model unavailable", { timeout: 60_000 }, () => explained(run, async () => {
  const slug = faultModelSlug("openai", "slow");
  const rows = await usageCount();
  const started = Date.now();
  const res = await chat("openai", slug, "Hi [[fake delay=15000]]");
  await expectRefusedRelay(res, rows, { status: 503, code: "MODEL_UNAVAILABLE", message: new RegExp(`^Model \`${slug}\` sedang tidak tersedia`) });
  assert.ok(Date.now() - started < 15_000, "the gateway gave up before the upstream answered");
}));

// An administrator's session cookie, signed as the server signs them.
async function adminCookie() {
  const id = rowId();
  await run.gw.db.query("INSERT INTO users (id, email, name, role) VALUES ($1, $2, 'Faults Admin', 'ADMIN')", [id, `admin-${id}@example.test`]);
  const now = Math.floor(Date.now() / 1000);
  const payload = Buffer.from(JSON.stringify({ uid: id, iat: now, exp: now + 3600 })).toString("base64url");
  return `qvl_session=${payload}.${createHmac("sha256", sessionSecret).update(payload).digest("base64url")}`;
}

// The text of each table row of an admin page that contains every one of
// the words.
async function adminRows(cookie, path, ...words) {
  const res = await fetch(`${run.gw.url}${path}`, { headers: { cookie } });
  assert.equal(res.status, 200, path);
  const html = await res.text();
  return html
    .split("<tr")
    .slice(1)
    .map((row) => row.split("</tr>")[0].replace(/<[^>]*>/g, " ").replace(/&middot;|&#183;/g, "\u00b7").replace(/\s+/g, " ").trim())
    .filter((text) => words.every((w) => text.includes(w)));
}

// The metrics page's count of the model's unavailable answers, and the
// account's requests and failures on the accounts page.
async function adminCounts(cookie, slug, account) {
  const [error] = await adminRows(cookie, "/admin/metrics", slug, "MODEL_UNAVAILABLE");
  const [row] = await adminRows(cookie, `/admin/accounts?q=${encodeURIComponent(account)}`, account);
  const calls = row?.match(/(\d+) request \u00b7 (\d+) gagal/);
  assert.ok(calls, `the accounts page counts ${account}'s calls: ${row}`);
  return { errors: Number(error?.match(/MODEL_UNAVAILABLE (\d+)/)?.[1] ?? 0), requests: Number(calls[1]), failures: Number(calls[2]) };
}

test("a call every account failed is counted on the admin metrics and accounts pages", () => explained(run, async () => {
  const cookie = await adminCookie();
  for (const [format, marker] of [["openai", "status=500"], ["anthropic", "status=503"], ["google", "status=502"]]) {
    const slug = faultModelSlug(format, "failing");
    const account = `e2e ${format} failing`;
    const before = await adminCounts(cookie, slug, account);
    const res = await chat("openai", slug, `Hi [[fake ${marker}]]`);
    assert.equal(res.status, 503, `${format}: ${await res.text()}`);
    const want = { errors: before.errors + 1, requests: before.requests + 1, failures: before.failures + 1 };
    const seen = await eventually(async () => {
      const now = await adminCounts(cookie, slug, account);
      return now.errors === want.errors && now.failures === want.failures ? now : null;
    });
    assert.deepEqual(seen, want, `${format}: counted once on both pages`);
  }
  await expectSettled(run.gw);
}));
