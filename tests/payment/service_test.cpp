#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "db/testdb.hpp"
#include "payment/helpers.hpp"
#include "payment/payment.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/id/id.hpp"
#include "support/async.hpp"

namespace qv::payment {
namespace {

using decimal::Decimal;
using Status = sqlcgen::WebhookEventStatus;

constexpr const char* kKey = "v1:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr const char* kHookSecret = "pakasir-hook-secret";

Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// A migrated database with two buyers, an organisation each, a package of
// 150000 rupiah (credit 1000) and an active Pakasir gateway whose webhook
// secret is sealed with the keyring; the service uses the test Redis
// server under a namespace of its own.
class PaymentDB : public ::testing::Test {
protected:
  static void SetUpTestSuite() { db_ = new qv::testing::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    db_->Exec(
        "SET client_min_messages TO warning; TRUNCATE webhook_events, transactions, packages, payment_gateway_configs, user_credit_balances, "
        "organization_members, organizations, users CASCADE");
    db_->Exec(R"(
      INSERT INTO users (id, email) VALUES ('u1', 'u1@x.io'), ('u2', 'u2@x.io');
      INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O1', 'o1', 'u1'), ('o2', 'O2', 'o2', 'u2');
      INSERT INTO packages (id, title, price_idr, discount_idr, price_usd, credit_amount)
        VALUES ('p1', 'Paket Hemat', 160000, 10000, 10, 1000);
    )");
    keyring_ = std::make_shared<crypto::Keyring>(crypto::ParseKeyring(kKey, "v1").value());
    auto c = Run(redis::Client::New(qv::testing::RedisURL(), qv::testing::UniqueNamespace("payment")));
    ASSERT_TRUE(c) << c.error().message();
    rdb_ = *c;
    store_ = db::New(db_->SharedPool());
    svc_ = Run([](PaymentDB* self) -> Task<std::shared_ptr<Service>> {
      auto ex = co_await boost::asio::this_coro::executor;
      co_return Service::New(self->store_, self->rdb_, self->keyring_, NewHTTPClient(ex),
                             logger::Logger::New(logger::Level::Error, false, [](std::string_view) {}));
    }(this));
    AddGateway("DOMESTIC", "pakasir", R"({"project":"demo","base_url":"https://pay.example"})", kHookSecret, true);
  }
  void TearDown() override {
    if (rdb_) rdb_->Close();
  }

  template <class T>
  T Run(Task<T> t) {
    return db_->Run(std::move(t));
  }
  std::string Scalar(const std::string& sql) { return db_->Scalar(sql); }

  void AddGateway(const char* category, const char* provider, std::string settings, std::string hook, bool active,
                  bool enabled = true) {
    sqlcgen::PaymentCategory cat{};
    ASSERT_TRUE(sqlcgen::FromString(category, cat));
    std::optional<std::string> sealed;
    if (!hook.empty()) sealed = keyring_->Encrypt(hook).value();
    const sqlcgen::CreateGatewayConfigParams p{id::New(), cat, provider, provider, active, enabled, settings,
                                               std::nullopt, sealed};
    ASSERT_TRUE(Run(store_->Q().CreateGatewayConfig(p)));
    Run(svc_->Configs().Invalidate());
  }

  Result<CheckoutResult> Buy(const std::string& user, const std::string& org, std::string currency = "IDR",
                             std::string provider = "") {
    CheckoutInput in{user, org, user + "@x.io", "p1", std::move(currency), std::move(provider), "", "https://q.io/back"};
    return Run(svc_->Checkout(std::move(in)));
  }

  Result<WebhookResult> Deliver(const std::string& body, const std::string& secret = kHookSecret) {
    WebhookRequest req;
    req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(secret, body)));
    req.Body = body;
    return Run(svc_->HandleWebhook("pakasir", std::move(req)));
  }
  static std::string Paid(const std::string& tx, const std::string& amount = "150000",
                          const std::string& status = "completed") {
    return R"({"order_id":")" + tx + R"(","status":")" + status + R"(","amount":)" + amount + R"(,"project":"demo"})";
  }

  std::string Balance(const std::string& org) {
    return Scalar("SELECT balance FROM user_credit_balances WHERE organization_id = '" + org + "'");
  }
  std::string Col(const std::string& tx, const std::string& col) {
    return Scalar("SELECT " + col + " FROM transactions WHERE id = '" + tx + "'");
  }

  static inline qv::testing::TestDatabase* db_ = nullptr;
  std::shared_ptr<crypto::Keyring> keyring_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<Service> svc_;
};

TEST_F(PaymentDB, PaidWebhookCreditsOnceHoweverOftenDelivered) {
  auto co = Buy("u1", "o1");
  ASSERT_TRUE(co) << co.error().message();
  const std::string tx = co->Transaction.ID;
  EXPECT_EQ(co->Transaction.Amount, D("150000"));
  EXPECT_EQ(co->Transaction.DiscountApplied, D("10000"));
  EXPECT_EQ(co->Transaction.CreditAmount, D("1000"));
  EXPECT_EQ(*co->Transaction.CheckoutUrl,
            "https://pay.example/pay/demo/150000?method=qris&order_id=" + tx +
                "&qris_only=1&redirect_url=https%3A%2F%2Fq.io%2Fback");
  EXPECT_EQ(Col(tx, "status"), "PENDING");
  EXPECT_EQ(Col(tx, "auto_fail_at - due_at"), "01:00:00");

  struct Step {
    const char* name;
    std::string body;
    std::string secret;
    Status want;
    const char* balance;
  } steps[] = {
      {"forged signature", Paid(tx), "not-the-secret", Status::INVALID_SIGNATURE, ""},
      {"amount mismatch", Paid(tx, "149999.99", "paid"), kHookSecret, Status::IGNORED, ""},
      {"unknown order", Paid("nope"), kHookSecret, Status::IGNORED, ""},
      {"paid", Paid(tx), kHookSecret, Status::PROCESSED, "1000.000000"},
      {"same event again", Paid(tx), kHookSecret, Status::DUPLICATE, "1000.000000"},
      {"another paid event", Paid(tx, "150000.004", "success"), kHookSecret, Status::LATE_PAID, "1000.000000"},
  };
  for (const auto& s : steps) {
    auto r = Deliver(s.body, s.secret);
    ASSERT_TRUE(r) << s.name << ": " << r.error().message();
    EXPECT_EQ(r->Status, s.want) << s.name << ": " << r->Message;
    EXPECT_EQ(Balance("o1"), s.balance) << s.name;
  }
  EXPECT_EQ(Col(tx, "status"), "SUCCESS");
  EXPECT_EQ(Col(tx, "success_source"), "GATEWAY");
  EXPECT_EQ(Col(tx, "late_arrival"), "t");
  // Every delivery but the duplicate is in the log once.
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events"), "5");
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events WHERE processed_at IS NULL"), "0");

  // A rejected delivery sent again is recorded once, under the same id.
  auto first = Deliver(Paid(tx), "not-the-secret");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->EventID.starts_with("unverified:"));
  EXPECT_TRUE(first->Message.ends_with(" (percobaan ulang, tidak dicatat)")) << first->Message;
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events"), "5");
}

TEST_F(PaymentDB, ConcurrentPaidEventsCreditOnce) {
  auto co = Buy("u1", "o1");
  ASSERT_TRUE(co) << co.error().message();
  const std::string tx = co->Transaction.ID;
  std::vector<Task<Result<WebhookResult>>> calls;
  for (const char* status : {"completed", "success", "paid", "settled"}) {
    const std::string body = Paid(tx, "150000", status);
    WebhookRequest req;
    req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(kHookSecret, body)));
    req.Body = body;
    calls.push_back(svc_->HandleWebhook("pakasir", std::move(req)));
  }
  auto results = Run(qv::testing::All(std::move(calls)));
  int processed = 0, late = 0;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    if (r->Status == Status::PROCESSED) ++processed;
    if (r->Status == Status::LATE_PAID) ++late;
  }
  EXPECT_EQ(processed, 1);
  EXPECT_EQ(late, 3);
  EXPECT_EQ(Balance("o1"), "1000.000000");
  EXPECT_EQ(Scalar("SELECT total_purchased FROM user_credit_balances WHERE organization_id = 'o1'"), "1000.000000");
}

TEST_F(PaymentDB, ExpiryFailsUnpaidAndGivesTheSlotBack) {
  db_->Exec("UPDATE packages SET max_unique_buyers = 5");
  auto co = Buy("u1", "o1");
  ASSERT_TRUE(co) << co.error().message();
  const std::string tx = co->Transaction.ID;
  EXPECT_EQ(Col(tx, "holds_slot"), "t");
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages WHERE id = 'p1'"), "1");
  auto fresh = Buy("u2", "o2");
  ASSERT_TRUE(fresh);

  db_->Exec("UPDATE transactions SET auto_fail_at = now() - interval '1 minute' WHERE id = '" + tx + "'");
  auto n = Run(svc_->ExpireDue(0));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Col(tx, "status"), "FAILED");
  EXPECT_EQ(Col(tx, "holds_slot"), "f");
  EXPECT_EQ(Col(fresh->Transaction.ID, "status"), "PENDING");
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages WHERE id = 'p1'"), "1");
  EXPECT_EQ(*Run(svc_->ExpireDue(200)), 0);

  // A failed report for the expired payment changes nothing.
  auto failed = Deliver(Paid(tx, "150000", "expired"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, Status::IGNORED);
  EXPECT_EQ(Balance("o1"), "");
}

TEST_F(PaymentDB, CheckoutRefusals) {
  AddGateway("INTERNATIONAL", "lemonsqueezy", "{}", "", false, true);
  AddGateway("MANUAL", "manual", "{}", "", true);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string currency;
    std::string provider;
    const Sentinel* want;
  } cases[] = {
      {"unknown currency", [] {}, "EUR", "", &ErrUnsupportedCurrency},
      {"no active USD gateway", [] {}, " usd ", "", &ErrNoActiveGateway},
      {"unknown provider", [] {}, "IDR", "midtrans", &ErrUnknownProvider},
      {"discount equals price", [] { db_->Exec("UPDATE packages SET discount_idr = price_idr"); }, "IDR", "",
       &ErrNotPurchasable},
      {"inactive", [] { db_->Exec("UPDATE packages SET active = false"); }, "IDR", "", &ErrNotPurchasable},
      {"not on sale yet", [] { db_->Exec("UPDATE packages SET sale_start = now() + interval '1 hour'"); }, "IDR", "",
       &ErrNotPurchasable},
      {"cap full", [] { db_->Exec("UPDATE packages SET max_unique_buyers = 1, unique_buyer_count = 1"); }, "IDR", "",
       &ErrSlotsExhausted},
  };
  for (const auto& c : cases) {
    db_->Exec(
        "UPDATE packages SET active = true, discount_idr = 10000, sale_start = NULL, max_unique_buyers = NULL, "
        "unique_buyer_count = 0");
    c.setup();
    auto r = Buy("u1", "o1", c.currency, c.provider);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM transactions"), "0");
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages"), "0");

  // The manual gateway, named, serves any currency and makes the purchase MANUAL.
  db_->Exec("UPDATE packages SET max_unique_buyers = NULL, unique_buyer_count = 0");
  auto manual = Buy("u1", "o1", "usd", "manual");
  ASSERT_TRUE(manual) << manual.error().message();
  EXPECT_EQ(manual->Category, sqlcgen::PaymentCategory::MANUAL);
  EXPECT_EQ(manual->Transaction.Currency, "USD");
  EXPECT_EQ(manual->Transaction.Amount, D("10"));
  EXPECT_FALSE(manual->Transaction.CheckoutUrl.has_value());
  EXPECT_EQ(*manual->Transaction.ProviderReference, manual->Transaction.ID);

  // A gateway that refuses the intent leaves the transaction FAILED.
  auto ls = Buy("u1", "o1", "USD", "lemonsqueezy");
  ASSERT_FALSE(ls);
  EXPECT_TRUE(ls.error().Is(ErrGatewayNotConfigured));
  EXPECT_EQ(Scalar("SELECT status FROM transactions WHERE category = 'INTERNATIONAL'"), "FAILED");
}

TEST_F(PaymentDB, BypassIsAdministratorConfirmation) {
  auto co = Buy("u1", "o1");
  ASSERT_TRUE(co);
  const std::string tx = co->Transaction.ID;
  ASSERT_TRUE(Run(svc_->ExpireDue(0)));  // nothing due yet
  db_->Exec("UPDATE transactions SET status = 'FAILED' WHERE id = '" + tx + "'");

  auto blank = Run(svc_->Bypass(tx, "u2", "   "));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(ErrReasonRequired));

  auto ok = Run(svc_->Bypass(tx, "u2", " transfer bank diterima "));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, sqlcgen::TransactionStatus::SUCCESS);
  EXPECT_EQ(Col(tx, "success_source"), "ADMIN_BYPASS");
  EXPECT_EQ(Col(tx, "bypass_reason"), "transfer bank diterima");
  EXPECT_EQ(Col(tx, "bypass_admin_id"), "u2");
  EXPECT_EQ(Balance("o1"), "1000.000000");

  auto again = Run(svc_->Bypass(tx, "u2", "lagi"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadyActive));
  EXPECT_EQ(Balance("o1"), "1000.000000");

  auto missing = Run(svc_->Bypass("nope", "u2", "alasan"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

TEST_F(PaymentDB, FullCapGoesToReviewAndResolves) {
  // u1 already owns the package, which takes one buyer.
  db_->Exec(R"(
    UPDATE packages SET max_unique_buyers = 1, unique_buyer_count = 1;
    INSERT INTO transactions (id, user_id, organization_id, package_id, category, currency, amount, status,
                              due_at, auto_fail_at, credit_amount)
      VALUES ('old', 'u1', 'o1', 'p1', 'DOMESTIC', 'IDR', 150000, 'SUCCESS', now(), now(), 1000),
             ('t2', 'u2', 'o2', 'p1', 'DOMESTIC', 'IDR', 150000, 'PENDING', now() + interval '1 hour',
              now() + interval '2 hours', 1000),
             ('t3', 'u2', 'o2', 'p1', 'DOMESTIC', 'IDR', 150000, 'PENDING', now() + interval '1 hour',
              now() + interval '2 hours', 1000);
  )");
  for (const char* tx : {"t2", "t3"}) {
    auto r = Deliver(Paid(tx));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Status, Status::LATE_PAID) << r->Message;
    EXPECT_EQ(Col(tx, "status"), "ADMIN_REVIEW");
  }
  EXPECT_EQ(Balance("o2"), "");
  auto queue = Run(svc_->ReviewQueue());
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->size(), 2u);

  auto blank = Run(svc_->ResolveReview("t2", "u1", sqlcgen::TransactionResolution::FORCE_ACTIVATE, "", " "));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(ErrReasonRequired));

  auto forced = Run(svc_->ResolveReview("t2", "u1", sqlcgen::TransactionResolution::FORCE_ACTIVATE, "", "disetujui"));
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(Col("t2", "status"), "SUCCESS");
  EXPECT_EQ(Col("t2", "resolution"), "FORCE_ACTIVATE");
  EXPECT_EQ(Col("t2", "resolved_by_id"), "u1");
  EXPECT_EQ(Balance("o2"), "1000.000000");
  EXPECT_EQ(Scalar("SELECT unique_buyer_count FROM packages"), "2");
  // Resolving it again returns the active transaction and credits nothing.
  auto twice = Run(svc_->ResolveReview("t2", "u1", sqlcgen::TransactionResolution::FORCE_ACTIVATE, "", "lagi"));
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_EQ(Balance("o2"), "1000.000000");

  auto refund = Run(svc_->ResolveReview("t3", "u1", sqlcgen::TransactionResolution::REFUND_MANUAL, "", "dikembalikan"));
  ASSERT_TRUE(refund) << refund.error().message();
  EXPECT_EQ(refund->Status, sqlcgen::TransactionStatus::REFUNDED);
  EXPECT_EQ(Balance("o2"), "1000.000000");
  // A refunded transaction is never activated afterwards.
  auto late = Run(svc_->Bypass("t3", "u1", "salah klik"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrNotPurchasable));
  // Refunding what is no longer in review changes nothing: the active t2
  // keeps its status and its buyer slot, and t3 is not refunded twice.
  for (const char* tx : {"t2", "t3", "missing"}) {
    auto again = Run(svc_->ResolveReview(tx, "u1", sqlcgen::TransactionResolution::REFUND_MANUAL, "", "salah"));
    ASSERT_FALSE(again) << tx;
    EXPECT_TRUE(again.error().Is(ErrNotFound)) << tx << ": " << again.error().message();
  }
  EXPECT_EQ(Col("t2", "status"), "SUCCESS");
  EXPECT_EQ(Col("t3", "resolution_reason"), "dikembalikan");
  EXPECT_EQ(Scalar("SELECT unique_buyer_count FROM packages"), "2");
}

TEST_F(PaymentDB, ConfigStoreKeepsSecretsSealed) {
  auto list = Run(svc_->Configs().List());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).WebhookSecret, kHookSecret);
  EXPECT_EQ(list->at(0).Setting("project"), "demo");

  auto cached = Run(rdb_->GetString(svc_->Configs().cacheKey()));
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->find(kHookSecret), std::string::npos) << **cached;
  EXPECT_NE((*cached)->find("enc:v1:"), std::string::npos) << **cached;

  // A secret sealed under another key: listed without secrets, not usable
  // for webhooks.
  auto other = crypto::ParseKeyring("v1:ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100", "v1").value();
  db_->Exec("UPDATE payment_gateway_configs SET webhook_secret_encrypted = '" + other.Encrypt("x").value() +
            "', config = 'null'");
  Run(svc_->Configs().Invalidate());
  list = Run(svc_->Configs().List());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).WebhookSecret, "");
  EXPECT_EQ(list->at(0).SettingInt("signature_tolerance_seconds", 300), 300);
  auto by = Run(svc_->Configs().ByProvider("pakasir"));
  ASSERT_FALSE(by);
  EXPECT_TRUE(by.error().Is(ErrUnknownProvider));
  auto hook = Deliver(Paid("t1"));
  ASSERT_FALSE(hook);
  EXPECT_TRUE(hook.error().Is(ErrUnknownProvider));

  // An undecodable cache entry is replaced from the table.
  ASSERT_TRUE(Run(rdb_->SetString(svc_->Configs().cacheKey(), "not json", std::chrono::seconds(60))));
  list = Run(svc_->Configs().List());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace qv::payment
