#include <gtest/gtest.h>

#include "apikey/apikey.hpp"
#include "auth/fixture.hpp"
#include "core/text.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/crypto/hash.hpp"
#include "core/async.hpp"
#include "support/async.hpp"
#include "support/services.hpp"

namespace qv::auth {
namespace {

using testing::AuthDB;

TEST_F(AuthDB, LoginJudgesEveryAttempt) {
  const auto ok = MakeUser("ana@example.com", "right password");
  MakeUser("nopw@example.com");
  const auto off = MakeUser("off@example.com", "right password");
  db_->Exec("UPDATE users SET disabled_at = now() WHERE id = '" + off.ID + "'");
  struct Case {
    const char* email;
    const char* password;
    const Sentinel* want;  // nullptr: signed in
  };
  const Case cases[] = {
      {"  ANA@Example.com ", "right password", nullptr},
      {"ana@example.com", "right password ", &ErrInvalidCredentials},
      {"ana@example.com", "wrong", &ErrInvalidCredentials},
      {"nobody@example.com", "right password", &ErrInvalidCredentials},
      {"nopw@example.com", "anything", &ErrNoPassword},
      {"off@example.com", "right password", &ErrAccountDisabled},
      {"off@example.com", "wrong", &ErrInvalidCredentials},
  };
  for (const auto& c : cases) {
    auto r = Run(svc_->Login(c.email, c.password));
    if (c.want == nullptr) {
      ASSERT_TRUE(r) << c.email << ": " << r.error().message();
      EXPECT_EQ(r->ID, ok.ID);
    } else {
      ASSERT_FALSE(r) << c.email << " / " << c.password;
      EXPECT_TRUE(r.error().Is(*c.want)) << c.email << ": " << r.error().message();
    }
  }
}

TEST_F(AuthDB, UnknownEmailCostsADerivationLikeAWrongPassword) {
  MakeUser("ana@example.com", "right password");
  auto timed = [&](const char* email) {
    const auto start = std::chrono::steady_clock::now();
    (void)Run(svc_->Login(email, "wrong"));
    return std::chrono::steady_clock::now() - start;
  };
  (void)timed("warm@example.com");  // the dummy hash is made on first use
  const auto known = timed("ana@example.com");
  const auto unknown = timed("nobody@example.com");
  // Both run one 64 MiB derivation; a refusal without one would be ~100x faster.
  EXPECT_GT(unknown * 3, known);
  EXPECT_GT(known * 3, unknown);
}

TEST_F(AuthDB, ResetTokenWorksOnceAndOnlyItsDigestIsStored) {
  const auto u = MakeUser("ana@example.com", "old password");
  auto none = Run(svc_->CreatePasswordResetToken("nobody@example.com"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto keys = Run(rdb_->ScanKeys(ns_ + ":*", 0));
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());

  auto token = Run(svc_->CreatePasswordResetToken(" Ana@Example.com"));
  ASSERT_TRUE(token && *token);
  EXPECT_EQ((*token)->size(), 43U);
  keys = Run(rdb_->ScanKeys(ns_ + ":*", 0));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1U);
  EXPECT_EQ(keys->front(), ns_ + ":pwdreset:" + tokenDigest(**token));
  EXPECT_EQ(tokenDigest(**token).size(), 64U);
  EXPECT_EQ(keys->front().find(**token), std::string::npos);
  auto ttl = Run(rdb_->PTTL(keys->front()));
  ASSERT_TRUE(ttl);
  EXPECT_GT(*ttl, std::chrono::minutes(29));
  EXPECT_LE(*ttl, std::chrono::minutes(30));

  ASSERT_TRUE(Run(svc_->ResetPassword(**token, "new password")));
  auto again = Run(svc_->ResetPassword(**token, "third password"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrResetTokenInvalid));
  EXPECT_TRUE(Run(svc_->Login("ana@example.com", "new password")));
  EXPECT_FALSE(Run(svc_->Login("ana@example.com", "old password")));
  auto unknown = Run(svc_->ResetPassword("not-a-token", "whatever pw"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrResetTokenInvalid));
  (void)u;
}

TEST_F(AuthDB, ProvisioningMakesOnePersonalWorkspace) {
  auto u = Run(svc_->ProvisionUser("  J.Doe+Test@Example.COM ", " Jane ", "", std::nullopt));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->Email, "j.doe+test@example.com");
  EXPECT_EQ(u->Name, std::optional<std::string>("Jane"));
  EXPECT_EQ(Scalar("SELECT slug || ' ' || type || ' ' || name FROM organizations"), "j-doe-test PERSONAL Jane");
  EXPECT_EQ(Scalar("SELECT role FROM organization_members WHERE user_id = '" + u->ID + "'"), "OWNER");
  EXPECT_EQ(Scalar("SELECT count(*) FROM user_credit_balances WHERE user_id = '" + u->ID + "'"), "1");

  // A second user whose address gives the same base gets a suffix.
  auto other = Run(svc_->ProvisionUser("j.doe-test@other.org", "", "", std::nullopt));
  ASSERT_TRUE(other);
  const std::string slug =
      Scalar("SELECT slug FROM organizations WHERE owner_id = '" + other->ID + "'");
  EXPECT_TRUE(slug.starts_with("j-doe-test-") && slug.size() == 15) << slug;

  // Provisioning again syncs, keeps blanks and does not make a second workspace.
  auto again = Run(svc_->ProvisionUser("J.DOE+test@example.com", "  ", "https://img/x.png", "clerk_1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, u->ID);
  EXPECT_EQ(again->Name, std::optional<std::string>("Jane"));
  EXPECT_EQ(again->ClerkID, std::optional<std::string>("clerk_1"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM organizations WHERE owner_id = '" + u->ID + "'"), "1");

  // A lost workspace comes back at the next sync.
  db_->Exec("DELETE FROM user_credit_balances WHERE user_id = '" + u->ID + "'");
  db_->Exec("DELETE FROM organization_members WHERE user_id = '" + u->ID + "'");
  db_->Exec("DELETE FROM organizations WHERE owner_id = '" + u->ID + "'");
  ASSERT_TRUE(Run(svc_->ProvisionUser("j.doe+test@example.com", "", "", std::nullopt)));
  EXPECT_EQ(Scalar("SELECT count(*) FROM organizations WHERE owner_id = '" + u->ID + "' AND type = 'PERSONAL'"), "1");

  auto blank = Run(svc_->ProvisionUser("   ", "", "", std::nullopt));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "auth: email kosong");
}

TEST(Slug, SlugifyKeepsOnlyPlainLettersAndDigits) {
  EXPECT_EQ(slugify("j.doe+test"), "j-doe-test");
  EXPECT_EQ(slugify("+++"), "");
  EXPECT_EQ(slugify("éric"), "ric");
  EXPECT_EQ(slugify("--A__b--"), "a-b");
  const std::string s = randomSuffix(8);
  EXPECT_EQ(s.size(), 8U);
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

TEST_F(AuthDB, ClerkEventsCreateUpdateAndDisable) {
  const std::string created =
      R"({"id":"user_1","first_name":"Ana","last_name":"Lee","image_url":"https://img/a.png","primary_email_address_id":"zz","email_addresses":[{"id":"e1","email_address":"Ana@Example.com","verification":{"status":"verified"}}]})";
  ASSERT_TRUE(Run(svc_->SyncClerkEvent("user.created", created)));
  EXPECT_EQ(Scalar("SELECT email || ' ' || name || ' ' || clerk_id FROM users"), "ana@example.com Ana Lee user_1");

  // A new address for a known Clerk id: profile synced, stored e-mail kept.
  const std::string updated =
      R"({"id":"user_1","first_name":"Anna","last_name":"","email_addresses":[{"id":"e2","email_address":"new@example.com"}],"primary_email_address_id":"e2"})";
  ASSERT_TRUE(Run(svc_->SyncClerkEvent("user.updated", updated)));
  EXPECT_EQ(Scalar("SELECT email || ' ' || name FROM users"), "ana@example.com Anna");

  auto no_email = Run(svc_->SyncClerkEvent("user.created", R"({"id":"user_2","email_addresses":[]})"));
  ASSERT_FALSE(no_email);
  EXPECT_EQ(no_email.error().message(), "clerk: user user_2 tidak memiliki email");

  EXPECT_TRUE(Run(svc_->SyncClerkEvent("user.deleted", R"({"id":"user_unknown","deleted":true})")));
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE disabled_at IS NOT NULL"), "0");
  EXPECT_TRUE(Run(svc_->SyncClerkEvent("user.deleted", R"({"id":"user_1","deleted":true})")));
  EXPECT_EQ(Scalar("SELECT count(*) FROM users WHERE disabled_at IS NOT NULL"), "1");
  EXPECT_TRUE(Run(svc_->SyncClerkEvent("session.created", R"({"id":"sess"})")));
  EXPECT_EQ(Scalar("SELECT count(*) FROM users"), "1");
}

// The sign-in limits, step by step on small limits: an account at one
// address, an address over many accounts, and an account over every
// address, whose bound holds back the addresses that tried it recently but
// never one that did not.
TEST_F(AuthDB, SignInLimits) {
  enum Kind { Checked, HeldBack, RightPassword };
  struct Step {
    const char* email;
    const char* client;
    Kind kind;
  };
  struct Case {
    const char* name;
    ThrottleLimits limits;
    std::vector<Step> steps;
  };
  const ThrottleLimits small{
      .PerAccountAddress = 3, .PerAddress = 5, .PerAccount = 100, .PerAccountAddressPastBound = 1};
  ThrottleLimits bounded = small;
  bounded.PerAccount = 4;
  const Case cases[] = {
      {"an account at one address",
       small,
       {{"a@x.io", "192.0.2.1", Checked},
        {"a@x.io", "192.0.2.1", Checked},
        {"a@x.io", "192.0.2.1", Checked},
        {"a@x.io", "192.0.2.1", HeldBack},
        {"A@x.io", "192.0.2.1", HeldBack},  // the service looks e-mails up in lower case
        {"a@x.io", "192.0.2.2", Checked},   // the owner from elsewhere
        {"other@x.io", "192.0.2.1", Checked}}},
      {"an address over many accounts, IPv6 by its /64",
       small,
       {{"b1@x.io", "2001:db8:1:1::1", Checked},
        {"b2@x.io", "2001:db8:1:1::2", Checked},
        {"b3@x.io", "2001:db8:1:1::3", Checked},
        {"b4@x.io", "2001:db8:1:1::4", Checked},
        {"b5@x.io", "2001:db8:1:1::5", Checked},
        {"b6@x.io", "2001:db8:1:1:ffff::6", HeldBack},
        {"b6@x.io", "2001:db8:1:2::6", Checked}}},
      {"an account over every address",
       bounded,
       {{"c@x.io", "198.51.100.1", Checked},
        {"c@x.io", "198.51.100.2", Checked},
        {"c@x.io", "198.51.100.3", Checked},
        {"c@x.io", "198.51.100.4", Checked},
        // At its bound: an address that tried it is held back...
        {"c@x.io", "198.51.100.1", HeldBack},
        // ...one that did not is checked, the owner's right password too.
        {"c@x.io", "198.51.100.5", RightPassword},
        {"c@x.io", "198.51.100.6", Checked},
        {"c@x.io", "198.51.100.6", HeldBack}}},
      {"a right password gives its attempt back",
       small,
       {{"d@x.io", "203.0.113.1", Checked},
        {"d@x.io", "203.0.113.1", Checked},
        {"d@x.io", "203.0.113.1", RightPassword},
        // The account starts again at this address...
        {"d@x.io", "203.0.113.1", Checked},
        {"d@x.io", "203.0.113.1", Checked},
        // ...and the address has 4 attempts counted, not 5.
        {"e@x.io", "203.0.113.1", Checked},
        {"f@x.io", "203.0.113.1", HeldBack}}},
  };
  for (const auto& c : cases) {
    auto t = SignInThrottle::New(rdb_, c.limits);
    ASSERT_TRUE(t);
    int n = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(++n));
      const std::string email = normalizeEmail(step.email);
      auto admitted = Run((*t)->Admit(email, step.client));
      ASSERT_TRUE(admitted) << admitted.error().message();
      if (step.kind == HeldBack) {
        ASSERT_TRUE(*admitted);
        EXPECT_GT(**admitted, std::chrono::milliseconds(0));
        EXPECT_LE(**admitted, c.limits.Window);
        continue;
      }
      EXPECT_FALSE(*admitted);
      if (step.kind == RightPassword) Run((*t)->Succeeded(email, step.client));
    }
  }
  // Nothing in Redis names an account or an address.
  auto keys = Run(rdb_->ScanKeys(ns_ + ":{signin}:*", 0));
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->empty());
  for (const auto& k : *keys) {
    EXPECT_EQ(k.find("x.io"), std::string::npos) << k;
    EXPECT_EQ(k.find("192.0.2"), std::string::npos) << k;
  }
}

// Counts made before the counters took their shared tag still hold after
// an upgrade: the old name's count and life move to the new name once.
TEST_F(AuthDB, CountsUnderOldNamesSurviveTheUpgrade) {
  const ThrottleLimits limits{.PerAccountAddress = 3, .PerAddress = 5, .PerAccount = 100};
  auto t = SignInThrottle::New(rdb_, limits);
  ASSERT_TRUE(t);
  const std::string address = crypto::SHA256Hex("192.0.2.9");
  const std::string old_key = rdb_->Key("signin", "attempts", "address", address);
  ASSERT_TRUE(Run(rdb_->SetString(old_key, "5", std::chrono::seconds(60))));

  auto held = Run((*t)->Admit("g@x.io", "192.0.2.9"));
  ASSERT_TRUE(held) << held.error().message();
  ASSERT_TRUE(*held) << "the address was at its limit before the upgrade";
  EXPECT_GT(**held, std::chrono::seconds(50));
  EXPECT_LE(**held, std::chrono::seconds(60)) << "the old count keeps the life it had left";
  EXPECT_EQ(Run(rdb_->GetString(old_key))->has_value(), false) << "the old name is read once";
  EXPECT_EQ(Run(rdb_->GetInt(rdb_->Tagged("signin", "attempts", "address", address)))->value_or(0), 5);

  // Another address under an old name: a right password gives back the
  // attempt counted under the new name on top of the old count.
  const std::string other = crypto::SHA256Hex("192.0.2.10");
  ASSERT_TRUE(Run(rdb_->SetString(rdb_->Key("signin", "attempts", "address", other), "2", std::chrono::seconds(60))));
  ASSERT_FALSE(*Run((*t)->Admit("h@x.io", "192.0.2.10")));
  Run((*t)->Succeeded("h@x.io", "192.0.2.10"));
  EXPECT_EQ(Run(rdb_->GetInt(rdb_->Tagged("signin", "attempts", "address", other)))->value_or(0), 2);
}

// On a cluster the three counters of one attempt share a slot: attempts
// are counted and held back as on one server, none refused as cross-slot.
TEST_F(AuthDB, SignInLimitsHoldOnACluster) {
  redis::Options o;
  o.cluster = true;
  auto c = Run(redis::Client::New(qv::testing::RedisClusterURL(), ns_ + "-cluster", o));
  ASSERT_TRUE(c) << c.error().message();
  auto t = SignInThrottle::New(*c, {.PerAccountAddress = 2, .PerAddress = 5, .PerAccount = 100}, true);
  ASSERT_TRUE(t);
  for (int i = 0; i < 2; ++i) {
    auto r = Run((*t)->Admit("k@x.io", "192.0.2.20"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(*r) << "attempt " << i;
  }
  Run((*t)->Succeeded("k@x.io", "192.0.2.20"));
  for (const bool held : {false, false, true}) {
    auto r = Run((*t)->Admit("k@x.io", "192.0.2.20"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->has_value(), held);
  }
  auto keys = Run((*c)->ScanKeys((*c)->Namespace() + ":*", 0));
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 3U);
  for (const auto& k : *keys) (void)Run((*c)->Del({k}));
  (*c)->Close();
}

// Through the sign-in itself: ten wrong passwords from one address make
// that address wait, with what is left of the window, even with the right
// password; the owner signing in from another address, and another account
// from the same address, are not held up.
TEST_F(AuthDB, ABurstOfWrongPasswordsIsMadeToWait) {
  MakeUser("ana@example.com", "right password");
  MakeUser("bo@example.com", "bo password");
  const std::string addr = "198.51.100.4";
  ASSERT_TRUE(Run(svc_->Login("ana@example.com", "right password", addr)));
  for (int i = 0; i < 10; ++i) {
    auto r = Run(svc_->Login("Ana@example.com ", "guess " + std::to_string(i), addr));
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().Is(ErrInvalidCredentials)) << i << ": " << r.error().message();
  }
  auto keys = Run(rdb_->ScanKeys(ns_ + ":{signin}:attempts:account-address:*", 0));
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1U);
  auto ttl_before = Run(rdb_->PTTL(keys->front()));
  ASSERT_TRUE(ttl_before);
  auto held = Run(svc_->Login("ana@example.com", "right password", addr));
  auto ttl_after = Run(rdb_->PTTL(keys->front()));
  ASSERT_TRUE(ttl_after);
  ASSERT_FALSE(held);
  ASSERT_TRUE(held.error().Is(ErrTooManyAttempts)) << held.error().message();
  const auto* wait = held.error().As<SignInWait>();
  ASSERT_NE(wait, nullptr);
  // What is left of the window the ten guesses opened, however long they took.
  EXPECT_LE(wait->Left, *ttl_before);
  EXPECT_GE(wait->Left, *ttl_after);
  EXPECT_GT(wait->Left, std::chrono::milliseconds(0));

  EXPECT_TRUE(Run(svc_->Login("ana@example.com", "right password", "203.0.113.200"))) << "the owner elsewhere";
  EXPECT_TRUE(Run(svc_->Login("bo@example.com", "bo password", addr))) << "another account from the same address";

  // The window ends on its own: no lock outlives it.
  ASSERT_TRUE(Run(rdb_->Del(*keys)));
  ASSERT_TRUE(Run(svc_->Login("ana@example.com", "right password", addr)));
}

// Attempts are counted before their password is checked, in one step with
// the check of the limit: of 40 guesses sent at once, no more than the
// limit reach the password check (those the password pool refuses for
// load included), and the owner from another address still gets in.
TEST_F(AuthDB, GuessesSentAtOnceCheckNoMoreThanTheLimit) {
  MakeUser("ana@example.com", "right password");
  std::vector<Task<int>> guesses;
  for (int i = 0; i < 40; ++i) {
    guesses.push_back([](std::shared_ptr<Service> svc, int i) -> Task<int> {
      auto r = co_await svc->Login("ana@example.com", "guess " + std::to_string(i), "198.51.100.9");
      if (r) co_return 0;
      if (r.error().Is(ErrInvalidCredentials)) co_return 1;
      if (r.error().Is(ErrPasswordBusy)) co_return 2;
      if (r.error().Is(ErrTooManyAttempts)) co_return 3;
      co_return 4;
    }(svc_, i));
  }
  const std::vector<int> outcomes = Run(qv::testing::All(std::move(guesses)));
  std::map<int, int> counts;
  for (int o : outcomes) ++counts[o];
  EXPECT_EQ(counts[1] + counts[2], 10) << "checked " << counts[1] << ", refused for load " << counts[2];
  EXPECT_EQ(counts[3], 30);
  EXPECT_EQ(counts[0] + counts[4], 0);
  EXPECT_TRUE(Run(svc_->Login("ana@example.com", "right password", "198.51.100.10")));
}

// While Redis cannot count, no password is checked: sign-in is refused as
// unavailable instead of going on without its limits.
TEST_F(AuthDB, WithoutRedisSignInWaitsInsteadOfSkippingTheLimit) {
  MakeUser("ana@example.com", "right password");
  auto down = Run(redis::Client::New(qv::testing::RedisURL(), ns_));
  ASSERT_TRUE(down);
  auto svc = Service::New(std::make_shared<const config::Config>(cfg_), nullptr, store_, *down);
  (*down)->Close();
  for (const char* password : {"right password", "wrong"}) {
    auto r = Run(svc->Login("ana@example.com", password, "198.51.100.4"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrSignInUnavailable)) << r.error().message();
  }
  auto bare = Service::New(std::make_shared<const config::Config>(cfg_), nullptr, store_, nullptr);
  auto r = Run(bare->Login("ana@example.com", "right password", "198.51.100.4"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrSignInUnavailable));
}

TEST(SignInThrottle, CountsPerAddressAndIPv6ByItsSlash64) {
  struct Case {
    const char* client;
    const char* bucket;
  };
  const Case cases[] = {
      {"198.51.100.4", "198.51.100.4"},
      {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:eeee:dddd:cccc", "2001:db8:1:2::/64"},
      {"::ffff:198.51.100.4", "198.51.100.4"},
      {"not an address", "not an address"},
  };
  for (const auto& c : cases) EXPECT_EQ(SignInThrottle::AddressBucket(c.client), c.bucket) << c.client;
}

// A session ends with its sign-out; a new password, a disable (even when
// undone) and a role change end all of the user's sessions; a profile
// update ends none. The session middleware is asked exactly as it asks.
TEST_F(AuthDB, SessionsEnd) {
  struct Case {
    const char* name;
    std::function<void(const sqlcgen::User&, const std::string& signed_out)> event;
    bool other_session_lives;
  };
  const Case cases[] = {
      {"sign-out", [&](const sqlcgen::User&, const std::string& cookie) { ASSERT_TRUE(Run(svc_->EndSession(cookie))); },
       true},
      {"password reset",
       [&](const sqlcgen::User& u, const std::string&) {
         auto t = Run(svc_->CreatePasswordResetToken(u.Email));
         ASSERT_TRUE(t && *t);
         ASSERT_TRUE(Run(svc_->ResetPassword(**t, "another password")));
       },
       false},
      {"disabled and enabled again",
       [&](const sqlcgen::User& u, const std::string&) {
         db_->Exec("UPDATE users SET disabled_at = now() WHERE id = '" + u.ID + "'");
         db_->Exec("UPDATE users SET disabled_at = NULL WHERE id = '" + u.ID + "'");
       },
       false},
      {"role change", [&](const sqlcgen::User& u, const std::string&) {
         db_->Exec("UPDATE users SET role = 'ADMIN' WHERE id = '" + u.ID + "'");
       },
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto u = MakeUser("s" + std::to_string(n++) + "@example.com", "the password");
    auto fresh = Run(store_->Q().GetUserByID(u.ID));
    ASSERT_TRUE(fresh);
    auto cookie = [&] {
      auto sid = NewSessionID();
      EXPECT_TRUE(sid);
      return EncodeSession(cfg_.SessionKey(), u.ID, Clock::now(), kSessionLifetime, fresh->SessionGeneration, *sid)
          .value();
    };
    const std::string mine = cookie(), other = cookie();
    ASSERT_TRUE(Run(svc_->ResolveUser(mine)).user);
    db_->Exec("UPDATE users SET name = 'Renamed', last_activity_at = now() WHERE id = '" + u.ID + "'");
    ASSERT_TRUE(Run(svc_->ResolveUser(mine)).user) << "a profile change ends nothing";

    c.event(u, mine);
    const auto after = Run(svc_->ResolveUser(mine));
    EXPECT_FALSE(after.user);
    EXPECT_TRUE(after.stale) << "the refused cookie is cleared";
    EXPECT_EQ(Run(svc_->ResolveUser(other)).user.has_value(), c.other_session_lives);
  }

  // A token from before sessions had ids is honoured, and its sign-out
  // ends every session of its user.
  const auto u = MakeUser("legacy@example.com", "the password");
  // As every user stood when those tokens were made.
  db_->Exec("UPDATE users SET session_generation = 0 WHERE id = '" + u.ID + "'");
  const std::string legacy = EncodeSession(cfg_.SessionKey(), u.ID, Clock::now(), kSessionLifetime).value();
  ASSERT_TRUE(Run(svc_->ResolveUser(legacy)).user);
  ASSERT_TRUE(Run(svc_->EndSession(legacy)));
  EXPECT_FALSE(Run(svc_->ResolveUser(legacy)).user);
}

// Sign-outs are kept in the database, so sessions are judged while Redis
// does not answer, and a signed-out one stays out. A cookie from before
// that (a session id without "v") may have been signed out in Redis only:
// it is honoured only while Redis can say it was not.
TEST_F(AuthDB, SessionsAreJudgedWithoutRedis) {
  const auto u = MakeUser("ana@example.com", "the password");
  const std::string gen = Scalar("SELECT session_generation FROM users");
  auto cookie = [&] {
    const std::string sid = NewSessionID().value();
    return EncodeSession(cfg_.SessionKey(), u.ID, Clock::now(), kSessionLifetime, std::stoll(gen), sid).value();
  };
  // The payload such a cookie carried, signed as then.
  auto legacy = [&](const std::string& sid) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    const std::string payload = crypto::EncodeBase64URL(R"({"uid":")" + u.ID + R"(","iat":)" + std::to_string(now) +
                                                        R"(,"exp":)" + std::to_string(now + 3600) + R"(,"gen":)" + gen +
                                                        R"(,"sid":")" + sid + R"("})");
    return payload + "." + sign(cfg_.SessionKey(), payload);
  };
  const std::string old_kept = legacy("old-kept"), old_ended = legacy("old-ended");
  ASSERT_TRUE(Run(rdb_->SetString(rdb_->Key("session", "ended", "old-ended"), "1", std::chrono::minutes(5))));
  EXPECT_TRUE(Run(svc_->ResolveUser(old_kept)).user);
  EXPECT_TRUE(Run(svc_->ResolveUser(old_ended)).stale);

  auto down = Run(redis::Client::New(qv::testing::RedisURL(), ns_));
  ASSERT_TRUE(down);
  (*down)->Close();
  auto svc = Service::New(std::make_shared<const config::Config>(cfg_), nullptr, store_, *down);
  const std::string mine = cookie(), other = cookie();
  ASSERT_TRUE(Run(svc->ResolveUser(mine)).user);
  ASSERT_TRUE(Run(svc->EndSession(mine)));
  const auto after = Run(svc->ResolveUser(mine));
  EXPECT_FALSE(after.user);
  EXPECT_TRUE(after.stale);
  EXPECT_TRUE(Run(svc->ResolveUser(other)).user) << "the other session stays";
  EXPECT_TRUE(Run(svc_->ResolveUser(other)).user);
  EXPECT_FALSE(Run(svc_->ResolveUser(mine)).user) << "every process sees the sign-out";

  for (const auto& old : {old_kept, old_ended}) {
    const auto r = Run(svc->ResolveUser(old));
    EXPECT_FALSE(r.user);
    EXPECT_FALSE(r.stale) << "kept for when Redis answers again";
  }
  // A database that does not answer clears no cookie either.
  db_->Exec("ALTER TABLE ended_sessions RENAME TO ended_sessions_away");
  const auto unknown = Run(svc_->ResolveUser(other));
  db_->Exec("ALTER TABLE ended_sessions_away RENAME TO ended_sessions");
  EXPECT_FALSE(unknown.user);
  EXPECT_FALSE(unknown.stale);
}

// A reset link is used once, even when submitted twice at the same moment,
// and the first one used voids every other link of the user.
TEST_F(AuthDB, ResetLinksAreTakenOnceAndTheFirstUseVoidsTheRest) {
  MakeUser("ana@example.com", "old password");
  auto older = Run(svc_->CreatePasswordResetToken("ana@example.com"));
  auto newer = Run(svc_->CreatePasswordResetToken("ana@example.com"));
  ASSERT_TRUE(older && *older && newer && *newer);
  ASSERT_TRUE(Run(svc_->ResetPassword(**newer, "newer password")));
  auto stale = Run(svc_->ResetPassword(**older, "older password"));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().Is(ErrResetTokenInvalid));
  EXPECT_TRUE(Run(svc_->Login("ana@example.com", "newer password")));

  for (int round = 0; round < 5; ++round) {
    auto token = Run(svc_->CreatePasswordResetToken("ana@example.com"));
    ASSERT_TRUE(token && *token);
    const std::string gen_before = Scalar("SELECT session_generation FROM users");
    auto both = [&]() -> Task<std::pair<bool, bool>> {
      auto a = svc_->ResetPassword(**token, "first of two");
      auto b = svc_->ResetPassword(**token, "second of two");
      auto [ra, rb] = co_await BothOf(std::move(a), std::move(b));
      co_return std::pair{ra.has_value(), rb.has_value()};
    };
    auto [a, b] = Run(both());
    EXPECT_NE(a, b) << "exactly one submission sets the password (round " << round << ")";
    EXPECT_EQ(std::stoi(Scalar("SELECT session_generation FROM users")), std::stoi(gen_before) + 1);
  }
}

// A key verified before its owner was deleted at the identity service is
// refused at once, not when its cached principal expires.
TEST_F(AuthDB, AUserDeletedAtTheIdentityServiceLosesItsKeysAtOnce) {
  auto keys = apikey::Service::New(store_, rdb_, nullptr);
  auto svc = Service::New(std::make_shared<const config::Config>(cfg_), nullptr, store_, rdb_, keys);
  const std::string created =
      R"({"id":"user_1","email_addresses":[{"id":"e1","email_address":"ana@example.com"}],"primary_email_address_id":"e1"})";
  ASSERT_TRUE(Run(svc->SyncClerkEvent("user.created", created)));
  const std::string user = Scalar("SELECT id FROM users");
  auto org = Run(svc->DefaultOrg(user));
  ASSERT_TRUE(org);
  auto made = Run(keys->Create(user, org->ID, "k", "", "", std::nullopt));
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(Run(keys->Verify(made->Key))) << "verified, and cached";

  ASSERT_TRUE(Run(svc->SyncClerkEvent("user.deleted", R"({"id":"user_1","deleted":true})")));
  auto after = Run(keys->Verify(made->Key));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(apikey::ErrOwnerDisabled)) << after.error().message();
}

}  // namespace
}  // namespace qv::auth

namespace qv::auth {
namespace {

using testing::AuthDB;

TEST_F(AuthDB, WithoutRedisResetsFailInsteadOfCrashing) {
  MakeUser("ana@example.com", "");
  auto bare = Service::New(std::make_shared<const config::Config>(), nullptr, store_, nullptr);
  EXPECT_FALSE(Run(bare->CreatePasswordResetToken("ana@example.com")));
  EXPECT_FALSE(Run(bare->ResetPassword("token", "new password")));
}

}  // namespace
}  // namespace qv::auth
