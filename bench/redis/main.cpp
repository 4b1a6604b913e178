// INCR throughput of the client from 64 coroutines, beside redis-benchmark
// with 64 connections against the same server in the same run.
//
//   bench_redis [requests] [threads]
//
// The server comes from QV_TEST_REDIS_URL.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.hpp"
#include "platform/redis/connection.hpp"

namespace asio = boost::asio;
using qv::redis::Client;

namespace {

constexpr int kCallers = 64;

// Runs one task to its end on the calling thread; the client's connection
// tasks never end, so io.run() would not return.
template <class T>
T Await(asio::io_context& io, qv::Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T r) { out.emplace(std::move(r)); });
  io.restart();
  while (!out && io.run_one() > 0) {
  }
  return std::move(*out);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Requests per second as redis-benchmark reports them, or 0.
double Reference(const qv::redis::Endpoint& ep, long n) {
  const std::string cmd = "redis-benchmark -h " + ep.host + " -p " + ep.port + " -c " + std::to_string(kCallers) +
                          " -n " + std::to_string(n) + " -t incr -q 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return 0;
  std::string out;
  char buf[4096];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  pclose(p);
  // Progress lines end in '\r'; the result is the last "INCR: <n> requests per second".
  const auto at = out.rfind("INCR: ");
  if (at == std::string::npos || out.find("requests per second", at) == std::string::npos) {
    std::fprintf(stderr, "redis-benchmark said: %s\n", out.c_str());
    return 0;
  }
  return std::strtod(out.c_str() + at + 6, nullptr);
}

// Requests per second of n INCRs shared by kCallers coroutines.
double Ours(asio::io_context& io, int threads, Client& c, const std::string& key, long n) {
  std::atomic<int> left{kCallers};
  std::atomic<long> failed{0};
  const long each = n / kCallers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(
        io,
        [&]() -> qv::Task<void> {
          for (long j = 0; j < each; ++j) {
            if (!(co_await c.Incr(key))) failed.fetch_add(1);
          }
        },
        [&](std::exception_ptr) {
          if (--left == 0) io.stop();
        });
  }
  io.restart();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  for (auto& t : pool) t.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (failed > 0) std::fprintf(stderr, "%ld INCRs failed\n", failed.load());
  return static_cast<double>(each * kCallers) / took.count();
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("QV_TEST_REDIS_URL");
  if (url == nullptr) {
    std::fprintf(stderr, "QV_TEST_REDIS_URL is not set (see scripts/services.sh test env)\n");
    return 2;
  }
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  auto ep = qv::redis::ParseURL(url);
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().message().c_str());
    return 2;
  }

  asio::io_context io;
  auto made = Await(io, Client::New(url, "bench_" + std::to_string(::getpid())));
  if (!made) std::fprintf(stderr, "%s\n", made.error().message().c_str());
  std::shared_ptr<Client> client = made.value_or(nullptr);
  if (!client) return 1;
  const std::string key = client->Key("incr");

  Ours(io, threads, *client, key, n / 10);  // warm-up
  std::vector<double> ours, ref;
  for (int round = 0; round < 3; ++round) {
    ours.push_back(Ours(io, threads, *client, key, n));
    ref.push_back(Reference(*ep, n));
  }
  const double o = Median(ours), r = Median(ref);
  std::printf("INCR, %d callers, %ld requests, median of 3 rounds\n", kCallers, n);
  std::printf("  redis-benchmark -c %d: %12.0f requests/s\n", kCallers, r);
  std::printf("  qv::redis (%d threads): %10.0f requests/s\n", threads, o);
  std::printf("  ratio: %.2f\n", r > 0 ? o / r : 0.0);

  Await(io, client->Del({key}));
  client->Close();
  return 0;
}
