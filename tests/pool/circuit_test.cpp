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
  // One account on one fake, serving model "m"; with frozen, the pool's
  // clock is clock_, which only the test moves.
  void OneAccount(bool frozen = false) {
    up_ = std::make_unique<fakes::FakeUpstream>();
    const auto model = CreateModel("m");
    account_ = CreateAccount("acct-0", up_->URL()).ID;
    CreateRoute(account_, model.ID);
    Options opts;
    if (frozen) opts.Now = [this] { return clock_; };
    MakePool(std::move(opts));
  }

  std::int64_t NowFrozenMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.time_since_epoch()).count();
  }

  static std::string encodeCircuitForTrace(const detail::CircuitRecord& r) { return detail::encodeCircuit(r); }

  Result<Call> Chat() {
    const auto payload = ChatRequest();
    return Run(pool_->Chat("m", payload));
  }

  std::unique_ptr<fakes::FakeUpstream> up_;
  std::string account_;
  // A whole second, as the records' milliseconds keep it.
  std::chrono::system_clock::time_point clock_ =
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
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
        // Each worker has read the others' publications: one of them
        // suspects the account's circuit.
        opts.Live = monitor::New(rdb).value();
        EXPECT_TRUE((co_await opts.Live->Refresh()).has_value());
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
  EXPECT_TRUE(Run(rdb_->GetString(pool_->ProbeKey(account_))).value().has_value());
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
  PutRecord(account_, {"CLOSED", 0, 2, "old"});
  auto call = Chat();
  ASSERT_TRUE(call.has_value());

  // A late failure is counted, never as a probe.
  Run(pool_->Finish(*call, Fail("stream putus")));
  auto rec = Record(account_);
  EXPECT_EQ(rec->State, "CLOSED");
  EXPECT_EQ(rec->Failures, 3);
  EXPECT_EQ(rec->LastError, "stream putus");

  // The client going away says nothing about the account, however deep
  // the cancellation lies in the error.
  Run(pool_->Finish(*call, Fail(Error::Wrapped("gagal membaca respons upstream",
                                               Wrap("httpx: Post \"http://x/\"", Error(ErrCanceled))))));
  EXPECT_EQ(Record(account_)->Failures, 3);
  // An upstream's failure is counted whatever its text says.
  Run(pool_->Finish(*call, Fail("upstream: stream reset: context canceled")));
  rec = Record(account_);
  EXPECT_EQ(rec->Failures, 4);
  EXPECT_EQ(rec->LastError, "upstream: stream reset: context canceled");

  // Success resets the count (the record stays, saying CLOSED, so that a
  // row read before it cannot speak for the account), and the row reads
  // CLOSED.
  Run(pool_->Finish(*call, Ok()));
  rec = Record(account_);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec, (detail::CircuitRecord{"CLOSED", 0, 0, ""}));
  EXPECT_EQ(Column(account_, "failure_count"), "0");
  EXPECT_EQ(Column(account_, "last_error"), "NULL");
  EXPECT_NE(Column(account_, "last_error_at"), "NULL");
}

// The circuit's states and what moves them, with the pool's clock held
// still so that every time can be compared exactly. Each case puts a record,
// makes one call whose upstream answers as given, may let time pass and put
// another record while the call is under way (what other calls did
// meanwhile), ends the call, and reads the record back. Times are seconds
// from the call's start.
TEST_F(CircuitTest, StatesTable) {
  struct Rec {
    std::string state;
    std::optional<std::int64_t> cooldown;  // nothing: none
    std::int64_t failures = 0;
    std::optional<std::int64_t> changed;   // nothing: never
  };
  enum class End { Head, Success, Broken };
  struct Case {
    std::string name;
    std::optional<Rec> before;
    fakes::FakeReply reply;
    End end;
    bool want_sent;
    Rec want;
    std::chrono::seconds advance{0};  // after the answer's head
    std::optional<Rec> meanwhile = std::nullopt;
  };
  const std::string openai_invalid = R"({"error":{"message":"bad","type":"invalid_request_error","code":null}})";
  const std::string anthropic_invalid = R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})";
  const std::string google_invalid = R"({"error":{"code":500,"message":"bad","status":"INVALID_ARGUMENT"}})";
  const fakes::FakeReply ok{.status = 200, .body = "{}"};
  const fakes::FakeReply boom{.status = 500, .body = "boom"};
  const Rec open_cooled{"OPEN", -1, 5, -61};
  const Case cases[] = {
      {"a failure is counted", Rec{"CLOSED", {}, 1, {}}, {.status = 503, .body = "down"}, End::Head, true,
       {"CLOSED", {}, 2, {}}},
      {"the fifth failure in a row opens it for a minute", Rec{"CLOSED", {}, 4, {}}, boom, End::Head, true,
       {"OPEN", 60, 5, 0}},
      {"a success resets the count", Rec{"CLOSED", {}, 4, {}}, ok, End::Success, true, {"CLOSED", {}, 0, {}}},
      {"a stream that breaks off is a failure", std::nullopt, ok, End::Broken, true, {"CLOSED", {}, 1, {}}},
      {"another 4xx is not counted", Rec{"CLOSED", {}, 4, {}}, {.status = 404, .body = "no such model"}, End::Head,
       true, {"CLOSED", {}, 4, {}}},
      {"an OpenAI 500 naming the request is not counted", Rec{"CLOSED", {}, 4, {}},
       {.status = 500, .body = openai_invalid}, End::Head, true, {"CLOSED", {}, 4, {}}},
      {"an Anthropic 500 naming the request is not counted", Rec{"CLOSED", {}, 4, {}},
       {.status = 500, .body = anthropic_invalid}, End::Head, true, {"CLOSED", {}, 4, {}}},
      {"a Google 500 naming the request is not counted", Rec{"CLOSED", {}, 4, {}},
       {.status = 500, .body = google_invalid}, End::Head, true, {"CLOSED", {}, 4, {}}},
      {"cooling down sends nothing", Rec{"OPEN", 30, 5, -30}, ok, End::Head, false, {"OPEN", 30, 5, -30}},
      {"the probe's success closes it and counts from zero", open_cooled, ok, End::Success, true,
       {"CLOSED", {}, 0, 0}},
      {"the probe's failure opens it for the cooldown again", open_cooled, boom, End::Head, true, {"OPEN", 60, 5, 0}},
      {"a probe whose stream breaks off opens it again", open_cooled, ok, End::Broken, true, {"OPEN", 60, 5, 0}},
      {"a probe refused as a bad request leaves it half open", open_cooled,
       {.status = 400, .body = openai_invalid}, End::Head, true, open_cooled},
      {"a failure of a call from before the opening does not extend it", Rec{"CLOSED", {}, 4, {}}, ok, End::Broken,
       true, {"OPEN", 70, 5, 10}, 10s, Rec{"OPEN", 70, 5, 10}},
      {"a success of a call from before the opening does not close it", Rec{"CLOSED", {}, 4, {}}, ok, End::Success,
       true, {"OPEN", 70, 5, 10}, 10s, Rec{"OPEN", 70, 5, 10}},
      {"a failure of a call from before the circuit closed again counts nothing", Rec{"CLOSED", {}, 4, {}}, ok,
       End::Broken, true, {"CLOSED", {}, 0, 5}, 10s, Rec{"CLOSED", {}, 0, 5}},
  };
  OneAccount(true);
  const auto start = clock_;
  const auto ms = [&](std::optional<std::int64_t> s) -> std::int64_t {
    if (!s) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>((start + std::chrono::seconds(*s)).time_since_epoch())
        .count();
  };
  const auto stored = [&](const Rec& r) { return detail::CircuitRecord{r.state, ms(r.cooldown), r.failures, "", ms(r.changed)}; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_ = start;
    Run(rdb_->Del({pool_->CircuitKey(account_), pool_->ProbeKey(account_)}));
    if (c.before) PutRecord(account_, stored(*c.before));
    const std::size_t sent_before = up_->RequestCount();
    up_->SetDefault(c.reply);
    auto call = Chat();
    EXPECT_EQ(up_->RequestCount() - sent_before, c.want_sent ? 1u : 0u);
    ASSERT_EQ(call.has_value(), c.end != End::Head) << (call ? "" : call.error().message());
    clock_ = start + c.advance;
    if (c.meanwhile) PutRecord(account_, stored(*c.meanwhile));
    if (c.end == End::Success) Run(pool_->Finish(*call, Ok()));
    if (c.end == End::Broken) Run(pool_->Finish(*call, Fail("stream putus")));
    auto rec = Record(account_);
    ASSERT_TRUE(rec.has_value());
    rec->LastError.clear();
    EXPECT_EQ(*rec, stored(c.want)) << encodeCircuitForTrace(*rec);
    // Whatever became of a probe, its marker holds no later caller back.
    EXPECT_FALSE(Run(rdb_->GetString(pool_->ProbeKey(account_))).value().has_value());
  }
}

// A probe whose outcome never comes (its caller's process went away) holds
// the other callers back for its marker's life, then the next caller
// probes.
TEST_F(CircuitTest, ProbeThatNeverEndsFreesTheAccountAfterItsLife) {
  OneAccount(true);
  PutRecord(account_, {"OPEN", NowFrozenMs() - 1, 5, "down"});
  auto probe = Chat();
  ASSERT_TRUE(probe.has_value());
  ASSERT_FALSE(Chat().has_value());
  clock_ += 9s;
  ASSERT_FALSE(Chat().has_value());
  EXPECT_EQ(up_->RequestCount(), 1u);
  clock_ += 2s;
  auto next = Chat();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(up_->RequestCount(), 2u);
  Run(pool_->Finish(*next, Ok()));
  EXPECT_EQ(Record(account_)->State, "CLOSED");
}

// The row mirrors an outage into the catalog snapshot, which every process
// keeps until its next rebuild. Once the probe has closed the circuit, the
// snapshot's stale row must not open it again or bring back its count.
TEST_F(CircuitTest, ClosedCircuitStaysClosedWhileTheSnapshotStillSaysOpen) {
  OneAccount(true);
  db_->Exec("UPDATE ai_accounts SET circuit_state = 'OPEN', failure_count = 5, cooldown_until = now() - "
            "interval '1 hour' WHERE id = '" + account_ + "'");
  Run(snapshot_->Load());
  // The probe, rebuilt from the row, succeeds.
  auto probe = Chat();
  ASSERT_TRUE(probe.has_value());
  Run(pool_->Finish(*probe, Ok()));
  ASSERT_EQ(Record(account_)->State, "CLOSED");
  EXPECT_EQ(Column(account_, "circuit_state"), "CLOSED");
  // Every later call goes through at once, none of them as a probe.
  for (int i = 0; i < 3; ++i) {
    auto call = Chat();
    ASSERT_TRUE(call.has_value()) << i;
    Run(pool_->Finish(*call, Ok()));
  }
  EXPECT_EQ(up_->RequestCount(), 4u);
  EXPECT_FALSE(Run(rdb_->GetString(pool_->ProbeKey(account_))).value().has_value());
  // A failure now counts from zero, not from the row's five.
  up_->Enqueue({.status = 500, .body = "boom"});
  ASSERT_FALSE(Chat().has_value());
  EXPECT_EQ(Record(account_)->Failures, 1);
  EXPECT_EQ(Record(account_)->State, "CLOSED");
}

// An answer that does not begin within the upstream client's answer limit
// (the setting UPSTREAM_ANSWER_TIMEOUT, short here) ends the relay, since
// the caller has waited out the limit already, and counts once against
// the account; a stream that falls silent longer than the idle limit
// (UPSTREAM_IDLE_TIMEOUT) counts once when the gateway reports it.
TEST_F(CircuitTest, TimeoutsCountOnceAgainstTheAccount) {
  struct Case {
    std::string name;
    fakes::FakeReply reply;
    bool head_arrives;
  };
  const Case cases[] = {
      {"whole answer never begins", {.status = 200, .hang = true}, false},
      {"stream falls silent", {.status = 200, .chunks = {"data: {}\n\n"}, .hold_open = true}, true},
  };
  // Each case has a model of its own, served by two accounts on two fakes;
  // the first account by name goes first, nothing having been used yet.
  struct Served {
    std::string model;
    std::vector<std::unique_ptr<fakes::FakeUpstream>> ups;
    std::vector<std::string> ids;
  };
  std::vector<Served> served;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    Served s{"m" + std::to_string(k), Fakes(2), {}};
    s.ups[0]->SetDefault(cases[k].reply);
    const auto model = CreateModel(s.model);
    for (std::size_t i = 0; i < s.ups.size(); ++i) {
      s.ids.push_back(CreateAccount("acct-" + std::to_string(k) + "-" + std::to_string(i), s.ups[i]->URL()).ID);
      CreateRoute(s.ids.back(), model.ID);
    }
    served.push_back(std::move(s));
  }
  MakePool({}, false, UpstreamTransport(300ms, 300ms));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const Served& s = served[k];
    SCOPED_TRACE(c.name);
    const auto payload = ChatRequest(c.head_arrives);
    auto call = Run(WithTimeout(60s, pool_->Chat(s.model, payload)));
    if (!c.head_arrives) {
      ASSERT_FALSE(call.has_value());
      EXPECT_TRUE(call.error().Is(ErrModelUnavailable)) << call.error().message();
      const auto* u = call.error().As<UnavailableError>();
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->Attempts, 1);
      ASSERT_TRUE(u->Err.has_value());
      EXPECT_TRUE(u->Err->Is(httpx::ErrAnswerTimeout)) << u->Err->message();
    } else {
      ASSERT_TRUE(call.has_value()) << call.error().message();
      auto body = Run(WithTimeout(60s, call->Response.ReadAll()));
      ASSERT_FALSE(body.has_value());
      EXPECT_TRUE(body.error().Is(ErrDeadlineExceeded)) << body.error().message();
      EXPECT_FALSE(body.error().Is(httpx::ErrAnswerTimeout)) << body.error().message();
      Run(pool_->Finish(*call, Fail(body.error())));
    }
    EXPECT_EQ(s.ups[0]->RequestCount(), 1u);
    EXPECT_EQ(s.ups[1]->RequestCount(), 0u);
    const auto rec = Record(s.ids[0]);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->State, "CLOSED");
    EXPECT_EQ(rec->Failures, 1);
    EXPECT_EQ(Column(s.ids[0], "failure_count"), "1");
  }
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
