#include "server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "admission/admission.hpp"
#include "apikey/apikey.hpp"
#include "apikey/cache.hpp"
#include "audit/audit.hpp"
#include "audit/user_limit.hpp"
#include "auth/auth.hpp"
#include "billing/ledger.hpp"
#include "byok/byok.hpp"
#include "catalog/service/snapshot.hpp"
#include "market/market.hpp"
#include "monitor/monitor.hpp"
#include "pool/pool.hpp"
#include "catalog/service/service.hpp"
#include "config/config.hpp"
#include "constants/constants.hpp"
#include "cron/gateway.hpp"
#include "org/org.hpp"
#include "payment/payment.hpp"
#include "platform/httpx/client.hpp"
#include "ratelimit/ratelimit.hpp"
#include "config/config.hpp"
#include "db/store.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"
#include "web/adminops/adminops.hpp"
#include "web/api/api.hpp"
#include "web/dashboard/dashboard.hpp"
#include "web/publicsite/publicsite.hpp"
#include "web/credit/credit.hpp"
#include "web/signin/signin.hpp"
#include "web/admincatalog/admincatalog.hpp"
#include "web/adminpay/adminpay.hpp"
#include "web/kit/activity.hpp"
#include "web/kit/page_kit.hpp"
#include "web/kit/settings.hpp"

namespace qv::server {

using namespace ::qv::httpapi;

namespace {

// The payment service's window function: the server's settings while the
// server lives, the default windows after.
Task<std::pair<Duration, Duration>> PaymentWindows(std::weak_ptr<Server> srv) {
  if (auto s = srv.lock()) co_return co_await s->settings().paymentWindows();
  co_return std::pair<Duration, Duration>{std::chrono::hours(2), std::chrono::hours(1)};
}

// The public frame's probes: the server's health checks while it lives.
Task<std::vector<views::Probe>> PublicProbes(std::weak_ptr<Server> srv) {
  if (auto s = srv.lock()) co_return co_await s->collectProbes();
  co_return std::vector<views::Probe>{};
}

}  // namespace

Server::Server(Deps& d)
    : cfg_(std::move(d.cfg)),
      log_(logger::OrDefault(std::move(d.log))),
      db_(d.store ? &d.store->Pool() : nullptr),
      rdb_(std::move(d.rdb)),
      executor_(std::move(d.executor)),
      shared_(d.shared ? std::move(d.shared) : std::make_shared<SharedState>()),
      started_(shared_->started),
      settings_(MakeRef<web::Settings>(
          d.store, rdb_, log_,
          std::shared_ptr<std::atomic<std::uint64_t>>(shared_, &shared_->settingsGeneration))),
      activity_(MakeRef<web::Activity>(d.store, log_, executor_)) {}

std::shared_ptr<Server> Server::New(Deps d) {
  std::shared_ptr<Server> s(new Server(d));
  // The configuration refused a list that does not parse; a Server built
  // from another one trusts no proxy.
  if (auto proxies = IPRanges::Parse(s->cfg_->TrustedProxies)) {
    s->trustedProxies_ = std::move(*proxies);
  } else {
    s->log_->Error("TRUSTED_PROXIES diabaikan", {{"err", proxies.error()}});
  }
  if (!d.store) return s;

  const Ref<db::Store> store(std::move(d.store));
  auto& svc = s->services_.emplace(BuildServices(ServiceInputs{
      .cfg = s->cfg_,
      .log = s->log_,
      .store = store,
      .rdb = s->rdb_,
      .executor = s->executor_,
      .shared = *s->shared_,
  }));
  svc.payment->SetWindows([srv = std::weak_ptr<Server>(s)] { return PaymentWindows(srv); });

  // The families of handlers, each with the services it uses.
  s->api_ = std::make_unique<web::api::Handlers>(web::api::Deps{
      .log = s->log_,
      .store = svc.store,
      .keys = svc.keys,
      .rate = svc.rate,
      .admission = svc.admission,
      .ledger = svc.ledger,
      .pool = svc.pool,
      .catalog = svc.catalog,
      .snapshot = svc.snapshot,
      .monitor = svc.monitor,
      .byok = svc.byok,
      .settings = s->settings_,
      .activity = s->activity_,
  });
  s->adminpay_ = std::make_unique<web::adminpay::Handlers>(web::adminpay::Deps{
      .pages = s->pageDeps(),
      .keyring = svc.keyring,
  });
  // The catalog console needs the catalog and the market, so the keyring.
  if (svc.catalog && svc.market) {
    s->admincatalog_ = std::make_unique<web::admincatalog::Handlers>(web::admincatalog::Deps{
        .pages = s->pageDeps(),
        .catalog = *svc.catalog,
        .market = *svc.market,
    });
  }
  s->signin_ = std::make_unique<web::signin::Handlers>(web::signin::Deps{
      .pages = s->pageDeps(),
      .auth = *svc.auth,
      .activity = s->activity_,
  });
  s->adminops_ = std::make_unique<web::adminops::Handlers>(web::adminops::Deps{
      .pages = s->pageDeps(),
      .keys = svc.keys,
      .ledger = svc.ledger,
      .rate = svc.rate,
      .catalog = svc.catalog,
      .monitor = svc.monitor,
      .pool = svc.pool,
      .auth = *svc.auth,
  });
  s->dashboard_ = std::make_unique<web::dashboard::Handlers>(web::dashboard::Deps{
      .pages = s->pageDeps(),
      .keys = svc.keys,
      .ledger = svc.ledger,
      .byok = svc.byok,
      .catalog = svc.catalog,
      .pool = svc.pool,
      .auth = *svc.auth,
  });
  s->credit_ = std::make_unique<web::credit::Handlers>(web::credit::Deps{
      .pages = s->pageDeps(),
      .ledger = svc.ledger,
  });
  s->publicsite_ = std::make_unique<web::publicsite::Handlers>(web::publicsite::Deps{
      .pages = s->pageDeps(),
      .catalog = svc.catalog,
      .probes = [srv = std::weak_ptr<Server>(s)] { return PublicProbes(srv); },
  });
  return s;
}

web::PageDeps Server::pageDeps() const {
  const Services& svc = services_.value();
  return web::PageDeps{
      .cfg = cfg_,
      .log = log_,
      .store = svc.store,
      .audit = svc.audit,
      .userActions = svc.userActions,
      .org = svc.org,
      .payment = svc.payment,
      .settings = settings_,
  };
}

Server::~Server() = default;

namespace {

// The sweeper's call into the ledger. A free coroutine, so its frame owns
// the ledger reference.
Task<Result<std::int64_t>> SweepHolds(std::shared_ptr<billing::Ledger> ledger) {
  auto n = co_await ledger->Sweep();
  if (!n) co_return Fail(n.error());
  co_return static_cast<std::int64_t>(*n);
}

}  // namespace

std::shared_ptr<catalog::SnapshotCache> SharedState::Snapshot(const std::shared_ptr<db::Store>& store,
                                                              const std::shared_ptr<redis::Client>& rdb,
                                                              const std::shared_ptr<logger::Logger>& log,
                                                              std::shared_ptr<const crypto::Keyring> keys) {
  std::lock_guard lock(snapshotMu_);
  if (!snapshot_) {
    catalog::SnapshotOptions opts;
    opts.keys = std::move(keys);
    snapshot_ = std::make_shared<catalog::SnapshotCache>(store, rdb, log, opts);
  }
  return snapshot_;
}

std::shared_ptr<billing::ChargeQueue> SharedState::Charges() {
  std::lock_guard lock(snapshotMu_);
  if (!charges_) charges_ = billing::NewChargeQueue();
  return charges_;
}

void SharedState::SetCharges(std::shared_ptr<billing::ChargeQueue> charges) {
  std::lock_guard lock(snapshotMu_);
  charges_ = std::move(charges);
}

std::shared_ptr<apikey::KeyCache> SharedState::Keys(const config::Config& cfg, const redis::Client& rdb,
                                                    const boost::asio::any_io_executor& ex,
                                                    const std::shared_ptr<logger::Logger>& log) {
  std::lock_guard lock(snapshotMu_);
  if (keysTried_) return keys_;
  keysTried_ = true;
  auto cache = apikey::KeyCache::Start(ex, cfg.RedisURL, apikey::InvalidationChannel(rdb), log);
  if (!cache) {
    log->Error("cache kunci API tidak aktif", {{"err", cache.error()}});
    return nullptr;
  }
  keys_ = std::move(*cache);
  return keys_;
}

namespace {

// Loads the catalog snapshot, then keeps it current until it is stopped.
Task<void> WatchSnapshot(std::shared_ptr<catalog::SnapshotCache> cache, std::shared_ptr<logger::Logger> log) {
  if (auto r = co_await cache->Load(); !r) log->Warn("snapshot katalog gagal dimuat", {{"err", r.error()}});
  co_await cache->Run();
}

}  // namespace

namespace {

Task<void> ForgetGatewayConfigs(std::shared_ptr<payment::Service> payments) { co_await payments->Configs().Invalidate(); }

}  // namespace

void Server::StartLive(std::stop_token stop) {
  if (!services_ || !services_->monitor) return;
  // This worker's live figures (and the pool's selection counts and
  // suspected circuits) go out once a second, and everyone else's come
  // back.
  std::function<Task<void>()> tick;
  if (services_->pool) tick = [p = services_->pool] { return p->RefreshCircuits(); };
  services_->monitor->Start(executor_, std::move(stop), std::move(tick));
}

void Server::StartBackground(std::stop_token stop) {
  if (!services_) return;
  // The payment gateways' configurations are read fresh from the database:
  // the copy cached in Redis may hold secrets sealed under a key that a
  // re-sealing (`quorvel migrate`) has replaced and this process no longer
  // lists.
  boost::asio::co_spawn(executor_, ForgetGatewayConfigs(services_->payment), boost::asio::detached);
  if (const auto& snapshot = services_->snapshot) {
    // Until the snapshot has loaded, the pool and the model checks read
    // the database; it stops with the rest of the background work.
    boost::asio::co_spawn(executor_, WatchSnapshot(snapshot, log_), boost::asio::detached);
    snapshotStop_.emplace(stop, std::function<void()>([cache = snapshot] { cache->Stop(); }));
  }
  if (!rdb_ || !cfg_->GatewayJobs) return;
  boost::asio::co_spawn(
      executor_, [](std::shared_ptr<Server> self, std::stop_token st) { return self->runBackground(std::move(st)); }(
                     shared_from_this(), std::move(stop)),
      boost::asio::detached);
}

Task<void> Server::runBackground(std::stop_token stop) {
  // Holds whose values lost their lifetime while no process ran get it
  // back before the sweeper looks at them.
  const auto& ledger = services_->ledger;
  if (ledger) {
    auto repaired = co_await ledger->Reconcile();
    if (!repaired) {
      log_->Warn("reconcile hold startup gagal", {{"err", repaired.error()}});
    } else if (*repaired > 0) {
      log_->Info("reconcile hold startup", {{"hold_diperbaiki", *repaired}});
    }
    // Commits of answered calls that a process before could not write.
    auto written = co_await ledger->WriteKept();
    if (!written) {
      log_->Warn("commit tertunda startup gagal", {{"err", written.error()}});
    } else if (*written > 0) {
      log_->Info("commit tertunda startup ditulis", {{"commits", *written}});
    }
  }
  if (stop.stop_requested()) co_return;
  // The gateway's share of the job table: the hold sweeper (ledger) and
  // payment expiry (payment service), each left out without its service.
  cron::Deps deps;
  if (ledger) deps.Ledger = [l = ledger] { return SweepHolds(l); };
  deps.Payment = [p = services_->payment.shared()](int limit) { return p->ExpireDue(limit); };
  deps.Log = log_;
  jobs_ = cron::StartGatewayJobs(executor_, rdb_, *cfg_, std::move(deps));
  if (!jobs_) co_return;
  // The stop comes from another thread: the scheduler is stopped here, on
  // its own worker, with its own limit. Nobody waits for it. The callback
  // lives in the Server, so it must not own it: it would keep the Server
  // alive for ever.
  jobsStop_.emplace(std::move(stop), std::function<void()>([weak = weak_from_this()] {
                      auto self = weak.lock();
                      if (!self) return;
                      boost::asio::co_spawn(self->executor_, cron::StopGatewayJobs(self->jobs_, self->log_),
                                            boost::asio::detached);
                    }));
}

}  // namespace qv::server
