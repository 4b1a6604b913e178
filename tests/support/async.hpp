// Runs a coroutine to completion on a private io_context, for tests.
#pragma once

#include <boost/asio.hpp>

#include <future>
#include <thread>
#include <vector>

namespace qv::testing {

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
template <class T>
T RunAsyncThreads(boost::asio::io_context& io, int threads, boost::asio::awaitable<T> aw) {
  auto guard = boost::asio::make_work_guard(io);
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.restart();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  fut.wait();
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return fut.get();
}

}  // namespace qv::testing
