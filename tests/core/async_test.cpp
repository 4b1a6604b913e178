#include "core/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <random>

#include "core/resolve.hpp"
#include "support/async.hpp"
#include "support/slow_resolver.hpp"

namespace qv {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Task<Result<int>> SleepThen(std::chrono::microseconds d, int v) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  if (ec) co_return Fail(ErrCanceled);
  co_return v;
}

TEST(WithTimeout, ReturnsResultOrDeadline) {
  auto fast = testing::RunAsync(WithTimeout(1s, SleepThen(1ms, 7)));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);

  auto slow = testing::RunAsync(WithTimeout(5ms, SleepThen(10s, 7)));
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded));

  // An op that finishes its work although the deadline passed (a commit
  // already sent, say) is not reported as failed.
  auto done_anyway = testing::RunAsync(WithTimeout(1ms, []() -> Task<Result<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, 30ms);
    co_await t.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), use_nothrow));
    co_return 7;
  }()));
  ASSERT_TRUE(done_anyway.has_value()) << done_anyway.error().message();
  EXPECT_EQ(*done_anyway, 7);
}

// Runs op as a task of its own that is cancelled after d, as a handler's
// caller giving up would cancel it.
Task<Result<int>> CancelledAfter(std::chrono::milliseconds d, Task<Result<int>> op) {
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal sig;
  asio::steady_timer t(ex, d);
  t.async_wait([&sig](boost::system::error_code ec) {
    if (!ec) sig.emit(asio::cancellation_type::terminal);
  });
  auto bound = asio::bind_cancellation_slot(sig.slot(), asio::use_awaitable);
  auto r = co_await asio::co_spawn(ex, std::move(op), bound);
  t.cancel();
  co_return r;
}

// The caller's cancellation reaches the bounded operation at once and is
// told as a cancellation, not as the deadline, whichever kind of context
// the caller runs on.
TEST(WithTimeout, PassesTheCallersCancellationOn) {
  struct Case {
    const char* name;
    int concurrency_hint;
  };
  const Case cases[] = {{"io_context for one thread", 1}, {"io_context for several threads", 4}};
  for (const auto& c : cases) {
    asio::io_context io(c.concurrency_hint);
    const auto started = Clock::now();
    auto r = testing::RunAsync(io, CancelledAfter(2ms, WithTimeout(10s, SleepThen(10s, 7))));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().Is(ErrCanceled)) << c.name << ": " << r.error().message();
    EXPECT_LT(Clock::now() - started, 5s) << c.name;

    // A deadline still reads as the deadline on the same context.
    auto late = testing::RunAsync(io, CancelledAfter(10s, WithTimeout(2ms, SleepThen(10s, 7))));
    ASSERT_FALSE(late.has_value()) << c.name;
    EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded)) << c.name;
  }
}

TEST(WithTimeout, KnowsWhichExecutorsRunSerially) {
  asio::io_context one(1), shared(4);
  asio::thread_pool threads(1);
  struct Case {
    const char* name;
    asio::any_io_executor ex;
    bool serial;
  };
  const Case cases[] = {
      {"io_context for one thread", one.get_executor(), true},
      {"the same, tracking work", asio::prefer(one.get_executor(), asio::execution::outstanding_work.tracked), true},
      {"io_context for several threads", shared.get_executor(), false},
      {"strand of a shared io_context", asio::make_strand(shared), true},
      {"strand of any executor", asio::make_strand(asio::any_io_executor(shared.get_executor())), true},
      {"thread pool", threads.get_executor(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunsSerially(c.ex), c.serial) << c.name;
  threads.join();
}

// Deadlines that fire while their operations finish, from many tasks on a
// context that four threads share without strands: the race between the
// timer and the operation must be settled on one strand, or the losing
// side's cancellation reaches an operation that has already completed on
// another thread (the sanitizer builds catch that).
TEST(WithTimeout, DeadlinesRacingOnASharedContext) {
  asio::io_context io(4);
  std::atomic<int> done = 0, late = 0, wrong = 0;
  constexpr int kTasks = 16, kEach = 300;
  testing::RunAsyncThreads(io, 4, [&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<int> left = kTasks;
    for (int t = 0; t < kTasks; ++t) {
      // On the bare context, as a caller that knows nothing of strands would.
      asio::co_spawn(
          asio::any_io_executor(io.get_executor()),
          [&, t]() -> Task<void> {
            std::minstd_rand rng(t);
            for (int i = 0; i < kEach; ++i) {
              const auto d = std::chrono::microseconds(rng() % 200);
              auto r = co_await WithTimeout(std::chrono::microseconds(rng() % 200), SleepThen(d, i));
              if (r) {
                if (*r != i) ++wrong;
                ++done;
              } else if (r.error().Is(ErrDeadlineExceeded)) {
                ++late;
              } else {
                ++wrong;
              }
            }
            --left;
          },
          asio::detached);
    }
    asio::steady_timer tick(ex);
    while (left > 0) {
      tick.expires_after(1ms);
      co_await tick.async_wait(use_nothrow);
    }
  }());
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(done + late, kTasks * kEach);
}

TEST(ResolveHost, FindsNamesAndGivesUpOnTime) {
  auto local = testing::RunAsync(ResolveHost("localhost", "5432"));
  ASSERT_TRUE(local.has_value()) << local.error().message();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE(local->front().address().is_loopback());
  EXPECT_EQ(local->front().port(), 5432);

  auto missing = testing::RunAsync(ResolveHost("nosuchhost.invalid", "80"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("lookup nosuchhost.invalid: ")) << missing.error().message();

  // A lookup that takes a second ends the wait at the deadline, and the
  // loop thread stays free meanwhile. The bounds sit far below the second a
  // blocked loop would show, so a loaded machine's scheduling does not trip
  // them.
  const std::string slow = testing::SlowHost(1000ms, "resolve");
  asio::io_context io(1);
  auto r = testing::RunAsync(io, [&]() -> Task<Result<Clock::duration>> {
    auto ex = co_await asio::this_coro::executor;
    testing::LoopWatch watch(ex);
    const auto start = Clock::now();
    auto found = co_await WithTimeout(100ms, ResolveHost(slow, "80"));
    const auto took = Clock::now() - start;
    watch.Stop();
    if (found) co_return Fail("resolved before the deadline");
    if (!found.error().Is(ErrDeadlineExceeded)) co_return Fail(found.error());
    EXPECT_LT(watch.longest_gap(), 500ms);
    co_return took;
  }());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_LT(*r, 700ms);
  EXPECT_EQ(testing::LookupsOf(slow), 1);
}

}  // namespace
}  // namespace qv
