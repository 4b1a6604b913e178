// quorvel serve: the gateway and web site, until SIGINT or SIGTERM.
//
// The process runs SERVE_WORKERS workers (one per processor by default),
// each a thread with its own io_context, its own share of the PostgreSQL
// pool (DB_MAX_CONNS and DB_MIN_CONNS split across them and the charge
// writer), its own Redis client, its own Server and its own listening
// socket on the shared port. One more thread, the charge writer, goes on
// with an organisation's group writes of charged calls once more than one
// is due, on a loop of its own with its own share of the pool: a busy
// worker's loop would take up a write's answer only after the calls queued
// before it.
// The main thread only starts them, waits for the stop signal and shuts
// them down.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "cmd/quorvel/commands.hpp"
#include "config/config.hpp"
#include "core/text.hpp"
#include "billing/ledger.hpp"
#include "db/store.hpp"
#include "httpapi/http_server.hpp"
#include "server/server.hpp"
#include "httpapi/workers.hpp"
#include "platform/logger/logger.hpp"
#include "platform/postgres/pool.hpp"
#include "platform/redis/client.hpp"
#include "startup/startup.hpp"

namespace qv::cmd {
namespace {

namespace asio = boost::asio;
using httpapi::Workers;

constexpr auto kShutdownLimit = std::chrono::seconds(20);
// The least the settlements are waited for once the connections are done:
// enough for a commit still running to have its copy kept.
constexpr auto kSettleGrace = std::chrono::seconds(2);
// Redis connections per worker. One pipelines every command of the worker's
// calls, so Redis reads and answers more of them per system call: at 64
// concurrent gateway calls it spends about 15% less CPU per call than with
// two. A slow reply (Redis runs one command at a time anyway) holds back only
// the commands of its own worker.
constexpr int kRedisConnectionsPerWorker = 1;

// SERVE_WORKERS, or the number of processors when unset or empty.
Result<int> WorkerCount() {
  const char* v = std::getenv("SERVE_WORKERS");
  if (v == nullptr || TrimSpace(v).empty()) return Workers::DefaultCount();
  const std::string_view text = TrimSpace(v);
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > 1024) {
    return Fail("SERVE_WORKERS tidak valid: " + Quote(v));
  }
  return n;
}

// SERVE_MAX_CONNECTIONS: the open client connections of the whole process
// at most. Unset, 10000, or half the process's descriptor limit when that
// is lower: each proxied stream holds an upstream connection as well, and
// the pools and Redis need theirs.
Result<int> MaxConnections() {
  int fallback = 10'000;
  rlimit nofile{};
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
    fallback = static_cast<int>(std::clamp<rlim_t>(nofile.rlim_cur / 2, 64, static_cast<rlim_t>(fallback)));
  }
  const char* v = std::getenv("SERVE_MAX_CONNECTIONS");
  if (v == nullptr || TrimSpace(v).empty()) return fallback;
  const std::string_view text = TrimSpace(v);
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 1) {
    return Fail("SERVE_MAX_CONNECTIONS tidak valid: " + Quote(v));
  }
  return n;
}

// Worker i's share of a total split over n workers (the first ones take
// the remainder). A total of 0 or less stays 0, which leaves the pool at
// its own default.
std::int32_t Share(std::int32_t total, int n, int i) {
  if (total <= 0) return 0;
  return total / n + (i < total % n ? 1 : 0);
}

// The pool maximum of worker i: its share, and at least one connection,
// so a maximum below the worker count never falls back to the pool's own
// (larger) default.
std::int32_t MaxShare(std::int32_t total, int n, int i) {
  if (total <= 0) return 0;
  return std::max<std::int32_t>(1, Share(total, n, i));
}

// Everything serve opened, closed in the order start-up opened it, in
// reverse: the servers' connections, then Redis, then the pool shares;
// then the workers stop, and after them the charge writer, which the
// workers' commits may still wait for until then. The writer and its pool
// come first so that they are also destroyed last: the workers' tasks,
// destroyed with their loops, may hold the last reference to its store.
struct Resources {
  Workers writer{1};
  std::shared_ptr<postgres::Pool> writerPool;
  Workers workers;
  std::vector<std::shared_ptr<postgres::Pool>> pools;
  std::vector<std::shared_ptr<redis::Client>> redis;
  std::vector<std::shared_ptr<server::Server>> servers;
  std::vector<std::shared_ptr<httpapi::HttpServer>> http;

  explicit Resources(int n) : workers(n), pools(n), redis(n), servers(n), http(n) {}

  ~Resources() {
    for (auto& h : http) {
      if (h) h->CloseAll();
    }
    for (int i = 0; i < 100 && Open() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < workers.Size(); ++i) {
      CloseOn(workers.Context(i), redis[static_cast<std::size_t>(i)], pools[static_cast<std::size_t>(i)]);
    }
    workers.Stop();
    CloseOn(writer.Context(0), nullptr, writerPool);
    writer.Stop();
  }

  // Closes a loop's Redis client and pool share on that loop, and waits.
  static void CloseOn(asio::io_context& io, const std::shared_ptr<redis::Client>& rdb,
                      const std::shared_ptr<postgres::Pool>& pool) {
    if (!rdb && !pool) return;
    std::promise<void> done;
    asio::post(io, [&] {
      if (rdb) rdb->Close();
      if (pool) pool->Close();
      done.set_value();
    });
    done.get_future().wait();
  }

  int Open() const {
    int n = 0;
    for (const auto& h : http) n += h ? h->Open() : 0;
    return n;
  }
};

// Where the workers report a failed accept loop: the main thread's wait,
// for as long as it waits.
struct ServeErrors {
  std::mutex mu;
  asio::io_context* control = nullptr;
  std::optional<Error> first;

  void Report(const Error& e) {
    std::lock_guard lock(mu);
    if (first) return;
    first = e;
    if (control != nullptr) asio::post(*control, [] {});
  }
  std::optional<Error> Get() {
    std::lock_guard lock(mu);
    return first;
  }
  void Detach() {
    std::lock_guard lock(mu);
    control = nullptr;
  }
};

// Runs open(i) on every worker i at once and keeps what each opened in
// out[i]; the first failure (in worker order) is the result, and what the
// others opened stays in out to be closed.
template <class T, class Open>
Result<void> OnEachWorker(Workers& workers, std::vector<std::shared_ptr<T>>& out, Open open) {
  std::vector<std::future<Result<std::shared_ptr<T>>>> opening;
  for (int i = 0; i < workers.Size(); ++i) {
    opening.push_back(asio::co_spawn(workers.Context(i), open(i), asio::use_future));
  }
  std::optional<Error> failed;
  for (std::size_t i = 0; i < opening.size(); ++i) {
    auto r = opening[i].get();
    if (r) {
      out[i] = std::move(*r);
    } else if (!failed) {
      failed = r.error();
    }
  }
  if (failed) return Fail(*failed);
  return Ok();
}

Task<Result<std::shared_ptr<postgres::Pool>>> OpenPool(std::string url, std::int32_t max, std::int32_t min) {
  return postgres::NewWithOptions(std::move(url), max, min, Duration{0}, Duration{0}, Duration{0});
}

Task<Result<std::shared_ptr<redis::Client>>> OpenRedis(std::string url, std::string ns, bool cluster) {
  redis::Options opts;
  opts.connections = kRedisConnectionsPerWorker;
  opts.cluster = cluster;
  return redis::Client::New(std::move(url), std::move(ns), opts);
}

}  // namespace

Result<void> RunServe() {
  // 1. Configuration.
  auto loaded = config::Load();
  if (!loaded) return Fail(loaded.error());
  auto cfg = std::make_shared<const config::Config>(std::move(*loaded));

  // 2. The logger, installed as the process default. A log reader that goes
  //    away must cost its records, not the server: a write to a closed pipe
  //    then fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto log = logger::Logger::New(cfg->LogLevelSlog(), cfg->IsProduction());
  logger::SetDefault(log);

  // Blocks of a megabyte and more (large request bodies, mostly) come
  // straight from the system and go back to it when freed. Left to itself
  // the allocator raises that threshold to the largest block freed so far,
  // after which such blocks stay in the workers' arenas for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  auto count = WorkerCount();
  if (!count) return Fail(count.error());
  const int n = *count;
  auto max_connections = MaxConnections();
  if (!max_connections) return Fail(max_connections.error());
  // A port another process holds ends the start before anything else is
  // opened or started (the workers bind theirs once they are ready).
  auto ep = httpapi::ListenEndpoint(cfg->Host, cfg->Port);
  if (!ep) return Fail(ep.error());
  if (auto free = httpapi::CheckAddressFree(*ep); !free) return Fail(free.error());
  Resources res(n);

  // 3. PostgreSQL: one share of the pool per worker and one for the charge
  //    writer (the last), each checked with a ping within 5 seconds.
  const auto open_share = [&](int i) {
    const auto max = MaxShare(cfg->DBMaxConns, n + 1, i);
    const auto min = max > 0 ? std::min(Share(cfg->DBMinConns, n + 1, i), max) : Share(cfg->DBMinConns, n + 1, i);
    return OpenPool(cfg->DatabaseURL, max, min);
  };
  auto opened = OnEachWorker(res.workers, res.pools, open_share);
  if (!opened) return Fail(Wrap("postgres", opened.error()));
  auto writer_pool = res.writer.Run(0, open_share(n));
  if (!writer_pool) return Fail(Wrap("postgres", writer_pool.error()));
  res.writerPool = std::move(*writer_pool);

  // The database must be the one this build serves: its schema, the keys
  // of its stored secrets and, in production, no development sign-in.
  auto checked = res.workers.Run(0, [](std::shared_ptr<const config::Config> cfg,
                                       std::shared_ptr<postgres::Pool> pool) -> Task<Result<startup::Report>> {
    const auto store = db::New(std::move(pool));
    co_return co_await startup::Check(*cfg, *store);
  }(cfg, res.pools[0]));
  if (!checked) return Fail(checked.error());
  startup::Log(*log, *checked);

  // 4. Redis, under the configured namespace.
  opened = OnEachWorker(res.workers, res.redis,
                        [&](int) { return OpenRedis(cfg->RedisURL, cfg->RedisNamespace(), cfg->RedisCluster); });
  if (!opened) return Fail(Wrap("redis", opened.error()));

  // 6. The stop signal: held from here until serve returns, so a second
  //    signal during the shutdown does not cut it short.
  asio::io_context control;
  asio::signal_set signals(control, SIGINT, SIGTERM);
  bool stop_requested = false;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) stop_requested = true;
  });
  auto serve_errors = std::make_shared<ServeErrors>();
  serve_errors->control = &control;
  struct DetachOnExit {
    std::shared_ptr<ServeErrors> e;
    ~DetachOnExit() { e->Detach(); }
  } detach{serve_errors};

  // 5 and 7. Each worker's store and Server.
  auto shared = std::make_shared<server::SharedState>();
  auto charges =
      billing::NewChargeQueue(billing::ChargeWriter{res.writer.Context(0).get_executor(), db::New(res.writerPool)});
  shared->SetCharges(charges);
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    auto& io = res.workers.Context(i);
    server::Deps deps{cfg, log, db::New(res.pools[k]), res.redis[k], io.get_executor(), shared};
    res.servers[k] = res.workers.Run(i, [](server::Deps d) -> Task<std::shared_ptr<server::Server>> {
      co_return server::Server::New(std::move(d));
    }(std::move(deps)));
  }
  // 8. Listen on HOST:PORT, every worker on its own socket; the kernel
  //    spreads new connections evenly over them.
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    auto& io = res.workers.Context(i);
    auto server = res.servers[k];
    httpapi::Limits limits;
    limits.max_connections = std::max(1, Share(*max_connections, n, i));
    auto listened = res.workers.Run(i, [](asio::io_context& io, std::shared_ptr<server::Server> server,
                                          httpapi::Limits limits, std::shared_ptr<logger::Logger> log,
                                          asio::ip::tcp::endpoint ep)
                                           -> Task<Result<std::shared_ptr<httpapi::HttpServer>>> {
      auto h = std::make_shared<httpapi::HttpServer>(io, server->Router(), limits, log);
      h->SetBusyHandler(server::Server::Busy());
      auto r = h->Listen(ep);
      if (!r) co_return Fail(r.error());
      co_return h;
    }(io, server, limits, log, *ep));
    if (!listened) return Fail(listened.error());
    res.http[k] = std::move(*listened);
  }

  // 9. With the port held, the in-process jobs start on the first worker,
  //    and then the server takes its first connection.
  std::stop_source jobs;
  {
    std::promise<void> started;
    asio::post(res.workers.Context(0), [&] {
      res.servers[0]->StartBackground(jobs.get_token());
      started.set_value();
    });
    started.get_future().wait();
  }
  // Every worker publishes its live figures from its own loop.
  for (int i = 0; i < n; ++i) {
    asio::post(res.workers.Context(i), [server = res.servers[static_cast<std::size_t>(i)], stop = jobs.get_token()] {
      server->StartLive(stop);
    });
  }
  log->Info("server mulai", {{"addr", cfg->Address()}, {"env", cfg->AppEnv}, {"workers", n}});
  for (auto& h : res.http) {
    h->Start([serve_errors](const Error& e) { serve_errors->Report(e); });
  }

  // 10. Wait for the stop signal or a serve error.
  while (!stop_requested && !serve_errors->Get()) control.run_one();
  if (auto e = serve_errors->Get()) return Fail(*e);

  log->Info("shutdown dimulai");
  jobs.request_stop();
  // Settlements of answered calls still retrying try at once from now on.
  billing::BeginDrain(*charges);
  for (auto& h : res.http) h->BeginShutdown();
  const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
  while (res.Open() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& h : res.http) h->CloseIdle();
  }
  // Connections still open do not skip the settlements: the calls they
  // carry are answered, and their commits must at least be kept.
  const auto open = res.Open();
  if (open > 0) {
    log->Warn("shutdown: batas waktu habis, koneksi yang masih terbuka diputus",
              {{"connections", static_cast<std::int64_t>(open)}});
  }
  // Then the settlements, within the same limit, and at least long enough
  // for every commit still running to have its copy kept in Redis, where
  // the next process or the sweeper writes it.
  const auto settle_deadline = std::max(deadline, std::chrono::steady_clock::now() + kSettleGrace);
  while (billing::Unsettled(*charges) > 0 && std::chrono::steady_clock::now() < settle_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto handed = billing::KeptHere(*charges);
  if (const auto left = billing::Unsettled(*charges); left > 0 || !handed.empty()) {
    std::string ids;
    for (const std::string& id : handed) ids += (ids.empty() ? "" : ",") + id;
    log->Warn("shutdown: penyelesaian tagihan belum selesai, diserahkan ke proses berikutnya",
              {{"calls", static_cast<std::int64_t>(left)}, {"request_ids", ids}});
  }
  // A commit neither written nor kept (Redis was down as well) lives only
  // here: the log is where an operator can still replay it.
  for (const std::string& commit : billing::Unkept(*charges)) {
    log->Error("shutdown: commit billing tidak tersimpan", {{"commit", commit}});
  }
  // A stop that had to cut connections is still the stop that was asked
  // for: what it cut is logged above.
  log->Info("shutdown selesai");
  return Ok();
}

}  // namespace qv::cmd
