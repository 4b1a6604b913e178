// The circuit breaker through the pool: counts, cooldowns, the probe, the
// record rebuilt from the row, Finish, and the texts it keeps.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <thread>

#include "core/text.hpp"

#include "pool/fixture.hpp"

namespace qv::pool {
namespace {

using namespace std::chrono_literals;
using testing::ChatRequest;
using testing::PoolTest;
using testing::UpstreamOf;

class CircuitTest : public PoolTest {
protected:
  // One account on one fake, serving model "m".
  void OneAccount() {
    up_ = std::make_unique<fakes::FakeUpstream>();
    const auto model = CreateModel("m");
    account_ = CreateAccount("acct-0", up_->URL()).ID;
    CreateRoute(account_, model.ID);
    MakePool();
  }

  Result<Call> Chat() {
    const auto payload = ChatRequest();
    return Run(pool_->Chat("m", payload));
  }

  std::unique_ptr<fakes::FakeUpstream> up_;
  std::string account_;
};

TEST_F(CircuitTest, FifthFailureOpensTheCircuitForSixtySeconds) {
  OneAccount();
  up_->SetDefault({.status = 500, .body = "boom"});
  for (int i = 1; i <= 4; ++i) {
    ASSERT_FALSE(Chat().has_value());
    const auto rec = Record(account_);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "CLOSED");
    EXPECT_EQ(rec->Failures, i);
    EXPECT_EQ(rec->LastError, "boom");
  }
  EXPECT_EQ(Column(account_, "failure_count"), "4");
  EXPECT_EQ(Column(account_, "circuit_state"), "CLOSED");

  ASSERT_FALSE(Chat().has_value());
  auto rec = Record(account_);
  EXPECT_EQ(rec->State, "OPEN");
  EXPECT_EQ(rec->Failures, 5);
  EXPECT_NEAR(static_cast<double>(rec->CooldownUntilMs - NowMs()), 60'000, 5'000);
  EXPECT_EQ(Column(account_, "circuit_state"), "OPEN");
  EXPECT_EQ(Column(account_, "status"), "ACTIVE");

  // Cooling down: nothing is sent.
  auto refused = Chat();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "pool: model tidak tersedia");
  EXPECT_EQ(up_->RequestCount(), 5u);

  // Once the cooldown has passed the account is tried again, as a probe;
  // the failed probe opens it for another minute.
  shift_ = 61s;
  ASSERT_FALSE(Chat().has_value());
  EXPECT_EQ(up_->RequestCount(), 6u);
  rec = Record(account_);
  EXPECT_EQ(rec->State, "OPEN");
  EXPECT_EQ(rec->Failures, 5);
  EXPECT_NEAR(static_cast<double>(rec->CooldownUntilMs - NowMs()), 60'000, 5'000);
}

TEST_F(CircuitTest, RateLimitCooldownFollowsRetryAfterWithinItsBounds) {
  struct Case {
    std::string retry_after;  // "" for none
    std::int64_t cooldown_ms;
  };
  const Case cases[] = {{"5", 30'000}, {"1000", 300'000}, {"", 30'000}, {"120", 120'000}};
  OneAccount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after);
    PutRecord(account_, {"CLOSED", 0, 2, ""});
    fakes::FakeReply reply{.status = 429, .body = R"({"message":"slow down"})"};
    if (!c.retry_after.empty()) reply.headers = {{"Retry-After", c.retry_after}};
    up_->Enqueue(reply);
    auto call = Chat();
    ASSERT_FALSE(call.has_value());
    EXPECT_EQ(call.error().As<UnavailableError>()->Upstream()->Status, 429);
    const auto rec = Record(account_);
    EXPECT_EQ(rec->State, "OPEN");
    EXPECT_EQ(rec->Failures, 2);  // rate limits are not counted
    EXPECT_EQ(rec->LastError, "slow down");
    EXPECT_NEAR(static_cast<double>(rec->CooldownUntilMs - NowMs()), static_cast<double>(c.cooldown_ms), 5'000);
  }
}

TEST_F(CircuitTest, ProbeMarkerAdmitsExactlyOneOfManyConcurrentCallers) {
  OneAccount();
  up_->SetDefault({.status = 200, .body = "{}", .delay = 100ms});
  PutRecord(account_, {"OPEN", NowMs() - 1'000, 5, "down"});

  // Four workers as the server runs them: each thread its own context,
  // Redis client, HTTP client and pool; eight callers on each, all at once.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 8;
  std::atomic<int> served{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      boost::asio::io_context io;
      qv::testing::RunAsync(io, [&]() -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto rdb = (co_await redis::Client::New(qv::testing::RedisURL(), ns_)).value();
        Options opts;
        opts.Snapshot = snapshot_;
        auto pool = New(store_, rdb, cat_, httpx::New(ex), nullptr, opts).value();
        const auto payload = ChatRequest();
        auto caller = [&]() -> Task<void> {
          auto call = co_await pool->Chat("m", payload);
          if (call) {
            auto rest = co_await call->Response.ReadAll();
            ++served;
          } else if (call.error().message() == "pool: model tidak tersedia") {
            ++refused;
          } else {
            ++other;
          }
        };
        using Op = decltype(boost::asio::co_spawn(ex, caller(), boost::asio::deferred));
        std::vector<Op> ops;
        for (int i = 0; i < kPerThread; ++i) ops.push_back(boost::asio::co_spawn(ex, caller(), boost::asio::deferred));
        co_await boost::asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
        rdb->Close();
      }());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(refused.load(), kThreads * kPerThread - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(up_->RequestCount(), 1u);
}

TEST_F(CircuitTest, ProbeFailuresByKind) {
  struct Case {
    std::string name;
    fakes::FakeReply reply;
    std::int64_t failures;     // afterwards
    std::int64_t cooldown_ms;  // from now
  };
  const Case cases[] = {
      {"5xx", {.status = 502, .body = "bad gateway"}, 5, 60'000},
      {"429", {.status = 429, .body = "later", .headers = {{"Retry-After", "90"}}}, 1, 90'000},
  };
  OneAccount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run(rdb_->Del({pool_->ProbeKey(account_)}));
    PutRecord(account_, {"OPEN", NowMs() - 1, 1, ""});
    up_->Enqueue(c.reply);
    ASSERT_FALSE(Chat().has_value());
    const auto rec = Record(account_);
    EXPECT_EQ(rec->State, "OPEN");
    EXPECT_EQ(rec->Failures, c.failures);
    EXPECT_NEAR(static_cast<double>(rec->CooldownUntilMs - NowMs()), static_cast<double>(c.cooldown_ms), 5'000);
  }
}

TEST_F(CircuitTest, MissingRecordIsRebuiltFromTheRow) {
  OneAccount();
  // The row says OPEN with a cooldown that has passed; Redis has nothing.
  db_->Exec("UPDATE ai_accounts SET circuit_state = 'OPEN', failure_count = 5, cooldown_until = now() - "
            "interval '1 minute' WHERE id = '" + account_ + "'");
  Run(snapshot_->Load());
  ASSERT_TRUE(Chat().has_value());
  EXPECT_EQ(up_->RequestCount(), 1u);
  // Offered as the probe: the marker is taken and the rebuilt record is
  // in Redis.
  EXPECT_EQ(Run(rdb_->GetString(pool_->ProbeKey(account_))).value(), std::optional<std::string>("1"));
  const auto rec = Record(account_);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->State, "OPEN");
  EXPECT_EQ(rec->Failures, 5);

  // A row that is OPEN with a future cooldown refuses without any request.
  Run(rdb_->Del({pool_->CircuitKey(account_), pool_->ProbeKey(account_)}));
  db_->Exec("UPDATE ai_accounts SET cooldown_until = now() + interval '1 minute' WHERE id = '" + account_ + "'");
  Run(snapshot_->Load());
  ASSERT_FALSE(Chat().has_value());
  EXPECT_EQ(up_->RequestCount(), 1u);
}

TEST_F(CircuitTest, UnknownStateIsDueForAProbe) {
  OneAccount();
  PutRecord(account_, {"HALF_OPEN", NowMs() + 3'600'000, 2, ""});
  ASSERT_TRUE(Chat().has_value());
  // The probe marker now refuses the next caller for 10 seconds.
  ASSERT_FALSE(Chat().has_value());
  EXPECT_EQ(up_->RequestCount(), 1u);
}

TEST_F(CircuitTest, FinishRecordsTheOutcomeOnce) {
  OneAccount();
  PutRecord(account_, {"CLOSED", 0, 3, "old"});
  auto call = Chat();
  ASSERT_TRUE(call.has_value());

  // A late failure is counted, never as a probe.
  Run(pool_->Finish(*call, false, "stream putus"));
  auto rec = Record(account_);
  EXPECT_EQ(rec->State, "CLOSED");
  EXPECT_EQ(rec->Failures, 4);
  EXPECT_EQ(rec->LastError, "stream putus");

  // The client going away says nothing about the account.
  Run(pool_->Finish(*call, false, "httpx: Post \"http://x/\": context canceled"));
  EXPECT_EQ(Record(account_)->Failures, 4);

  // Success drops the record and the marker, and the row reads CLOSED.
  Run(rdb_->SetString(pool_->ProbeKey(account_), "1", 10s));
  Run(pool_->Finish(*call, true, ""));
  EXPECT_FALSE(Record(account_).has_value());
  EXPECT_FALSE(Run(rdb_->GetString(pool_->ProbeKey(account_))).value().has_value());
  EXPECT_EQ(Column(account_, "failure_count"), "0");
  EXPECT_EQ(Column(account_, "last_error"), "NULL");
  EXPECT_NE(Column(account_, "last_error_at"), "NULL");
}

// What the circuit keeps of an error: never the key or a URL's query, at
// most 500 bytes in Redis and 255 characters in the row, never half a
// character.
TEST_F(CircuitTest, ErrorTextsAreRedactedAndCutAtCharacterBoundaries) {
  OneAccount();
  // The key and a URL with a key in its query, then enough text that the
  // record's 500 bytes and the row's 255 characters both cut it, with
  // 2-byte characters where the byte cut falls.
  std::string message = "key sk-test-secret-0123456789 at https://h/x?key=AIzaSecretValue123 ";
  message += std::string(300, 'a');
  for (int i = 0; i < 200; ++i) message += "\xC3\xA9";
  up_->SetDefault({.status = 500, .body = R"({"error":{"message":")" + message + R"("}})"});
  auto call = Chat();
  ASSERT_FALSE(call.has_value());

  const auto rec = Record(account_);
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(IsValidUTF8(rec->LastError));
  EXPECT_LE(rec->LastError.size(), 500u);
  EXPECT_GE(rec->LastError.size(), 499u);
  EXPECT_EQ(rec->LastError.find("sk-test-secret"), std::string::npos) << rec->LastError;
  EXPECT_EQ(rec->LastError.find("AIzaSecret"), std::string::npos) << rec->LastError;
  const auto row = Column(account_, "last_error");
  EXPECT_TRUE(IsValidUTF8(row));
  EXPECT_EQ(db_->Scalar("SELECT char_length(last_error) FROM ai_accounts WHERE id = '" + account_ + "'"), "255");
  const auto* u = call.error().As<UnavailableError>()->Upstream();
  EXPECT_EQ(u->Message, rec->LastError);

  // A transport failure's text reaches the record the same way.
  up_.reset();
  ASSERT_FALSE(Chat().has_value());
  EXPECT_EQ(Record(account_)->Failures, 2);
  EXPECT_EQ(Record(account_)->LastError.find("sk-test-secret"), std::string::npos);
}

TEST_F(CircuitTest, CircuitStatesReadOnlyRedis) {
  OneAccount();
  db_->Exec("UPDATE ai_accounts SET circuit_state = 'OPEN', failure_count = 9 WHERE id = '" + account_ + "'");
  PutRecord("other", {"OPEN", 1'700'000'000'000, 3, "x"});
  Run(rdb_->SetString(pool_->CircuitKey("broken"), "{not json", 60s));
  auto got = Run(pool_->CircuitStates({account_, "other", "broken"}));
  ASSERT_FALSE(got.Err.has_value());
  EXPECT_EQ(got.States.at(account_), CircuitInfo{});
  EXPECT_EQ(got.States.at("broken"), CircuitInfo{});
  const auto& other = got.States.at("other");
  EXPECT_EQ(other.State, "OPEN");
  EXPECT_EQ(other.Failures, 3);
  EXPECT_EQ(other.LastError, "x");
  EXPECT_EQ(other.CooldownUntil.time_since_epoch(), std::chrono::milliseconds(1'700'000'000'000));
}

}  // namespace
}  // namespace qv::pool
