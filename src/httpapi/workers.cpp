/*
 * Starts a fixed set of threads that each run their own event loop, which a work guard keeps alive
 * while idle. Stop ends every loop first and joins afterwards, and the destructor goes through it
 * too.
 */
#include "httpapi/workers.hpp"

#include <pthread.h>
#include <sched.h>

#include <string>

namespace qv::httpapi {

Workers::Workers(int n) {
  if (n < 1) n = 1;
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->io = std::make_unique<boost::asio::io_context>(1);
    w->guard = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
        w->io->get_executor());
    // Points to the heap object, so it stays valid when w moves into workers_ below.
    auto* io = w->io.get();
    w->thread = std::thread([io, i] {
      const std::string name = "qv-worker-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      io->run();
    });
    workers_.push_back(std::move(w));
  }
}

Workers::~Workers() { Stop(); }

void Workers::Stop() {
  for (auto& w : workers_) {
    w->guard.reset();
    w->io->stop();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

int Workers::DefaultCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // An affinity mask can allow fewer processors than the machine has.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

}  // namespace qv::httpapi
