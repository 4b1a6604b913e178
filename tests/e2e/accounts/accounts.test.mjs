// Accounts and organisations against the real server, as a visitor would
// use them: users come in through the identity service's signed webhook,
// set a password through the reset link (shown on the page because the
// development bypass is on, for an address that matches nobody) and sign in
// through the sign-in form; every later step is a form post with the
// session cookie, or an API call with a key made on the keys page.
//
// Each client connects from a loopback address of its own (on Linux the
// whole of 127/8 is loopback), so the per-address sign-in limit of one test
// does not reach another. The server trusts no proxy: a forwarded address
// is never believed.
//
// The suite's server has a Redis of its own, which the last test takes away
// and brings back.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL).
import assert from "node:assert/strict";
import { createHmac, randomBytes } from "node:crypto";
import http from "node:http";
import { after, before, test } from "node:test";

import { startGateway } from "../lib/harness/gateway.mjs";
import { privateRedis } from "../lib/redis_server.mjs";
import { noFakes } from "../lib/session.mjs";

const webhookSecret = randomBytes(24).toString("base64");
let gw;
let lastAddress = 0;

// Started before the gateway, which reads the address when it starts.
const redis = await privateRedis();
process.env.QV_TEST_REDIS_URL = redis.url;

before(async () => {
  gw = await startGateway({
    fakes: noFakes,
    env: {
      CLERK_WEBHOOK_SIGNING_SECRET: `whsec_${webhookSecret}`,
      DEV_AUTH_BYPASS: "true",
      DEV_AUTH_BYPASS_EMAIL: "nobody-at-all@example.test",
    },
  });
});

after(async () => {
  if (gw) await gw.stop();
});
// Registered after the gateway's, so the run's namespace is cleared while
// Redis still answers.
after(() => redis.stop());

// A cookie jar over HTTP from a loopback address of its own (or the one
// given); redirects are not followed.
class Client {
  constructor(address) {
    this.jar = new Map();
    lastAddress++;
    this.address = address ?? `127.0.${Math.floor(lastAddress / 250) + 1}.${(lastAddress % 250) + 1}`;
  }

  send(method, path, { form, headers = {} } = {}) {
    const h = { ...headers };
    if (this.jar.size > 0) h.cookie = [...this.jar].map(([k, v]) => `${k}=${v}`).join("; ");
    let body;
    if (form) {
      body = new URLSearchParams(form).toString();
      h["content-type"] = "application/x-www-form-urlencoded";
      h.origin = gw.url;
    }
    return new Promise((resolve, reject) => {
      const req = http.request(`${gw.url}${path}`, { method, headers: h, localAddress: this.address, agent: false }, (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("error", reject);
        res.on("end", () => {
          for (const c of res.headers["set-cookie"] ?? []) {
            const pair = c.split(";")[0];
            const eq = pair.indexOf("=");
            const name = pair.slice(0, eq);
            if (/Max-Age=0(;|$)/.test(c)) this.jar.delete(name);
            else this.jar.set(name, pair.slice(eq + 1));
          }
          resolve({
            status: res.statusCode,
            location: res.headers.location ?? "",
            retryAfter: res.headers["retry-after"] ?? null,
            text,
          });
        });
      });
      req.on("error", reject);
      req.end(body);
    });
  }
  get(path, opts) {
    return this.send("GET", path, opts);
  }
  post(path, form, opts = {}) {
    return this.send("POST", path, { ...opts, form });
  }
  get session() {
    return this.jar.get("qvl_session");
  }
  useOrg(id) {
    this.jar.set("qvl_active_org", id);
  }
}

async function deliver(id, type, data) {
  const body = JSON.stringify({ type, data });
  const ts = String(Math.floor(Date.now() / 1000));
  const sig = createHmac("sha256", Buffer.from(webhookSecret, "base64")).update(`${id}.${ts}.${body}`).digest("base64");
  return fetch(`${gw.url}/api/webhooks/clerk`, {
    method: "POST",
    headers: { "content-type": "application/json", "svix-id": id, "svix-timestamp": ts, "svix-signature": `v1,${sig}` },
    body,
  });
}

async function resetLink(email) {
  const page = await new Client().post("/auth/forgot-password", { email });
  const link = page.text.match(/\/auth\/reset-password\?token=([A-Za-z0-9_-]{43})/);
  assert.ok(link, "the reset link is on the page");
  return link[1];
}

function resetWith(token, password) {
  return new Client().post("/auth/reset-password", { token, password, password2: password });
}

// A user made by the identity service, with a password set through a reset
// link; its id in the database.
async function makeUser(prefix) {
  const email = `${prefix}-${randomBytes(4).toString("hex")}@example.test`;
  const clerkID = `user_${randomBytes(6).toString("hex")}`;
  const res = await deliver(`msg_${randomBytes(6).toString("hex")}`, "user.created", {
    id: clerkID,
    first_name: prefix,
    primary_email_address_id: "e1",
    email_addresses: [{ id: "e1", email_address: email, verification: { status: "verified" } }],
  });
  assert.equal(res.status, 200, await res.text());
  const password = `password of ${prefix}`;
  const done = await resetWith(await resetLink(email), password);
  assert.equal(done.location, "/auth/sign-in?notice=password-updated");
  const { rows } = await gw.db.query("SELECT id FROM users WHERE email = $1", [email]);
  return { id: rows[0].id, email, password, clerkID };
}

async function signIn(user, client = new Client()) {
  const res = await client.post("/auth/sign-in", { email: user.email, password: user.password, next: "/dashboard" });
  assert.equal(res.status, 303, `sign-in of ${user.email}: ${res.status} ${res.text.slice(0, 300)}`);
  assert.ok(client.session, "a session cookie");
  return client;
}

async function me(cookie) {
  const res = await fetch(`${gw.url}/api/me`, { headers: { cookie: `qvl_session=${cookie}` } });
  return res.status;
}

async function models(key) {
  const res = await fetch(`${gw.url}/v1/models`, { headers: { authorization: `Bearer ${key}` } });
  return res.status;
}

// An organisation made by the owner on the organisations page, with the
// others invited in the given roles and signed in (which takes the invite).
async function team(owner, members) {
  const name = `Acme ${randomBytes(3).toString("hex")}`;
  const made = await owner.client.post("/dashboard/orgs", { name });
  assert.equal(made.status, 303);
  const { rows } = await gw.db.query("SELECT id FROM organizations WHERE name = $1", [name]);
  const org = rows[0].id;
  owner.client.useOrg(org);
  for (const [m, role] of members) {
    const invited = await owner.client.post(`/dashboard/orgs/${org}/invite`, { email: m.email, role });
    assert.match(invited.location, /notice=invited/, invited.location);
    m.client = await signIn(m);
    m.client.useOrg(org);
  }
  return org;
}

async function makeKey(client, org, name) {
  const page = await client.post("/dashboard/keys", { name, billing_mode: "AUTO", key_type: "PLATFORM", organization_id: org });
  const key = page.text.match(/>(sk-qv-[A-Za-z0-9_-]{32})<\/textarea>/);
  assert.ok(key, `the new key is on the page: ${page.text.slice(0, 300)}`);
  const { rows } = await gw.db.query("SELECT id FROM api_keys WHERE name = $1", [name]);
  return { key: key[1], id: rows[0].id };
}

// Polls until the answer is the one wanted, for at most ms milliseconds.
async function within(ms, probe, want) {
  const deadline = Date.now() + ms;
  let got = await probe();
  while (got !== want && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
    got = await probe();
  }
  return got;
}

test("a key acts for its organisation only while its maker is a member, and owners see and revoke it", async () => {
  const owner = await makeUser("owner");
  owner.client = await signIn(owner);
  const member = await makeUser("member");
  const org = await team(owner, [[member, "MEMBER"]]);

  const kept = await makeKey(member.client, org, `kept-${randomBytes(3).toString("hex")}`);
  const spare = await makeKey(member.client, org, `spare-${randomBytes(3).toString("hex")}`);
  assert.equal(await models(kept.key), 200);
  assert.equal(await models(spare.key), 200);

  // The owner's keys page lists the member's keys charged to the workspace.
  const page = await owner.client.get("/dashboard/keys");
  assert.match(page.text, /id="member-keys"/);
  assert.ok(page.text.includes(member.email), "the member's address is on the owner's keys page");
  assert.ok(page.text.includes(`data-key-id="${spare.id}"`));
  // A plain member sees no one else's keys.
  assert.doesNotMatch((await member.client.get("/dashboard/keys")).text, /id="member-keys"/);

  const revoked = await owner.client.post(`/dashboard/keys/${spare.id}/revoke`, {});
  assert.match(revoked.location, /notice=key-revoked/, revoked.location);
  assert.equal(await within(1000, () => models(spare.key), 401), 401);
  assert.equal(await models(kept.key), 200);

  const removed = await owner.client.post(`/dashboard/orgs/${org}/members/${member.id}/remove`, {});
  assert.match(removed.location, /notice=member-removed/, removed.location);
  assert.equal(await within(1000, () => models(kept.key), 401), 401, "refused within a second of the removal");
});

test("only the organisation's owners and admins change its provider keys, each change audited", async () => {
  const owner = await makeUser("byok-owner");
  owner.client = await signIn(owner);
  const member = await makeUser("byok-member");
  const admin = await makeUser("byok-admin");
  const org = await team(owner, [
    [member, "MEMBER"],
    [admin, "ADMIN"],
  ]);
  const label = `owner-cred-${randomBytes(3).toString("hex")}`;
  const made = await owner.client.post("/dashboard/byok", {
    label,
    wire_format: "openai",
    api_key: "sk-owner-provider-secret",
    base_url: "https://8.8.8.8/v1",
    active: "1",
  });
  assert.equal(made.status, 303, made.text.slice(0, 300));
  const { rows } = await gw.db.query("SELECT id FROM user_provider_keys WHERE label = $1", [label]);
  const id = rows[0].id;
  const stored = async () =>
    (
      await gw.db.query(
        "SELECT label, active, base_url, wire_format, api_key_ciphertext FROM user_provider_keys WHERE id = $1",
        [id],
      )
    ).rows[0];
  const before = await stored();

  // The member's own secret and server in place of the owner's, a switch,
  // a delete, a key of their own: all refused, nothing changed.
  for (const [path, form] of [
    [`/dashboard/byok/${id}`, { label, wire_format: "openai", base_url: "https://1.1.1.1/v1", active: "1", api_key: "sk-member" }],
    [`/dashboard/byok/${id}`, { label: "renamed by member", wire_format: "openai", base_url: "https://8.8.8.8/v1", active: "1" }],
    [`/dashboard/byok/${id}/rotate`, { api_key: "sk-member" }],
    [`/dashboard/byok/${id}/toggle`, {}],
    [`/dashboard/byok/${id}/delete`, {}],
    ["/dashboard/byok", { label: "member's", wire_format: "openai", api_key: "sk-member", active: "1" }],
  ]) {
    const answer = await member.client.post(path, form);
    assert.equal(answer.location, "/dashboard/byok?err=forbidden", `${path} ${JSON.stringify(form)}`);
    assert.deepEqual(await stored(), before, path);
  }
  const keys = await gw.db.query("SELECT count(*)::int AS n FROM user_provider_keys WHERE organization_id = $1", [org]);
  assert.equal(keys.rows[0].n, 1);

  const renamed = await admin.client.post(`/dashboard/byok/${id}`, {
    label: "renamed by admin",
    wire_format: "openai",
    base_url: "https://8.8.8.8/v1",
    active: "1",
  });
  assert.equal(renamed.location, "/dashboard/byok?notice=updated");
  const audit = await gw.db.query(
    "SELECT action, admin_email, before->>'label' AS was, after->>'label' AS now, after->>'api_key' AS secret " +
      "FROM admin_audit_logs WHERE target_id = $1 ORDER BY created_at",
    [id],
  );
  assert.deepEqual(
    audit.rows.map((r) => [r.action, r.admin_email, r.was, r.now]),
    [
      ["byok.create", owner.email, null, label],
      ["byok.update", admin.email, label, "renamed by admin"],
    ],
  );
  for (const r of audit.rows) assert.match(r.secret, /^\u2022+cret$/);
});

test("a copied session cookie ends with sign-out, a password reset, and a disable", async () => {
  const user = await makeUser("session");
  const client = await signIn(user);
  const other = await signIn(user);  // a second device

  const copied = client.session;
  assert.equal(await me(copied), 200);
  const out = await client.post("/auth/sign-out", {});
  assert.equal(out.status, 303);
  assert.equal(await me(copied), 401, "signed out");
  assert.equal(await me(other.session), 200, "the other device stays signed in");

  const beforeReset = other.session;
  user.password = "a brand new password";
  assert.equal((await resetWith(await resetLink(user.email), user.password)).status, 303);
  assert.equal(await me(beforeReset), 401, "reset");

  const beforeDisable = (await signIn(user)).session;
  assert.equal(await me(beforeDisable), 200);
  await gw.db.query("UPDATE users SET disabled_at = now() WHERE id = $1", [user.id]);
  await gw.db.query("UPDATE users SET disabled_at = NULL WHERE id = $1", [user.id]);
  assert.equal(await me(beforeDisable), 401, "disabled and enabled again");
  assert.equal(await me((await signIn(user)).session), 200, "a new sign-in works");
});

// Signs in from the client while the guesses are under way, and once more
// after they have all been answered when the first try was refused for load
// (a refusal for load counts as an attempt, so retrying in a loop would run
// into the client's own limit). Every answer, in order.
async function signInDuring(user, client, busy) {
  const form = { email: user.email, password: user.password };
  const answers = [(await client.post("/auth/sign-in", form)).status];
  await busy;
  if (answers[0] === 503) answers.push((await client.post("/auth/sign-in", form)).status);
  return answers;
}

test("guesses from one address make that address wait; the owner signing in from another gets in", async () => {
  const user = await makeUser("burst");
  const guesser = new Client("127.0.0.2");
  const owner = new Client("127.0.0.3");
  // Forty guesses at once, and the owner meanwhile. Each attempt is counted
  // before its password is checked, so no more than the limit of 10 reach
  // the check (those refused for load count too).
  const guessing = Promise.all(
    Array.from({ length: 40 }, (_, i) =>
      guesser.post("/auth/sign-in", { email: user.email, password: `guess ${i}`, next: "/dashboard" }),
    ),
  );
  const mine = await signInDuring(user, owner, guessing);
  const guesses = await guessing;
  // Never held back by the guesses: signed in, or refused for load while
  // the guesses kept the password workers busy and signed in after them.
  assert.ok(["303", "503,303"].includes(mine.join()), `the owner's answers: ${mine.join(", ")}`);
  assert.ok(owner.session, "the owner holds a session");

  const checked = guesses.filter((g) => g.status === 200);
  const busy = guesses.filter((g) => g.status === 503);
  const held = guesses.filter((g) => g.status === 429);
  for (const g of checked) assert.match(g.text, /Email atau password salah\./);
  assert.equal(checked.length + busy.length, 10, guesses.map((g) => g.status).join(","));
  assert.equal(held.length, 30);
  for (const g of held) {
    assert.match(g.text, /Terlalu banyak percobaan masuk yang gagal\. Coba lagi dalam \d+ menit\./);
    assert.ok(Number(g.retryAfter) > 0 && Number(g.retryAfter) <= 900, g.retryAfter);
  }
  // The right password waits too, at the guessing address only.
  const blocked = await guesser.post("/auth/sign-in", { email: user.email, password: user.password });
  assert.equal(blocked.status, 429);
  assert.equal(guesser.session, undefined);
  // A forwarded address changes nothing: no proxy is trusted.
  const forged = await guesser.post(
    "/auth/sign-in",
    { email: user.email, password: user.password },
    { headers: { "x-forwarded-for": "203.0.113.77", "x-real-ip": "203.0.113.78" } },
  );
  assert.equal(forged.status, 429);
});

test("a flood of guesses from one address cannot keep real sign-ins out", async () => {
  const real = await makeUser("real");
  const flooder = new Client();
  // Guesses at many accounts at once: the address's limit (50) is counted
  // before any password is checked, so the rest are turned away without
  // taking the password workers from anyone.
  const flooding = Promise.all(
    Array.from({ length: 120 }, (_, i) => flooder.post("/auth/sign-in", { email: `nobody-${i}@example.test`, password: "wrong" })),
  );
  const during = await signInDuring(real, new Client(), flooding);
  const answers = await flooding;
  assert.ok(["303", "503,303"].includes(during.join()), `the real sign-in's answers: ${during.join(", ")}`);
  const counted = answers.filter((a) => a.status === 200 || a.status === 503).length;
  assert.equal(counted, 50, answers.map((a) => a.status).join(","));
  assert.equal(answers.filter((a) => a.status === 429).length, 70);
  for (const a of answers.filter((x) => x.status === 503)) {
    assert.equal(a.retryAfter, "1");
    assert.match(a.text, /Coba lagi sebentar lagi\./);
  }
});

test("two owners acting on each other at once never leave an organisation without an owner", async () => {
  const a = await makeUser("owner-a");
  a.client = await signIn(a);
  const b = await makeUser("owner-b");
  b.client = await signIn(b);
  for (let round = 0; round < 20; round++) {
    const org = `race${randomBytes(6).toString("hex")}`;
    await gw.db.query("INSERT INTO organizations (id, name, slug, owner_id) VALUES ($1, $1, $1, $2)", [org, a.id]);
    await gw.db.query(
      `INSERT INTO organization_members (id, organization_id, user_id, role)
       VALUES ($1 || 'a', $1, $2, 'OWNER'), ($1 || 'b', $1, $3, 'OWNER')`,
      [org, a.id, b.id],
    );
    const demote = round % 2 === 0;
    const act = (self, other) =>
      demote
        ? self.client.post(`/dashboard/orgs/${org}/members/${other.id}/role`, { role: "ADMIN" })
        : self.client.post(`/dashboard/orgs/${org}/members/${self.id}/remove`, {});
    const answers = await Promise.all([act(a, b), act(b, a)]);
    const done = answers.filter((x) => /notice=/.test(x.location)).length;
    assert.equal(done, 1, `round ${round}: ${answers.map((x) => x.location).join(", ")}`);
    const { rows } = await gw.db.query(
      "SELECT count(*)::int AS n FROM organization_members WHERE organization_id = $1 AND role = 'OWNER'",
      [org],
    );
    assert.equal(rows[0].n, 1, `round ${round}`);
  }
});

test("a reset link is used once, and the first one used voids the others", async () => {
  const user = await makeUser("reset");
  const older = await resetLink(user.email);
  const newer = await resetLink(user.email);
  assert.equal((await resetWith(newer, "set by the newer link")).status, 303);
  const stale = await resetWith(older, "set by the older link");
  assert.equal(stale.status, 200);
  assert.match(stale.text, /Token reset tidak valid atau sudah kedaluwarsa\./);

  const token = await resetLink(user.email);
  const both = await Promise.all([resetWith(token, "first of two at once"), resetWith(token, "second of two at once")]);
  assert.deepEqual(both.map((x) => x.status).sort(), [200, 303]);
  const winner = both[0].status === 303 ? "first of two at once" : "second of two at once";
  await signIn({ ...user, password: winner });
});

test("a replayed identity service delivery is answered without acting again", async () => {
  const user = await makeUser("replay");
  const id = `msg_${randomBytes(6).toString("hex")}`;
  const data = {
    id: user.clerkID,
    first_name: "Renamed",
    primary_email_address_id: "e1",
    email_addresses: [{ id: "e1", email_address: user.email, verification: { status: "verified" } }],
  };
  assert.equal((await deliver(id, "user.updated", data)).status, 200);
  await gw.db.query("UPDATE users SET name = 'Changed since' WHERE id = $1", [user.id]);
  const replay = await deliver(id, "user.updated", data);
  assert.equal(replay.status, 200);
  assert.equal((await gw.db.query("SELECT name FROM users WHERE id = $1", [user.id])).rows[0].name, "Changed since");

  // With the primary id matching none, an unverified address is not taken.
  const stranger = await deliver(`msg_${randomBytes(6).toString("hex")}`, "user.created", {
    id: `user_${randomBytes(6).toString("hex")}`,
    primary_email_address_id: "zz",
    email_addresses: [{ id: "e1", email_address: user.email, verification: { status: "unverified" } }],
  });
  assert.notEqual(stranger.status, 200);
  assert.equal((await gw.db.query("SELECT count(*)::int AS n FROM users WHERE email = $1", [user.email])).rows[0].n, 1);
});

test("while Redis is down an administrator still reads the console, and a change says it waits for Redis", async () => {
  const admin = await makeUser("console-admin");
  await gw.db.query("UPDATE users SET role = 'ADMIN' WHERE id = $1", [admin.id]);
  admin.client = await signIn(admin);
  const other = await makeUser("console-user");
  const gone = await signIn(other);
  const copied = gone.session;
  assert.equal((await gone.post("/auth/sign-out", {})).status, 303);

  await redis.stop();
  try {
    for (const path of ["/admin", "/admin/users"]) {
      const page = await admin.client.get(path);
      assert.equal(page.status, 200, `${path}: ${page.text.slice(0, 300)}`);
      assert.match(page.text, /Redis tidak terjangkau: konsol hanya bisa dibaca\./, path);
    }
    const health = await admin.client.get("/api/system/health");
    assert.equal(health.status, 503);
    const checks = JSON.parse(health.text);
    assert.equal(checks.checks.redis.status, "down");
    assert.ok(checks.targets, `the administrator's view: ${health.text}`);

    const change = await admin.client.post("/admin/config", { key: "rateLimitPerMinute", value: "90" });
    assert.equal(change.status, 503);
    assert.match(change.text, /Aksi ini butuh Redis/);
    assert.equal(change.location, "", "no trip to the sign-in page");

    // A signed-out session stays out, and sign-in waits for its limits.
    assert.equal(await me(copied), 401);
    const signInNow = await new Client().post("/auth/sign-in", { email: other.email, password: other.password });
    assert.equal(signInNow.status, 503);
    assert.match(signInNow.text, /Layanan masuk sedang terganggu\./);
  } finally {
    await redis.start();
  }
  const noticed = async () => /Redis tidak terjangkau/.test((await admin.client.get("/admin")).text);
  assert.equal(await within(5000, noticed, false), false, "the notice goes once Redis is back");
  await signIn(other);
});
