/*
 * Tests the API key service end to end on a test engine with a real database and Redis. A key is
 * created, then verified by its plain token: the first check reads the database and caches the
 * principal in Redis under the key's hash, and later checks answer from that entry until a change
 * made through the service drops it. Several tests therefore depend on whether Verify has already
 * run for a key before its row or owner changes. The tests reach around the service with direct
 * SQL and direct Redis reads, to set up states and to see what was really stored.
 */
#include "apikey/apikey.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "platform/crypto/hash.hpp"
#include "support/engine.hpp"

namespace qv::apikey {
namespace {

using namespace std::chrono_literals;

// Lets the engine's loop run (the service's background tasks with it).
Task<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

// u1 carries a rate limit override and u2 has none, so both the present and the absent form of
// that field can be checked. Both belong to o1, which lets a test use u2 as a fellow member who
// still does not own u1's keys.
void Seed(testing::Engine& e) {
  e.db.Exec(R"(
    INSERT INTO users (id, email, rate_limit_override) VALUES ('u1', 'u1@x', 10), ('u2', 'u2@x', NULL);
    INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O1', 'o1', 'u1');
    INSERT INTO organization_members (id, organization_id, user_id, role)
      VALUES ('m1', 'o1', 'u1', 'OWNER'), ('m2', 'o1', 'u2', 'MEMBER');
    INSERT INTO user_provider_keys (id, organization_id, label, api_key_ciphertext) VALUES ('pk1', 'o1', 'L', 'x');
  )");
}

class APIKeyTest : public ::testing::Test {
protected:
  void SetUp() override {
    Seed(e);
    // The logger runs at Debug level and collects its output in logged, so a test can search it
    // for a leaked secret.
    svc = Service::New(e.store, e.rdb, logger::Logger::New(logger::Level::Debug, false, [this](auto l) { logged += l; }));
  }

  // A failure is recorded with EXPECT and an empty key returned, because ASSERT cannot be used in
  // a function that returns a value.
  CreatedKey Create(const std::string& user, std::string name = "kunci") {
    auto r = e.Run(svc->Create(user, "o1", std::move(name), "", "", std::nullopt));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(CreatedKey{});
  }
  // column may be any SQL expression, such as count(*), which gives "0" once the row is gone. A
  // database null comes back as the text "NULL".
  std::string Column(const std::string& id, const std::string& column) {
    return e.db.Scalar("SELECT " + column + " FROM api_keys WHERE id = '" + id + "'");
  }

  testing::Engine e;
  std::shared_ptr<Service> svc;
  std::string logged;
};

TEST_F(APIKeyTest, AKeyIsShownOnceAndStoredOnlyAsItsHash) {
  auto made = e.Run(svc->Create("u1", "o1", "  produksi  ", "BYOK", "BYOK", "pk1"));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string& key = made->Key;
  // The six characters of "sk-qv-" and 32 of secret.
  ASSERT_EQ(key.size(), 38u);
  EXPECT_TRUE(key.starts_with("sk-qv-"));
  EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 6),
            std::string::npos);
  EXPECT_EQ(made->Row.Name, "produksi");
  // The stored prefix holds "sk-qv-" and the first eight characters of the secret, enough to
  // recognise a key in a list.
  EXPECT_EQ(made->Row.Prefix, key.substr(0, 14));
  EXPECT_EQ(made->Row.KeyHash, crypto::SHA256Hex(key));
  // The secret may contain "_", which LIKE treats as a wildcard for one character. That can only
  // make the pattern match more, so a count of 0 still proves that the secret is not stored in
  // either column.
  EXPECT_EQ(e.db.Scalar("SELECT count(*) FROM api_keys WHERE key_hash LIKE '%" + key.substr(6) + "%' OR prefix = '" +
                        key + "'"),
            "0");
  EXPECT_EQ(Masked(made->Row.Prefix), key.substr(0, 14) + "…");
  EXPECT_EQ(Masked(""), "sk-qv-…");

  // Whitespace around the token is trimmed before it is looked up.
  auto p = e.Run(svc->Verify("\t " + key + "\n"));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  const Principal want{.KeyID = made->Row.ID, .UserID = "u1", .OrgID = "o1", .BillingMode = sqlcgen::BillingMode::BYOK,
                       .KeyType = sqlcgen::ApiKeyType::BYOK, .ProviderKeyID = "pk1", .RateLimitOverride = 10,
                       .Name = "produksi"};
  EXPECT_EQ(*p, want);
  // Cached with when it was read from the database, which a process that
  // knows of a later invalidation does not trust.
  const std::string cached = e.Get(CacheKey(*e.rdb, made->Row.KeyHash));
  // Only the text up to verified_at is compared exactly, since the time differs on each run. It is
  // decoded and checked on its own below.
  const std::string head = R"({"key_id":")" + made->Row.ID +
                           R"(","user_id":"u1","org_id":"o1","billing_mode":"BYOK","key_type":"BYOK","provider_key_id":"pk1",)"
                           R"("rate_limit_override":10,"name":"produksi","verified_at":)";
  EXPECT_EQ(cached.substr(0, head.size()), head);
  std::int64_t verified_ms = 0;
  ASSERT_TRUE(DecodePrincipal(cached, &verified_ms).has_value());
  const auto since = std::chrono::system_clock::now() - std::chrono::system_clock::time_point(std::chrono::milliseconds(verified_ms));
  // A missing or zero time would lie decades back and fail here.
  EXPECT_LT(since, std::chrono::seconds(10)) << cached;
  EXPECT_EQ(logged.find(key.substr(6)), std::string::npos) << "the secret never reaches the log";

  // Defaults, and a key without organisation or override.
  auto plain = e.Run(svc->Create("u2", std::nullopt, "x", "", "", std::nullopt));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Row.BillingMode, sqlcgen::BillingMode::AUTO);
  EXPECT_EQ(plain->Row.KeyType, sqlcgen::ApiKeyType::PLATFORM);
  auto q = e.Run(svc->Verify(plain->Key));
  ASSERT_TRUE(q.has_value());
  // Absent fields are left out of the JSON rather than written as null, and without a time passed
  // in there is no verified_at either.
  EXPECT_EQ(EncodePrincipal(*q), R"({"key_id":")" + plain->Row.ID +
                                     R"(","user_id":"u2","billing_mode":"AUTO","key_type":"PLATFORM","name":"x"})");
  EXPECT_EQ(DecodePrincipal(EncodePrincipal(*q)), q.value());

  auto bad = e.Run(svc->Create("u1", "o1", "k", "FREE", "", std::nullopt));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("apikey: simpan kunci: ")) << bad.error().message();
}

TEST_F(APIKeyTest, VerifyRefusesInTheOrderRevokedClosedDisabled) {
  struct Case {
    const char* name;
    const char* sql;  // run on the key's row and owner before the check
    const Sentinel* want;
  } cases[] = {
      {"disabled owner", "UPDATE users SET disabled_at = now()", &ErrOwnerDisabled},
      {"closed owner", "UPDATE users SET closed_at = now()", &ErrOwnerClosed},
      {"closed and disabled owner", "UPDATE users SET closed_at = now(), disabled_at = now()", &ErrOwnerClosed},
      {"revoked key of a disabled owner", "UPDATE users SET disabled_at = now(); UPDATE api_keys SET revoked_at = now()",
       &ErrKeyRevoked},
  };
  for (const auto& c : cases) {
    // The owner updates have no WHERE and hit every user, so each case starts by clearing what the
    // last one set.
    e.db.Exec("UPDATE users SET disabled_at = NULL, closed_at = NULL");
    // Each case needs a fresh key that has not been verified yet: a cached principal would hide
    // the change made by the SQL below.
    const CreatedKey k = Create("u1");
    // The appended WHERE binds only to the last statement. In the revoked case that is the update
    // of api_keys, while the update of users before it still covers all users.
    e.db.Exec(std::string(c.sql) + (std::string(c.sql).find("api_keys") != std::string::npos
                                         ? " WHERE id = '" + k.Row.ID + "'"
                                         : ""));
    auto p = e.Run(svc->Verify(k.Key));
    ASSERT_FALSE(p.has_value()) << c.name;
    EXPECT_TRUE(p.error().Is(*c.want)) << c.name << ": " << p.error().message();
  }

  // Malformed tokens and the last one, which has the right prefix and length but belongs to no
  // key, get the same error, so a caller cannot tell them apart.
  for (const char* token : {"", "sk-qv", "sk-qv-", "Bearer sk-qv-abc", "sk-xx-0123456789012345678901234567890123",
                            "sk-qv-0123456789012345678901234567890X"}) {
    auto p = e.Run(svc->Verify(token));
    ASSERT_FALSE(p.has_value()) << token;
    EXPECT_TRUE(p.error().Is(ErrUnknownKey)) << token;
  }
}

TEST_F(APIKeyTest, ChangesReachTheCachedPrincipalOnlyThroughTheService) {
  const CreatedKey k = Create("u1");
  ASSERT_TRUE(e.Run(svc->Verify(k.Key)).has_value());

  // A change made elsewhere waits for the cache to expire.
  e.db.Exec("UPDATE users SET disabled_at = now() WHERE id = 'u1'");
  EXPECT_TRUE(e.Run(svc->Verify(k.Key)).has_value());
  // The owner must be enabled again before the rename, because the check after it reads the
  // database afresh.
  e.db.Exec("UPDATE users SET disabled_at = NULL WHERE id = 'u1'");

  // The service's own changes reach the next call at once.
  auto renamed = e.Run(svc->Rename(k.Row.ID, "u1", "  baru "));
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(e.Run(svc->Verify(k.Key))->Name, "baru");
  ASSERT_TRUE(e.Run(svc->Revoke(k.Row.ID, "u1")).has_value());
  auto gone = e.Run(svc->Verify(k.Key));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrKeyRevoked));

  // A cached value that does not decode falls through to the database.
  const CreatedKey other = Create("u1");
  ASSERT_TRUE(e.Run(e.rdb->SetString(CacheKey(*e.rdb, other.Row.KeyHash), "{\"key_id\":\"\"}", 45s)).has_value());
  EXPECT_EQ(e.Run(svc->Verify(other.Key))->KeyID, other.Row.ID);
}

// The cache's reads and scripts on a Redis Cluster, where each one must
// touch a single slot (the cluster client refuses anything else).
TEST(APIKeyCluster, CachesAndForgetsAKeyOnACluster) {
  testing::Engine e(true);
  ASSERT_NE(e.rdb, nullptr);
  Seed(e);
  auto svc = Service::New(e.store, e.rdb, logger::Logger::New(logger::Level::Debug, false, [](auto) {}));
  auto made = e.Run(svc->Create("u1", "o1", "kunci", "", "", std::nullopt));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  ASSERT_TRUE(e.Run(svc->Verify(made->Key)).has_value());
  EXPECT_NE(e.Get(CacheKey(*e.rdb, made->Row.KeyHash)), "") << "the principal was not cached";
  ASSERT_TRUE(e.Run(svc->Verify(made->Key)).has_value());

  // Starts as the opposite of the expected result, so the check proves that Revoke wrote it.
  bool everywhere = false;
  ASSERT_TRUE(e.Run(svc->Revoke(made->Row.ID, "u1", &everywhere)).has_value());
  EXPECT_TRUE(everywhere);
  EXPECT_EQ(e.Get(CacheKey(*e.rdb, made->Row.KeyHash)), "");
  auto gone = e.Run(svc->Verify(made->Key));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrKeyRevoked));
}

// A revoke while Redis refuses the service's scripts: the key is revoked
// in the database, the caller is told it is not yet in force everywhere,
// and the cached principal is dropped as soon as Redis takes the script.
TEST_F(APIKeyTest, ARevokeRedisRefusedIsTriedAgainUntilItGoesThrough) {
  testing::ScriptlessRedisUser user;
  // The restricted client shares the engine's namespace, so both services work on the same cache
  // entries.
  auto limited = e.Run(redis::Client::New(user.url(), e.rdb->Namespace())).value();
  auto refused = Service::New(e.store, limited, nullptr);
  const CreatedKey k = Create("u1");
  // Cached through the unrestricted service, so there is an entry for the refused revoke to leave
  // behind.
  ASSERT_TRUE(e.Run(svc->Verify(k.Key)).has_value());
  const std::string entry = CacheKey(*e.rdb, k.Row.KeyHash);
  ASSERT_FALSE(e.Get(entry).empty());

  bool everywhere = true;
  ASSERT_TRUE(e.Run(refused->Revoke(k.Row.ID, "u1", &everywhere)).has_value());
  EXPECT_FALSE(everywhere);
  EXPECT_NE(Column(k.Row.ID, "revoked_at"), "NULL");
  // Gives background retries time to run while scripts are still refused; the entry must survive
  // them.
  e.Run(Sleep(300ms));
  EXPECT_FALSE(e.Get(entry).empty()) << "still refused";

  user.AllowScripts();
  // Polls for about three seconds at least. Each Sleep also runs the loop, without which the retry
  // could not make progress.
  for (int i = 0; i < 300 && !e.Get(entry).empty(); ++i) e.Run(Sleep(10ms));
  EXPECT_TRUE(e.Get(entry).empty());
  auto gone = e.Run(svc->Verify(k.Key));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrKeyRevoked));
  limited->Close();
}

TEST_F(APIKeyTest, OwnersRenameRevokeAndDeleteTheirOwnKeysOnly) {
  const CreatedKey k = Create("u1");
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type.
  for (auto* op : {+[](Service& s, std::string id) { return s.Revoke(id, "u2"); },
                   +[](Service& s, std::string id) { return s.Rename(id, "u2", "mine"); }}) {
    auto r = e.Run(op(*svc, k.Row.ID));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrUnknownKey));
  }
  EXPECT_TRUE(e.Run(svc->Delete(k.Row.ID, "u2")).error().Is(ErrUnknownKey));
  EXPECT_FALSE(e.Run(svc->Revoke("nope", "u1")).has_value());

  // Deleting needs a revoked key; until then the call is refused and the row stays.
  auto early = e.Run(svc->Delete(k.Row.ID, "u1"));
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(early.error().Is(ErrKeyNotRevoked));
  EXPECT_EQ(Column(k.Row.ID, "count(*)"), "1");

  auto revoked = e.Run(svc->Revoke(k.Row.ID, "u1"));
  ASSERT_TRUE(revoked.has_value());
  ASSERT_TRUE(revoked->RevokedAt.has_value());
  auto renamed = e.Run(svc->Rename(k.Row.ID, "u1", "lama"));
  ASSERT_TRUE(renamed.has_value()) << "a revoked key can still be renamed";
  EXPECT_EQ(renamed->Name, "lama");
  auto listed = e.Run(svc->List("u1"));
  ASSERT_TRUE(listed.has_value());
  // A revoked key is still listed but no longer counts as active.
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(*e.Run(svc->CountActive(std::string("o1"))), 0);
  EXPECT_EQ(*e.Run(svc->CountActive(std::nullopt)), 0);

  ASSERT_TRUE(e.Run(svc->Delete(k.Row.ID, "u1")).has_value());
  EXPECT_EQ(Column(k.Row.ID, "count(*)"), "0");
}

TEST_F(APIKeyTest, NamesAndTheTwentyKeyLimit) {
  std::string sixty_wide;
  // Sixty two-byte letters make 120 bytes and must pass, so the limit counts characters. The emoji
  // case does the same for a four-byte character: 1 + 59 = 60.
  for (int i = 0; i < 60; ++i) sixty_wide += "é";
  struct Case {
    std::string name;
    std::string want;  // the normalised name, or the field's message
  } cases[] = {
      {"  kunci  ", "kunci"},
      {"\t\n", "Nama kunci wajib diisi."},
      {"", "Nama kunci wajib diisi."},
      {sixty_wide, sixty_wide},
      {sixty_wide + "x", "Nama maksimal 60 karakter."},
      {"😀" + std::string(59, 'x'), "😀" + std::string(59, 'x')},
  };
  for (const auto& c : cases) {
    auto n = NormalizeName(c.name);
    // A name accepted or refused by mistake fails too, as want then holds the other kind of text.
    if (n) {
      EXPECT_EQ(*n, c.want) << c.name;
      continue;
    }
    EXPECT_EQ(n.error().message(), "apikey: validasi gagal");
    const ValidationError* v = AsValidationError(n.error());
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->Fields.at("name"), c.want) << c.name;
  }
  auto blank = e.Run(svc->Create("u1", "o1", "   ", "", "", std::nullopt));
  ASSERT_FALSE(blank.has_value());
  EXPECT_NE(AsValidationError(blank.error()), nullptr);

  std::string first;
  for (int i = 0; i < 20; ++i) {
    const CreatedKey k = Create("u1", "k" + std::to_string(i));
    if (i == 0) first = k.Row.ID;
  }
  EXPECT_EQ(*e.Run(svc->CountActive(std::string("o1"))), 20);
  // The 20 keys are all in o1 and this one has no organisation, yet it is refused.
  auto over = e.Run(svc->Create("u1", std::nullopt, "k20", "", "", std::nullopt));
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrKeyLimit)) << "the limit counts every workspace";
  // Revoking one leaves 19 active keys, which makes room for one more.
  ASSERT_TRUE(e.Run(svc->Revoke(first, "u1")).has_value());
  EXPECT_TRUE(e.Run(svc->Create("u1", "o1", "k20", "", "", std::nullopt)).has_value());
}

TEST_F(APIKeyTest, TouchWritesTheLastUseOnceAMinute) {
  const CreatedKey k = Create("u1");
  e.Run(svc->Touch(k.Row.ID));
  EXPECT_NE(Column(k.Row.ID, "last_used_at"), "NULL");
  // Clearing the column makes a second write visible: it must stay null, because the first Touch
  // left a marker in Redis that holds back further writes.
  e.db.Exec("UPDATE api_keys SET last_used_at = NULL");
  e.Run(svc->Touch(k.Row.ID));
  EXPECT_EQ(Column(k.Row.ID, "last_used_at"), "NULL");
  auto ttl = e.Run(e.rdb->PTTL(e.rdb->Key("apikey", "touch", k.Row.ID)));
  // The marker lasts at most 60 seconds; the lower bound leaves ten seconds for a slow run.
  EXPECT_GT(ttl.value(), 50s);
  EXPECT_LE(ttl.value(), 60s);
}

}  // namespace
}  // namespace qv::apikey
