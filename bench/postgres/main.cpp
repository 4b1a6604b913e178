// Round trips of "SELECT 1" through the pool from 32 tasks, against pgbench
// running the same statement from 32 clients on 4 threads, on the same
// server in the same run.
//
//   QV_TEST_DATABASE_URL=postgres://... bench_postgres [rounds]
#include <boost/asio.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pgbench.hpp"
#include "platform/postgres/pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int kClients = 32;
constexpr int kThreads = 4;

// kClients tasks running "SELECT 1" back to back through pools, while a
// round is on. With one context, one pool on an io_context run by kThreads
// threads, as the server runs it; with kThreads contexts, one pool per
// single-threaded io_context, which leaves out the cost of threads sharing
// one scheduler.
class PoolLoad {
public:
  PoolLoad(const std::string& url, int contexts) : pools_(contexts) {
    for (int i = 0; i < contexts; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>(kThreads / contexts));
      work_.push_back(asio::make_work_guard(*ios_.back()));
      asio::co_spawn(*ios_.back(), Open(url, kClients / contexts, pools_[i]), asio::detached);
    }
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this, i] { ios_[i % ios_.size()]->run(); });
    while (opened_ < contexts) std::this_thread::sleep_for(10ms);
  }
  ~PoolLoad() {
    for (std::size_t i = 0; i < ios_.size(); ++i) {
      asio::post(*ios_[i], [this, i] { pools_[i].reset(); });
      work_[i].reset();
    }
    for (auto& t : threads_) t.join();
  }
  bool ok() const {
    return std::all_of(pools_.begin(), pools_.end(), [](const auto& p) { return p != nullptr; });
  }
  int errors() const { return errors_; }

  // Statements per second over one round.
  double Round(std::chrono::seconds d) {
    stop_ = false;
    for (std::size_t i = 0; i < ios_.size(); ++i) {
      const int clients = kClients / static_cast<int>(ios_.size());
      running_ += clients;
      for (int c = 0; c < clients; ++c) asio::co_spawn(*ios_[i], Client(pools_[i]), asio::detached);
    }
    std::this_thread::sleep_for(200ms);  // every task under way
    const long before = count_;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(d);
    const long after = count_;
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop_ = true;
    while (running_ > 0) std::this_thread::sleep_for(1ms);
    return (after - before) / secs;
  }

private:
  qv::Task<void> Open(std::string url, int clients, std::shared_ptr<qv::postgres::Pool>& out) {
    auto pool = co_await qv::postgres::New(url, clients);
    if (pool) {
      out = *pool;
    } else {
      std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
    }
    ++opened_;
  }

  qv::Task<void> Client(std::shared_ptr<qv::postgres::Pool> pool) {
    while (!stop_) {
      auto r = co_await pool->Query("SELECT 1", {});
      if (!r) ++errors_;
      ++count_;
    }
    --running_;
  }

  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::shared_ptr<qv::postgres::Pool>> pools_;
  std::vector<std::thread> threads_;
  std::atomic<int> opened_ = 0, running_ = 0, errors_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<long> count_ = 0;
};

// pgbench's tps on the same statement.
double PgbenchRate(const std::string& url, int seconds) {
  return qv::bench::Pgbench(url,
                            {"-n", "-M", "prepared", "-c", std::to_string(kClients), "-j", std::to_string(kThreads),
                             "-T", std::to_string(seconds)},
                            "SELECT 1;\n")
      .tps;
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("QV_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') {
    std::fprintf(stderr, "QV_TEST_DATABASE_URL is not set (see scripts/services.sh test env)\n");
    return 2;
  }
  // The three runs alternate in short rounds, so a change in the load of
  // the (shared) machine falls on every figure alike.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  constexpr auto kRound = std::chrono::seconds(2);
  PoolLoad shared(url, 1);
  PoolLoad split(url, kThreads);
  if (!shared.ok() || !split.ok()) return 1;
  double one = 0, per_thread = 0, pgbench = 0;
  for (int i = 0; i < rounds; ++i) {
    const double a = shared.Round(kRound);
    const double b = split.Round(kRound);
    const double c = PgbenchRate(url, static_cast<int>(kRound.count()));
    std::printf("round %d: pool %.0f/s, pool per thread %.0f/s, pgbench %.0f/s\n", i + 1, a, b, c);
    one += a / rounds;
    per_thread += b / rounds;
    pgbench += c / rounds;
  }
  if (shared.errors() + split.errors() > 0) std::fprintf(stderr, "%d statements failed\n", shared.errors() + split.errors());
  auto ratio = [&](double x) { return pgbench > 0 ? x / pgbench : 0.0; };
  std::printf("pgbench -n -M prepared -c %d -j %d:             %8.0f tps\n", kClients, kThreads, pgbench);
  std::printf("pool, one io_context run by %d threads:          %8.0f statements/s  ratio %.2f (target >= 0.80)\n",
              kThreads, one, ratio(one));
  std::printf("pool, %d single-threaded io_contexts, one pool each: %8.0f statements/s  ratio %.2f\n", kThreads,
              per_thread, ratio(per_thread));
  return 0;
}
