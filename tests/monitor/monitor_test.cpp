// The live counters against a real Redis.
#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"
#include "support/services.hpp"

namespace qv::monitor {
namespace {

using namespace std::chrono_literals;

Task<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(use_nothrow);
}

class MonitorTest : public ::testing::Test {
protected:
  void SetUp() override {
    ns_ = qv::testing::UniqueNamespace("live");
    rdb_ = Run(redis::Client::New(qv::testing::RedisURL(), ns_)).value();
    svc_ = New(rdb_).value();
  }
  void TearDown() override {
    svc_.reset();
    rdb_->Close();
  }

  template <class T>
  T Run(Task<T> t) {
    return qv::testing::RunAsync(io_, std::move(t));
  }

  void Set(const std::string& key, std::int64_t v) {
    ASSERT_TRUE(Run(rdb_->SetString(key, std::to_string(v), 0s)).has_value());
  }
  std::optional<std::int64_t> Get(const std::string& key) { return Run(rdb_->GetInt(key)).value(); }

  boost::asio::io_context io_;
  std::string ns_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<Service> svc_;
};

TEST_F(MonitorTest, EnterAndLeaveMoveAllThreeCountersWithTheirLife) {
  EXPECT_EQ(Run(svc_->Enter("m", "acc-1")).value(), (Counts{1, 1, 1}));
  EXPECT_EQ(Run(svc_->Enter("m2", "acc-1")).value(), (Counts{2, 2, 1}));
  EXPECT_EQ(Run(svc_->Leave("m", "acc-1")).value(), (Counts{1, 1, 0}));
  EXPECT_EQ(Run(svc_->Leave("m2", "acc-1")).value(), (Counts{0, 0, 0}));
  for (const auto& key : {svc_->GlobalKey(), svc_->AccountKey("acc-1"), svc_->ModelKey("m")}) {
    EXPECT_EQ(Get(key), 0) << key;
    const auto ttl = Run(rdb_->PTTL(key)).value();
    EXPECT_GT(ttl, 6h - 1min) << key;
    EXPECT_LE(ttl, 6h) << key;
  }
}

TEST_F(MonitorTest, CountersNeverGoBelowZero) {
  EXPECT_EQ(Run(svc_->Leave("m", "acc-1")).value(), (Counts{0, 0, 0}));
  EXPECT_EQ(Get(svc_->AccountKey("acc-1")), 0);
  Set(svc_->GlobalKey(), 3);
  EXPECT_EQ(Run(svc_->Leave("m", "acc-1")).value(), (Counts{2, 0, 0}));
}

TEST_F(MonitorTest, EmptySlugOrAccountChangesNothing) {
  EXPECT_EQ(Run(svc_->Enter("m", "")).value(), Counts{});
  EXPECT_EQ(Run(svc_->Enter("", "acc")).value(), Counts{});
  EXPECT_EQ(Get(svc_->GlobalKey()), std::nullopt);
}

TEST_F(MonitorTest, ReadListsPositiveCountersByCountThenKey) {
  Set(svc_->ModelKey("c"), 3);
  Set(svc_->ModelKey("b"), 5);
  Set(svc_->ModelKey("a"), 5);
  Set(svc_->ModelKey("zero"), 0);
  Run(svc_->Enter("a", "byok:upk-9"));
  auto r = Run(svc_->Read(0)).value();
  EXPECT_EQ(r.Global, 1);
  EXPECT_EQ(r.Models, (std::vector<Bucket>{{"a", 6}, {"b", 5}, {"c", 3}}));
  EXPECT_EQ(r.Accounts, (std::vector<Bucket>{{"byok:upk-9", 1}}));
}

// Figures that cannot be read are unknown, never zeros.
TEST_F(MonitorTest, FiguresAreUnknownWithoutAServiceOrWhenRedisFails) {
  Run(svc_->Enter("m", "acc-1"));
  const Figures read = Run(ReadFigures(svc_, 0));
  EXPECT_TRUE(read.Known);
  EXPECT_FALSE(read.Err);
  EXPECT_EQ(read.Counts.Global, 1);
  EXPECT_EQ(read.Account("acc-1"), 1);
  EXPECT_EQ(read.Account("acc-2"), 0);

  const Figures none = Run(ReadFigures(nullptr, 0));
  EXPECT_FALSE(none.Known);
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Account("acc-1"), std::nullopt);

  rdb_->Close();
  const Figures down = Run(ReadFigures(svc_, 0));
  EXPECT_FALSE(down.Known);
  EXPECT_TRUE(down.Err);
  EXPECT_EQ(down.Account("acc-1"), std::nullopt);
  EXPECT_EQ(down.Account("acc-2"), std::nullopt);
}

TEST_F(MonitorTest, ReconcileDropsZerosAndCorrectsTheGlobalCount) {
  Set(svc_->AccountKey("a1"), 2);
  Set(svc_->AccountKey("a2"), 0);
  Set(svc_->ModelKey("m"), 1);
  Set(svc_->GlobalKey(), 7);
  auto r = Run(svc_->Reconcile(0)).value();
  EXPECT_EQ(r.Global, 2);
  EXPECT_EQ(r.AccountSum, 2);
  EXPECT_EQ(r.Deleted, 1);
  EXPECT_TRUE(r.Corrected);
  EXPECT_EQ(Get(svc_->AccountKey("a2")), std::nullopt);
  EXPECT_EQ(Get(svc_->GlobalKey()), 2);
  EXPECT_GT(Run(rdb_->PTTL(svc_->GlobalKey())).value(), 5h);

  auto again = Run(svc_->Reconcile(0)).value();
  EXPECT_FALSE(again.Corrected);
  EXPECT_EQ(again.Deleted, 0);
  EXPECT_EQ(again.Global, 2);
}

TEST(ShortKey, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"local:live:model:gpt-4o", "gpt-4o"},
      {"local:live:account:byok:upk-1", "byok:upk-1"},
      {"local:live:account:acc", "acc"},
      {"local:live:global", "local:live:global"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(shortKey(key), want) << key;
}

// The guard counts a call out on every way out of the request, its
// cancellation included.
TEST_F(MonitorTest, TrackedCallIsCountedOutWhenItsRequestIsCancelled) {
  Run([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::cancellation_signal gone;
    bool counted_in = false, ended = false;
    auto request = [&]() -> Task<void> {
      auto live = co_await svc_->Track("m", "acc");
      counted_in = live.Active();
      // A long stream, cut short.
      boost::asio::steady_timer stream(co_await boost::asio::this_coro::executor, 10s);
      auto [ec] = co_await stream.async_wait(use_nothrow);
      if (!ec) ended = true;
    };
    boost::asio::co_spawn(ex, request(), boost::asio::bind_cancellation_slot(gone.slot(), boost::asio::detached));
    while (!counted_in) co_await Sleep(2ms);
    EXPECT_EQ((co_await svc_->Global()).value(), 1);
    gone.emit(boost::asio::cancellation_type::terminal);
    co_await Sleep(100ms);
    EXPECT_FALSE(ended);
  }());
  EXPECT_EQ(Get(svc_->GlobalKey()), 0);
  EXPECT_EQ(Get(svc_->AccountKey("acc")), 0);

  // Done counts out once; dropping the guard afterwards does nothing more.
  Run([&]() -> Task<void> {
    co_await svc_->Enter("m", "acc");
    {
      auto live = co_await svc_->Track("m", "acc");
      live.Done();
      EXPECT_FALSE(live.Active());
    }
    co_await Sleep(50ms);
  }());
  EXPECT_EQ(Get(svc_->GlobalKey()), 1);
}

// A client that goes while its call is being counted in: the count raised
// on the server still gets its guard, which counts it out again.
TEST_F(MonitorTest, RequestCancelledWhileCountingInLeavesNoCountBehind) {
  for (int yields = 0; yields < 6; ++yields) {
    SCOPED_TRACE(::testing::Message() << yields << " yields");
    Run([&]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::cancellation_signal gone;
      bool ended = false;
      auto request = [&]() -> Task<void> {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        auto live = co_await svc_->Track("m", "acc");
        ended = true;
      };
      boost::asio::co_spawn(ex, request(), boost::asio::bind_cancellation_slot(gone.slot(), boost::asio::detached));
      for (int i = 0; i < yields; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
      gone.emit(boost::asio::cancellation_type::terminal);
      while (!ended) co_await Sleep(2ms);
      co_await Sleep(50ms);
    }());
    EXPECT_EQ(Get(svc_->GlobalKey()).value_or(0), 0);
    EXPECT_EQ(Get(svc_->AccountKey("acc")).value_or(0), 0);
  }
}

// A guard adopted for a count raised elsewhere only counts out.
TEST_F(MonitorTest, AdoptedGuardOnlyCountsOut) {
  Run([&]() -> Task<void> {
    co_await svc_->Enter("m", "acc");
    co_await svc_->Enter("m", "acc");
    {
      auto live = svc_->Adopt(co_await boost::asio::this_coro::executor, "m", "acc");
      EXPECT_TRUE(live.Active());
      EXPECT_EQ((co_await svc_->Global()).value(), 2);
    }
    co_await Sleep(50ms);
  }());
  EXPECT_EQ(Get(svc_->GlobalKey()), 1);
  EXPECT_EQ(Get(svc_->AccountKey("acc")), 1);
  EXPECT_EQ(Get(svc_->ModelKey("m")), 1);
}

}  // namespace
}  // namespace qv::monitor
