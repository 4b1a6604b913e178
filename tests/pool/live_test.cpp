// The pool with live counters: a chat call counts on the account being
// tried, from the choice of that account to the end of the call, once, and
// on no other way out of the relay.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "monitor/monitor.hpp"
#include "pool/fixture.hpp"
#include "wire/images.hpp"
#include "wire/payload.hpp"

namespace qv::pool {
namespace {

using namespace std::chrono_literals;
using testing::ChatRequest;
using testing::PoolTest;
using testing::Sleep;

// The live counters of one model and its accounts.
struct Live {
  std::int64_t global = 0;
  std::int64_t model = 0;
  std::vector<std::int64_t> accounts;

  bool operator==(const Live&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Live& l) {
  os << "global " << l.global << ", model " << l.model << ", accounts";
  for (auto a : l.accounts) os << ' ' << a;
  return os;
}

class LiveTest : public PoolTest {
protected:
  void TearDown() override {
    live_.reset();
    PoolTest::TearDown();
  }

  std::shared_ptr<Service> MakeLivePool() {
    live_ = monitor::New(rdb_).value();
    Options opts;
    opts.Live = live_;
    return MakePool(std::move(opts));
  }

  // The worker's counts.
  Live Counters(const std::vector<std::string>& ids) {
    const monitor::Board& b = live_->Live();
    Live out{b.Global(), b.Model("m"), {}};
    for (const auto& id : ids) out.accounts.push_back(b.Account(id));
    return out;
  }
  std::int64_t Picks(const std::string& id) { return live_->Live().Picks("m", id, monitor::Board::Clock::now()); }

  std::shared_ptr<monitor::Service> live_;
};

// The call that comes back carries the count of the account that answered;
// an account that failed on the way has been counted out again.
TEST_F(LiveTest, CallCountsOnTheAccountThatAnsweredUntilItIsDropped) {
  enum class Circuit { None, ClosedWithFailuresOn0, OpenOn0 };
  struct Case {
    const char* name;
    int first_status;  // acct-0's answer; acct-1 answers 200
    Circuit circuit;
    int serving;
    int attempts;
  };
  const Case cases[] = {
      {"first account answers", 200, Circuit::None, 0, 1},
      {"failover after a 503", 503, Circuit::None, 1, 2},
      {"failover after a 401", 401, Circuit::None, 1, 2},
      {"circuits read before the choice", 200, Circuit::ClosedWithFailuresOn0, 0, 1},
      {"first account cooling down", 200, Circuit::OpenOn0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto ups = Fakes(2);
    ups[0]->SetDefault({.status = c.first_status, .body = R"({"error":{"message":"nope"}})"});
    ups[1]->SetDefault({.status = 200, .body = R"({"ok":true})"});
    const auto ids = ServeModel("m", ups);
    auto pool = MakeLivePool();
    if (c.circuit == Circuit::ClosedWithFailuresOn0) PutRecord(ids[0], {"CLOSED", 0, 2, "timeout"});
    if (c.circuit == Circuit::OpenOn0) PutRecord(ids[0], {"OPEN", NowMs() + 60'000, 5, "down"});

    const auto payload = ChatRequest();
    auto call = Run(pool->Chat("m", payload));
    ASSERT_TRUE(call.has_value()) << call.error().message();
    EXPECT_EQ(call->AccountID, ids[c.serving]);
    EXPECT_EQ(call->Attempts, c.attempts);
    EXPECT_TRUE(call->Live.Active());
    std::vector<std::int64_t> accounts{0, 0};
    accounts[c.serving] = 1;
    EXPECT_EQ(Counters(ids), (Live{1, 1, accounts}));
    // The first choice raised its selection count once.
    const int chosen = c.circuit == Circuit::OpenOn0 ? 1 : 0;
    EXPECT_EQ(Picks(ids[chosen]), 1);
    EXPECT_EQ(Picks(ids[1 - chosen]), 0);

    call = Fail("dropped");
    EXPECT_EQ(Counters(ids), (Live{0, 0, {0, 0}}));
  }
}

// Relays that end without a call, and image calls, leave the counters as
// they were: here one call of each account running elsewhere.
TEST_F(LiveTest, RelaysWithoutACallAndImagesLeaveTheCountersAsTheyWere) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // one account per answer
    bool image = false;
  };
  const Case cases[] = {
      {"every attempt fails", {503, 500, 502, 503}},
      {"refused request", {400, 200}},
      {"image call", {200, 200}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto ups = Fakes(c.statuses.size());
    for (std::size_t i = 0; i < ups.size(); ++i) {
      ups[i]->SetDefault({.status = c.statuses[i], .body = R"({"error":{"message":"nope"},"data":[{"url":"u"}]})"});
    }
    const auto ids = ServeModel("m", ups);
    auto pool = MakeLivePool();
    for (const auto& id : ids) Run(live_->Enter("m", id));
    const Live before = Counters(ids);

    Result<Call> call = Fail("none");
    if (c.image) {
      auto img = wire::ParseImagePayload(*wire::AsMap(R"({"model":"m","prompt":"a cat"})")).value();
      call = Run(pool->GenerateImage("m", img));
      ASSERT_TRUE(call.has_value()) << call.error().message();
      EXPECT_FALSE(call->Live.Active());
    } else {
      call = Run(pool->Chat("m", ChatRequest()));
      ASSERT_FALSE(call.has_value());
    }
    EXPECT_EQ(Counters(ids), before);
  }
}

// A client may go away at any moment of the relay: during the choice,
// during an attempt, between a failed attempt and the next, or after the
// call came back. Whenever it does, the counters end as they were.
TEST_F(LiveTest, ClientGoingAwayAtAnyMomentLeavesTheCountersAsTheyWere) {
  auto ups = Fakes(2);
  ups[0]->SetDefault({.status = 503, .delay = 3ms});
  ups[1]->SetDefault({.status = 200, .body = R"({"ok":true})", .delay = 3ms});
  const auto ids = ServeModel("m", ups);
  auto pool = MakeLivePool();
  const auto payload = ChatRequest();

  // Yields of the loop, then a wait, before the client goes.
  struct Moment {
    int yields;
    std::chrono::microseconds wait;
  };
  std::vector<Moment> moments;
  for (int y = 0; y < 8; ++y) moments.push_back({y, 0us});
  for (std::int64_t w : {50, 100, 200, 400, 800, 1500, 3000, 5000, 8000, 12000, 20000}) {
    moments.push_back({0, std::chrono::microseconds(w)});
  }

  for (const auto& m : moments) {
    SCOPED_TRACE(::testing::Message() << m.yields << " yields, " << m.wait.count() << " us");
    // acct-0 first each time, so that the failover is part of the road.
    Run(rdb_->Del({pool->CircuitKey(ids[0])}));
    while (Picks(ids[1]) <= Picks(ids[0])) live_->Live().Pick("m", ids[1], monitor::Board::Clock::now());
    bool ended = false;
    Run([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::cancellation_signal gone;
      auto request = [&]() -> Task<void> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto call = co_await pool->Chat("m", payload);
        if (call) {
          // The answer is being relayed when the client goes.
          boost::asio::steady_timer relaying(co_await boost::asio::this_coro::executor, 10s);
          co_await relaying.async_wait(use_nothrow);
        }
        ended = true;
      };
      boost::asio::co_spawn(ex, request(), boost::asio::bind_cancellation_slot(gone.slot(), boost::asio::detached));
      for (int i = 0; i < m.yields; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      if (m.wait > 0us) {
        boost::asio::steady_timer t(ex, m.wait);
        co_await t.async_wait(use_nothrow);
      }
      gone.emit(boost::asio::cancellation_type::terminal);
      // A request that missed the cancellation would sit in its 10 s relay;
      // 5 s leaves a loaded machine room and still tells the two apart.
      for (int i = 0; i < 1000 && !ended; ++i) co_await Sleep(5ms);
    }());
    EXPECT_TRUE(ended);
    EXPECT_EQ(Counters(ids), (Live{0, 0, {0, 0}}));
  }
}

}  // namespace
}  // namespace qv::pool
