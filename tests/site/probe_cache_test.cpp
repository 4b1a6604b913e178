#include "site/probe_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <thread>

namespace qv::site {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A refresh that takes `delay` and says which run it was.
struct Counter {
  int runs = 0;
  std::chrono::milliseconds delay{20};
  ProbeCache::Refresh fn() {
    return [this]() -> Task<ProbeCache::Probes> {
      const int n = ++runs;
      asio::steady_timer t(co_await asio::this_coro::executor, delay);
      co_await t.async_wait(use_nothrow);
      co_return ProbeCache::Probes{{.Name = "Postgres", .Status = "ok", .Detail = std::to_string(n)}};
    };
  }
};

// Starts n readers at once and gives the detail each saw.
std::vector<std::string> ReadTogether(asio::io_context& io, ProbeCache& cache, Counter& c, int n) {
  std::vector<std::string> seen(n);
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> Task<void> {
          auto p = co_await cache.Get(c.fn());
          seen[i] = p.empty() ? "" : p[0].Detail;
        },
        asio::detached);
  }
  io.restart();
  io.run();
  return seen;
}

TEST(ProbeCache, OneRefreshPerPeriodAndStaleWhileRefreshing) {
  asio::io_context io(1);
  ProbeCache cache(150ms);
  Counter c;

  // Cold: the first reader refreshes, the others wait for its result.
  EXPECT_EQ(ReadTogether(io, cache, c, 20), std::vector<std::string>(20, "1"));
  EXPECT_EQ(c.runs, 1);
  // Fresh: nobody refreshes.
  EXPECT_EQ(ReadTogether(io, cache, c, 5), std::vector<std::string>(5, "1"));
  EXPECT_EQ(c.runs, 1);

  // Stale: one reader refreshes and gets the new probes; the others are
  // answered at once with the old ones.
  std::this_thread::sleep_for(200ms);
  const auto seen = ReadTogether(io, cache, c, 10);
  EXPECT_EQ(c.runs, 2);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "2"), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "1"), 9);
  EXPECT_EQ(ReadTogether(io, cache, c, 3), std::vector<std::string>(3, "2"));
}

TEST(ProbeCache, AThrowingRefreshDoesNotBlockTheNext) {
  asio::io_context io(1);
  ProbeCache cache(1h);
  int calls = 0;
  ProbeCache::Refresh bad = [&]() -> Task<ProbeCache::Probes> {
    ++calls;
    throw std::runtime_error("boom");
    co_return ProbeCache::Probes{};
  };
  bool threw = false;
  asio::co_spawn(io, cache.Get(bad), [&](std::exception_ptr e, ProbeCache::Probes) { threw = e != nullptr; });
  io.run();
  EXPECT_TRUE(threw);

  Counter c;
  EXPECT_EQ(ReadTogether(io, cache, c, 2), std::vector<std::string>(2, "1"));
  EXPECT_EQ(c.runs, 1);
}

TEST(ProbeCache, ReadersOnSeveralThreads) {
  // Each reader on a strand of a context run by four threads, with a
  // period short enough that refreshes overlap reads all the time.
  asio::io_context io(4);
  ProbeCache cache(1ms);
  std::atomic<int> runs{0}, empty{0};
  ProbeCache::Refresh refresh = [&]() -> Task<ProbeCache::Probes> {
    ++runs;
    asio::steady_timer t(co_await asio::this_coro::executor, 200us);
    co_await t.async_wait(use_nothrow);
    co_return ProbeCache::Probes{{.Name = "Redis", .Status = "ok"}};
  };
  for (int i = 0; i < 400; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> Task<void> {
          for (int k = 0; k < 5; ++k) {
            if ((co_await cache.Get(refresh)).empty()) ++empty;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(empty.load(), 0);
  EXPECT_GE(runs.load(), 1);
}

}  // namespace
}  // namespace qv::site
