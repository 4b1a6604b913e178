// Accounts and organisations against the real server, as a visitor would
// use them: users come in through the identity service's signed webhook,
// set a password through the reset link (shown on the page because the
// development bypass is on, for an address that matches nobody) and sign in
// through the sign-in form; every later step is a form post with the
// session cookie, or an API call with a key made on the keys page.
//
// Each client sends its own X-Forwarded-For (the server trusts it from
// loopback), so the per-address sign-in limit of one test does not reach
// another.
//
// Environment: as the end-to-end suites (QV_QUORVEL_BIN, QV_TEST_DATABASE_URL,
// QV_TEST_REDIS_URL).
import assert from "node:assert/strict";
import { createHmac, randomBytes } from "node:crypto";
import { after, before, test } from "node:test";

import { startGateway } from "../lib/harness/gateway.mjs";
import { noFakes } from "../lib/session.mjs";

const webhookSecret = randomBytes(24).toString("base64");
let gw;
let lastAddress = 0;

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

// A cookie jar over fetch; redirects are not followed.
class Client {
  constructor() {
    this.jar = new Map();
    this.address = `198.18.${Math.floor(++lastAddress / 250)}.${(lastAddress % 250) + 1}`;
  }

  async send(method, path, { form, headers = {} } = {}) {
    const h = { "x-forwarded-for": this.address, ...headers };
    if (this.jar.size > 0) h.cookie = [...this.jar].map(([k, v]) => `${k}=${v}`).join("; ");
    let body;
    if (form) {
      body = new URLSearchParams(form).toString();
      h["content-type"] = "application/x-www-form-urlencoded";
      h.origin = gw.url;
    }
    const res = await fetch(`${gw.url}${path}`, { method, headers: h, body, redirect: "manual" });
    for (const c of res.headers.getSetCookie()) {
      const pair = c.split(";")[0];
      const eq = pair.indexOf("=");
      const name = pair.slice(0, eq);
      if (/Max-Age=0(;|$)/.test(c)) this.jar.delete(name);
      else this.jar.set(name, pair.slice(eq + 1));
    }
    return {
      status: res.status,
      location: res.headers.get("location") ?? "",
      retryAfter: res.headers.get("retry-after"),
      text: await res.text(),
    };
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
  const key = page.text.match(/value="(sk-qv-[A-Za-z0-9_-]{32})"/);
  assert.ok(key, `the new key is on the page: ${page.text.slice(0, 300)}`);
  const { rows } = await gw.db.query("SELECT id FROM api_keys WHERE name = $1", [name]);
  return { key: key[1], id: rows[0].id };
}

// Polls until the answer changes, for at most a second.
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

test("a member cannot send the organisation's provider secret to a new address without entering it", async () => {
  const owner = await makeUser("byok-owner");
  owner.client = await signIn(owner);
  const member = await makeUser("byok-member");
  const org = await team(owner, [[member, "MEMBER"]]);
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
    (await gw.db.query("SELECT base_url, wire_format, api_key_ciphertext FROM user_provider_keys WHERE id = $1", [id])).rows[0];
  const before = await stored();

  for (const form of [
    { label, wire_format: "openai", base_url: "https://1.1.1.1/v1", active: "1" },
    { label, wire_format: "anthropic", base_url: "https://8.8.8.8/v1", active: "1" },
    { label, wire_format: "openai", base_url: "", active: "1", api_key: " " },
  ]) {
    const edit = await member.client.post(`/dashboard/byok/${id}`, form);
    assert.equal(edit.location, "/dashboard/byok?err=rekey", JSON.stringify(form));
    assert.deepEqual(await stored(), before, JSON.stringify(form));
  }
  // Other edits stay open to members.
  const renamed = await member.client.post(`/dashboard/byok/${id}`, {
    label: "renamed by member",
    wire_format: "openai",
    base_url: "https://8.8.8.8/v1",
  });
  assert.equal(renamed.location, "/dashboard/byok?notice=updated");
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

test("a burst of wrong passwords is made to wait, and a flood does not starve real sign-ins", async () => {
  const user = await makeUser("burst");
  const client = new Client();
  for (let i = 0; i < 10; i++) {
    const wrong = await client.post("/auth/sign-in", { email: user.email, password: `guess ${i}` });
    assert.equal(wrong.status, 200);
    assert.match(wrong.text, /Email atau password salah\./);
  }
  for (const from of [client, new Client()]) {
    const held = await from.post("/auth/sign-in", { email: user.email, password: user.password });
    assert.equal(held.status, 429);
    assert.match(held.text, /Terlalu banyak percobaan masuk yang gagal\. Coba lagi dalam 15 menit\./);
    assert.ok(Number(held.retryAfter) > 840 && Number(held.retryAfter) <= 900, held.retryAfter);
    assert.equal(from.session, undefined);
  }

  // Many clients guessing at once: a real user signing in meanwhile gets
  // an answer promptly, signed in or told to try again, instead of waiting
  // behind every guess; once the guesses stop, the sign-in goes through.
  const real = await makeUser("real");
  const flood = Array.from({ length: 120 }, (_, i) =>
    new Client().post("/auth/sign-in", { email: `nobody-${i}@example.test`, password: "wrong" }),
  );
  await new Promise((r) => setTimeout(r, 100));
  const start = Date.now();
  const during = await new Client().post("/auth/sign-in", { email: real.email, password: real.password });
  const took = Date.now() - start;
  assert.ok([303, 503].includes(during.status), String(during.status));
  if (during.status === 503) {
    assert.equal(during.retryAfter, "1");
    assert.match(during.text, /Coba lagi sebentar lagi\./);
  }
  assert.ok(took < 1500, `the real sign-in was answered after ${took} ms`);
  const answers = await Promise.all(flood);
  assert.ok(answers.some((a) => a.status === 503), "guesses beyond the pool's capacity are refused");
  for (const a of answers) assert.ok([200, 503].includes(a.status), String(a.status));
  await signIn(real);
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
