// The live figures: each worker counting in memory, publishing to a real
// Redis and reading everyone else's publications.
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
    for (auto& r : others_) r->Close();
  }

  template <class T>
  T Run(Task<T> t) {
    return qv::testing::RunAsync(io_, std::move(t));
  }

  // A second worker of the same deployment, with its own client.
  std::shared_ptr<Service> Other() {
    auto rdb = Run(redis::Client::New(qv::testing::RedisURL(), ns_)).value();
    others_.push_back(rdb);
    return New(rdb).value();
  }

  boost::asio::io_context io_;
  std::string ns_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<Service> svc_;
  std::vector<std::shared_ptr<redis::Client>> others_;
};

TEST_F(MonitorTest, EnterAndLeaveMoveAllThreeCountsNeverBelowZero) {
  struct Step {
    int delta;
    const char* slug;
    const char* account;
    Counts want;
  };
  const Step steps[] = {
      {+1, "m", "acc-1", {1, 1, 1}},  {+1, "m2", "acc-1", {2, 2, 1}}, {-1, "m", "acc-1", {1, 1, 0}},
      {-1, "m2", "acc-1", {0, 0, 0}}, {-1, "m", "acc-1", {0, 0, 0}},  {+1, "", "acc-1", {0, 0, 0}},
      {+1, "m", "", {0, 0, 0}},       {+1, "m", "byok:k1", {1, 1, 1}},
  };
  for (const auto& s : steps) {
    auto got = s.delta > 0 ? Run(svc_->Enter(s.slug, s.account)) : Run(svc_->Leave(s.slug, s.account));
    EXPECT_EQ(got.value(), s.want) << s.delta << " " << s.slug << " " << s.account;
  }
  // Nothing of it went to Redis per call: only a publication writes.
  EXPECT_TRUE(Run(rdb_->ScanKeys(ns_ + ":*", 100)).value().empty());
}

// Two workers see each other's calls once each has published, and each
// counts its own calls once (not again from its own publication).
TEST_F(MonitorTest, WorkersSeeEachOthersCountsAfterAPublication) {
  auto other = Other();
  Run(svc_->Enter("m", "a1"));
  Run(other->Enter("m", "a2"));
  Run(other->Enter("m2", "a2"));
  EXPECT_EQ(Run(ReadFigures(svc_, 0)).Counts.Global, 1) << "nothing published yet";

  ASSERT_TRUE(Run(svc_->Publish()));
  ASSERT_TRUE(Run(other->Publish()));
  // Readers find the publications in one registry, never by a scan of the
  // keyspace.
  EXPECT_EQ(Run(rdb_->ZCard(rdb_->Tagged("live", "workers"))).value(), 2);
  const Reading mine = Run(svc_->Read(0)).value();
  EXPECT_EQ(mine.Global, 3);
  EXPECT_EQ(mine.Models, (std::vector<Bucket>{{"m", 2}, {"m2", 1}}));
  EXPECT_EQ(mine.Accounts, (std::vector<Bucket>{{"a2", 2}, {"a1", 1}}));
  EXPECT_EQ(Run(other->Read(0)).value().Global, 3);

  // A publication lives a few seconds; an empty one is removed.
  const auto life = Run(rdb_->PTTL(svc_->PublicationKey())).value();
  EXPECT_GT(life, 0ms);
  EXPECT_LE(life, std::chrono::milliseconds(kPublicationLife));
  Run(svc_->Leave("m", "a1"));
  ASSERT_TRUE(Run(svc_->Publish()));
  EXPECT_EQ(Run(rdb_->GetString(svc_->PublicationKey())).value(), std::nullopt);
  EXPECT_EQ(Run(other->Read(0)).value().Global, 2);
}

// A worker that stops publishing (its process died mid-call) fades from
// everyone's view within the publication's life.
TEST_F(MonitorTest, DeadWorkersCountsFade) {
  auto dead = Other();
  Run(dead->Enter("m", "a1"));
  ASSERT_TRUE(Run(dead->Publish()));
  EXPECT_EQ(Run(svc_->Global()).value(), 1);
  dead.reset();
  std::int64_t seen = 1;
  const auto give_up = std::chrono::steady_clock::now() + 4 * kPublicationLife;
  while (seen != 0 && std::chrono::steady_clock::now() < give_up) {
    Run(Sleep(100ms));
    seen = Run(svc_->Global()).value();
  }
  EXPECT_EQ(seen, 0);
}

// The publisher runs on the worker's own loop once a second until stopped.
TEST_F(MonitorTest, StartedWorkerPublishesUntilStopped) {
  auto other = Other();
  std::stop_source stop;
  int ticks = 0;
  Run([&]() -> Task<void> {
    other->Start(co_await boost::asio::this_coro::executor, stop.get_token(), [&]() -> Task<void> {
      ++ticks;
      co_return;
    });
    other->Live().Enter("m", "a1");
    std::int64_t seen = 0;
    for (int i = 0; i < 100 && seen != 1; ++i) {
      co_await Sleep(50ms);
      seen = (co_await svc_->Global()).value();
    }
    EXPECT_EQ(seen, 1);
    other->Live().Leave("m", "a1");
    for (int i = 0; i < 100 && seen != 0; ++i) {
      co_await Sleep(50ms);
      seen = (co_await svc_->Global()).value();
    }
    EXPECT_EQ(seen, 0) << "the next publication says the call ended";
    stop.request_stop();
    co_await Sleep(std::chrono::milliseconds(kPublishEvery) + 200ms);
  }());
  EXPECT_GE(ticks, 2);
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

// The guard counts a call out exactly once on every way out of the
// request: a client that leaves, a handler that throws, Done then drop.
TEST_F(MonitorTest, TrackedCallIsCountedOutExactlyOnce) {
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
    EXPECT_EQ(svc_->Live().Global(), 1);
    gone.emit(boost::asio::cancellation_type::terminal);
    co_await Sleep(100ms);
    EXPECT_FALSE(ended);
  }());
  EXPECT_EQ(svc_->Live().Global(), 0);
  EXPECT_EQ(svc_->Live().Account("acc"), 0);

  // A handler that throws.
  Run([&]() -> Task<void> {
    try {
      auto live = co_await svc_->Track("m", "acc");
      throw std::runtime_error("handler fault");
    } catch (const std::runtime_error&) {
    }
  }());
  EXPECT_EQ(svc_->Live().Global(), 0);

  // Done counts out once; a move, a drop and TakeLeave afterwards do
  // nothing more.
  Run(svc_->Enter("m", "acc"));
  {
    LiveCall live = svc_->Count("m", "acc");
    EXPECT_EQ(svc_->Live().Global(), 2);
    LiveCall moved = std::move(live);
    moved.Done();
    EXPECT_FALSE(moved.Active());
    EXPECT_EQ(moved.TakeLeave(), std::nullopt);
  }
  EXPECT_EQ(svc_->Live().Global(), 1);
  EXPECT_EQ(svc_->Live().Model("m"), 1);
}

// A guard adopted for a count raised elsewhere only counts out.
TEST_F(MonitorTest, AdoptedGuardOnlyCountsOut) {
  Run([&]() -> Task<void> {
    co_await svc_->Enter("m", "acc");
    co_await svc_->Enter("m", "acc");
    {
      auto live = svc_->Adopt(co_await boost::asio::this_coro::executor, "m", "acc");
      EXPECT_TRUE(live.Active());
      EXPECT_EQ(svc_->Live().Global(), 2);
    }
  }());
  EXPECT_EQ(svc_->Live().Global(), 1);
  EXPECT_EQ(svc_->Live().Account("acc"), 1);
  EXPECT_EQ(svc_->Live().Model("m"), 1);
}

// Selection counts last their window from their last rise, and add up
// across workers; suspected circuits travel the same way.
TEST(Board, SelectionCountsAndSuspectsAcrossWorkers) {
  using Clock = Board::Clock;
  const Clock::time_point t0{std::chrono::hours(1)};
  Board a, b;
  a.Pick("m", "x", t0);
  a.Pick("m", "x", t0 + 100s);
  a.Pick("m", "y", t0);
  a.Suspect("y");
  b.SetOthers({a.Publication(t0 + 100s)});
  b.Pick("m", "x", t0 + 100s);
  struct Case {
    const Board* board;
    const char* account;
    Clock::time_point at;
    std::int64_t want;
  };
  const Case cases[] = {
      {&a, "x", t0 + 100s, 2},
      {&a, "x", t0 + 399s, 2},  // the window runs from the last rise
      {&a, "x", t0 + 400s, 0},
      {&a, "y", t0 + 299s, 1},
      {&a, "y", t0 + 300s, 0},
      {&b, "x", t0 + 100s, 3},  // its own and the other's as published
      {&b, "y", t0 + 100s, 1},
      {&b, "z", t0 + 100s, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.board->Picks("m", c.account, c.at), c.want) << c.account << " " << (c.at - t0).count();
  }
  EXPECT_EQ(b.Picks("other-model", "x", t0 + 100s), 0);
  // A lapsed count rises from 0 again.
  a.Pick("m", "y", t0 + 301s);
  EXPECT_EQ(a.Picks("m", "y", t0 + 301s), 1);

  EXPECT_TRUE(b.Suspected("y"));
  EXPECT_FALSE(b.Suspected("x"));
  a.Clear("y");
  b.SetOthers({a.Publication(t0 + 301s)});
  EXPECT_FALSE(b.Suspected("y"));
}

}  // namespace
}  // namespace qv::monitor
