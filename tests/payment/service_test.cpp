/*
 * Runs the payment service against a real database and Redis, from checkout through webhook
 * deliveries to credited balances, administrator decisions, expiry and gateway configuration. The
 * fixture builds a service per test over a database shared by the suite, and its helpers either go
 * through the service (Buy, Deliver) or write and read rows directly (Insert, Scalar). Results are
 * checked twice, in what the service returns and in what the tables hold afterwards. Races are
 * made repeatable by a separate session that holds a row lock while coroutines run, with
 * LockWaiters telling when the service has really blocked. Rows changed behind the service's back
 * need the configuration cache invalidated before it is used again.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <functional>
#include <map>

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

// The label before the colon is the key version, and it has to match the active version given to
// ParseKeyring. It shows up again in the "enc:v1:" prefix of sealed values.
constexpr const char* kKey = "v1:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Kept in the clear because the tests sign with it; the table gets only the sealed form that
// AddGateway makes.
constexpr const char* kHookSecret = "pakasir-hook-secret";

// For literals in expectations: a text that does not parse has no value to return, so it must be a
// valid decimal.
Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// A session of the test database outside the pool: for fixtures and
// checks, and for holding row locks while the service runs.
class Holder {
public:
  // The connection object is kept even when connecting fails, since libpq wants PQfinish called on
  // it in that case too. The failure is recorded and later statements will then fail on their own.
  explicit Holder(const std::string& url) : c_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(c_), CONNECTION_OK) << PQerrorMessage(c_);
  }
  ~Holder() { PQfinish(c_); }
  // Copies would close the same connection twice.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Blocks the calling thread until the server answers, so it must not be given a statement that
  // waits for a lock whose owner needs this thread. Several statements separated by semicolons run
  // in one call and only the last result is looked at. The check does not return early, so the
  // result is always cleared.
  void Exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    const auto st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << PQerrorMessage(c_) << sql;
    PQclear(r);
  }
  // The first field of the first row: "NULL" for SQL NULL, "" for no row.
  std::string Scalar(const std::string& sql) {
    // The field is copied into a string before PQclear, because PQgetvalue points into the
    // result's own memory. A failed query records a test failure and returns "", which by itself
    // looks the same as no row.
    PGresult* r = PQexec(c_, sql.c_str());
    std::string out;
    if (PQresultStatus(r) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << PQerrorMessage(c_) << sql;
    } else if (PQntuples(r) > 0) {
      out = PQgetisnull(r, 0, 0) ? "NULL" : PQgetvalue(r, 0, 0);
    }
    PQclear(r);
    return out;
  }
  // Sends a statement that will wait for a lock, without waiting for it.
  void Send(const std::string& sql) { EXPECT_EQ(PQsendQuery(c_, sql.c_str()), 1) << PQerrorMessage(c_); }
  // The outcome of what Send sent: "" when it succeeded, else the error.
  std::string Finish() {
    std::string err;
    // libpq takes no new asynchronous command until PQgetResult has returned null, so the loop
    // drains everything even after an error.
    while (PGresult* r = PQgetResult(c_)) {
      if (PQresultStatus(r) == PGRES_FATAL_ERROR) err = PQresultErrorMessage(r);
      PQclear(r);
    }
    return err;
  }

private:
  // Owned. Transactions and row locks belong to this one session, so they last until it commits,
  // rolls back or is closed.
  PGconn* c_;
};

// A migrated database with two buyers, an organisation each, a package of
// 150000 rupiah (credit 1000) and an active Pakasir gateway whose webhook
// secret is sealed with the keyring; the service uses the test Redis
// server under a namespace of its own.
class PaymentDB : public ::testing::Test {
public:
  // One database serves every test of the suite; rows left by one test are removed by the next
  // SetUp, not here.
  static void SetUpTestSuite() { db_ = new qv::testing::TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  void SetUp() override {
    // Clears what the previous test left, including packages and users it added itself. CASCADE
    // also empties tables that refer to these, so the order of the list does not matter.
    Exec(
        "SET client_min_messages TO warning; TRUNCATE webhook_events, transactions, packages, payment_gateway_configs, user_credit_balances, "
        "organization_members, organizations, users CASCADE");
    // The figures most tests rely on: 160000 - 10000 = 150000 rupiah to pay, 10 dollars with no
    // dollar discount, and 1000 credit. No buyer cap is set, so slots play no part until a test
    // sets max_unique_buyers.
    Exec(R"(
      INSERT INTO users (id, email) VALUES ('u1', 'u1@x.io'), ('u2', 'u2@x.io');
      INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o1', 'O1', 'o1', 'u1'), ('o2', 'O2', 'o2', 'u2');
      INSERT INTO packages (id, title, price_idr, discount_idr, price_usd, credit_amount)
        VALUES ('p1', 'Paket Hemat', 160000, 10000, 10, 1000);
    )");
    // The fixture and the service share this keyring, so what AddGateway seals the service can
    // open.
    keyring_ = std::make_shared<crypto::Keyring>(crypto::ParseKeyring(kKey, "v1").value());
    // The namespace is unique to each test. Otherwise configurations cached by an earlier test,
    // whose rows are gone, could be served here.
    auto c = Run(redis::Client::New(qv::testing::RedisURL(), qv::testing::UniqueNamespace("payment")));
    ASSERT_TRUE(c) << c.error().message();
    rdb_ = *c;
    store_ = db::New(db_->SharedPool());
    // The service is built inside a coroutine because the HTTP client needs the executor the
    // coroutines run on, and that can only be asked for from within one.
    svc_ = Run([](PaymentDB* self) -> Task<std::shared_ptr<Service>> {
      auto ex = co_await boost::asio::this_coro::executor;
      co_return Service::New(self->store_, self->rdb_, self->keyring_, NewHTTPClient(ex),
                             logger::Logger::New(logger::Level::Error, false, [](std::string_view) {}));
    }(this));
    // Must come after the service is built: AddGateway invalidates the cache through it.
    pakasir_ = AddGateway("DOMESTIC", "pakasir", R"({"project":"demo","base_url":"https://pay.example"})", kHookSecret,
                          true);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped at its assertion, and then there is no
    // client to close.
    if (rdb_) rdb_->Close();
  }

  template <class T>
  T Run(Task<T> t) {
    // Drives the coroutine on the test database's side and hands back its result, so a test body
    // can stay ordinary synchronous code.
    return db_->Run(std::move(t));
  }
  // Fixtures and checks go through one session: opening one per statement
  // is slow on a loaded machine.
  std::string Scalar(const std::string& sql) { return session().Scalar(sql); }
  void Exec(const std::string& sql) { session().Exec(sql); }
  Holder& session() {
    // Opened on first use and kept for the rest of this test. Tests that hold locks open a Holder
    // of their own, so this session stays free to look at the database meanwhile.
    if (!session_) session_ = std::make_unique<Holder>(db_->url());
    return *session_;
  }

  // The new configuration's id.
  std::string AddGateway(const char* category, const char* provider, std::string settings, std::string hook,
                         bool active, bool enabled = true) {
    sqlcgen::PaymentCategory cat{};
    EXPECT_TRUE(sqlcgen::FromString(category, cat));
    std::optional<std::string> sealed;
    // An empty hook means no webhook secret at all: the column becomes NULL instead of a sealed
    // empty text.
    if (!hook.empty()) sealed = keyring_->Encrypt(hook).value();
    const sqlcgen::CreateGatewayConfigParams p{id::New(), cat, provider, provider, active, enabled, settings,
                                               std::nullopt, sealed};
    // Written through the store and not through Configs().Create, so the active and enabled flags
    // land exactly as given, even in combinations the service itself would not produce.
    EXPECT_TRUE(Run(store_->Q().CreateGatewayConfig(p)));
    // The row was inserted behind the service's back. Without this, a list cached earlier in the
    // test would hide the new gateway.
    Run(svc_->Configs().Invalidate());
    return p.ID;
  }

  // A transaction of u1 for p1 (150000 rupiah, credit 1000, for o1) made
  // through the Pakasir gateway, written straight into the table.
  void Insert(const std::string& tx, const std::string& status, bool holds_slot = false, bool late = false,
              const std::string& org = "o1", const std::string& user = "u1") {
    // Both deadlines lie in the past, so an open row is due for expiry at once. Nothing but the
    // transaction is written: a caller passing holds_slot must set reserved_slots on the package
    // itself, or the counter and the row disagree. A row inserted as SUCCESS likewise has no
    // balance behind it, so Balance stays "" for it.
    Exec("INSERT INTO transactions (id, user_id, organization_id, package_id, category, gateway_config_id, "
              "currency, amount, status, holds_slot, late_arrival, due_at, auto_fail_at, credit_amount, title) VALUES ('" +
              tx + "', '" + user + "', '" + org + "', 'p1', 'DOMESTIC', '" + pakasir_ + "', 'IDR', 150000, '" + status +
              "', " + (holds_slot ? "true" : "false") + ", " + (late ? "true" : "false") +
              ", now() - interval '2 hours', now() - interval '1 hour', 1000, 'Paket Hemat')");
  }

  Result<CheckoutResult> Buy(const std::string& user, const std::string& org, std::string currency = "IDR",
                             std::string provider = "") {
    // Buys p1 in every case. An empty provider leaves the choice of gateway to the service; the
    // last field is the address the buyer returns to, which reappears in the checkout address.
    CheckoutInput in{user, org, user + "@x.io", "p1", std::move(currency), std::move(provider), "", "https://q.io/back"};
    return Run(svc_->Checkout(std::move(in)));
  }

  Result<WebhookResult> Deliver(const std::string& body, const std::string& secret = kHookSecret) {
    WebhookRequest req;
    // The MAC covers the exact bytes of the body, so the body must be final before it is signed.
    // Another secret gives a well-formed signature that does not verify, which is how the tests
    // forge a delivery. No remote address is set here.
    req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(secret, body)));
    req.Body = body;
    return Run(svc_->HandleWebhook("pakasir", std::move(req)));
  }
  static std::string Paid(const std::string& tx, const std::string& amount = "150000",
                          const std::string& status = "completed") {
    // The amount is inserted unquoted, so a caller can pass a number or a quoted JSON text. The
    // status matters beyond its meaning: an event is identified by order and status, as in
    // "before:completed", so another word for paid makes a new event for the same purchase. The
    // project matches the one the fixture's gateway is set up with.
    return R"({"order_id":")" + tx + R"(","status":")" + status + R"(","amount":)" + amount + R"(,"project":"demo"})";
  }

  std::string Balance(const std::string& org) {
    // Returns "" as long as the organisation has no balance row, which is how tests show that
    // nothing was ever credited. Otherwise it is the numeric column's text with six decimals, such
    // as "1000.000000".
    return Scalar("SELECT balance FROM user_credit_balances WHERE organization_id = '" + org + "'");
  }
  std::string Col(const std::string& tx, const std::string& col) {
    // The column is pasted into the SELECT list, so any expression over the row works too, such as
    // "auto_fail_at - due_at". Booleans come back as "t" or "f".
    return Scalar("SELECT " + col + " FROM transactions WHERE id = '" + tx + "'");
  }

  // Resolves once n sessions of this database wait for a lock.
  Task<void> LockWaiters(int n) {
    // Waits on a timer of the running executor, so other coroutines go on between polls; sleeping
    // the thread would keep the very delivery being waited for from reaching its lock.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    const std::string q =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";
    // Gives up after 500 polls of 10 ms, about five seconds. The failure is then only recorded and
    // the coroutine carries on, so its caller still gets to release the lock it holds and the test
    // ends instead of hanging.
    for (int i = 0; i < 500 && std::stoi(Scalar(q)) < n; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_GE(std::stoi(Scalar(q)), n) << "lock waiters";
  }

  static inline qv::testing::TestDatabase* db_ = nullptr;
  std::unique_ptr<Holder> session_;
  // Id of the gateway that Insert files its transactions under. A test that replaces that gateway
  // has to store the new id here.
  std::string pakasir_;
  std::shared_ptr<crypto::Keyring> keyring_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<db::Store> store_;
  std::shared_ptr<Service> svc_;
};

TEST_F(PaymentDB, PaidWebhookCreditsOnceHoweverOftenDelivered) {
  auto co = Buy("u1", "o1");
  ASSERT_TRUE(co) << co.error().message();
  // The transaction id doubles as the gateway's order id, which is how a delivery finds its
  // purchase.
  const std::string tx = co->Transaction.ID;
  EXPECT_EQ(co->Transaction.Amount, D("150000"));
  EXPECT_EQ(co->Transaction.DiscountApplied, D("10000"));
  EXPECT_EQ(co->Transaction.CreditAmount, D("1000"));
  // The discounted amount is part of the path, the order id ties the later webhook to this
  // purchase, and the return address has to be percent-encoded to survive as one query value.
  EXPECT_EQ(*co->Transaction.CheckoutUrl,
            "https://pay.example/pay/demo/150000?method=qris&order_id=" + tx +
                "&qris_only=1&redirect_url=https%3A%2F%2Fq.io%2Fback");
  EXPECT_EQ(Col(tx, "status"), "PENDING");
  // An unpaid purchase has one more hour after it is due before the expiry job may fail it.
  EXPECT_EQ(Col(tx, "auto_fail_at - due_at"), "01:00:00");

  // The steps run in order on one transaction and each builds on the state left before it. The
  // mismatch is sent as "paid" so that it does not use up the identity of the "completed" event
  // that follows. The last step is a new event for a purchase already active: 150000.004 equals
  // the price to the cent, so it is noted as LATE_PAID, but the balance stays at 1000.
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
    // Checked after every step, so a wrong credit is pinned to the delivery that caused it.
    EXPECT_EQ(Balance("o1"), s.balance) << s.name;
  }
  EXPECT_EQ(Col(tx, "status"), "SUCCESS");
  EXPECT_EQ(Col(tx, "success_source"), "GATEWAY");
  // Set by the second paid event, though the first one had already settled the purchase in time.
  EXPECT_EQ(Col(tx, "late_arrival"), "t");
  // Every delivery but the duplicate is in the log once.
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events"), "5");
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events WHERE processed_at IS NULL"), "0");

  // A rejected delivery sent again is recorded once, under the same id.
  auto first = Deliver(Paid(tx), "not-the-secret");
  ASSERT_TRUE(first);
  // A delivery that failed verification is logged under an id of its own kind, so a forged body
  // cannot claim the genuine event's id and turn the real delivery into a duplicate. The same
  // forgery sent again maps to the same id, hence the count stays at 5.
  EXPECT_TRUE(first->EventID.starts_with("unverified:"));
  EXPECT_TRUE(first->Message.ends_with(" (percobaan ulang, tidak dicatat)")) << first->Message;
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events"), "5");
}

TEST_F(PaymentDB, ConcurrentPaidEventsCreditOnce) {
  auto co = Buy("u1", "o1");
  ASSERT_TRUE(co) << co.error().message();
  const std::string tx = co->Transaction.ID;
  std::vector<Task<Result<WebhookResult>>> calls;
  // Four different words for paid make four different events, so recognising duplicates does not
  // help here. What must hold is that the transaction itself is activated by one delivery and seen
  // as already active by the other three.
  for (const char* status : {"completed", "success", "paid", "settled"}) {
    const std::string body = Paid(tx, "150000", status);
    WebhookRequest req;
    req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(kHookSecret, body)));
    req.Body = body;
    // The calls are collected first and awaited together below, so they overlap on the same
    // transaction row.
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
  // The losers are answered, not failed: an error would make the gateway send them again.
  EXPECT_EQ(late, 3);
  EXPECT_EQ(Balance("o1"), "1000.000000");
  // The running total of purchases is a separate column and could be raised twice even where the
  // balance looks right.
  EXPECT_EQ(Scalar("SELECT total_purchased FROM user_credit_balances WHERE organization_id = 'o1'"), "1000.000000");
}

TEST_F(PaymentDB, ExpiryFailsUnpaidAndGivesTheSlotBack) {
  Exec("UPDATE packages SET max_unique_buyers = 5");
  auto co = Buy("u1", "o1");
  ASSERT_TRUE(co) << co.error().message();
  const std::string tx = co->Transaction.ID;
  EXPECT_EQ(Col(tx, "holds_slot"), "t");
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages WHERE id = 'p1'"), "1");
  // A second buyer's open purchase that is not due. It takes the second slot, so the counter
  // stands at 2 before the expiry and must stand at 1 after it.
  auto fresh = Buy("u2", "o2");
  ASSERT_TRUE(fresh);

  Exec("UPDATE transactions SET auto_fail_at = now() - interval '1 minute' WHERE id = '" + tx + "'");
  // Passing 0 does not mean no rows: the one due transaction is still expired and counted.
  auto n = Run(svc_->ExpireDue(0));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(Col(tx, "status"), "FAILED");
  EXPECT_EQ(Col(tx, "holds_slot"), "f");
  EXPECT_EQ(Col(fresh->Transaction.ID, "status"), "PENDING");
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages WHERE id = 'p1'"), "1");
  // Expired rows are no longer open, so a second run finds nothing and gives no slot back twice.
  EXPECT_EQ(*Run(svc_->ExpireDue(200)), 0);

  // A failed report for the expired payment changes nothing.
  auto failed = Deliver(Paid(tx, "150000", "expired"));
  ASSERT_TRUE(failed);
  // "expired" counts as a failure word, and the purchase has already failed, so there is nothing
  // left to change.
  EXPECT_EQ(failed->Status, Status::IGNORED);
  EXPECT_EQ(Balance("o1"), "");
}

TEST_F(PaymentDB, CheckoutRefusals) {
  // Enabled but not active: the dollar category has a gateway that can be named, yet none for the
  // automatic choice.
  AddGateway("INTERNATIONAL", "lemonsqueezy", "{}", "", false, true);
  // Switched off: an active manual gateway would take the automatic USD
  // choice.
  AddGateway("MANUAL", "manual", "{}", "", false);
  // Each setup breaks one condition of an otherwise purchasable package. " usd " is trimmed and
  // upper-cased, for it gets as far as the gateway choice instead of being refused as unknown. A
  // discount equal to the price leaves 0 to pay, and that is not a sale.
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
      {"discount equals price", [this] { Exec("UPDATE packages SET discount_idr = price_idr"); }, "IDR", "",
       &ErrNotPurchasable},
      {"inactive", [this] { Exec("UPDATE packages SET active = false"); }, "IDR", "", &ErrNotPurchasable},
      {"not on sale yet", [this] { Exec("UPDATE packages SET sale_start = now() + interval '1 hour'"); }, "IDR", "",
       &ErrNotPurchasable},
      {"cap full", [this] { Exec("UPDATE packages SET max_unique_buyers = 1, unique_buyer_count = 1"); }, "IDR", "",
       &ErrSlotsExhausted},
  };
  for (const auto& c : cases) {
    // Undoes the previous case before the next one sets its own obstacle, so the order of the
    // table has no influence.
    Exec(
        "UPDATE packages SET active = true, discount_idr = 10000, sale_start = NULL, max_unique_buyers = NULL, "
        "unique_buyer_count = 0");
    c.setup();
    auto r = Buy("u1", "o1", c.currency, c.provider);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(*c.want)) << c.name << ": " << r.error().message();
  }
  // Refused checkouts leave neither a transaction nor a reserved slot behind.
  EXPECT_EQ(Scalar("SELECT count(*) FROM transactions"), "0");
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages"), "0");

  // The manual gateway, named, serves any currency and makes the purchase MANUAL.
  Exec("UPDATE packages SET max_unique_buyers = NULL, unique_buyer_count = 0");
  // The manual gateway is not active at this point. Naming a provider is enough to use it; being
  // active matters for the automatic choice.
  auto manual = Buy("u1", "o1", "usd", "manual");
  ASSERT_TRUE(manual) << manual.error().message();
  EXPECT_EQ(manual->Category, sqlcgen::PaymentCategory::MANUAL);
  EXPECT_EQ(manual->Transaction.Currency, "USD");
  // The dollar price is used as it stands; the rupiah discount does not apply to it.
  EXPECT_EQ(manual->Transaction.Amount, D("10"));
  EXPECT_FALSE(manual->Transaction.CheckoutUrl.has_value());
  // No outside party issues a reference for a manual payment, so the purchase refers to itself.
  EXPECT_EQ(*manual->Transaction.ProviderReference, manual->Transaction.ID);

  // A gateway that refuses the intent leaves the transaction FAILED.
  Exec("UPDATE payment_gateway_configs SET is_active = true WHERE provider = 'manual'");
  Run(svc_->Configs().Invalidate());
  // The gateway has no settings or secrets to work with. An active manual gateway is present, but
  // a provider that was named is not replaced by another one.
  auto ls = Buy("u1", "o1", "USD", "lemonsqueezy");
  ASSERT_FALSE(ls);
  EXPECT_TRUE(ls.error().Is(ErrGatewayNotConfigured));
  // The row exists because it is written before the gateway is asked; the refusal then closes it
  // instead of leaving it PENDING.
  EXPECT_EQ(Scalar("SELECT status FROM transactions WHERE category = 'INTERNATIONAL'"), "FAILED");
}

// "Otomatis" (no provider named) takes the active gateway of the
// currency's own category, else an active manual one; with neither it
// names the currency's category.
TEST_F(PaymentDB, AutomaticGatewayChoice) {
  const std::string manual = AddGateway("MANUAL", "manual", "{}", "", true);
  const struct {
    const char* name;
    bool pakasir, manual;
    const char* currency;
    const char* want;  // the chosen provider, or "" for a refusal
  } cases[] = {
      {"rupiah through its own gateway", true, true, "IDR", "pakasir"},
      {"rupiah through manual alone", false, true, "IDR", "manual"},
      {"dollars through manual alone", false, true, "USD", "manual"},
      {"dollars with pakasir but no manual", true, false, "USD", ""},
      {"nothing active", false, false, "IDR", ""},
  };
  for (const auto& c : cases) {
    // The flags are changed straight in the table, so the cached list must be dropped before the
    // purchase below.
    Exec("UPDATE payment_gateway_configs SET is_active = " + std::string(c.pakasir ? "true" : "false") +
         " WHERE id = '" + pakasir_ + "'");
    Exec("UPDATE payment_gateway_configs SET is_active = " + std::string(c.manual ? "true" : "false") +
         " WHERE id = '" + manual + "'");
    Run(svc_->Configs().Invalidate());
    auto r = Buy("u1", "o1", c.currency, "");
    if (std::string_view(c.want).empty()) {
      // The fourth case lands here because the Pakasir gateway sits in the DOMESTIC category and
      // so does not serve dollars by itself.
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().Is(ErrNoActiveGateway)) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // Looks the provider up through the stored configuration id, since that link decides later
    // whose deliveries may settle the purchase.
    EXPECT_EQ(Scalar("SELECT g.provider FROM transactions t JOIN payment_gateway_configs g ON g.id = "
                     "t.gateway_config_id WHERE t.id = '" + r->Transaction.ID + "'"),
              c.want)
        << c.name;
    EXPECT_EQ(r->Transaction.Currency, c.currency) << c.name;
  }
}

TEST_F(PaymentDB, BypassIsAdministratorConfirmation) {
  auto co = Buy("u1", "o1");
  ASSERT_TRUE(co);
  const std::string tx = co->Transaction.ID;
  ASSERT_TRUE(Run(svc_->ExpireDue(0)));  // nothing due yet
  // The bypass has to work on a purchase that has already failed, as when a buyer paid too late by
  // another route.
  Exec("UPDATE transactions SET status = 'FAILED' WHERE id = '" + tx + "'");

  // Spaces alone do not count as a reason, and the refusal comes before anything is changed.
  auto blank = Run(svc_->Bypass(tx, "u2", "   "));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().Is(ErrReasonRequired));

  auto ok = Run(svc_->Bypass(tx, "u2", " transfer bank diterima "));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Status, sqlcgen::TransactionStatus::SUCCESS);
  EXPECT_EQ(Col(tx, "success_source"), "ADMIN_BYPASS");
  // The reason is stored trimmed, next to the administrator who gave it.
  EXPECT_EQ(Col(tx, "bypass_reason"), "transfer bank diterima");
  EXPECT_EQ(Col(tx, "bypass_admin_id"), "u2");
  EXPECT_EQ(Balance("o1"), "1000.000000");

  // A second confirmation is refused rather than quietly accepted, so one payment cannot be
  // credited by two clicks.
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
  Exec("UPDATE packages SET max_unique_buyers = 1, unique_buyer_count = 1");
  // Stands for the purchase behind the buyer count of 1 that was just set; inserting it does not
  // touch the counter.
  Insert("old", "SUCCESS");
  // Both belong to another buyer and hold no slot, so paying them would need a place that the full
  // package does not have.
  Insert("t2", "PENDING", false, false, "o2", "u2");
  Insert("t3", "PENDING", false, false, "o2", "u2");
  for (const char* tx : {"t2", "t3"}) {
    auto r = Deliver(Paid(tx));
    ASSERT_TRUE(r) << r.error().message();
    // The money has arrived but cannot be turned into a purchase within the cap, so the
    // transaction is parked for an administrator and no credit is given yet.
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

  // The fourth argument is the target package, used for a switch and empty otherwise; the last is
  // the reason.
  auto forced = Run(svc_->ResolveReview("t2", "u1", sqlcgen::TransactionResolution::FORCE_ACTIVATE, "", "disetujui"));
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(Col("t2", "status"), "SUCCESS");
  EXPECT_EQ(Col("t2", "resolution"), "FORCE_ACTIVATE");
  EXPECT_EQ(Col("t2", "resolved_by_id"), "u1");
  EXPECT_EQ(Balance("o2"), "1000.000000");
  // Forcing goes past the cap on purpose of the decision: the count is now 2 for a package limited
  // to 1, and the new buyer is still counted.
  EXPECT_EQ(Scalar("SELECT unique_buyer_count FROM packages"), "2");
  // Resolving it again is refused as already active and credits nothing,
  // so only the resolution that activated it is reported (and audited).
  auto twice = Run(svc_->ResolveReview("t2", "u1", sqlcgen::TransactionResolution::FORCE_ACTIVATE, "", "lagi"));
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrAlreadyActive)) << twice.error().message();
  // The refused attempt must not overwrite the reason of the one that took effect.
  EXPECT_EQ(Col("t2", "resolution_reason"), "disetujui");
  EXPECT_EQ(Balance("o2"), "1000.000000");

  auto refund = Run(svc_->ResolveReview("t3", "u1", sqlcgen::TransactionResolution::REFUND_MANUAL, "", "dikembalikan"));
  ASSERT_TRUE(refund) << refund.error().message();
  EXPECT_EQ(refund->Status, sqlcgen::TransactionStatus::REFUNDED);
  // A refund touches no credit, because a purchase in review had not been credited.
  EXPECT_EQ(Balance("o2"), "1000.000000");
  // A refunded transaction is never activated afterwards.
  auto late = Run(svc_->Bypass("t3", "u1", "salah klik"));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrNotPurchasable));
  // Refunding what is no longer in review is refused and changes nothing:
  // the active t2 keeps its status and its buyer slot, and t3 is not
  // refunded twice.
  struct Again {
    const char* tx;
    const Sentinel* want;
  } again[] = {{"t2", &ErrNotPurchasable}, {"t3", &ErrNotPurchasable}, {"missing", &ErrNotFound}};
  for (const auto& a : again) {
    auto r = Run(svc_->ResolveReview(a.tx, "u1", sqlcgen::TransactionResolution::REFUND_MANUAL, "", "salah"));
    ASSERT_FALSE(r) << a.tx;
    EXPECT_TRUE(r.error().Is(*a.want)) << a.tx << ": " << r.error().message();
  }
  EXPECT_EQ(Col("t2", "status"), "SUCCESS");
  EXPECT_EQ(Col("t3", "resolution_reason"), "dikembalikan");
  EXPECT_EQ(Scalar("SELECT unique_buyer_count FROM packages"), "2");
}

TEST_F(PaymentDB, ConfigStoreKeepsSecretsSealed) {
  auto list = Run(svc_->Configs().List());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  // List gives back opened secrets, while the cache entry checked next must hold only the sealed
  // text.
  EXPECT_EQ(list->at(0).WebhookSecret, kHookSecret);
  EXPECT_EQ(list->at(0).Setting("project"), "demo");

  auto cached = Run(rdb_->GetString(svc_->Configs().cacheKey()));
  ASSERT_TRUE(cached && *cached);
  // Reads the raw entry from Redis, so a secret that slipped into the cached text in the clear
  // would be seen here.
  EXPECT_EQ((*cached)->find(kHookSecret), std::string::npos) << **cached;
  EXPECT_NE((*cached)->find("enc:v1:"), std::string::npos) << **cached;

  // A secret sealed under another key: listed without secrets, not usable
  // for webhooks, whose deliveries are refused as this server's fault (the
  // gateway sends them again) rather than as an unknown provider.
  auto other = crypto::ParseKeyring("v1:ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100", "v1").value();
  // The other key carries the same version label, so the value looks right and fails only on
  // opening. The settings become JSON null at the same time, which makes the later SettingInt call
  // show that its fallback of 300 is used when there is no object to look in.
  Exec("UPDATE payment_gateway_configs SET webhook_secret_encrypted = '" + other.Encrypt("x").value() +
            "', config = 'null'");
  Run(svc_->Configs().Invalidate());
  list = Run(svc_->Configs().List());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).WebhookSecret, "");
  EXPECT_EQ(list->at(0).SettingInt("signature_tolerance_seconds", 300), 300);
  // The provider is found, but none of its configurations is usable and the reason is handed over
  // separately. That lets a caller tell a broken secret from a provider that does not exist.
  auto by = Run(svc_->Configs().ByProvider("pakasir"));
  ASSERT_TRUE(by) << by.error().message();
  EXPECT_TRUE(by->Usable.empty());
  ASSERT_TRUE(by->Unreadable.has_value());
  EXPECT_TRUE(by->Unreadable->Is(ErrGatewaySecretUnreadable));
  // The error answers to both sentinels, so code that only knows the general one still recognises
  // it.
  EXPECT_TRUE(by->Unreadable->Is(ErrGatewayNotConfigured));
  auto hook = Deliver(Paid("t1"));
  ASSERT_FALSE(hook);
  EXPECT_TRUE(hook.error().Is(ErrGatewaySecretUnreadable)) << hook.error().message();
  // Nothing is logged for a delivery refused this way. A record would claim the event, and the
  // gateway's retry would then count as a repeat.
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events"), "0");
  // Switched off, it is none of the deliveries' business.
  Exec("UPDATE payment_gateway_configs SET enabled = false");
  Run(svc_->Configs().Invalidate());
  by = Run(svc_->Configs().ByProvider("pakasir"));
  ASSERT_FALSE(by);
  EXPECT_TRUE(by.error().Is(ErrUnknownProvider));
  Exec("UPDATE payment_gateway_configs SET enabled = true");

  // An undecodable cache entry is replaced from the table.
  ASSERT_TRUE(Run(rdb_->SetString(svc_->Configs().cacheKey(), "not json", std::chrono::seconds(60))));
  list = Run(svc_->Configs().List());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);
}

// Every status a transaction can have, met by every event that can reach
// it: a paid and a failed delivery, an administrator's bypass, each review
// resolution and the expiry job. The transaction is u1's purchase of p1
// (credit 1000), holding a buyer slot while it is open or in review; p2
// (credit 3000) is the switch target.
TEST_F(PaymentDB, EveryStatusMeetsEveryEvent) {
  // Has no buyer cap, so a switch to it is not stopped by a full package.
  Exec("INSERT INTO packages (id, title, price_idr, credit_amount) VALUES ('p2', 'Paket Besar', 400000, 3000)");
  using R = sqlcgen::TransactionResolution;
  // Turns every kind of call into one short text, so deliveries, administrator actions and the
  // expiry job fit a single outcome column.
  struct Event {
    const char* name;
    std::function<std::string(PaymentDB*, const std::string&)> run;  // the outcome
  };
  // Names the sentinel an error matches. Anything unexpected keeps its message, so a wrong error
  // shows up readably in the comparison.
  auto sentinel = [](const Error& e) -> std::string {
    for (auto [s, name] : {std::pair{&ErrAlreadyActive, "AlreadyActive"}, std::pair{&ErrNotPurchasable, "NotPurchasable"},
                           std::pair{&ErrNeedsReview, "NeedsReview"}, std::pair{&ErrNotFound, "NotFound"}}) {
      if (e.Is(*s)) return name;
    }
    return "error: " + e.message();
  };
  // The helper is captured by copy, because these lambdas are copied on into the map of events.
  auto admin = [sentinel](const Result<sqlcgen::Transaction>& r) { return r ? std::string("ok") : sentinel(r.error()); };
  auto hook = [](const Result<WebhookResult>& r) {
    return r ? std::string(sqlcgen::ToString(r->Status)) : "error: " + r.error().message();
  };
  const std::map<std::string, Event> events = {
      {"paid", {"paid", [hook](PaymentDB* t, const std::string& tx) { return hook(t->Deliver(Paid(tx))); }}},
      {"failed",
       {"failed", [hook](PaymentDB* t, const std::string& tx) { return hook(t->Deliver(Paid(tx, "150000", "expired"))); }}},
      {"bypass", {"bypass", [admin](PaymentDB* t, const std::string& tx) {
                    return admin(t->Run(t->svc_->Bypass(tx, "u2", "transfer diterima")));
                  }}},
      {"force", {"force", [admin](PaymentDB* t, const std::string& tx) {
                   return admin(t->Run(t->svc_->ResolveReview(tx, "u2", R::FORCE_ACTIVATE, "", "disetujui")));
                 }}},
      {"switch", {"switch", [admin](PaymentDB* t, const std::string& tx) {
                    return admin(t->Run(t->svc_->ResolveReview(tx, "u2", R::SWITCH_PACKAGE, "p2", "ganti paket")));
                  }}},
      {"refund", {"refund", [admin](PaymentDB* t, const std::string& tx) {
                    return admin(t->Run(t->svc_->ResolveReview(tx, "u2", R::REFUND_MANUAL, "", "dikembalikan")));
                  }}},
      {"expiry", {"expiry", [](PaymentDB* t, const std::string&) {
                    auto n = t->Run(t->svc_->ExpireDue(0));
                    return n ? "expired " + std::to_string(*n) : "error: " + n.error().message();
                  }}},
  };
  // Each row starts from a fresh transaction in the given status. Two rows show the idea: SUCCESS
  // + paid only marks the purchase late, with no balance because the inserted row never credited
  // one; ADMIN_REVIEW + switch credits p2's 3000, counts the buyer there ("0/1") and frees the
  // slot on p1.
  struct Case {
    const char* status;
    const char* event;
    const char* outcome;
    const char* after;
    const char* balance;  // of o1
    bool slot;            // still holds its slot on p1
    bool late;
    const char* buyers;  // unique buyers of p1 and p2
  } cases[] = {
      // clang-format off
      {"PENDING", "paid", "PROCESSED", "SUCCESS", "1000.000000", false, false, "1/0"},
      {"PENDING", "failed", "PROCESSED", "FAILED", "", false, false, "0/0"},
      {"PENDING", "bypass", "ok", "SUCCESS", "1000.000000", false, false, "1/0"},
      {"PENDING", "force", "ok", "SUCCESS", "1000.000000", false, false, "1/0"},
      {"PENDING", "switch", "NotPurchasable", "PENDING", "", true, false, "0/0"},
      {"PENDING", "refund", "NotPurchasable", "PENDING", "", true, false, "0/0"},
      {"PENDING", "expiry", "expired 1", "FAILED", "", false, false, "0/0"},
      {"CHECKING", "paid", "PROCESSED", "SUCCESS", "1000.000000", false, false, "1/0"},
      {"CHECKING", "failed", "PROCESSED", "FAILED", "", false, false, "0/0"},
      {"CHECKING", "bypass", "ok", "SUCCESS", "1000.000000", false, false, "1/0"},
      {"CHECKING", "force", "ok", "SUCCESS", "1000.000000", false, false, "1/0"},
      {"CHECKING", "switch", "NotPurchasable", "CHECKING", "", true, false, "0/0"},
      {"CHECKING", "refund", "NotPurchasable", "CHECKING", "", true, false, "0/0"},
      {"CHECKING", "expiry", "expired 1", "FAILED", "", false, false, "0/0"},
      {"SUCCESS", "paid", "LATE_PAID", "SUCCESS", "", false, true, "0/0"},
      {"SUCCESS", "failed", "IGNORED", "SUCCESS", "", false, false, "0/0"},
      {"SUCCESS", "bypass", "AlreadyActive", "SUCCESS", "", false, false, "0/0"},
      {"SUCCESS", "force", "AlreadyActive", "SUCCESS", "", false, false, "0/0"},
      {"SUCCESS", "switch", "NotPurchasable", "SUCCESS", "", false, false, "0/0"},
      {"SUCCESS", "refund", "NotPurchasable", "SUCCESS", "", false, false, "0/0"},
      {"SUCCESS", "expiry", "expired 0", "SUCCESS", "", false, false, "0/0"},
      {"FAILED", "paid", "PROCESSED", "SUCCESS", "1000.000000", false, true, "1/0"},
      {"FAILED", "failed", "IGNORED", "FAILED", "", false, false, "0/0"},
      {"FAILED", "bypass", "ok", "SUCCESS", "1000.000000", false, false, "1/0"},
      {"FAILED", "force", "ok", "SUCCESS", "1000.000000", false, true, "1/0"},
      {"FAILED", "switch", "NotPurchasable", "FAILED", "", false, false, "0/0"},
      {"FAILED", "refund", "NotPurchasable", "FAILED", "", false, false, "0/0"},
      {"FAILED", "expiry", "expired 0", "FAILED", "", false, false, "0/0"},
      {"ADMIN_REVIEW", "paid", "PROCESSED", "SUCCESS", "1000.000000", false, true, "1/0"},
      {"ADMIN_REVIEW", "failed", "IGNORED", "ADMIN_REVIEW", "", true, true, "0/0"},
      {"ADMIN_REVIEW", "bypass", "ok", "SUCCESS", "1000.000000", false, true, "1/0"},
      {"ADMIN_REVIEW", "force", "ok", "SUCCESS", "1000.000000", false, true, "1/0"},
      {"ADMIN_REVIEW", "switch", "ok", "SUCCESS", "3000.000000", false, true, "0/1"},
      {"ADMIN_REVIEW", "refund", "ok", "REFUNDED", "", false, true, "0/0"},
      {"ADMIN_REVIEW", "expiry", "expired 0", "ADMIN_REVIEW", "", true, true, "0/0"},
      {"REFUNDED", "paid", "IGNORED", "REFUNDED", "", false, true, "0/0"},
      {"REFUNDED", "failed", "IGNORED", "REFUNDED", "", false, true, "0/0"},
      {"REFUNDED", "bypass", "NotPurchasable", "REFUNDED", "", false, true, "0/0"},
      {"REFUNDED", "force", "NotPurchasable", "REFUNDED", "", false, true, "0/0"},
      {"REFUNDED", "switch", "NotPurchasable", "REFUNDED", "", false, true, "0/0"},
      {"REFUNDED", "refund", "NotPurchasable", "REFUNDED", "", false, true, "0/0"},
      {"REFUNDED", "expiry", "expired 0", "REFUNDED", "", false, true, "0/0"},
      // clang-format on
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.status) + " + " + c.event;
    // Packages are kept, so their counters are reset one by one below.
    Exec("TRUNCATE webhook_events, transactions, user_credit_balances CASCADE");
    const std::string st = c.status;
    // These statuses are the ones that hold a slot in this table. The same flag sets the row's
    // holds_slot and the package's reserved_slots, since Insert does not keep the two in step.
    const bool open = st == "PENDING" || st == "CHECKING" || st == "ADMIN_REVIEW";
    const bool late = st == "ADMIN_REVIEW" || st == "REFUNDED";
    Exec(open ? "UPDATE packages SET max_unique_buyers = 5, unique_buyer_count = 0, reserved_slots = 1 WHERE id = 'p1'"
              : "UPDATE packages SET max_unique_buyers = 5, unique_buyer_count = 0, reserved_slots = 0 WHERE id = 'p1'");
    Exec("UPDATE packages SET unique_buyer_count = 0 WHERE id = 'p2'");
    // The position in the table gives each case an id of its own, so events of different cases
    // cannot be mistaken for each other.
    const std::string tx = "t" + std::to_string(&c - cases);
    Insert(tx, st, open, late);

    EXPECT_EQ(events.at(c.event).run(this, tx), c.outcome) << name;
    EXPECT_EQ(Col(tx, "status"), c.after) << name;
    EXPECT_EQ(Balance("o1"), c.balance) << name;
    EXPECT_EQ(Col(tx, "holds_slot"), c.slot ? "t" : "f") << name;
    // The counter must follow the row: 1 while the transaction still holds its slot, 0 once it has
    // ended, whatever ended it.
    EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages WHERE id = 'p1'"), c.slot ? "1" : "0") << name;
    EXPECT_EQ(Col(tx, "late_arrival"), c.late ? "t" : "f") << name;
    // Joins the counts of p1 and p2 in id order, so "0/1" means that only p2 gained a buyer.
    EXPECT_EQ(Scalar("SELECT string_agg(unique_buyer_count::text, '/' ORDER BY id) FROM packages"), c.buyers) << name;
  }
}

// A delivery whose settling fails gives its claim back with everything
// else, so the gateway's retry is settled instead of being a DUPLICATE.
TEST_F(PaymentDB, FailedDeliveryIsSettledByItsRetry) {
  // Deterministic: a paid transaction with credit but no workspace fails.
  Exec("UPDATE packages SET max_unique_buyers = 5, reserved_slots = 1");
  Insert("t1", "PENDING", true);
  // With no organisation there is nowhere to put the credit. The failure therefore comes in the
  // middle of settling, after the event has been claimed.
  Exec("UPDATE transactions SET organization_id = NULL");
  auto failed = Deliver(Paid("t1"));
  // A real error and not an IGNORED result: the caller must be able to ask for the delivery again.
  ASSERT_FALSE(failed);
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events"), "0");
  EXPECT_EQ(Col("t1", "status"), "PENDING");
  // The slot comes back together with the status, so the purchase is as payable as before.
  EXPECT_EQ(Col("t1", "holds_slot"), "t");
  Exec("UPDATE transactions SET organization_id = 'o1'");
  auto retry = Deliver(Paid("t1"));
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_EQ(retry->Status, Status::PROCESSED) << retry->Message;
  EXPECT_EQ(Balance("o1"), "1000.000000");

  // A deadlock: a second session holds o1's balance row, the delivery waits
  // for it while holding the transaction, then that session asks for the
  // transaction. The database ends the delivery, which waited first.
  Insert("t2", "PENDING");
  // Needs a session of its own: the fixture's session has to stay free for LockWaiters to query
  // while this one holds the lock.
  Holder h(db_->url());
  h.Exec("BEGIN");
  // The row exists because the retry above credited o1. FOR UPDATE on a missing row would lock
  // nothing and the delivery would not wait.
  h.Exec("SELECT 1 FROM user_credit_balances WHERE organization_id = 'o1' FOR UPDATE");
  auto victim = Run([](PaymentDB* self, Holder* holder) -> Task<Result<WebhookResult>> {
    WebhookRequest req;
    const std::string body = Paid("t2");
    req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(kHookSecret, body)));
    req.Body = body;
    std::vector<Task<Result<WebhookResult>>> both;
    both.push_back(self->svc_->HandleWebhook("pakasir", std::move(req)));
    // The pointers are passed as parameters and not captured. The lambda object is gone at the end
    // of this statement while the coroutine runs on, and parameters live in the coroutine's frame
    // where captures would dangle.
    both.push_back([](PaymentDB* s, Holder* hold) -> Task<Result<WebhookResult>> {
      co_await s->LockWaiters(1);
      // Sent without waiting. A blocking call would hold up this thread until the deadlock is
      // resolved, and the delivery's own coroutine could not go on.
      hold->Send("SELECT 1 FROM transactions WHERE id = 't2' FOR UPDATE");
      // Exists only to give both tasks the same type; the result is dropped and the delivery's is
      // returned.
      co_return Fail("holder");
    }(self, holder));
    auto results = co_await qv::testing::All(std::move(both));
    co_return std::move(results[0]);
  }(this, &h));
  ASSERT_FALSE(victim);
  EXPECT_NE(victim.error().message().find("deadlock"), std::string::npos) << victim.error().message();
  // With the delivery rolled back, its lock on the transaction is released and the waiting
  // statement succeeds.
  EXPECT_EQ(h.Finish(), "");
  // Must come before the retry below, which needs both rows this session has locked.
  h.Exec("ROLLBACK");
  auto settled = Deliver(Paid("t2"));
  ASSERT_TRUE(settled) << settled.error().message();
  EXPECT_EQ(settled->Status, Status::PROCESSED) << settled->Message;
  // Two purchases of 1000 each, t1 and t2; the delivery that was ended added nothing.
  EXPECT_EQ(Balance("o1"), "2000.000000");
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events"), "2");
}

// A review switch and a paid delivery of the same package and workspace
// take their locks in one order; neither fails.
TEST_F(PaymentDB, SwitchAndPaidDeliveryOfOnePackageNeverDeadlock) {
  Exec("INSERT INTO packages (id, title, price_idr, credit_amount) VALUES ('p2', 'Paket Besar', 400000, 3000)");
  Exec("UPDATE packages SET max_unique_buyers = 5, reserved_slots = 1 WHERE id = 'p1'");
  // The balance row is created up front so that there is something to lock; both operations have
  // to pass through it.
  Exec("INSERT INTO user_credit_balances (id, user_id, organization_id) VALUES ('b2', 'u2', 'o2')");
  // Holds the one reserved slot set above, which the switch to p2 has to give back.
  Insert("review", "ADMIN_REVIEW", true, true, "o2", "u2");
  Insert("paid", "PENDING", false, false, "o2", "u2");
  Holder h(db_->url());
  h.Exec("BEGIN");
  h.Exec("SELECT 1 FROM user_credit_balances WHERE organization_id = 'o2' FOR UPDATE");
  auto results = Run([](PaymentDB* self, Holder* holder) -> Task<std::vector<std::string>> {
    std::vector<Task<std::string>> steps;
    // Both steps return text, the error message included, so a deadlock would show its own wording
    // in the comparison below.
    steps.push_back([](PaymentDB* s) -> Task<std::string> {
      auto r = co_await s->svc_->ResolveReview("review", "u1", sqlcgen::TransactionResolution::SWITCH_PACKAGE, "p2",
                                               "ganti paket");
      co_return r ? std::string("ok") : r.error().message();
    }(self));
    steps.push_back([](PaymentDB* s, Holder* hold) -> Task<std::string> {
      // The switch waits for the balance; the delivery starts behind it,
      // then the balance is let go.
      co_await s->LockWaiters(1);
      WebhookRequest req;
      const std::string body = Paid("paid");
      req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(kHookSecret, body)));
      req.Body = body;
      std::vector<Task<std::string>> inner;
      // The request is taken by value, so it belongs to the inner coroutine and does not depend on
      // the outer one's local variable.
      inner.push_back([](PaymentDB* s2, WebhookRequest rq) -> Task<std::string> {
        auto r = co_await s2->svc_->HandleWebhook("pakasir", std::move(rq));
        co_return r ? std::string(sqlcgen::ToString(r->Status)) : r.error().message();
      }(s, std::move(req)));
      inner.push_back([](PaymentDB* s2, Holder* h2) -> Task<std::string> {
        // Two waiters mean that the switch and the delivery are both blocked now. Letting go
        // earlier could let the switch finish first, and the order of their locks would go
        // untested.
        co_await s2->LockWaiters(2);
        h2->Exec("ROLLBACK");
        co_return "";
      }(s, hold));
      auto out = co_await qv::testing::All(std::move(inner));
      co_return out[0];
    }(self, holder));
    co_return co_await qv::testing::All(std::move(steps));
  }(this, &h));
  EXPECT_EQ(results.at(0), "ok");
  EXPECT_EQ(results.at(1), "PROCESSED");
  EXPECT_EQ(Col("review", "status"), "SUCCESS");
  EXPECT_EQ(Col("review", "package_id"), "p2");
  EXPECT_EQ(Col("paid", "status"), "SUCCESS");
  // 3000 for the switch to p2 plus 1000 for the paid purchase of p1.
  EXPECT_EQ(Balance("o2"), "4000.000000");
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages WHERE id = 'p1'"), "0");
}

// Expiry fails only what is still unpaid: a payment held for review while
// the job ran stays in review.
TEST_F(PaymentDB, ExpirySparesWhatWentToReviewMeanwhile) {
  Exec("UPDATE packages SET max_unique_buyers = 5, reserved_slots = 1");
  Insert("t1", "PENDING", true);
  Holder h(db_->url());
  h.Exec("BEGIN");
  // Left uncommitted, so other sessions still see t1 as PENDING while its row is locked. The
  // expiry job therefore picks it up and then has to wait for it.
  h.Exec("UPDATE transactions SET status = 'ADMIN_REVIEW', late_arrival = true WHERE id = 't1'");
  auto n = Run([](PaymentDB* self, Holder* holder) -> Task<Result<std::int64_t>> {
    std::vector<Task<Result<std::int64_t>>> both;
    both.push_back(self->svc_->ExpireDue(0));
    both.push_back([](PaymentDB* s, Holder* hold) -> Task<Result<std::int64_t>> {
      co_await s->LockWaiters(1);
      // Only now does the new status become visible. The job has to look at it again once it gets
      // the row; acting on what it read before would fail a payment under review.
      hold->Exec("COMMIT");
      co_return 0;
    }(self, holder));
    auto out = co_await qv::testing::All(std::move(both));
    co_return std::move(out[0]);
  }(this, &h));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(Col("t1", "status"), "ADMIN_REVIEW");
  // The slot belongs to the review until it is resolved, so the job must not return it either.
  EXPECT_EQ(Col("t1", "holds_slot"), "t");
}

// A paid delivery credits only what it pays for in full.
TEST_F(PaymentDB, PaidDeliveryMustCarryTheAmount) {
  // The bodies carry "T" where the transaction id goes, so the table can be written before the ids
  // exist. The refused rows show that an absent, null or unreadable amount is not taken as
  // agreement; 150000.004 passes because it equals the price when rounded to the cent.
  struct Case {
    const char* name;
    std::string body;
    Status want;
  } cases[] = {
      {"zero", R"({"order_id":"T","status":"completed","amount":0})", Status::IGNORED},
      {"null", R"({"order_id":"T","status":"completed","amount":null})", Status::IGNORED},
      {"missing", R"({"order_id":"T","status":"completed"})", Status::IGNORED},
      {"negative", R"({"order_id":"T","status":"completed","amount":-150000})", Status::IGNORED},
      {"unreadable", R"({"order_id":"T","status":"completed","amount":"banyak"})", Status::IGNORED},
      {"a cent short", R"({"order_id":"T","status":"completed","amount":149999.99})", Status::IGNORED},
      {"in full, as text", R"({"order_id":"T","status":"completed","amount":"150000.004"})", Status::PROCESSED},
  };
  for (const auto& c : cases) {
    const std::string tx = "t" + std::to_string(&c - cases);
    Insert(tx, "PENDING");
    std::string body = c.body;
    // Replaces the three characters of the quoted T. Every body in the table contains it, so find
    // cannot come back empty.
    body.replace(body.find("\"T\""), 3, "\"" + tx + "\"");
    auto r = Deliver(body);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Status, c.want) << c.name << ": " << r->Message;
    // An ignored delivery leaves the purchase open, still payable by a correct one.
    EXPECT_EQ(Col(tx, "status"), c.want == Status::PROCESSED ? "SUCCESS" : "PENDING") << c.name;
  }
  // Seven purchases were inserted and one was paid in full.
  EXPECT_EQ(Balance("o1"), "1000.000000");
}

// A delivery settles only a payment made through the configuration whose
// secret signed it: not another provider's, not another configuration's of
// the same provider (a sandbox project, a second account), and nothing
// through a configuration that is switched off.
TEST_F(PaymentDB, DeliverySettlesOnlyItsOwnConfigurationsPurchase) {
  // Both flags are off, so its secret must not verify anything even though it is stored properly.
  const std::string sandbox =
      AddGateway("INTERNATIONAL", "pakasir", R"({"project":"sandbox"})", "sandbox-secret", false, false);
  // Placed in another category because a category has a single active gateway; it is a second
  // account of the same provider.
  const std::string second = AddGateway("MANUAL", "pakasir", R"({"project":"second"})", "second-secret", true);
  Insert("live", "PENDING");  // through the active configuration, project demo
  Insert("own", "PENDING");
  Exec("UPDATE transactions SET gateway_config_id = '" + second + "' WHERE id = 'own'");
  auto paid = [](const std::string& tx, const std::string& project) {
    return R"({"order_id":")" + tx + R"(","status":"completed","amount":150000,"project":")" + project + R"("})";
  };
  // Order matters: each purchase is first claimed through a wrong configuration and later paid
  // through its own. That the last two are PROCESSED also shows that an event refused for one
  // configuration does not block the same order and status under another.
  struct Case {
    const char* name;
    std::string body;
    std::string secret;
    Status want;
  } cases[] = {
      {"disabled sandbox signs a live order", paid("live", "sandbox"), "sandbox-secret", Status::INVALID_SIGNATURE},
      {"second configuration signs the first's order", paid("live", "second"), "second-secret", Status::IGNORED},
      {"first configuration signs the second's order", paid("own", "demo"), kHookSecret, Status::IGNORED},
      {"second configuration signs its own order", paid("own", "second"), "second-secret", Status::PROCESSED},
      {"first configuration signs its own order", paid("live", "demo"), kHookSecret, Status::PROCESSED},
  };
  for (const auto& c : cases) {
    auto r = Deliver(c.body, c.secret);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Status, c.want) << c.name << ": " << r->Message;
  }
  EXPECT_EQ(Col("live", "status"), "SUCCESS");
  EXPECT_EQ(Col("own", "status"), "SUCCESS");
  EXPECT_EQ(Balance("o1"), "2000.000000");

  // An event recorded before events were claimed per configuration (under
  // its bare id) is still a repeat when the gateway sends it again.
  Insert("before", "SUCCESS");
  // The event id is the bare "order:status" that the delivery below produces, without any mark of
  // the configuration.
  Exec("INSERT INTO webhook_events (id, provider, event_id, type, status, transaction_id) VALUES "
       "('legacy', 'pakasir', 'before:completed', 'pakasir.completed', 'PROCESSED', 'before')");
  auto legacy = Deliver(paid("before", "demo"));
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_EQ(legacy->Status, Status::DUPLICATE) << legacy->Message;
  // As a duplicate it stops before the transaction is looked at, so a purchase already active is
  // not marked late.
  EXPECT_EQ(Col("before", "late_arrival"), "f");

  // Switched off, a configuration verifies nothing: its deliveries are
  // refused (and so retried by the gateway) until it is switched on again.
  Insert("later", "PENDING");
  // Switches off every configuration, so no secret is left to check the signature against.
  Exec("UPDATE payment_gateway_configs SET enabled = false, is_active = false");
  Run(svc_->Configs().Invalidate());
  auto off = Deliver(paid("later", "demo"));
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->Status, Status::INVALID_SIGNATURE) << off->Message;
  EXPECT_EQ(Col("later", "status"), "PENDING");
  EXPECT_NE(sandbox, "");
}

// Lemon Squeezy orders as its webhooks carry them: the purchase is held to
// its pre-tax price in dollars whatever the buyer paid in and whatever tax
// was added, test-mode and live never meet, and the signed event name is
// the event.
TEST_F(PaymentDB, LemonSqueezyOrdersSettleOnTheirDollarSubtotal) {
  // Two configurations of one provider that differ in secret and mode. Which one handles a
  // delivery follows from the secret that verifies it.
  const std::string live = AddGateway("INTERNATIONAL", "lemonsqueezy", R"({"test_mode":false})", "ls-live", true);
  const std::string test = AddGateway("MANUAL", "lemonsqueezy", R"({"test_mode":true})", "ls-test", true);
  // The purchase costs 3 dollars, so the figure to reach is a subtotal of 300 cents. Paid in
  // pounds, 240 pence at a rate of 1.25 are those 300 cents; without a dollar figure, 300 pence
  // must not pass for them. A total of 360 alone does not count either, since it includes tax.
  struct Case {
    const char* name;
    // Points at the configuration the purchase was made through, which need not be the one whose
    // secret signs the delivery.
    const std::string* config;
    const char* secret;
    std::string attrs;  // the order's attributes
    std::string meta;   // more members of meta
    const char* header;  // X-Event-Name, or nullptr
    Status want;
    const char* after;
  } cases[] = {
      {"$3.00 with VAT", &live, "ls-live",
       R"("currency":"USD","subtotal":300,"tax":60,"total":360,"subtotal_usd":300,"tax_usd":60,"total_usd":360)", "",
       nullptr, Status::PROCESSED, "SUCCESS"},
      {"paid in pounds", &live, "ls-live",
       R"("currency":"GBP","currency_rate":"1.25","subtotal":240,"tax":48,"total":288,"subtotal_usd":300,"tax_usd":60,"total_usd":360)",
       "", nullptr, Status::PROCESSED, "SUCCESS"},
      {"pounds without a dollar figure", &live, "ls-live", R"("currency":"GBP","subtotal":300,"total":300)", "",
       nullptr, Status::IGNORED, "PENDING"},
      {"no currency", &live, "ls-live", R"("subtotal":300,"total":300)", "", nullptr, Status::IGNORED, "PENDING"},
      {"a currency that is no code", &live, "ls-live", R"("currency":"U$D","subtotal":300,"total":300)", "", nullptr,
       Status::IGNORED, "PENDING"},
      {"the tax-inclusive total only", &live, "ls-live", R"("currency":"USD","total":360,"total_usd":360)", "",
       nullptr, Status::IGNORED, "PENDING"},
      {"a cent short", &live, "ls-live", R"("currency":"USD","subtotal":299,"total":359,"subtotal_usd":299)", "",
       nullptr, Status::IGNORED, "PENDING"},
      {"test mode on a live configuration", &live, "ls-live",
       R"("currency":"USD","subtotal":300,"total":300,"subtotal_usd":300)", R"(,"test_mode":true)", nullptr,
       Status::IGNORED, "PENDING"},
      {"live on a test configuration", &test, "ls-test",
       R"("currency":"USD","subtotal":300,"total":300,"subtotal_usd":300)", R"(,"test_mode":false)", nullptr,
       Status::IGNORED, "PENDING"},
      {"test mode on a test configuration", &test, "ls-test",
       R"("currency":"USD","subtotal":300,"total":300,"subtotal_usd":300)", R"(,"test_mode":true)", nullptr,
       Status::PROCESSED, "SUCCESS"},
      {"a Pakasir purchase", &pakasir_, "ls-live", R"("currency":"USD","subtotal":300,"total":300,"subtotal_usd":300)",
       "", nullptr, Status::IGNORED, "PENDING"},
      {"an unsigned header names another event", &live, "ls-live",
       R"("currency":"USD","subtotal":300,"total":300,"subtotal_usd":300)", "", "order_refunded", Status::PROCESSED,
       "SUCCESS"},
  };
  for (const auto& c : cases) {
    const std::string tx = "ls" + std::to_string(&c - cases);
    Insert(tx, "PENDING");
    // Insert writes a rupiah purchase through the Pakasir gateway, so the row is turned into a
    // dollar one before the delivery.
    Exec("UPDATE transactions SET gateway_config_id = '" + *c.config +
         "', currency = 'USD', amount = 3, category = 'INTERNATIONAL' WHERE id = '" + tx + "'");
    // The purchase is named in the custom data that travels with the order. The extra meta members
    // start with a comma of their own, so an empty text leaves the JSON valid.
    const std::string body = R"({"meta":{"event_name":"order_created","custom_data":{"transaction_id":")" + tx +
                             R"("})" + c.meta + R"(},"data":{"type":"orders","id":")" + tx +
                             R"(","attributes":{"status":"paid",)" + c.attrs + R"(}}})";
    WebhookRequest req;
    req.Header.Add("X-Signature", crypto::EncodeHex(crypto::HMACSHA256(c.secret, body)));
    // The header lies outside the signature. In the one case that sets it, it claims a refund
    // while the signed body says order_created, and the body wins.
    if (c.header != nullptr) req.Header.Add("X-Event-Name", c.header);
    req.Body = body;
    auto r = Run(svc_->HandleWebhook("lemonsqueezy", std::move(req)));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Status, c.want) << c.name << ": " << r->Message;
    EXPECT_EQ(Col(tx, "status"), c.after) << c.name;
  }
}

// What a public endpoint writes for a body it cannot trust is bounded in
// stored bytes and always storable, and an unsigned body is refused before
// it is read; a signed body the log cannot hold as it came is kept as its
// text and still settles its payment.
TEST_F(PaymentDB, DeliveriesTheLogCannotHoldAsTheyCame) {
  // The padding brings the body to 524273 bytes, just under 512 KiB.
  std::string big = R"({"order_id":"T","pad":")" + std::string(512 * 1024 - 40, 'x') + R"("})";
  struct Case {
    const char* name;
    std::string body;
    bool sign;
    Status want;
    const char* payload;  // what the log keeps, as JSON text; nullptr: only its size is checked
  } cases[] = {
      {"large unsigned JSON", big, false, Status::INVALID_SIGNATURE, nullptr},
      {"unsigned control characters", std::string(6000, '\x01'), false, Status::INVALID_SIGNATURE, nullptr},
      {"unsigned broken JSON", R"({"order_id":"T","status":)", false, Status::INVALID_SIGNATURE, nullptr},
      {"unsigned text with a NUL byte", std::string("order\0id", 8), false, Status::INVALID_SIGNATURE,
       "\"order\xEF\xBF\xBDid\""},
      {"unsigned JSON with \\u0000", R"({"order_id":"t1\u0000"})", false, Status::INVALID_SIGNATURE,
       R"("{\"order_id\":\"t1\\u0000\"}")"},
      {"signed JSON with \\u0000", R"({"order_id":"T","status":"completed","amount":150000,"note":"\u0000"})", true,
       Status::PROCESSED, R"("{\"order_id\":\"T\",\"status\":\"completed\",\"amount\":150000,\"note\":\"\\u0000\"}")"},
      {"signed JSON with a lone surrogate", R"({"order_id":"T","status":"completed","amount":150000,"n":"\udc00"})",
       true, Status::PROCESSED, nullptr},
      {"signed JSON with a number past numeric", R"({"order_id":"T","status":"completed","amount":150000,"n":1e999999})",
       true, Status::PROCESSED, nullptr},
      {"signed JSON with a Latin-1 byte", "{\"order_id\":\"T\",\"status\":\"completed\",\"amount\":150000,\"name\":\"Jos\xe9\"}",
       true, Status::PROCESSED, nullptr},
      {"unsigned invalid UTF-8", "{\"order_id\":\"\xff\xfe\"}", false, Status::INVALID_SIGNATURE, nullptr},
  };
  for (const auto& c : cases) {
    // Leaves one row at most per case, so the queries below need no filter.
    Exec("TRUNCATE webhook_events");
    const std::string tx = "t" + std::to_string(&c - cases);
    Insert(tx, "PENDING");
    std::string body = c.body;
    std::string payload = c.payload != nullptr ? c.payload : "";
    // The id goes into the body and into the expected log text. The second search covers a body
    // kept as a JSON string, where the quotes around T are escaped and the match is five
    // characters long.
    for (std::string* text : {&body, &payload}) {
      if (auto at = text->find("\"T\""); at != std::string::npos) text->replace(at, 3, "\"" + tx + "\"");
      if (auto at = text->find("\\\"T\\\""); at != std::string::npos) text->replace(at, 5, "\\\"" + tx + "\\\"");
    }
    auto r = Deliver(body, c.sign ? kHookSecret : "not-the-secret");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Status, c.want) << c.name << ": " << r->Message;
    // A signed body settles its payment even if the log must keep it in another form; being hard
    // to store is no reason to lose a payment.
    EXPECT_EQ(Col(tx, "status"), c.sign ? "SUCCESS" : "PENDING") << c.name;
    EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events"), "1") << c.name;
    if (!c.sign) {
      EXPECT_LE(std::stoi(Scalar("SELECT octet_length(payload::text) FROM webhook_events")), 4096) << c.name;
    }
    if (c.payload != nullptr) {
      EXPECT_EQ(Scalar("SELECT payload::text FROM webhook_events"), payload) << c.name;
    }
  }
}

// A time of payment no calendar holds is left out: the payment counts as
// made now.
TEST_F(PaymentDB, PaymentTimePastAnyCalendarFallsBackToNow) {
  Insert("t1", "PENDING");
  // The largest 64-bit integer reads as a number but not as a time, so only the payment time is
  // dropped and the delivery goes on.
  auto r = Deliver(R"({"order_id":"t1","status":"completed","amount":150000,"completed_at":"9223372036854775807"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, Status::PROCESSED) << r->Message;
  // A window of 60 seconds on either side of now allows for a slow run without letting a
  // wrapped-around date through.
  EXPECT_EQ(Col("t1", "abs(extract(epoch FROM paid_at - now())) < 60"), "t");
}

// Administrators' changes of the gateways never leave a category with two
// active ones.
TEST_F(PaymentDB, OneActiveGatewayPerCategory) {
  // Removes the fixture's own gateway, so the category starts out empty.
  Exec("TRUNCATE payment_gateway_configs CASCADE");
  // Asks for an active gateway each time. The service decides otherwise for the second and third,
  // because the category already has one by then.
  auto make = [&](const char* provider, bool enabled) {
    const sqlcgen::CreateGatewayConfigParams p{id::New(), sqlcgen::PaymentCategory::DOMESTIC, provider, provider, true,
                                               enabled, "{}", std::nullopt, std::nullopt};
    auto row = Run(svc_->Configs().Create(p));
    EXPECT_TRUE(row) << row.error().message();
    return row ? row->ID : std::string();
  };
  const std::string a = make("pakasir", true);
  const std::string b = make("lemonsqueezy", true);
  const std::string c = make("manual", true);
  auto active = [&] {
    // Aggregates over no rows, so it reads "NULL" when nothing is active, and would list two names
    // if the rule were broken.
    return Scalar("SELECT string_agg(provider, ',') FROM payment_gateway_configs WHERE is_active");
  };
  EXPECT_EQ(active(), "pakasir");  // the first usable one of the category
  for (int round = 0; round < 12; ++round) {
    std::vector<Task<Result<ConfigStore::Change>>> all;
    // Three activations compete in each round. All have to succeed, but which one ends up active
    // depends on their order, so only the count is checked.
    for (const auto& id : {a, b, c}) all.push_back(svc_->Configs().Activate(id));
    for (const auto& r : Run(qv::testing::All(std::move(all)))) EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs WHERE is_active"), "1") << "round " << round;
  }
  // Switching the active one off ends its being active, whichever way.
  Exec("UPDATE payment_gateway_configs SET is_active = false");
  // Starts the next part from a known gateway, as the last round's winner is not predictable. All
  // are switched off first, so two are not active in between.
  Exec("UPDATE payment_gateway_configs SET is_active = true WHERE id = '" + a + "'");
  auto toggled = Run(svc_->Configs().Toggle(a));
  ASSERT_TRUE(toggled) << toggled.error().message();
  // The change reports the row before and after, so a caller can see that switching it off also
  // ended its being active.
  EXPECT_TRUE(toggled->Before.Enabled && toggled->Before.IsActive);
  EXPECT_FALSE(toggled->After.Enabled);
  EXPECT_EQ(active(), "NULL");
  // A disabled gateway has to be enabled first; activating it does not do that silently.
  auto refused = Run(svc_->Configs().Activate(a));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrGatewayDisabled));
  ASSERT_TRUE(Run(svc_->Configs().Activate(b)));
  // An update that names no secrets keeps the stored ones.
  Exec("UPDATE payment_gateway_configs SET secret_encrypted = 's1', webhook_secret_encrypted = 'w1' WHERE id = '" +
       b + "'");
  // The two empty optionals are the secrets and mean "leave as stored", not "remove". The last
  // value switches the gateway off.
  const sqlcgen::UpdateGatewayConfigParams off{b, "LS", "{}", std::nullopt, std::nullopt, false};
  auto updated = Run(svc_->Configs().Update(off));
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(active(), "NULL");
  // The three columns are joined into one text: the new name "LS" followed by the untouched "s1"
  // and "w1".
  EXPECT_EQ(Scalar("SELECT display_name || secret_encrypted || webhook_secret_encrypted FROM payment_gateway_configs "
                   "WHERE id = '" + b + "'"),
            "LSs1w1");
  // A new enabled configuration takes an empty category.
  Exec("DELETE FROM payment_gateway_configs WHERE id = '" + c + "'");
  // Both remaining gateways are disabled, so the category has no active one and the new gateway
  // takes the place.
  make("manual", true);
  EXPECT_EQ(active(), "manual");
}

// A configuration that open purchases were made through is kept: their
// deliveries are verified and settled through it alone. Its category is
// changed by editing it, and its open purchases stay payable.
TEST_F(PaymentDB, GatewayWithOpenPurchasesIsKept) {
  // Two of these three are unfinished: the pending one and the one in review. The successful one
  // does not stand in the way of a deletion.
  Insert("open", "PENDING");
  Insert("review", "ADMIN_REVIEW", false, true);
  Insert("done", "SUCCESS");
  auto refused = Run(svc_->Configs().Delete(pakasir_));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrGatewayInUse)) << refused.error().message();
  // The message says how many purchases block the deletion, so the administrator knows what has to
  // be settled first.
  EXPECT_NE(refused.error().message().find("2 transaksi"), std::string::npos) << refused.error().message();
  EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs"), "1");

  // Moves the gateway to the other category and leaves both secrets out, so the stored webhook
  // secret stays and the later delivery can still be verified.
  const sqlcgen::UpdateGatewayConfigParams move{pakasir_,     "Pakasir USD", R"({"project":"demo"})",
                                                std::nullopt, std::nullopt,  true,
                                                sqlcgen::PaymentCategory::INTERNATIONAL};
  auto moved = Run(svc_->Configs().Update(move));
  ASSERT_TRUE(moved) << moved.error().message();
  // Joined to text, a boolean reads "true"; selected by itself, as in the next check, it reads
  // "t".
  EXPECT_EQ(Scalar("SELECT category || ' ' || is_active FROM payment_gateway_configs"), "INTERNATIONAL true");
  EXPECT_EQ(Scalar("SELECT webhook_secret_encrypted IS NOT NULL FROM payment_gateway_configs"), "t");
  // The purchase was made while the gateway was DOMESTIC. It is tied to the configuration's id and
  // not to its category, so the move does not cut it off.
  auto paid = Deliver(Paid("open"));
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->Status, Status::PROCESSED) << paid->Message;
  ASSERT_TRUE(Run(svc_->ResolveReview("review", "u2", sqlcgen::TransactionResolution::REFUND_MANUAL, "", "kembali")));

  auto deleted = Run(svc_->Configs().Delete(pakasir_));
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->ID, pakasir_);
  EXPECT_EQ(Scalar("SELECT count(*) FROM payment_gateway_configs"), "0");
  // The finished purchase outlives its gateway and merely loses the reference.
  EXPECT_EQ(Col("done", "gateway_config_id"), "NULL");
  auto missing = Run(svc_->Configs().Delete(pakasir_));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
}

// A deletion racing the paid delivery of the configuration's last open
// purchase either waits for the payment to settle or is refused; the
// payment is credited every time.
TEST_F(PaymentDB, DeletionRacingADeliveryNeverLosesThePayment) {
  int deletions = 0;
  for (int round = 0; round < 10; ++round) {
    const std::string tx = "r" + std::to_string(round);
    Insert(tx, "PENDING");
    // The id and the configuration are passed by value, so the coroutines do not depend on members
    // that the loop changes later.
    auto outcome = Run([](PaymentDB* self, std::string id, std::string cfg) -> Task<std::vector<std::string>> {
      std::vector<Task<std::string>> both;
      both.push_back([](PaymentDB* s, std::string t) -> Task<std::string> {
        WebhookRequest req;
        req.Body = Paid(t);
        req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(kHookSecret, req.Body)));
        auto r = co_await s->svc_->HandleWebhook("pakasir", std::move(req));
        co_return r ? std::string(sqlcgen::ToString(r->Status)) : r.error().message();
      }(self, id));
      both.push_back([](PaymentDB* s, std::string c) -> Task<std::string> {
        auto r = co_await s->svc_->Configs().Delete(c);
        if (r) co_return "deleted";
        // "in use" stands for the one refusal that is allowed; any other error keeps its message
        // and fails the check below.
        co_return r.error().Is(ErrGatewayInUse) ? "in use" : r.error().message();
      }(self, cfg));
      co_return co_await qv::testing::All(std::move(both));
    }(this, tx, pakasir_));
    EXPECT_EQ(outcome.at(0), "PROCESSED") << "round " << round;
    EXPECT_TRUE(outcome.at(1) == "deleted" || outcome.at(1) == "in use") << "round " << round << ": " << outcome.at(1);
    EXPECT_EQ(Col(tx, "status"), "SUCCESS") << "round " << round;
    if (outcome.at(1) == "deleted") {
      ++deletions;
      // The next round's Insert files its purchase under pakasir_, so a deleted gateway has to be
      // replaced first. After a refusal the old one is still there and is used again.
      pakasir_ = AddGateway("DOMESTIC", "pakasir", R"({"project":"demo","base_url":"https://pay.example"})",
                            kHookSecret, true);
    }
  }
  // Ten rounds of 1000 each, whichever side won the race.
  EXPECT_EQ(Balance("o1"), "10000.000000");

  // The delivery holds the purchase while it waits for the balance: the
  // deletion meanwhile sees it open and is refused.
  Insert("held", "PENDING");
  Holder h(db_->url());
  h.Exec("BEGIN");
  h.Exec("SELECT 1 FROM user_credit_balances WHERE organization_id = 'o1' FOR UPDATE");
  auto held = Run([](PaymentDB* self, Holder* holder) -> Task<std::vector<std::string>> {
    std::vector<Task<std::string>> both;
    both.push_back([](PaymentDB* s) -> Task<std::string> {
      WebhookRequest req;
      req.Body = Paid("held");
      req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(kHookSecret, req.Body)));
      auto r = co_await s->svc_->HandleWebhook("pakasir", std::move(req));
      co_return r ? std::string(sqlcgen::ToString(r->Status)) : r.error().message();
    }(self));
    both.push_back([](PaymentDB* s, Holder* hold) -> Task<std::string> {
      co_await s->LockWaiters(1);
      // The delivery is stuck on the balance at this point with its purchase not yet settled. The
      // deletion has to answer without waiting for it, because the lock is released only on the
      // next line; a deletion that waited here would not come back.
      auto r = co_await s->svc_->Configs().Delete(s->pakasir_);
      hold->Exec("ROLLBACK");
      if (r) co_return "deleted";
      co_return r.error().Is(ErrGatewayInUse) ? "in use" : r.error().message();
    }(self, holder));
    co_return co_await qv::testing::All(std::move(both));
  }(this, &h));
  EXPECT_EQ(held.at(0), "PROCESSED");
  EXPECT_EQ(held.at(1), "in use");
  EXPECT_EQ(Col("held", "status"), "SUCCESS");
  (void)deletions;
}

// A Pakasir configuration in dollars is asked for cents and held to cents.
TEST_F(PaymentDB, PakasirInDollarsAsksAndAcceptsTheSameFigure) {
  // The currency setting makes this gateway charge in dollars, and the INTERNATIONAL category
  // makes it the automatic choice for USD.
  AddGateway("INTERNATIONAL", "pakasir", R"({"project":"usd","base_url":"https://pay.example","currency":"USD"})",
             "usd-secret", true);
  auto deliver = [&](const std::string& tx, const std::string& amount) {
    WebhookRequest req;
    req.Body = R"({"order_id":")" + tx + R"(","status":"completed","amount":)" + amount + R"(,"project":"usd"})";
    req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256("usd-secret", req.Body)));
    return Run(svc_->HandleWebhook("pakasir", std::move(req)));
  };
  // 10 dollars are asked for as 1000 cents, and only 1000 is accepted back. "10" and "10.00" would
  // be the right price in dollars but are read as cents, so they fall short.
  struct Case {
    const char* amount;  // as the gateway reports it
    Status want;
  } cases[] = {{"10", Status::IGNORED}, {"\"10.00\"", Status::IGNORED}, {"999", Status::IGNORED}, {"1000", Status::PROCESSED}};
  for (const auto& c : cases) {
    // Every case buys afresh, so an ignored delivery of one case has no bearing on the next.
    auto co = Buy("u1", "o1", "USD");
    ASSERT_TRUE(co) << co.error().message();
    EXPECT_EQ(co->Transaction.Amount, D("10"));
    EXPECT_NE(co->Transaction.CheckoutUrl->find("/pay/usd/1000?"), std::string::npos) << *co->Transaction.CheckoutUrl;
    auto r = deliver(co->Transaction.ID, c.amount);
    ASSERT_TRUE(r) << c.amount << ": " << r.error().message();
    EXPECT_EQ(r->Status, c.want) << c.amount << ": " << r->Message;
  }
  // Four purchases, of which only the last was paid.
  EXPECT_EQ(Balance("o1"), "1000.000000");
}

// One buyer checking out a capped package again and again holds one place;
// their earlier purchases stay payable and are counted when paid.
TEST_F(PaymentDB, OneBuyerHoldsOnePlaceOfACappedPackage) {
  // A third buyer is needed to run into a cap of two.
  Exec("INSERT INTO users (id, email) VALUES ('u3', 'u3@x.io');"
       "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('o3', 'O3', 'o3', 'u3')");
  Exec("UPDATE packages SET max_unique_buyers = 2");
  auto mine = Run([](PaymentDB* self) -> Task<std::vector<Result<CheckoutResult>>> {
    std::vector<Task<Result<CheckoutResult>>> four;
    for (int i = 0; i < 4; ++i) {
      // Sent at the same moment, so each checkout could find no place held yet. The checks below
      // demand that one of them takes the slot and the others see it.
      four.push_back(self->svc_->Checkout(CheckoutInput{"u1", "o1", "u1@x.io", "p1", "IDR", "", "", ""}));
    }
    co_return co_await qv::testing::All(std::move(four));
  }(this));
  for (const auto& r : mine) ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages"), "1");
  EXPECT_EQ(Scalar("SELECT count(*) FROM transactions WHERE holds_slot"), "1");
  // The other three are normal open purchases, only without a slot of their own.
  EXPECT_EQ(Scalar("SELECT count(*) FROM transactions WHERE status = 'PENDING'"), "4");

  ASSERT_TRUE(Buy("u2", "o2"));
  // u1 and u2 hold the two places, so a new buyer is turned away although nobody has paid yet.
  auto third = Buy("u3", "o3");
  ASSERT_FALSE(third);
  EXPECT_TRUE(third.error().Is(ErrSlotsExhausted)) << third.error().message();
  EXPECT_EQ(Scalar("SELECT reserved_slots FROM packages"), "2");

  // An earlier checkout of u1 that holds no place is paid after all: u1 is
  // counted as a buyer; the place u1 still holds goes back when that
  // purchase ends.
  const std::string early = Scalar("SELECT id FROM transactions WHERE user_id = 'u1' AND NOT holds_slot LIMIT 1");
  auto paid = Deliver(Paid(early));
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->Status, Status::PROCESSED) << paid->Message;
  // Reads as paying buyers/reserved slots. The paid purchase held no slot and so frees none: u1
  // counts as a buyer, while u1's other purchase and u2's still hold one each.
  EXPECT_EQ(Scalar("SELECT unique_buyer_count || '/' || reserved_slots FROM packages"), "1/2");
  const std::string holder = Scalar("SELECT id FROM transactions WHERE user_id = 'u1' AND holds_slot");
  // The status filter leaves the paid purchase alone; u2's is untouched too, so its slot has to
  // remain.
  Exec("UPDATE transactions SET auto_fail_at = now() - interval '1 minute' WHERE user_id = 'u1' AND status = 'PENDING'");
  ASSERT_TRUE(Run(svc_->ExpireDue(0)));
  EXPECT_EQ(Col(holder, "status"), "FAILED");
  // Three purchases of u1 expire but one of them held a slot, so the counter drops by one, from 2
  // to 1.
  EXPECT_EQ(Scalar("SELECT unique_buyer_count || '/' || reserved_slots FROM packages"), "1/1");
  EXPECT_EQ(Balance("o1"), "1000.000000");
}

// A forced activation records who decided and why, and only the one that
// activated the purchase succeeds, however many are sent at once.
TEST_F(PaymentDB, ForcedActivationRecordsItsAdministratorOnce) {
  Insert("t1", "PENDING");
  auto results = Run([](PaymentDB* self) -> Task<std::vector<Result<sqlcgen::Transaction>>> {
    std::vector<Task<Result<sqlcgen::Transaction>>> ten;
    for (int i = 0; i < 10; ++i) {
      // Every attempt has a reason of its own, so a loser overwriting the winner's record would
      // leave a different text, not a changed count.
      ten.push_back(self->svc_->ResolveReview("t1", "u2", sqlcgen::TransactionResolution::FORCE_ACTIVATE, "",
                                              "bukti transfer " + std::to_string(i)));
    }
    co_return co_await qv::testing::All(std::move(ten));
  }(this));
  int ok = 0;
  for (const auto& r : results) {
    if (r) {
      ++ok;
    } else {
      EXPECT_TRUE(r.error().Is(ErrAlreadyActive)) << r.error().message();
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Col("t1", "status"), "SUCCESS");
  EXPECT_EQ(Col("t1", "resolution || ' ' || resolved_by_id"), "FORCE_ACTIVATE u2");
  // Which of the ten wins is open, so the pattern only asks for a reason of the expected form.
  EXPECT_EQ(Col("t1", "resolution_reason LIKE 'bukti transfer %'"), "t");
  EXPECT_EQ(Balance("o1"), "1000.000000");
}

// Deliveries nobody signed are counted per address: past the window's
// allowance they are turned away unrecorded, while signed ones from the
// same address and unsigned ones from elsewhere go on.
TEST_F(PaymentDB, UnsignedDeliveriesAreLimitedPerAddress) {
  Insert("t1", "PENDING");
  // Like Deliver, but with a sender address, which is what unverified deliveries are counted by.
  auto send = [&](const std::string& body, const std::string& secret, const std::string& address) {
    WebhookRequest req;
    req.Header.Add("X-Pakasir-Signature", crypto::EncodeHex(crypto::HMACSHA256(secret, body)));
    req.Body = body;
    req.RemoteAddress = address;
    return Run(svc_->HandleWebhook("pakasir", std::move(req)));
  };
  int throttled = 0;
  for (int i = 0; i < kUnverifiedPerWindow + 5; ++i) {
    // The order id differs each time, so every delivery is a new one to record and not a repeat of
    // an earlier forgery.
    auto r = send(R"({"order_id":"forged-)" + std::to_string(i) + R"("})", "guess", "203.0.113.9");
    ASSERT_TRUE(r) << r.error().message();
    // A throttled delivery gets the same status as any other unverified one; only the flag tells
    // them apart.
    EXPECT_EQ(r->Status, Status::INVALID_SIGNATURE);
    if (r->Throttled) ++throttled;
  }
  EXPECT_EQ(throttled, 5);
  // The five beyond the allowance leave no row, which keeps the log from growing with whatever is
  // sent.
  EXPECT_EQ(Scalar("SELECT count(*) FROM webhook_events"), std::to_string(kUnverifiedPerWindow));
  auto elsewhere = send(R"({"order_id":"forged"})", "guess", "198.51.100.7");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->Throttled);
  // Comes from the address that has used up its allowance. The limit applies to deliveries that
  // fail verification, so a genuine payment still goes through.
  auto paid = send(Paid("t1"), kHookSecret, "203.0.113.9");
  ASSERT_TRUE(paid) << paid.error().message();
  EXPECT_EQ(paid->Status, Status::PROCESSED) << paid->Message;
}

}  // namespace
}  // namespace qv::payment
