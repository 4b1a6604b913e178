// Runs a coroutine to completion on a private io_context, for tests.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>

#include <future>
#include <thread>
#include <vector>

namespace qv::testing {

namespace detail {
template <class T>
boost::asio::awaitable<void> Collect(boost::asio::awaitable<T> task, T& slot, std::size_t& left,
                                     boost::asio::steady_timer& done) {
  slot = co_await std::move(task);
  if (--left == 0) done.cancel();
}
}  // namespace detail

// Runs every task at once on the current executor and gives their results
// in order.
template <class T>
boost::asio::awaitable<std::vector<T>> All(std::vector<boost::asio::awaitable<T>> tasks) {
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<T> out(tasks.size());
  std::size_t left = tasks.size();
  boost::asio::steady_timer done(ex, std::chrono::steady_clock::time_point::max());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(ex, detail::Collect(std::move(tasks[i]), out[i], left, done), boost::asio::detached);
  }
  if (left > 0) co_await done.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return out;
}

template <class T>
T RunAsync(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (io.run_one() == 0) io.restart();
  }
  return fut.get();
}

template <class T>
T RunAsync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  return RunAsync(io, std::move(aw));
}

// The same, with the io_context served by several threads, for tests that
// must show behaviour under real concurrency.
//
// A context shared by threads runs two handlers of one task at once unless
// the task is on a strand: aw runs on a strand of io, and every task it
// starts should get one of its own, as ManyTasks does.
template <class T>
T RunAsyncThreads(boost::asio::io_context& io, int threads, boost::asio::awaitable<T> aw) {
  auto guard = boost::asio::make_work_guard(io);
  auto fut = boost::asio::co_spawn(boost::asio::make_strand(io), std::move(aw), boost::asio::use_future);
  io.restart();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  fut.wait();
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return fut.get();
}

// Starts n copies of task(i), each on its own strand of the caller's
// executor, and waits until all of them have ended.
template <class F>
boost::asio::awaitable<void> ManyTasks(int n, F task) {
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<Done>(ex, 1);
  auto left = std::make_shared<std::atomic<int>>(n);
  for (int i = 0; i < n; ++i) {
    boost::asio::co_spawn(boost::asio::make_strand(ex), task(i), [left, done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      if (left->fetch_sub(1) == 1) done->try_send(boost::system::error_code());
    });
  }
  if (n > 0) co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// How long the loop thread of an executor is held up: from construction
// until Stop, a task on ex ticks every 5 ms and keeps the longest gap
// between ticks. Use on a single-threaded context.
class LoopWatch {
public:
  explicit LoopWatch(const boost::asio::any_io_executor& ex) : st_(std::make_shared<State>()) {
    boost::asio::co_spawn(ex, Tick(st_), boost::asio::detached);
  }
  void Stop() { st_->stop = true; }
  std::chrono::steady_clock::duration longest_gap() const { return st_->longest; }

private:
  struct State {
    bool stop = false;
    std::chrono::steady_clock::duration longest{};
  };
  static boost::asio::awaitable<void> Tick(std::shared_ptr<State> st) {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    auto last = std::chrono::steady_clock::now();
    while (!st->stop) {
      tick.expires_after(std::chrono::milliseconds(5));
      co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      const auto now = std::chrono::steady_clock::now();
      st->longest = std::max(st->longest, now - last);
      last = now;
    }
  }
  std::shared_ptr<State> st_;
};

}  // namespace qv::testing
