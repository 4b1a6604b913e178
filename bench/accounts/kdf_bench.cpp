// The reference for sign-in throughput: Argon2id derivations per second
// with the stored parameters (64 MiB, 1 pass, 4 lanes), on one thread and
// on as many threads as the sign-in helper pool has. A sign-in costs one
// derivation, so the pool's rate bounds the server's sign-ins per second.
//
//   bench_accounts [seconds]    prints one JSON line
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "auth/password.hpp"

namespace {

double Rate(unsigned threads, double seconds) {
  auto hash = qv::auth::HashPassword("bench password");
  if (!hash) std::abort();
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      while (!stop.load()) {
        if (!qv::auth::VerifyPassword("bench password", *hash)) std::abort();
        done.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const unsigned pool = qv::auth::PasswordPoolThreads();
  const double one = Rate(1, seconds);
  const double many = Rate(pool, seconds);
  std::printf("{\"pool_threads\":%u,\"kdf_per_s_1_thread\":%.2f,\"kdf_per_s_pool\":%.2f}\n", pool, one, many);
  return 0;
}
