// The worker threads of `quorvel serve`: each runs its own single-threaded
// io_context, so a connection, its requests and its streams, and the
// worker's share of the database pool, its Redis client and its outbound
// HTTP client all live on one thread, without hand-offs between threads.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "core/async.hpp"

namespace qv::httpapi {

class Workers {
public:
  // Starts n threads (at least one).
  explicit Workers(int n);
  // Stops and joins.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int Size() const noexcept { return static_cast<int>(workers_.size()); }
  boost::asio::io_context& Context(int i) { return *workers_[static_cast<std::size_t>(i)]->io; }

  // Runs a task on worker i and waits for its result. Call from a thread
  // that is not a worker.
  template <class T>
  T Run(int i, Task<T> task) {
    return boost::asio::co_spawn(Context(i), std::move(task), boost::asio::use_future).get();
  }

  // Stops every io_context (abandoning what still runs on it) and joins
  // the threads. Safe to call twice.
  void Stop();

  // The number of processors this process may run on (at least 1).
  static int DefaultCount();

private:
  struct Worker {
    std::unique_ptr<boost::asio::io_context> io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace qv::httpapi
