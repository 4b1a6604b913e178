// The gateway's per-call catalog lookup (model slug -> model and its
// servable routes with rates and account data) from the in-process
// snapshot, with 22 and with 2,000 models of three routes each, one reader
// and four readers at once. References in the same run: a bare
// unordered_map find over the same slugs (the floor), and the PostgreSQL
// round trip of the pool's candidate query that the snapshot replaces.
//
//   eval "$(scripts/services.sh test env)"; build/bench/catalog/bench_catalog
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalog/service/snapshot.hpp"
#include "db/testdb.hpp"

namespace {

using qv::catalog::SnapshotCache;

// A migrated database with `models` active models, each served by three
// ACTIVE accounts, one route with a rate of its own.
struct Catalog {
  explicit Catalog(int models) {
    db.Exec(
        "INSERT INTO ai_accounts (id, name, wire_format, base_url, api_key, custom_headers) "
        "SELECT 'acc' || a, 'Account ' || a, 'openai', 'https://up' || a || '.example/v1', 'enc:v1:x:y:z', "
        "'{\"X-Org\":\"acme\"}' FROM generate_series(1, 3) a");
    db.Exec("INSERT INTO models (id, slug, display_name, active, rate_in, rate_out) "
            "SELECT 'm' || i, 'vendor/model-' || lpad(i::text, 5, '0'), 'Model ' || i, true, 1.5, 6 "
            "FROM generate_series(1, " + std::to_string(models) + ") i");
    db.Exec("INSERT INTO ai_account_models (id, ai_account_id, model_id, remote_model_id, active, rate_out) "
            "SELECT 'r' || i || '_' || a, 'acc' || a, 'm' || i, 'remote-' || i, true, "
            "CASE WHEN a = 2 THEN 5 END FROM generate_series(1, " + std::to_string(models) +
            ") i, generate_series(1, 3) a");
    store = qv::db::New(db.SharedPool());
    cache = std::make_unique<SnapshotCache>(store, nullptr);
    if (auto r = db.Run(cache->Load()); !r) std::abort();
    for (int i = 1; i <= models; ++i) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "vendor/model-%05d", i);
      slugs.emplace_back(buf);
      floor.emplace(buf, i);
    }
    std::shuffle(slugs.begin(), slugs.end(), std::mt19937(42));
  }

  qv::testing::TestDatabase db;
  std::shared_ptr<qv::db::Store> store;
  std::unique_ptr<SnapshotCache> cache;
  std::vector<std::string> slugs;
  std::unordered_map<std::string, int> floor;
};

void Lookup(benchmark::State& state, Catalog* c) {
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    auto e = c->cache->Lookup(c->slugs[i++ % c->slugs.size()]);
    if (!e || e->Routes.size() != 3) state.SkipWithError("lookup missed");
    benchmark::DoNotOptimize(e->Routes[1].Rates.Out);
  }
}

void MapFind(benchmark::State& state, Catalog* c) {
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = c->floor.find(c->slugs[i++ % c->slugs.size()]);
    benchmark::DoNotOptimize(it);
  }
}

void PostgresCandidates(benchmark::State& state, Catalog* c) {
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& slug = c->slugs[i++ % c->slugs.size()];
    auto rows = c->db.Run(c->store->Q().ListPoolCandidates(slug));
    if (!rows || rows->size() != 3) state.SkipWithError("query failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::unique_ptr<Catalog>> catalogs;
  for (int n : {22, 2000}) {
    auto* c = catalogs.emplace_back(std::make_unique<Catalog>(n)).get();
    const std::string tag = "/models:" + std::to_string(n);
    benchmark::RegisterBenchmark(("SnapshotLookup" + tag).c_str(), Lookup, c)->Threads(1)->Threads(4)->UseRealTime();
    benchmark::RegisterBenchmark(("UnorderedMapFind" + tag).c_str(), MapFind, c);
    benchmark::RegisterBenchmark(("PostgresCandidates" + tag).c_str(), PostgresCandidates, c)->MinTime(1.0);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
