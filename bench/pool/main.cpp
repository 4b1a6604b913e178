// The cost of choosing the account for one call: the candidates of a model
// with three accounts from the catalog snapshot, their circuits, the
// selection script with the live counters in, and the live counters out. Set beside one bare
// EVALSHA round trip (a script that returns 1) on the same Redis in the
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

// One pick as the gateway makes it, without the upstream call: the choice
// counts the call in on the chosen account, and the counting out (which a
// request leaves to a task of its own) is awaited here, so that both round
// trips are in the figure.
struct PickBench {
  static Task<bool> Pick(Service& pool, monitor::Service& live, const std::string& slug) {
    auto rows = co_await pool.routes(slug);
    if (!rows || rows->empty()) co_return false;
    const auto picked = co_await pool.pick(slug, std::move(*rows), true);
    if (!picked.counted) co_return false;
    const auto& row = picked.cands[picked.order.front()].route->Row;
    auto out = co_await live.Leave(row.ModelSlug, row.AccountID);
    co_return out.has_value();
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
    // The pick's two scripts as the pool and the live monitor send them.
    const std::string select_text = qv::redis::LuaScript("pool_select.lua").value();
    const std::string live_text = qv::redis::LuaScript("live.lua").value();
    std::vector<std::string> select_keys, leave_keys, account_ids;
    if (auto snap = snapshot->Current(); snap && snap->Find("bench-model")) {
      for (const auto& r : snap->Find("bench-model")->Routes) account_ids.push_back(r.Row.AccountID);
    }
    for (const auto& id : account_ids) select_keys.push_back(pool->UsageKey("bench-model", id));
    for (const auto& id : account_ids) select_keys.push_back(pool->CircuitKey(id));
    select_keys.push_back(live->GlobalKey());
    select_keys.push_back(live->ModelKey("bench-model"));
    for (const auto& id : account_ids) select_keys.push_back(live->AccountKey(id));
    const std::string life_ms =
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(qv::monitor::kCounterLife).count());
    std::vector<std::string> select_args{"300", "circuits live", life_ms};
    for (std::size_t i = 0; i < account_ids.size(); ++i) select_args.emplace_back("1");
    const std::vector<std::string> leave_args{"-1", life_ms};
    const std::vector<std::string> no_keys, no_args;
    auto evalsha = [&]() -> Task<bool> { co_return (co_await rdb->EvalInt(bare, no_keys, no_args)).has_value(); };
    // The floor: the same two scripts, the live counters out on the account
    // the selection chose.
    auto scripts = [&]() -> Task<bool> {
      auto won = co_await rdb->EvalInt(select_text, select_keys, select_args);
      if (!won || *won < 1 || *won > static_cast<std::int64_t>(account_ids.size())) co_return false;
      const std::vector<std::string> keys{live->GlobalKey(), live->AccountKey(account_ids[*won - 1]),
                                          live->ModelKey("bench-model")};
      co_return (co_await rdb->EvalIntSlice(live_text, keys, leave_args)).has_value();
    };
    auto pick = [&]() -> Task<bool> { co_return co_await qv::pool::PickBench::Pick(*pool, *live, "bench-model"); };

    // Warm the script cache and the connection.
    co_await PerOp(200, 1, evalsha);
    co_await PerOp(200, 1, scripts);
    co_await PerOp(200, 1, pick);

    std::printf("pool pick (3 candidates: circuits, selection script with the live counters in, live counters out)\n");
    std::printf("vs one bare EVALSHA round trip, same Redis, same run; median of %d rounds\n\n", kRounds);
    std::printf("%-6s %14s %16s %11s %9s %12s\n", "tasks", "EVALSHA us/op", "2 scripts us/op", "pick us/op", "ratio",
                "pick/scripts");
    for (int tasks : {1, kTasks}) {
      std::vector<double> ref, floor, got, ratio, over;
      for (int r = 0; r < kRounds; ++r) {
        const double e = co_await PerOp(picks, tasks, evalsha);
        const double f = co_await PerOp(picks, tasks, scripts);
        const double p = co_await PerOp(picks, tasks, pick);
        ref.push_back(e);
        floor.push_back(f);
        got.push_back(p);
        ratio.push_back(p / e);
        over.push_back(p / f);
      }
      std::printf("%-6d %14.2f %16.2f %11.2f %9.2f %12.2f\n", tasks, Median(ref), Median(floor), Median(got),
                  Median(ratio), Median(over));
    }
    rdb->Close();
    co_return 0;
  }());
  return code;
}
