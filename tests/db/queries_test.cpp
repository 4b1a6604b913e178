// The query behaviour that is easy to break, against a real database:
// claims that must hold under concurrent transactions, guards on money and
// on purchase states, upserts that must keep a stored value, and the typed
// values on their way through the server.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <set>

#include "db/sqlc/convert.hpp"
#include "db/store.hpp"
#include "db/testdb.hpp"

namespace qv::db {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using sqlcgen::Queries;
using testing::TestDatabase;

// Takes the parsed value without checking it, so pass only literals that are known to parse.
decimal::Decimal Dec(std::string_view s) { return decimal::Decimal::Parse(s).value(); }

// The timer runs on the executor of the coroutine that awaits it. Only that coroutine is
// suspended, so the other transaction of a race keeps running in the meantime.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

using Step = std::function<Task<Result<void>>(const Queries&)>;

// Runs step in a transaction, calls done, and keeps the transaction open
// for hold, so a second transaction meets the rows it wrote or locked.
Task<Result<void>> InTx(const Store& store, Step step, std::function<void()> done, std::chrono::milliseconds hold) {
  // The lambda captures step, done and hold by reference. They live in this coroutine's frame,
  // which lasts until Tx has finished, so the co_await must stay here.
  co_return co_await store.Tx([&](Queries& q) -> Task<Result<void>> {
    auto r = co_await step(q);
    // done runs before the result is checked. If a failed step returned first, the coroutine
    // waiting in After would never be woken and Race would hang.
    done();
    if (!r) co_return r;
    // The pause sits inside the Tx callback, so the transaction is still open and its row locks
    // are held while the competing step runs.
    co_await Sleep(hold);
    co_return Ok();
  });
}

// Race sets the signal to expire at the end of time, so the wait ends by cancellation. That is the
// normal way on, which is why the outcome of the wait is dropped.
Task<Result<void>> After(asio::steady_timer& signal, const Store& store, Step step) {
  co_await signal.async_wait(use_nothrow);
  co_return co_await InTx(store, std::move(step), [] {}, 0ms);
}

// The second step starts once the first has run, while the first one's
// transaction stays open for 300 ms more.
std::pair<Result<void>, Result<void>> Race(TestDatabase& db, const Store& store, Step first, Step second) {
  // The coroutine reaches the locals of Race through its closure, a temporary that lasts to the
  // end of this statement. That holds because db.Run returns the finished result within the same
  // statement.
  auto both = db.Run([&]() -> Task<std::tuple<Result<void>, Result<void>>> {
    asio::steady_timer signal(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // The && operator runs both sides concurrently and waits for both. A failed step is a Result
    // value and not an exception, so it does not cancel the other side. cancel() ends only waits
    // that are already pending, so After must have reached its wait before the first step
    // finishes; a first step that never suspends could leave After waiting for good.
    co_return co_await (InTx(store, first, [&] { signal.cancel(); }, 300ms) && After(signal, store, second));
  }());
  return {std::get<0>(both), std::get<1>(both)};
}

// GoogleTest builds a new fixture object for each test, so each starts from the rows of SetUp. u1
// owns both the personal and the shared organisation, while u2 owns neither; tests use that to
// tell one owner's rows from another's.
class Queries_ : public ::testing::Test {
protected:
  void SetUp() override {
    db_.Exec(
        "INSERT INTO users (id, email) VALUES ('u1', 'one@x'), ('u2', 'two@x');"
        "INSERT INTO organizations (id, name, slug, type, owner_id) VALUES"
        " ('personal1', 'Satu', 'satu', 'PERSONAL', 'u1'), ('shared', 'Tim', 'tim', 'ORG', 'u1');"
        "INSERT INTO models (id, slug, display_name) VALUES ('m1', 'gpt', 'GPT');");
  }
  template <class T>
  T Run(Task<T> t) {
    return db_.Run(std::move(t));
  }

  // The order of the three members matters: the store is built from the pool of db_, and q_ refers
  // into the store. Destruction runs the other way round, so the store reference goes before the
  // database object.
  testing::TestDatabase db_;
  std::shared_ptr<Store> store_ = New(db_.SharedPool());
  const Queries& q_ = store_->Q();
};

// Everything except the two ids is fixed, so two claims with the same request id differ only in
// their row id. The row id found in the table then tells which claim won.
sqlcgen::InsertUsageLogParams Usage(std::string id, std::string request) {
  sqlcgen::InsertUsageLogParams p;
  p.ID = std::move(id);
  p.RequestID = std::move(request);
  p.UserID = "u1";
  p.ModelID = "m1";
  p.UsageSource = sqlcgen::UsageSource::PROVIDER;
  p.CommitTrigger = sqlcgen::CommitTrigger::ON_FINISH;
  p.CreditsCharged = Dec("1.5");
  return p;
}

// The event id is the same for every caller, so the provider alone decides whether two events
// share a key: "xendit" twice collides, "xendit" and "stripe" do not.
sqlcgen::InsertWebhookEventParams Webhook(std::string id, std::string provider) {
  sqlcgen::InsertWebhookEventParams p;
  p.ID = std::move(id);
  p.Provider = std::move(provider);
  p.EventID = "evt-1";
  p.Type = "payment.paid";
  p.Status = sqlcgen::WebhookEventStatus::PROCESSED;
  p.Payload = R"({"a": 1})";
  return p;
}

// Drops the returned row so that queries with different row types all fit Step. The error is
// passed on as it is, so IsNoRows can still recognise it at the far end.
template <class T>
Result<void> Done(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return Ok();
}

// The parameters are built once and owned by the closure. The coroutine reads p through that
// closure, so the Step must outlive the task it returns.
Step ClaimUsage(std::string id, std::string request) {
  return [p = Usage(id, request)](const Queries& q) -> Task<Result<void>> {
    co_return Done(co_await q.InsertUsageLog(p));
  };
}

Step ClaimWebhook(std::string id, std::string provider) {
  return [p = Webhook(id, provider)](const Queries& q) -> Task<Result<void>> {
    co_return Done(co_await q.InsertWebhookEvent(p));
  };
}

// The second claim runs while the first one's transaction is still open, so it can't be decided by
// a committed row alone. The loser must report "no rows" and not a constraint error. For usage
// logs, l1 takes req-1, l2 is refused for the same request and l3 takes req-2, which leaves
// "l1,l3".
TEST_F(Queries_, ASecondClaimOfOneKeyWritesNothingEvenWhenConcurrent) {
  struct Case {
    std::string name;
    Step first, second, third;  // third: the same key elsewhere, which is a new claim
    std::string count;
  } cases[] = {
      {"usage log per request id",
       ClaimUsage("l1", "req-1"), ClaimUsage("l2", "req-1"), ClaimUsage("l3", "req-2"),
       "SELECT string_agg(id, ',' ORDER BY id) FROM usage_logs"},
      {"webhook event per provider",
       ClaimWebhook("w1", "xendit"), ClaimWebhook("w2", "xendit"), ClaimWebhook("w3", "stripe"),
       "SELECT string_agg(id, ',' ORDER BY id) FROM webhook_events"},
  };
  for (const auto& c : cases) {
    auto [first, second] = Race(db_, *store_, c.first, c.second);
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a successful result.
    EXPECT_TRUE(first) << c.name << ": " << first.error().message();
    // This has to be an ASSERT, because the next line calls error(), which needs a failed result.
    ASSERT_FALSE(second) << c.name;
    EXPECT_TRUE(IsNoRows(second.error())) << c.name << ": " << second.error().message();
    auto third = Run(c.third(q_));
    EXPECT_TRUE(third) << c.name;
    EXPECT_EQ(db_.Scalar(c.count), c.name.starts_with("usage") ? "l1,l3" : "w1,w3") << c.name;
  }
}

// Deducting may push the balance below zero: 3 - 5 gives -2, with the full 5 counted as consumed.
// A transfer of 5.000001 from 5 exceeds the balance by one unit of the sixth decimal place and
// must change nothing. Transfers leave total_consumed at zero even when they succeed. The rounding
// case takes 0.0000005 as 0.000001, so 1 becomes 0.999999 and the same rounded amount is counted
// as consumed.
TEST_F(Queries_, ChargesAreTakenInFullAndTransfersNeverOverdraw) {
  struct Case {
    std::string name, balance, amount;
    bool transfer;  // DebitCreditTransfer, else DeductCredit
    bool refused;
    std::string want_balance, want_consumed;
  } cases[] = {
      {"charge above the balance is taken in full, below zero", "3", "5", false, false, "-2.000000", "5.000000"},
      {"charge within the balance", "10", "2.5", false, false, "7.500000", "2.500000"},
      {"charge rounds to six places", "1", "0.0000005", false, false, "0.999999", "0.000001"},
      {"transfer of the whole balance", "5", "5", true, false, "0.000000", "0.000000"},
      {"transfer above the balance", "5", "5.000001", true, true, "5.000000", "0.000000"},
  };
  for (const auto& c : cases) {
    // Each case starts from a single fresh row. The Scalar queries below have no WHERE clause and
    // rely on that row being the only one.
    db_.Exec("DELETE FROM user_credit_balances;"
             "INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ('b1', 'u1', 'shared', " +
             c.balance + ");");
    sqlcgen::DeductCreditParams deduct{"b1", Dec(c.amount)};
    sqlcgen::DebitCreditTransferParams debit{"b1", Dec(c.amount)};
    auto r = c.transfer ? Run(q_.DebitCreditTransfer(debit)) : Run(q_.DeductCredit(deduct));
    if (c.refused) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(IsNoRows(r.error())) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->Balance, Dec(c.want_balance)) << c.name;
    }
    // The stored balance is compared as text, so its six decimal places are checked too; the
    // returned balance above is compared as a decimal. This check also runs for refused transfers,
    // where it shows that nothing was written.
    EXPECT_EQ(db_.Scalar("SELECT balance FROM user_credit_balances"), c.want_balance) << c.name;
    EXPECT_EQ(db_.Scalar("SELECT total_consumed FROM user_credit_balances"), c.want_consumed) << c.name;
  }
}

// Tries each of the 8 operations from each of the 6 statuses, so a guard that is too wide fails
// just as one that is too narrow. SUCCESS and REFUNDED appear in no from set, so no operation here
// may leave them. A new status must be added to statuses, and a new operation to cases, to be
// covered.
TEST_F(Queries_, PurchasesLeaveAStateOnlyWhereTheGuardAllows) {
  db_.Exec("INSERT INTO packages (id, title) VALUES ('p1', 'Paket'), ('p2', 'Lain');");
  const std::string statuses[] = {"PENDING", "CHECKING", "SUCCESS", "FAILED", "ADMIN_REVIEW", "REFUNDED"};
  using Op = std::function<Task<Result<void>>(const Queries&)>;
  // A refusal shows in one of two ways. Without exec, the call must fail with "no rows"; with
  // exec, it succeeds either way and only the row tells whether the guard held. When to is empty
  // the status can't tell either, so mark supplies a condition that is false on the fresh row and
  // true after the change.
  struct Case {
    std::string name;
    Op op;
    std::set<std::string> from;  // where the guard lets the change through
    std::string to;              // empty: the status stays
    bool exec;                   // a statement that reports no failed guard
    std::string mark;            // for a status that stays: what shows the change
  } cases[] = {
      {"MarkTransactionFailed", [](const Queries& q) -> Task<Result<void>> { co_return Done(co_await q.MarkTransactionFailed("t1")); },
       {"PENDING", "CHECKING"}, "FAILED", false, ""},
      {"MarkTransactionPaid",
       [](const Queries& q) -> Task<Result<void>> {
         const sqlcgen::MarkTransactionPaidParams p{"t1", sqlcgen::SuccessSource::GATEWAY, std::nullopt, false};
         co_return Done(co_await q.MarkTransactionPaid(p));
       },
       {"PENDING", "CHECKING", "ADMIN_REVIEW", "FAILED"}, "SUCCESS", false, ""},
      {"MarkTransactionBypassed",
       [](const Queries& q) -> Task<Result<void>> {
         const sqlcgen::MarkTransactionBypassedParams p{"t1", "ok", std::nullopt, "u2"};
         co_return Done(co_await q.MarkTransactionBypassed(p));
       },
       {"PENDING", "CHECKING", "ADMIN_REVIEW", "FAILED"}, "SUCCESS", false, ""},
      {"MarkTransactionAdminReview",
       [](const Queries& q) -> Task<Result<void>> { co_return Done(co_await q.MarkTransactionAdminReview("t1")); },
       {"PENDING", "CHECKING", "FAILED", "ADMIN_REVIEW"}, "ADMIN_REVIEW", false, ""},
      {"MarkTransactionExpired",
       [](const Queries& q) -> Task<Result<void>> { co_return Done(co_await q.MarkTransactionExpired("t1")); },
       {"PENDING", "CHECKING"}, "FAILED", false, ""},
      {"ResolveTransactionRefund",
       [](const Queries& q) -> Task<Result<void>> {
         const sqlcgen::ResolveTransactionRefundParams p{"t1", sqlcgen::TransactionResolution::REFUND_MANUAL, "r", "u2"};
         // Refusal is not an error here, so Done only adapts the result type. From any status
         // other than ADMIN_REVIEW, the unchanged status is the evidence.
         co_return Done(co_await q.ResolveTransactionRefund(p));
       },
       {"ADMIN_REVIEW"}, "REFUNDED", true, ""},
      {"ResolveTransactionActivate",
       [](const Queries& q) -> Task<Result<void>> {
         const sqlcgen::ResolveTransactionActivateParams p{"t1", sqlcgen::TransactionResolution::FORCE_ACTIVATE, "r",
                                                           "u2"};
         // This query already returns Result<void>, so it needs no Done.
         co_return co_await q.ResolveTransactionActivate(p);
       },
       {"PENDING", "CHECKING", "ADMIN_REVIEW", "FAILED"}, "", true, "resolved_at IS NOT NULL"},
      {"ResolveTransactionSwitch",
       [](const Queries& q) -> Task<Result<void>> {
         const sqlcgen::ResolveTransactionSwitchParams p{
             "t1", "p2", sqlcgen::TransactionResolution::SWITCH_PACKAGE, "r", "u2", Dec("900"), "Lain"};
         co_return co_await q.ResolveTransactionSwitch(p);
       },
       {"ADMIN_REVIEW"}, "", true, "package_id = 'p2' AND credit_amount = 900 AND title = 'Lain'"},
  };
  for (const auto& c : cases) {
    for (const auto& from : statuses) {
      const std::string where = c.name + " from " + from;
      // The row is written again for each pair, since an allowed change would otherwise decide the
      // starting status of the next one. It starts with package p1 and title 'Paket', which keeps
      // the mark of ResolveTransactionSwitch false until the switch happens.
      db_.Exec("DELETE FROM transactions;"
               "INSERT INTO transactions (id, user_id, package_id, category, currency, amount, status, due_at,"
               " auto_fail_at, title) VALUES ('t1', 'u1', 'p1', 'DOMESTIC', 'IDR', 10000, '" +
               from + "', now(), now(), 'Paket');");
      const bool allowed = c.from.contains(from);
      auto r = Run(c.op(q_));
      if (allowed || c.exec) {
        EXPECT_TRUE(r) << where << ": " << r.error().message();
      } else {
        ASSERT_FALSE(r) << where;
        EXPECT_TRUE(IsNoRows(r.error())) << where;
      }
      // The status moves only if the guard allows it and the operation has a target.
      // ResolveTransactionActivate from ADMIN_REVIEW is allowed but has no target, so ADMIN_REVIEW
      // is still expected.
      const std::string want = allowed && !c.to.empty() ? c.to : from;
      EXPECT_EQ(db_.Scalar("SELECT status FROM transactions"), want) << where;
      if (!c.mark.empty()) {
        // The server writes booleans as "t" and "f". A NULL credit_amount on the fresh row does no
        // harm to the switch check, because false AND NULL is false in SQL and package_id = 'p2'
        // is already false.
        EXPECT_EQ(db_.Scalar("SELECT " + c.mark + " FROM transactions"), allowed ? "t" : "f") << where;
      }
    }
  }
  // A bypass without a paid time stamps the time of the change.
  db_.Exec("UPDATE transactions SET status = 'PENDING', paid_at = NULL");
  // This works on the t1 row that the last round of the loop left behind, set back to PENDING
  // above. All optional parameters are empty, so the timestamps must come from the statement.
  const sqlcgen::MarkTransactionBypassedParams bypass{"t1", std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(Run(q_.MarkTransactionBypassed(bypass)));
  // A comparison with NULL gives NULL, so "t" proves that all three times are set as well as
  // equal.
  EXPECT_EQ(db_.Scalar("SELECT paid_at = activated_at AND bypassed_at = paid_at FROM transactions"), "t");
}

// p1 allows 2 unique buyers and has 1, which leaves one place. The first reservation takes it (1 +
// 1 = 2). The second starts before that is committed and must still count it, or both would
// succeed and reserved_slots would read 2.
TEST_F(Queries_, TwoCheckoutsRacingForTheLastPlaceGetItOnce) {
  db_.Exec("INSERT INTO packages (id, title, max_unique_buyers, unique_buyer_count) VALUES ('p1', 'Langka', 2, 1),"
           " ('free', 'Bebas', NULL, 0);");
  auto reserve = [](std::string id) -> Step {
    return [id](const Queries& q) -> Task<Result<void>> { co_return Done(co_await q.ReservePackageSlot(id)); };
  };
  auto [first, second] = Race(db_, *store_, reserve("p1"), reserve("p1"));
  EXPECT_TRUE(first) << first.error().message();
  ASSERT_FALSE(second);
  EXPECT_TRUE(IsNoRows(second.error()));
  EXPECT_EQ(db_.Scalar("SELECT reserved_slots FROM packages WHERE id = 'p1'"), "1");

  // A NULL max_unique_buyers means no limit: three reservations in a row all succeed, and each is
  // still counted.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Run(q_.ReservePackageSlot("free")));
  EXPECT_EQ(db_.Scalar("SELECT reserved_slots FROM packages WHERE id = 'free'"), "3");

  // Giving places back stops at zero.
  db_.Exec("UPDATE packages SET reserved_slots = 0 WHERE id = 'p1'");
  // Releasing with nothing reserved is still a success for the caller; only the count is held at
  // zero.
  EXPECT_TRUE(Run(q_.ReleasePackageSlot("p1")));
  EXPECT_EQ(db_.Scalar("SELECT reserved_slots FROM packages WHERE id = 'p1'"), "0");
}

TEST_F(Queries_, UpsertsKeepWhatTheyMustKeep) {
  // The month's first quota stays; later requests only count.
  db_.Exec("INSERT INTO user_provider_keys (id, organization_id, label, api_key_ciphertext) VALUES ('k1', 'shared', 'x', 'c');");
  // Both requests name key k1 and month 2025-01, so they meet in one row. The second brings id bu2
  // and quota 5, and neither may show up: the row stays bu1 with quota 100 and a count of 2.
  const sqlcgen::IncrementByokUsageParams first{"bu1", "k1", "2025-01", 100}, again{"bu2", "k1", "2025-01", 5};
  ASSERT_TRUE(Run(q_.IncrementByokUsage(first)));
  auto second = Run(q_.IncrementByokUsage(again));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->ID, "bu1");
  EXPECT_EQ(second->RequestCount, 2);
  EXPECT_EQ(second->QuotaLimit, 100);

  // A NULL markup keeps the stored one; a value replaces it.
  struct Markup {
    std::optional<std::string> given;
    std::string want;
  } markups[] = {{"15", "15.00"}, {std::nullopt, "15.00"}, {"10", "10.00"}};
  // The rounds share one row, so their order matters. The NULL round proves something only because
  // 15 was stored before it, and the 10 after it shows that the stored value is not frozen.
  for (const auto& m : markups) {
    sqlcgen::UpsertModelMarketLinkParams p;
    p.ModelID = "m1";
    p.MatchState = "MATCHED";
    // Left unset, the parameter goes out as NULL, which is the case that must keep the stored
    // markup.
    if (m.given) p.MarkupPercent = Dec(*m.given);
    auto r = Run(q_.UpsertModelMarketLink(p));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(r->MarkupPercent);
    EXPECT_EQ(r->MarkupPercent->String(), m.want);
  }

  // The first writer's source stays; everything else is the last write.
  const sqlcgen::UpsertSystemConfigParams seeded{"rateLimitPerMinute", "60", "int", "SystemConfig", "req/min", "d"};
  const sqlcgen::UpsertSystemConfigParams saved{"rateLimitPerMinute", "90", "int", "admin", std::nullopt, std::nullopt};
  ASSERT_TRUE(Run(q_.UpsertSystemConfig(seeded)));
  auto cfg = Run(q_.UpsertSystemConfig(saved));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Source, "SystemConfig");
  EXPECT_EQ(cfg->Value, "90");
  // Here an empty value does overwrite: "req/min" from the first write is gone. This is the
  // opposite of the markup rule above.
  EXPECT_FALSE(cfg->Unit);

  // An organisation's existing balance row comes back untouched.
  db_.Exec("INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ('b1', 'u1', 'shared', 7)");
  // The request comes from u2 with id b2, yet the row of u1 is returned. The organisation alone
  // decides which balance it is, so no second row may appear for another member.
  const sqlcgen::EnsureCreditBalanceParams ensure{"b2", "u2", "shared"};
  auto bal = Run(q_.EnsureCreditBalance(ensure));
  ASSERT_TRUE(bal);
  EXPECT_EQ(bal->ID, "b1");
  EXPECT_EQ(bal->UserID, "u1");
  EXPECT_EQ(bal->Balance, Dec("7"));
}

// u1 has a balance in both organisations, so a statement that matched on the user alone would also
// wipe the 20 in the shared one.
TEST_F(Queries_, ClosingAUserZeroesOnlyTheirPersonalWorkspace) {
  db_.Exec("INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES"
           " ('bp', 'u1', 'personal1', 10), ('bs', 'u1', 'shared', 20);");
  auto n = Run(q_.ForfeitPersonalCredit("u1"));
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(n->size(), 1u);
  EXPECT_EQ(n->at(0).OrganizationID, "personal1");
  // Forfeited is the amount before zeroing, 10, and not the new balance.
  EXPECT_EQ(n->at(0).Forfeited, Dec("10"));
  EXPECT_EQ(db_.Scalar("SELECT string_agg(id || '=' || balance::int, ',' ORDER BY id) FROM user_credit_balances"),
            "bp=0,bs=20");
  // A repeated call finds nothing left to forfeit and returns an empty list, so the same credit is
  // not reported twice.
  EXPECT_TRUE(Run(q_.ForfeitPersonalCredit("u1"))->empty());
}

TEST_F(Queries_, TxCommitsOnSuccessAndRollsBackOnError) {
  auto insert = [](std::string id) {
    return [p = Usage(id, "req-" + id)](Queries& q) -> Task<Result<void>> {
      co_return Done(co_await q.InsertUsageLog(p));
    };
  };
  auto failing = Run(store_->Tx([&](Queries& q) -> Task<Result<void>> {
    // The closure owns the parameters that the coroutine reads, so it must live until the await
    // has ended. The named local makes sure of that.
    auto insert_a = insert("a");
    if (auto r = co_await insert_a(q); !r) co_return r;
    // The insert above has succeeded by now, so this failed lookup shows that a later error undoes
    // earlier writes of the same transaction.
    auto missing = co_await q.GetUserByID("nobody");
    if (!missing) co_return Fail(Wrap("load user", missing.error()));
    co_return Ok();
  }));
  ASSERT_FALSE(failing);
  // The error was wrapped with "load user" on its way out, and IsNoRows must still see the cause
  // beneath. The unrelated error on the next line shows that IsNoRows does not accept just
  // anything.
  EXPECT_TRUE(IsNoRows(failing.error())) << failing.error().message();
  EXPECT_FALSE(IsNoRows(Error::New("other")));
  EXPECT_TRUE(Run(store_->Tx(insert("b"))));
  // Row a was rolled back and row b committed, so b stands alone.
  EXPECT_EQ(db_.Scalar("SELECT string_agg(id, ',') FROM usage_logs"), "b");
}

// The usage page cuts its page before joining; every page must hold what
// the plain join, ordered and cut, holds.
TEST_F(Queries_, UsagePagesMatchThePlainJoin) {
  // Of the 12 rows, 4, 8 and 12 go to personal1, which leaves 9 in the shared organisation. Model
  // m2 has no details row and odd rows have no account, so a query that used inner joins for these
  // would lose rows. The times are a minute apart, so ordering by created_at has no ties and each
  // page is fully determined.
  db_.Exec(
      "INSERT INTO models (id, slug, display_name) VALUES ('m2', 'claude', 'Claude');"
      "INSERT INTO model_details (id, model_id, icon) VALUES ('d1', 'm1', 'asset:gpt.svg');"
      "INSERT INTO ai_accounts (id, name, api_key) VALUES ('a1', 'Utama', 'enc:1:x:y:z');"
      "INSERT INTO usage_logs (id, request_id, user_id, organization_id, model_id, ai_account_id,"
      "                        usage_source, commit_trigger, created_at)"
      " SELECT 'l' || i, 'r' || i, 'u1', CASE WHEN i % 4 = 0 THEN 'personal1' ELSE 'shared' END,"
      "        CASE WHEN i % 3 = 0 THEN 'm2' ELSE 'm1' END, CASE WHEN i % 2 = 0 THEN 'a1' END,"
      "        'PROVIDER', 'ON_FINISH', timestamptz '2025-01-01' + i * interval '1 minute'"
      "   FROM generate_series(1, 12) i;");
  // Flattens a page into one string in the format that plain builds in SQL, with "-" for a missing
  // icon or account. The two formats must change together.
  const auto page = [&](std::int32_t limit, std::int32_t offset) {
    const sqlcgen::ListUsageByOrgDetailedParams p{"shared", limit, offset};
    auto rows = Run(q_.ListUsageByOrgDetailed(p));
    EXPECT_TRUE(rows) << rows.error().message();
    std::string out;
    // A failed query is reported above and then read as an empty page, because EXPECT does not
    // stop the lambda.
    for (const auto& r : rows ? *rows : std::vector<sqlcgen::ListUsageByOrgDetailedRow>{}) {
      if (!out.empty()) out += ",";
      out += r.ID + "|" + r.ModelSlug + "|" + r.ModelDisplayName + "|" + r.ModelIcon.value_or("-") + "|" +
             r.AccountName.value_or("-") + "|" + sqlcgen::FormatTime(r.CreatedAt);
    }
    return out;
  };
  const auto plain = [&](std::int32_t limit, std::int32_t offset) {
    // The inner ORDER BY with LIMIT chooses the rows; the outer one fixes their order inside
    // string_agg. COALESCE turns the NULL of an empty page into '', which is what page returns for
    // no rows.
    return db_.Scalar(
        "SELECT COALESCE(string_agg(x, ',' ORDER BY created_at DESC), '') FROM ("
        " SELECT l.id || '|' || m.slug || '|' || m.display_name || '|' || COALESCE(d.icon, '-') || '|' ||"
        "        COALESCE(a.name, '-') || '|' ||"
        "        to_char(l.created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS x, l.created_at"
        "   FROM usage_logs l"
        "   JOIN models m ON m.id = l.model_id"
        "   LEFT JOIN model_details d ON d.model_id = m.id"
        "   LEFT JOIN ai_accounts a ON a.id = l.ai_account_id"
        "  WHERE l.organization_id = 'shared'"
        "  ORDER BY l.created_at DESC"
        "  LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset) + ") page");
  };
  // With 9 matching rows, {4, 0} and {4, 4} are full pages and {4, 8} holds the one that is left.
  // {20, 0} asks for more than there is, {1, 8} is exactly the last row, and {5, 9} and {3, 100}
  // start past the end.
  struct Case {
    std::int32_t limit, offset;
  } cases[] = {{4, 0}, {4, 4}, {4, 8}, {20, 0}, {1, 8}, {5, 9}, {3, 100}};
  for (const auto& c : cases) {
    const std::string want = plain(c.limit, c.offset);
    EXPECT_EQ(page(c.limit, c.offset), want) << "limit " << c.limit << " offset " << c.offset;
    // Two empty strings would match as well, so the first pages must also prove that there was
    // something to compare.
    if (c.offset == 0) {
      EXPECT_FALSE(want.empty());  // the fixture is not empty
    }
  }
}

TEST_F(Queries_, ValuesKeepTheirTypesThroughTheServer) {
  using sqlcgen::ModelCapability;
  sqlcgen::UpsertModelDetailParams p;
  p.ID = "d1";
  p.ModelID = "m1";
  p.ContextWindow = 128000;
  // Read back below as "70.500": the column stores three decimal places, and the text keeps the
  // trailing zeros.
  p.ParameterCount = Dec("70.5");
  p.KnowledgeCutoff = sqlcgen::Time{std::chrono::sys_days{std::chrono::year{2024} / 10 / 1}};
  p.Capabilities = {ModelCapability::TEXT, ModelCapability::JSON, ModelCapability::IMAGE_GEN};
  auto d = Run(q_.UpsertModelDetail(p));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Capabilities, p.Capabilities);
  EXPECT_EQ(d->KnowledgeCutoff, p.KnowledgeCutoff);
  EXPECT_FALSE(d->ReleaseDate);
  EXPECT_FALSE(d->MaxOutputTokens);
  EXPECT_EQ(d->ParameterCount->String(), "70.500");
  // Flooring to milliseconds changes nothing, so the value read carries no finer part. The text
  // comparison that follows relies on this, as both sides write exactly three digits.
  EXPECT_EQ(std::chrono::floor<std::chrono::milliseconds>(d->CreatedAt), d->CreatedAt);
  EXPECT_EQ(sqlcgen::FormatTime(d->CreatedAt),
            db_.Scalar("SELECT to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') "
                       "FROM model_details"));

  // Upserting again keeps the first id; an empty list stays an empty list.
  p.ID = "d2";
  // The list was filled by the first write, so an empty result shows that the empty list was
  // really stored and did not count as "keep the old one".
  p.Capabilities.clear();
  d = Run(q_.UpsertModelDetail(p));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ID, "d1");
  EXPECT_TRUE(d->Capabilities.empty());

  const sqlcgen::InsertModelRateHistoryParams h{"h1", "m1", Dec("0.15"), Dec("0.6"), Dec("0"),
                                                sqlcgen::RateChangeSource::MARKET, std::nullopt};
  ASSERT_TRUE(Run(q_.InsertModelRateHistory(h)));
  const sqlcgen::ListModelRateHistoryParams of_m1{"m1", 5}, of_nothing{"nothing", 5};
  auto hist = Run(q_.ListModelRateHistory(of_m1));
  // The size is asserted together with success, because the next lines index the first element.
  ASSERT_TRUE(hist && hist->size() == 1);
  EXPECT_EQ((*hist)[0].Source, sqlcgen::RateChangeSource::MARKET);
  EXPECT_EQ((*hist)[0].RateIn.String(), "0.150000");

  // A list query without matches is a success with no elements, unlike the single-row queries
  // above, which report "no rows" as an error.
  auto none = Run(q_.ListModelRateHistory(of_nothing));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace qv::db
