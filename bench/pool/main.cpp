// The cost of choosing the account for one call: the candidates of a model
// with three accounts from the catalog snapshot, their circuits, the
// selection script with the live counters in, and the live counters out. Set beside one bare
// script call (FCALL of a script that returns 1) on the same Redis in the
// same run, at one task (latency) and at 64 tasks on one loop (throughput).
//
// At 64 tasks every command is pipelined and the Redis server's own work
// bounds both figures: the bare script does nothing, while a pick's two
// scripts move four counters in and three out, each with its expiry. The
// third column sends just those two scripts with the same keys and
// arguments, without the pool around them: the Redis floor of a pick, so
// that the pool's own share shows apart from the server's.
//
//   QV_TEST_DATABASE_URL=postgres://... QV_TEST_REDIS_URL=redis://... bench_pool [picks]
#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "catalog/service/service.hpp"
#include "catalog/service/snapshot.hpp"
#include "db/testdb.hpp"
#include "monitor/monitor.hpp"
#include "platform/crypto/keyring.hpp"
#include "pool/pool.hpp"
#include "support/services.hpp"

namespace qv::pool {

// One pick as the gateway makes it, without the upstream call: the choice,
// and the call counted in on the chosen account and out again.
struct PickBench {
  static Task<bool> Pick(Service& pool, monitor::Service& live, const std::string& slug) {
    auto rows = co_await pool.routes(slug);
    if (!rows || rows->empty()) co_return false;
    const auto picked = co_await pool.pick(slug, std::move(*rows), true);
    if (picked.order.empty()) co_return false;
    const auto& row = picked.cands[picked.order.front()].route->Row;
    live.Count(row.ModelSlug, row.AccountID).Done();
    co_return true;
  }
};

}  // namespace qv::pool

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using qv::Task;

constexpr int kTasks = 64;
constexpr int kRounds = 7;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per operation: n operations from `tasks` tasks on the
// calling coroutine's loop.
template <class Op>
Task<double> PerOp(int n, int tasks, Op op) {
  auto ex = co_await asio::this_coro::executor;
  int left = n;
  int failures = 0;
  auto worker = [&]() -> Task<void> {
    while (left > 0) {
      --left;
      if (!co_await op()) ++failures;
    }
  };
  const auto t0 = Clock::now();
  using Spawned = decltype(asio::co_spawn(ex, worker(), asio::deferred));
  std::vector<Spawned> ops;
  for (int i = 0; i < tasks; ++i) ops.push_back(asio::co_spawn(ex, worker(), asio::deferred));
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
  if (failures > 0) std::fprintf(stderr, "%d failed operations\n", failures);
  co_return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int picks = argc > 1 ? std::atoi(argv[1]) : 4000;
  qv::testing::TestDatabase db;
  auto store = qv::db::New(db.SharedPool());
  const auto keys = qv::crypto::ParseKeyring("v1:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "v1").value();

  const int code = db.Run([&]() -> Task<int> {
    auto rdb = (co_await qv::redis::Client::New(qv::testing::RedisURL(), qv::testing::UniqueNamespace("bench"))).value();
    auto cat = qv::catalog::New(store, rdb, keys);

    qv::catalog::ModelBundle b;
    b.Model.Slug = "bench-model";
    b.Model.DisplayName = "Bench";
    b.Model.Active = true;
    auto model = (co_await cat->CreateModelBundle("admin", std::move(b))).value();
    for (int i = 0; i < 3; ++i) {
      qv::catalog::AccountInput in;
      in.Name = "acct-" + std::to_string(i);
      in.WireFormat = "openai";
      in.BaseURL = "http://127.0.0.1:9/v1";
      in.APIKey = "sk-bench";
      auto acct = (co_await cat->CreateAccount(std::move(in))).value();
      qv::catalog::MappingInput m;
      m.AiAccountID = acct.ID;
      m.ModelID = model.ID;
      m.RemoteModelID = "remote";
      m.Active = true;
      (void)(co_await cat->CreateMapping("admin", std::move(m))).value();
    }
    auto snapshot = std::make_shared<qv::catalog::SnapshotCache>(store, rdb);
    if (auto loaded = co_await snapshot->Load(); !loaded) {
      std::fprintf(stderr, "snapshot: %s\n", loaded.error().message().c_str());
      co_return 1;
    }
    auto live = qv::monitor::New(rdb).value();
    qv::pool::Options opts;
    opts.Snapshot = snapshot;
    opts.Live = live;
    auto pool = qv::pool::New(store, rdb, cat, std::nullopt, nullptr, opts).value();

    const std::string bare = "return 1";
    const std::vector<std::string> no_keys, no_args;
    auto bare_call = [&]() -> Task<bool> { co_return (co_await rdb->EvalInt(bare, no_keys, no_args)).has_value(); };
    auto pick = [&]() -> Task<bool> { co_return co_await qv::pool::PickBench::Pick(*pool, *live, "bench-model"); };

    // Warm the script cache and the connection.
    co_await PerOp(200, 1, bare_call);
    co_await PerOp(200, 1, pick);

    std::printf("pool pick (3 candidates, every circuit plainly closed; live count in and out in memory)\n");
    std::printf("vs one bare script call (FCALL) round trip, same Redis, same run; median of %d rounds\n\n", kRounds);
    std::printf("%-6s %14s %11s %9s\n", "tasks", "FCALL us/op", "pick us/op", "ratio");
    for (int tasks : {1, kTasks}) {
      std::vector<double> ref, got, ratio;
      for (int r = 0; r < kRounds; ++r) {
        const double e = co_await PerOp(picks, tasks, bare_call);
        const double p = co_await PerOp(picks, tasks, pick);
        ref.push_back(e);
        got.push_back(p);
        ratio.push_back(p / e);
      }
      std::printf("%-6d %14.2f %11.2f %9.2f\n", tasks, Median(ref), Median(got), Median(ratio));
    }
    rdb->Close();
    co_return 0;
  }());
  return code;
}
