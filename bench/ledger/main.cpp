// The credit side of one gateway call, end to end against the real servers:
// Reserve (the hold script and its information) and Commit (the usage row
// and the debit in one transaction, then the release of the hold and the
// committed mark). Calls per second from 64 tasks on 4 single-threaded
// io_contexts, and the latency of one call at concurrency 1, each against
// pgbench running a one-row UPDATE + INSERT transaction on the same tables
// of the same database in the same run: the floor of any design that
// writes a usage row.
//
//   QV_TEST_DATABASE_URL=postgres://... QV_TEST_REDIS_URL=redis://... bench_ledger [rounds]
#include <libpq-fe.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "billing/ledger.hpp"
#include "db/migrate/migrate.hpp"
#include "pgbench.hpp"
#include "platform/id/id.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qv::billing::Decimal;
using Clock = std::chrono::steady_clock;

// Task c works as organisation c + 1, so this count also sets how many fixture rows main inserts
// and which ids, 1 to 64, the tasks and pgbench's clients use. It should divide evenly by
// kThreads, because each worker's pool gets kClients / kThreads = 16 connections.
constexpr int kClients = 64;
constexpr int kThreads = 4;
constexpr const char* kDatabase = "qv_bench_ledger";

// value() takes success for granted, so pass only literals known to parse.
Decimal D(std::string_view s) { return Decimal::Parse(s).value(); }

// Opens a connection for this one call. Several statements in one string run as a single implicit
// transaction, so an error in one undoes them all. A failed connection ends up as false too:
// PQexec then gives a null result, whose status reads as a fatal error.
bool Exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "%s\n%s\n", PQerrorMessage(c), sql.c_str());
  PQclear(r);
  PQfinish(c);
  return ok;
}

// Swaps the database name and keeps the query part: after the scheme, host/a?x=1 becomes
// host/qv_bench_ledger?x=1. The search for the slash starts past "://", so the slashes of the
// scheme are not taken for the start of the path. Without a path, the name goes between the host
// and the query.
std::string WithDatabase(const std::string& url, const std::string& db) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme + 3);
  const auto query = url.find('?', slash == std::string::npos ? 0 : slash);
  const std::string base = slash == std::string::npos ? url.substr(0, query) : url.substr(0, slash);
  return base + "/" + db + (query == std::string::npos ? "" : url.substr(query));
}

// Runs fn on a private io_context until it finishes.
template <class T>
T Block(asio::awaitable<T> aw) {
  asio::io_context io;
  auto f = asio::co_spawn(io, std::move(aw), asio::use_future);
  // run() returns once the coroutine has no work left, so get() finds the result ready and
  // rethrows whatever the coroutine threw.
  io.run();
  return f.get();
}

// The ids must match the fixtures that main inserts. The amounts match the pgbench script: 1000 *
// 150 + 500 * 600 = 450,000, which per million tokens is the 0.45 debited there. Change one side
// and the other must follow, or the two no longer do the same work.
qv::billing::CommitInput Chat(const std::string& req, int org) {
  qv::billing::CommitInput in;
  in.RequestID = req;
  in.UserID = "bu" + std::to_string(org);
  in.OrgID = "bo" + std::to_string(org);
  in.APIKeyID = "bk" + std::to_string(org);
  in.ModelID = "bm";
  in.TokensIn = 1000;
  in.TokensOut = 500;
  in.Rates = qv::billing::Rates{.In = D("150"), .Out = D("600"), .PerImage = D("0")};
  in.FailoverAttempts = 1;
  in.TtfbMs = 100;
  in.DurationMs = 800;
  return in;
}

// Where one call's time goes, when asked: the hold, and the commit with
// its release.
struct Split {
  // Microseconds. Both stay 0 when the hold fails, since OneCall returns before it writes them.
  double reserve_us = 0, commit_us = 0;
};

// One call's credit work: the hold, then the commit that releases it.
qv::Task<bool> OneCall(const qv::billing::Ledger& ledger, int org, Split* split = nullptr) {
  // Parsed once and shared by the tasks of all threads; initialisation of a local static is
  // thread-safe. The balance equals the one in the fixtures and is passed as a constant, so no
  // balance lookup is part of the measured time.
  static const Decimal balance = D("1000000000");
  static const Decimal estimate = D("0.6");
  // The same id goes into the hold and the commit, which ties the two together. A new one per call
  // keeps each usage row distinct.
  const std::string req = qv::id::New();
  qv::billing::HoldInfo info{.RequestID = req, .UserID = "bu" + std::to_string(org),
                             .OrgID = "bo" + std::to_string(org), .APIKeyID = "bk" + std::to_string(org),
                             .ModelID = "bm", .Streamed = false, .Estimate = "0.6"};
  const auto t0 = Clock::now();
  auto held = co_await ledger.Reserve(balance, estimate, std::move(info));
  // Two ways to fail: the call itself gave an error, or it worked and the answer was no. Either
  // way nothing is committed.
  if (!held || !*held) co_return false;
  const auto t1 = Clock::now();
  auto done = co_await ledger.Commit(Chat(req, org));
  if (split != nullptr) {
    split->reserve_us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    split->commit_us = std::chrono::duration<double, std::micro>(Clock::now() - t1).count();
  }
  co_return done && done->Committed;
}

// One pool, Redis client and ledger per single-threaded io_context, as the
// server's workers hold them.
class Worker {
public:
  Worker(const std::string& db_url, const std::string& redis_url, const std::string& ns, int pool_size)
      : io_(1), work_(asio::make_work_guard(io_)) {
    // The work guard keeps run() from returning while the queue is still empty. get() then blocks
    // the constructing thread until Open has finished on the worker's thread, so ok() can be read
    // straight after construction.
    thread_ = std::thread([this] { io_.run(); });
    auto f = asio::co_spawn(io_, Open(db_url, redis_url, ns, pool_size), asio::use_future);
    f.get();
  }
  ~Worker() {
    // Teardown runs on the thread that uses these objects, the ledger going before the client and
    // pool it was built on. It is posted while the work guard still holds; with the guard dropped
    // first, run() could return before the handler was queued, and the handler would never run.
    asio::post(io_, [this] {
      if (rdb_) rdb_->Close();
      ledger_.reset();
      rdb_.reset();
      if (pool_) pool_->Close();
      pool_.reset();
    });
    work_.reset();
    thread_.join();
  }
  // Open sets ledger_ last and returns early on any error, so a non-null ledger means the pool and
  // the Redis client are there as well.
  bool ok() const { return ledger_ != nullptr; }
  asio::io_context& io() { return io_; }
  const qv::billing::Ledger& ledger() const { return *ledger_; }
  qv::redis::Client& rdb() { return *rdb_; }

private:
  qv::Task<void> Open(std::string db_url, std::string redis_url, std::string ns, int pool_size) {
    auto pool = co_await qv::postgres::New(db_url, pool_size);
    if (!pool) {
      std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
      co_return;
    }
    pool_ = *pool;
    auto rdb = co_await qv::redis::Client::New(redis_url, ns);
    if (!rdb) {
      std::fprintf(stderr, "redis: %s\n", rdb.error().message().c_str());
      co_return;
    }
    rdb_ = *rdb;
    auto ledger = qv::billing::Ledger::New(qv::db::New(pool_), rdb_, qv::logger::Default());
    if (!ledger) {
      std::fprintf(stderr, "ledger: %s\n", ledger.error().message().c_str());
      co_return;
    }
    ledger_ = *ledger;
  }

  // Declared first and so destroyed last, after the guard and the clients that depend on it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<qv::postgres::Pool> pool_;
  std::shared_ptr<qv::redis::Client> rdb_;
  std::shared_ptr<qv::billing::Ledger> ledger_;
};

class Load {
public:
  explicit Load(std::vector<std::unique_ptr<Worker>>& workers) : workers_(workers) {}

  // Calls per second over one round of kClients tasks.
  double Round(std::chrono::seconds d) {
    // Each round starts its own tasks, and the wait at the end of the previous one ensures none of
    // those are left to see this reset.
    stop_ = false;
    for (int c = 0; c < kClients; ++c) {
      // Round robin: 64 tasks over 4 workers gives 16 each, one per connection of the worker's
      // pool.
      Worker& w = *workers_[c % workers_.size()];
      // Counted before the task is spawned, so the wait below cannot see 0 while a task has yet to
      // start.
      ++running_;
      asio::co_spawn(w.io(), Client(w, c + 1), asio::detached);
    }
    // Lets the tasks reach a steady state before counting. count_ is never reset, so the rate
    // comes from the difference between two readings.
    std::this_thread::sleep_for(300ms);
    const long before = count_;
    const auto start = Clock::now();
    std::this_thread::sleep_for(d);
    const long after = count_;
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // Tasks check the flag between calls, so a call under way still commits and releases its hold.
    // The wait matters because the tasks use this object and the workers by reference.
    stop_ = true;
    while (running_ > 0) std::this_thread::sleep_for(1ms);
    return (after - before) / secs;
  }
  int failures() const { return failures_; }

private:
  qv::Task<void> Client(Worker& w, int org) {
    while (!stop_) {
      const bool ok = co_await OneCall(w.ledger(), org);
      // Failures add up over all rounds, and a failed call also counts as a call; main turns any
      // failure into a non-zero exit status.
      if (!ok) ++failures_;
      ++count_;
    }
    --running_;
  }

  std::vector<std::unique_ptr<Worker>>& workers_;
  std::atomic<bool> stop_ = false;
  std::atomic<int> running_ = 0, failures_ = 0;
  std::atomic<long> count_ = 0;
};

struct Latency {
  double p50_ms = 0, p99_ms = 0;
  double reserve_p50_ms = 0, commit_p50_ms = 0;  // the ledger's own calls only
};

// Takes microseconds and gives milliseconds. The sample at index q * n is used without
// interpolation: of 3000 sorted samples, p50 is number 1500 and p99 number 2970, counting from 0.
// No samples gives zeros. The reserve and commit fields are left for the caller.
Latency Percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))] / 1000; };
  Latency l;
  l.p50_ms = at(0.50);
  l.p99_ms = at(0.99);
  return l;
}

// The latency of one call after another from a single task.
Latency SerialCalls(Worker& w, int calls) {
  struct Samples {
    std::vector<double> call, reserve, commit;
  };
  // Captures nothing: what the coroutine needs comes in as parameters, and the worker it refers to
  // outlives the get() below.
  auto run = [](Worker& w, int calls) -> qv::Task<Samples> {
    Samples s;
    for (int i = 0; i < calls; ++i) {
      Split split;
      const auto t0 = Clock::now();
      co_await OneCall(w.ledger(), 1, &split);
      // Covers the whole of OneCall, with making the id and the inputs, so it is somewhat more
      // than reserve plus commit.
      s.call.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      s.reserve.push_back(split.reserve_us);
      s.commit.push_back(split.commit_us);
    }
    co_return s;
  };
  auto f = asio::co_spawn(w.io(), run(w, calls), asio::use_future);
  Samples s = f.get();
  Latency l = Percentiles(std::move(s.call));
  // Each median is taken over its own samples, so the two need not add up to the median of the
  // whole call.
  l.reserve_p50_ms = Percentiles(std::move(s.reserve)).p50_ms;
  l.commit_p50_ms = Percentiles(std::move(s.commit)).p50_ms;
  return l;
}

// pgbench's rate and, with one client, the percentiles of its
// per-transaction log.
struct PgbenchResult {
  double tps = 0;
  Latency latency;
};

PgbenchResult Pgbench(const std::string& url, int clients, int threads, int seconds) {
  // -n skips the vacuum of pgbench's standard tables, which this database does not have. With -M
  // prepared the statements are prepared once and reused.
  std::vector<std::string> options = {"-n", "-M", "prepared", "-c", std::to_string(clients), "-j",
                                      std::to_string(threads), "-T", std::to_string(seconds)};
  char logdir[] = "/tmp/qv_bench_ledger_log_XXXXXX";
  // The directory is made only for a single client. mkdtemp writes the final name into logdir, so
  // the prefix has to be built after it. Without a log the latency stays 0.
  const bool log = clients == 1 && mkdtemp(logdir) != nullptr;
  const std::string prefix = std::string(logdir) + "/tx";
  if (log) options.insert(options.end(), {"-l", "--log-prefix", prefix});
  // Each client debits its own organisation, as each task of the ledger
  // run does, and writes a usage row of the same width.
  const std::string sql =
      "\\set org :client_id + 1\n"
      "\\set rid random(1, 999999999999999)\n"
      "BEGIN;\n"
      "UPDATE user_credit_balances SET balance = GREATEST(balance - 0.45::numeric(24,6), 0), "
      "total_consumed = total_consumed + 0.45::numeric(24,6), updated_at = now() "
      "WHERE organization_id = 'bo' || :org RETURNING id;\n"
      "INSERT INTO usage_logs (id, request_id, user_id, organization_id, api_key_id, model_id, ai_account_id, "
      "user_provider_key_id, streamed, outcome, usage_source, commit_trigger, billing_mode, tokens_in, tokens_out, "
      "cache_read_tokens, cache_write_tokens, images, credits_charged, failover_attempts, ttfb_ms, duration_ms, "
      "error_message) VALUES ('p' || :org || '-' || :rid, 'pg-' || :org || '-' || :rid, 'bu' || :org, 'bo' || :org, "
      "'bk' || :org, 'bm', NULL, NULL, false, 'SUCCESS', 'PROVIDER', 'ON_FINISH', 'AUTO', 1000, 500, 0, 0, 0, "
      "0.45, 1, 100, 800, NULL) ON CONFLICT (request_id) DO NOTHING RETURNING id;\n"
      "END;\n";
  const qv::bench::PgbenchRun run = qv::bench::Pgbench(url, std::move(options), sql);
  PgbenchResult r;
  r.tps = run.tps;
  if (log) {
    // One line per transaction: client, number, latency (us), script, epoch s, us.
    std::vector<double> us;
    // pgbench adds its process id to the prefix. One client runs on one thread, so this is the
    // only log file.
    const std::string file = prefix + "." + std::to_string(run.pid);
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      long client = 0, tx = 0;
      double latency = 0;
      if (fields >> client >> tx >> latency) us.push_back(latency);
    }
    // The file goes first, since rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(logdir);
    r.latency = Percentiles(std::move(us));
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const char* admin = std::getenv("QV_TEST_DATABASE_URL");
  const char* redis_url = std::getenv("QV_TEST_REDIS_URL");
  if (admin == nullptr || *admin == '\0' || redis_url == nullptr || *redis_url == '\0') {
    std::fprintf(stderr, "QV_TEST_DATABASE_URL and QV_TEST_REDIS_URL must be set (see scripts/services.sh test env)\n");
    return 2;
  }
  // Text that is not a number reads as 0 and is raised to 1, so there is always a round to report.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  constexpr auto kRound = 5s;

  // A database of its own, migrated, with one user, organisation, key and
  // balance per task.
  const std::string url = WithDatabase(admin, kDatabase);
  // Two separate calls, because neither statement may run inside a transaction block, which a
  // combined string would amount to. FORCE ends sessions still open on a database left by an
  // earlier run.
  if (!Exec(admin, std::string("DROP DATABASE IF EXISTS ") + kDatabase + " WITH (FORCE)") ||
      !Exec(admin, std::string("CREATE DATABASE ") + kDatabase)) {
    return 1;
  }
  const bool migrated = Block([](std::string url) -> qv::Task<bool> {
    auto pool = co_await qv::postgres::New(url, 2);
    if (!pool) co_return false;
    auto files = qv::migrate::Embedded();
    if (!files) co_return false;
    auto up = co_await qv::migrate::Up(**pool, *files);
    (*pool)->Close();
    co_return up.has_value();
  }(url));
  if (!migrated) {
    std::fprintf(stderr, "migration failed\n");
    return 1;
  }
  // Rows go in after the rows they name: user, organisation, then key and balance. For i = 1 the
  // ids are bu1, bo1, bk1 and bb1, the same names that Chat, OneCall and the pgbench script build.
  std::string fixtures = "INSERT INTO models (id, slug, display_name) VALUES ('bm', 'bm', 'BM');\n";
  for (int i = 1; i <= kClients; ++i) {
    const std::string n = std::to_string(i);
    fixtures += "INSERT INTO users (id, email) VALUES ('bu" + n + "', 'bu" + n + "@bench');\n" +
                "INSERT INTO organizations (id, name, slug, owner_id) VALUES ('bo" + n + "', 'B', 'bo" + n + "', 'bu" +
                n + "');\n" + "INSERT INTO api_keys (id, user_id, organization_id, name, key_hash, prefix) VALUES ('bk" +
                n + "', 'bu" + n + "', 'bo" + n + "', 'K', 'hash" + n + "', 'sk-qv-bench');\n" +
                "INSERT INTO user_credit_balances (id, user_id, organization_id, balance) VALUES ('bb" + n + "', 'bu" +
                n + "', 'bo" + n + "', 1000000000);\n";
  }
  if (!Exec(url, fixtures)) return 1;

  // The process id keeps the keys of parallel runs apart and lets the cleanup below delete by
  // namespace.
  const std::string ns = "bench-ledger-" + std::to_string(getpid());
  double ledger_rate = 0, pg_rate = 0;
  Latency ledger_lat, pg_lat;
  int failures = 0;
  {
    // Lives in an inner scope so that the workers close their pools before the database is
    // dropped.
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < kThreads; ++i) {
      workers.push_back(std::make_unique<Worker>(url, redis_url, ns, kClients / kThreads));
      if (!workers.back()->ok()) return 1;
    }
    Load load(workers);
    (void)SerialCalls(*workers[0], 200);  // warm the connections and statements
    // Short rounds, alternating, so a change in the load of the shared
    // machine falls on both sides alike; the best round of each counts.
    for (int i = 0; i < rounds; ++i) {
      // The four measurements run strictly one after another. Round returns only when its tasks
      // have ended, so the serial calls have the worker to themselves.
      const double a = load.Round(kRound);
      const double b = Pgbench(url, kClients, kThreads, static_cast<int>(kRound.count())).tps;
      const Latency la = SerialCalls(*workers[0], 3000);
      const Latency lb = Pgbench(url, 1, 1, 3).latency;
      std::printf("round %d: ledger %.0f calls/s, pgbench %.0f tps; one call p50 %.3f / p99 %.3f ms "
                  "(reserve p50 %.3f, commit p50 %.3f), pgbench p50 %.3f / p99 %.3f ms\n",
                  i + 1, a, b, la.p50_ms, la.p99_ms, la.reserve_p50_ms, la.commit_p50_ms, lb.p50_ms, lb.p99_ms);
      std::fflush(stdout);
      ledger_rate = std::max(ledger_rate, a);
      pg_rate = std::max(pg_rate, b);
      // The first round has to be taken as it is, because the initial 0 would beat any real
      // median. A round is kept whole, so the reported p99 belongs to the round with the best p50
      // and is not itself the lowest seen.
      if (i == 0 || la.p50_ms < ledger_lat.p50_ms) ledger_lat = la;
      if (i == 0 || lb.p50_ms < pg_lat.p50_ms) pg_lat = lb;
    }
    failures = load.failures();

    // Every hold ended with its call: the counters are back at 0.
    long open = 0;
    auto& w = *workers[0];
    auto f = asio::co_spawn(
        w.io(),
        [](qv::redis::Client& r) -> qv::Task<long> {
          long sum = 0;
          // A failed scan or read gives -1, which tells it apart from a sum of 0.
          auto keys = co_await r.ScanKeys(r.Namespace() + ":billing:held:*", 1000);
          if (!keys) co_return -1;
          auto values = co_await r.MGetInts(*keys);
          if (!values) co_return -1;
          for (auto v : *values) sum += v;
          // Comes after the sum, since the counters are among the keys deleted. A failure here is
          // ignored and does not change the result.
          auto all = co_await r.ScanKeys(r.Namespace() + ":*", 1 << 22);
          if (all) (void)co_await r.Del(*all);
          co_return sum;
        }(w.rdb()),
        asio::use_future);
    open = f.get();
    std::printf("held after the run: %ld micro-credits\n", open);
  }
  Exec(admin, std::string("DROP DATABASE IF EXISTS ") + kDatabase + " WITH (FORCE)");

  if (failures > 0) std::fprintf(stderr, "%d calls failed\n", failures);
  std::printf("pgbench -n -M prepared -c %d -j %d, UPDATE + INSERT:  %8.0f tps\n", kClients, kThreads, pg_rate);
  // Ledger over pgbench: 7,000 calls/s against 10,000 tps prints 0.70.
  std::printf("ledger hold + commit + release, %d tasks:        %8.0f calls/s  ratio %.2f (target >= 0.70)\n",
              kClients, ledger_rate, pg_rate > 0 ? ledger_rate / pg_rate : 0.0);
  // These ratios are the other way round, pgbench over ledger, so that higher is again better for
  // the ledger: 1 ms against 2 ms prints 0.50.
  std::printf("one call at concurrency 1: p50 %.3f ms, p99 %.3f ms; pgbench -c 1: p50 %.3f ms, p99 %.3f ms; "
              "ratio p50 %.2f, p99 %.2f\n",
              ledger_lat.p50_ms, ledger_lat.p99_ms, pg_lat.p50_ms, pg_lat.p99_ms,
              ledger_lat.p50_ms > 0 ? pg_lat.p50_ms / ledger_lat.p50_ms : 0.0,
              ledger_lat.p99_ms > 0 ? pg_lat.p99_ms / ledger_lat.p99_ms : 0.0);
  // Only failed calls decide the status here; a ratio under the target or a hold left open is just
  // printed.
  return failures > 0 ? 1 : 0;
}
