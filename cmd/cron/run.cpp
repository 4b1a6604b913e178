/*
 * Runs cron's work on one event loop driven by the calling thread. Run loads the configuration,
 * sets up logging and drives RunAsync, which opens PostgreSQL and Redis, fills jobs::Deps with
 * calls into the services, and adds the resulting jobs to a scheduler. The same set-up serves
 * three endings: printing the list, running one job, or Serve, which waits for a stop signal.
 * Errors travel back as Result values through RunAsync to Run's caller, while Connections closes
 * what was opened on each way out.
 */
#include "cmd/cron/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "apikey/apikey.hpp"
#include "audit/audit.hpp"
#include "billing/ledger.hpp"
#include "config/config.hpp"
#include "cron/lock.hpp"
#include "cron/recorder.hpp"
#include "cron/scheduler.hpp"
#include "db/store.hpp"
#include "monitor/monitor.hpp"
#include "payment/payment.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/logger/logger.hpp"
#include "platform/postgres/pool.hpp"
#include "platform/redis/client.hpp"
#include "ratelimit/ratelimit.hpp"
#include "startup/startup.hpp"

namespace qv::cmd::cron {
namespace {

namespace asio = boost::asio;
namespace jobs = qv::cron;
using namespace std::chrono_literals;

constexpr std::int32_t kMaxConns = 8;
constexpr auto kStopLimit = 30s;

// Pads to width characters (not bytes), as the listing's columns count them.
std::string Pad(std::string_view s, std::size_t width) {
  std::size_t chars = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are not counted: é is two bytes but one
  // character, so at width 4 it gets three spaces. Text at or over the width stays whole.
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<void> Wrapped(std::string_view context, const Error& cause) { return Fail(Wrap(context, cause)); }

Task<Result<void>> Serve(std::shared_ptr<jobs::Scheduler> sched, std::shared_ptr<logger::Logger> log) {
  sched->Start();
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(use_nothrow);
  log->Info("sinyal berhenti diterima, menunggu job yang sedang jalan selesai");
  // Passes kStopLimit as the time running jobs get to finish. A failed Stop is only logged and the
  // command still ends with Ok, so a stop by signal exits with status 0.
  if (auto stopped = co_await sched->Stop(kStopLimit); !stopped) {
    log->Warn("berhenti sebelum semua job selesai", {{"err", stopped.error()}});
  }
  log->Info("cron berhenti");
  co_return Ok();
}

// The jobs' calls into their services. Free coroutines, so the frame owns
// its service reference rather than borrowing it from a closure.
Task<Result<std::int64_t>> Sweep(std::shared_ptr<billing::Ledger> ledger) {
  auto n = co_await ledger->Sweep();
  if (!n) co_return Fail(n.error());
  co_return *n;
}

Task<Result<std::int64_t>> ExpirePayments(std::shared_ptr<payment::Service> payments, int limit) {
  co_return co_await payments->ExpireDue(limit);
}

Task<Result<std::int64_t>> Decay(std::shared_ptr<ratelimit::Service> rate, int batch) {
  auto n = co_await rate->Decay(batch);
  if (!n) co_return Fail(n.error());
  co_return *n;
}

Task<Result<jobs::ReconcileReport>> ReconcileLive(std::shared_ptr<monitor::Service> live, int scan_limit) {
  auto r = co_await live->Reconcile(scan_limit);
  if (!r) co_return Fail(r.error());
  co_return jobs::ReconcileReport{.Global = r->Global, .AccountSum = r->AccountSum, .Deleted = r->Deleted,
                                  .Corrected = r->Corrected};
}

Task<Result<void>> ForgetOwner(std::shared_ptr<apikey::Service> keys, std::string user_id) {
  co_return co_await keys->InvalidateOwner(std::move(user_id));
}

// Closes the connections when the command ends: Redis first, then the pool.
struct Connections {
  // Both pointers stay null until their connect succeeds, so the destructor can also run after a
  // start that failed halfway.
  std::shared_ptr<postgres::Pool> pool;
  std::shared_ptr<redis::Client> rdb;
  ~Connections() {
    if (rdb) rdb->Close();
    if (pool) pool->Close();
  }
};

Task<Result<void>> RunAsync(bool list, std::string once, config::Config cfg, std::shared_ptr<logger::Logger> log) {
  // Declared before the other locals and so destroyed after them: the scheduler and the service
  // calls in deps let go first, whichever co_return ends the command.
  Connections conns;
  auto pool = co_await postgres::New(cfg.DatabaseURL, kMaxConns);
  if (!pool) co_return Wrapped("postgres", pool.error());
  conns.pool = *pool;
  auto store = db::New(conns.pool);
  // The same database checks as the server's: the jobs write into it.
  auto checked = co_await startup::Check(cfg, *store);
  if (!checked) co_return Fail(checked.error());
  redis::Options ropts;
  ropts.cluster = cfg.RedisCluster;
  auto rdb = co_await redis::Client::New(cfg.RedisURL, cfg.RedisNamespace(), ropts);
  if (!rdb) co_return Wrapped("redis", rdb.error());
  conns.rdb = *rdb;
  // A failed ping ends the command, while a service below that cannot be built costs just its own
  // job.
  if (auto ping = co_await conns.rdb->Ping(); !ping) co_return Wrapped("redis ping", ping.error());

  // Each optional service fills its call in deps; one that cannot be built
  // (its script did not load) is logged and leaves its job out. The live
  // The payment service keeps its default windows here.
  jobs::Deps deps;
  deps.Store = store;
  if (auto ledger = billing::Ledger::New(store, conns.rdb, log); ledger) {
    deps.Ledger = [l = *ledger] { return Sweep(l); };
  } else {
    log->Error("ledger billing tidak aktif; job sweeper dilewati", {{"err", ledger.error()}});
  }
  if (auto rate = ratelimit::Service::New(store, conns.rdb, log); rate) {
    deps.Rate = [r = *rate](int batch) { return Decay(r, batch); };
  } else {
    log->Error("rate limit tidak aktif; job decay dilewati", {{"err", rate.error()}});
  }
  if (auto live = monitor::New(conns.rdb, log); live) {
    deps.Monitor = [m = *live](int scan_limit) { return ReconcileLive(m, scan_limit); };
  } else {
    log->Error("live monitor tidak aktif; job reconcile dilewati", {{"err", live.error()}});
  }
  deps.ForgetOwner = [k = apikey::Service::New(store, conns.rdb, log)](std::string user_id) {
    return ForgetOwner(k, std::move(user_id));
  };
  if (auto keyring = crypto::ParseKeyring(cfg.EncryptionKeys, cfg.EncryptionActiveKey); keyring) {
    auto payments = payment::Service::New(store, conns.rdb, std::make_shared<crypto::Keyring>(std::move(*keyring)),
                                          payment::NewHTTPClient(co_await asio::this_coro::executor), log);
    deps.Payment = [p = std::move(payments)](int limit) { return ExpirePayments(p, limit); };
  } else {
    log->Error("kunci enkripsi tidak valid; job expire pembayaran dilewati", {{"err", keyring.error()}});
  }
  deps.Audit = audit::New(store, log);
  deps.Log = log;

  const jobs::Specs specs = jobs::SpecsFromConfig(cfg);
  auto lock = jobs::NewLocker(jobs::RedisLockStore(conns.rdb), cfg.CronLeaderTTL);
  if (!lock) co_return Wrapped("lock kepemimpinan", lock.error());
  auto sched = jobs::NewScheduler(co_await asio::this_coro::executor, *lock,
                                  std::make_shared<jobs::DBRecorder>(store, log), log);
  for (auto& job : jobs::Definitions(deps, specs)) {
    if (auto added = sched->Add(std::move(job)); !added) co_return Fail(added.error());
  }
  // Checked before list and once, so with no jobs even -list ends in an error instead of an empty
  // table.
  if (sched->Jobs().empty()) {
    co_return Fail("tidak ada job yang bisa dijalankan \xE2\x80\x94 periksa konfigurasi");
  }

  // list wins when both flags are given. The listing comes from the jobs really added, so it needs
  // the database and Redis to answer first.
  if (list) {
    Print(ListJobs(specs, sched->Jobs()));
    co_return Ok();
  }
  if (!once.empty()) {
    auto out = co_await sched->RunOnce(once);
    // Printed for a failed job as well; out.Err then becomes the command's result and decides the
    // exit status. With once set to sweeper and Affected at 3 the line starts job=sweeper
    // berubah=3, and the note follows.
    Print("job=" + once + " berubah=" + std::to_string(out.Res.Affected) + " catatan=" + out.Res.Note + "\n");
    co_return std::move(out.Err);
  }
  // The report of the start-up checks is logged just for the scheduling run; -list and -once
  // return above without it.
  startup::Log(*log, *checked);
  co_return co_await Serve(sched, log);
}

}  // namespace

std::string ListJobs(const jobs::Specs& specs, std::vector<jobs::Job> list) {
  std::string out = "jadwal: sweeper=" + specs.Sweeper + " expire=" + specs.Expire + " decay=" + specs.Decay +
                    " reconcile=" + specs.Reconcile + " close-inactive=" + specs.CloseInactive + "\n\n";
  std::sort(list.begin(), list.end(), [](const jobs::Job& a, const jobs::Job& b) { return a.Name < b.Name; });
  for (const auto& j : list) {
    // The bracketed column is 12 wide, the length of cron+gateway, so plain cron gets eight
    // spaces. A name over 16 characters is not cut and pushes the rest of its row to the right.
    out += Pad(j.Name, 16) + " " + Pad(j.Spec, 14) + " [" + Pad(j.InGateway ? "cron+gateway" : "cron", 12) + "] " +
           j.Desc + "\n";
  }
  return out;
}

Result<void> Run(bool list, const std::string& once) {
  auto cfg = config::Load();
  if (!cfg) return Wrapped("konfigurasi", cfg.error());
  // A log reader that goes away costs its records, not the running jobs.
  std::signal(SIGPIPE, SIG_IGN);
  auto log = logger::Logger::New(cfg->LogLevelSlog(), cfg->IsProduction());
  logger::SetDefault(log);

  asio::io_context io(1);
  // This only queues the coroutine; nothing in RunAsync runs until run_one is called below. The
  // flags, configuration and logger go in by value, so the coroutine's frame owns them.
  auto done = asio::co_spawn(io, RunAsync(list, once, *cfg, log), asio::use_future);
  // Only until the command has its outcome: a job that ignored the stop is
  // not waited for beyond the stop's own limit.
  while (done.wait_for(0s) != std::future_status::ready) {
    // Blocks until one handler has run, so the zero-length wait above does not spin.
    if (io.run_one() == 0) break;
  }
  // Also rethrows an exception that escaped RunAsync.
  return done.get();
}

}  // namespace qv::cmd::cron
