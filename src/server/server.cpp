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

std::shared_ptr<Server> Server::New(Deps d) {
  std::shared_ptr<Server> s(new Server());
  s->cfg_ = std::move(d.cfg);
  s->log_ = logger::OrDefault(std::move(d.log));
  s->store_ = std::move(d.store);
  s->db_ = s->store_ ? &s->store_->Pool() : nullptr;
  s->rdb_ = std::move(d.rdb);
  s->executor_ = std::move(d.executor);
  s->shared_ = d.shared ? std::move(d.shared) : std::make_shared<SharedState>();
  s->started_ = s->shared_->started;
  // The configuration refused a list that does not parse; a Server built
  // from another one trusts no proxy.
  if (auto proxies = IPRanges::Parse(s->cfg_->TrustedProxies)) {
    s->trustedProxies_ = std::move(*proxies);
  } else {
    s->log_->Error("TRUSTED_PROXIES diabaikan", {{"err", proxies.error()}});
  }
  // The runtime settings and activity stamps of this worker, before any
  // service: the payment service's windows read the settings.
  s->settings_ = std::make_shared<web::Settings>(
      s->store_, s->rdb_, s->log_,
      std::shared_ptr<std::atomic<std::uint64_t>>(s->shared_, &s->shared_->settingsGeneration));
  s->activity_ = std::make_shared<web::Activity>(s->store_, s->log_, s->executor_);

  // The keyring is read first (it needs no service). The configuration has
  // refused an unusable one already, so in serve this holds; without it the
  // services that seal secrets, and the API keys, stay absent.
  auto keyring = crypto::ParseKeyring(s->cfg_->EncryptionKeys, s->cfg_->EncryptionActiveKey);

  // The API keys, with the process's cache of verified keys, then the
  // sign-in service (sessions, cookies, guards), which drops the cached keys
  // of a user the identity service deleted.
  if (s->store_ && s->rdb_ && keyring) {
    s->keys_ = apikey::Service::New(s->store_, s->rdb_, s->log_,
                                    s->shared_->Keys(*s->cfg_, *s->rdb_, s->executor_, s->log_));
  }
  if (s->store_) {
    s->auth_ = auth::Service::New(s->cfg_, s->log_, s->store_, s->rdb_, s->keys_);
    static std::atomic<bool> warned{false};
    if (s->auth_->DevBypassOn() && !warned.exchange(true)) {
      s->log_->Warn("DEV_AUTH_BYPASS AKTIF: setiap request web dianggap login sebagai " + s->cfg_->DevAuthBypassEmail +
                    " — jangan pernah aktifkan di production");
    }
  }

  // The live monitor, made before the account pool, which counts its chat
  // calls in.
  if (s->rdb_) {
    if (auto m = monitor::New(s->rdb_, s->log_)) {
      s->monitor_ = std::move(*m);
    } else {
      s->log_->Error("live monitor tidak aktif", {{"err", m.error()}});
    }
  }

  if (!keyring) {
    s->log_->Error("kunci enkripsi tidak valid; katalog admin dinonaktifkan", {{"err", keyring.error()}});
  } else {
    s->keyring_ = std::make_shared<crypto::Keyring>(std::move(*keyring));
    if (s->store_) {
      // The catalog, with an outbound upstream client of its own.
      s->catalog_ = std::make_shared<catalog::Service>(s->store_, s->rdb_, *s->keyring_, httpx::New(s->executor_),
                                                       s->log_);
      // The audit writer and the limit on a user's audited actions.
      s->audit_ = audit::New(s->store_, s->log_);
      if (auto l = audit::UserLimit::New(s->rdb_, s->log_)) {
        s->userActions_ = std::move(*l);
      } else {
        s->log_->Error("batas aksi pengguna tidak tersedia", {{"err", l.error()}});
      }
    }
    // Own provider keys.
    if (s->store_ && s->catalog_) {
      byok::Options opts;
      opts.AllowPrivateBaseURL = s->cfg_->ByokAllowPrivateBaseURL;
      s->byok_ = byok::New(s->store_, *s->keyring_, s->catalog_, s->log_, opts);
    }
    // Market prices, with a source client limited to 20 seconds a call.
    if (s->store_ && s->catalog_) {
      s->market_ = market::New(s->store_, s->rdb_, market::NewClient(s->executor_), s->catalog_, s->log_);
    }
    // The account pool over a second outbound client, whose answers may take
    // as long as the settings allow, reading the process's catalog snapshot.
    if (s->store_ && s->rdb_ && s->catalog_) {
      pool::Options opts;
      opts.Live = s->monitor_;
      opts.AllowPrivateBaseURL = s->cfg_->ByokAllowPrivateBaseURL;
      opts.Snapshot = s->shared_->Snapshot(s->store_, s->rdb_, s->log_, s->keyring_);
      s->snapshot_ = opts.Snapshot;
      const auto transport = pool::UpstreamTransport(s->cfg_->UpstreamAnswerTimeout, s->cfg_->UpstreamIdleTimeout);
      auto client = httpx::New(s->executor_, transport);
      if (auto p = pool::New(s->store_, s->rdb_, s->catalog_, std::move(client), s->log_, std::move(opts))) {
        s->pool_ = std::move(*p);
      } else {
        s->log_->Error("gateway pool tidak aktif", {{"err", p.error()}});
      }
    }
  }
  if (s->store_ && s->rdb_) {
    // The rate limiter and the ledger: each left absent, with its line, when
    // its scripts do not load.
    if (auto rate = ratelimit::Service::New(s->store_, s->rdb_, s->log_); rate) {
      s->rate_ = std::move(*rate);
    } else {
      s->log_->Error("rate limit tidak aktif", {{"err", rate.error()}});
    }
    if (auto ledger = billing::Ledger::New(s->store_, s->rdb_, s->log_, s->shared_->Charges()); ledger) {
      s->ledger_ = std::move(*ledger);
    } else {
      s->log_->Error("billing tidak aktif", {{"err", ledger.error()}});
    }
    // The gateway API's admission, which runs the steps of the two in one
    // script; without it the API asks them one by one.
    if (auto admit = admission::Service::New(s->rdb_, s->rate_, s->log_); admit) {
      s->admission_ = std::move(*admit);
    } else {
      s->log_->Error("admisi gateway tidak aktif", {{"err", admit.error()}});
    }
  }
  // Organisations.
  if (s->store_) s->org_ = org::Service::New(s->store_, s->log_, s->keys_);
  if (s->org_ && s->ledger_) s->org_->SetLedger(s->ledger_);
  // Payments, with PaymentWindows as its window function.
  if (s->store_) {
    s->payment_ = payment::Service::New(s->store_, s->rdb_, s->keyring_, payment::NewHTTPClient(s->executor_), s->log_);
    s->payment_->SetWindows([srv = std::weak_ptr<Server>(s)] { return PaymentWindows(srv); });
  }

  // The families of handlers, each with the services it uses.
  s->api_ = std::make_unique<web::api::Handlers>(web::api::Deps{
      .log = s->log_,
      .store = s->store_,
      .keys = s->keys_,
      .rate = s->rate_,
      .admission = s->admission_,
      .ledger = s->ledger_,
      .pool = s->pool_,
      .catalog = s->catalog_,
      .snapshot = s->snapshot_,
      .monitor = s->monitor_,
      .byok = s->byok_,
      .settings = s->settings_,
      .activity = s->activity_,
  });
  s->adminpay_ = std::make_unique<web::adminpay::Handlers>(web::adminpay::Deps{
      .pages = s->pageDeps(),
      .keyring = s->keyring_,
  });
  // The families that cannot work without a service exist only with it;
  // without the sign-in service the guards in front of the signed-in and
  // admin pages answer 503 anyway.
  if (s->catalog_ && s->market_) {
    s->admincatalog_ = std::make_unique<web::admincatalog::Handlers>(web::admincatalog::Deps{
        .pages = s->pageDeps(),
        .catalog = *s->catalog_,
        .market = *s->market_,
    });
  }
  if (s->auth_) {
    s->signin_ = std::make_unique<web::signin::Handlers>(web::signin::Deps{
        .pages = s->pageDeps(),
        .auth = *s->auth_,
        .activity = s->activity_,
    });
    s->adminops_ = std::make_unique<web::adminops::Handlers>(web::adminops::Deps{
        .pages = s->pageDeps(),
        .keys = s->keys_,
        .ledger = s->ledger_,
        .rate = s->rate_,
        .catalog = s->catalog_,
        .monitor = s->monitor_,
        .pool = s->pool_,
        .auth = *s->auth_,
    });
    s->dashboard_ = std::make_unique<web::dashboard::Handlers>(web::dashboard::Deps{
        .pages = s->pageDeps(),
        .keys = s->keys_,
        .ledger = s->ledger_,
        .byok = s->byok_,
        .catalog = s->catalog_,
        .pool = s->pool_,
        .auth = *s->auth_,
    });
  }
  s->credit_ = std::make_unique<web::credit::Handlers>(web::credit::Deps{
      .pages = s->pageDeps(),
      .ledger = s->ledger_,
  });
  s->publicsite_ = std::make_unique<web::publicsite::Handlers>(web::publicsite::Deps{
      .pages = s->pageDeps(),
      .catalog = s->catalog_,
      .probes = [srv = std::weak_ptr<Server>(s)] { return PublicProbes(srv); },
  });
  return s;
}

web::PageDeps Server::pageDeps() const {
  return web::PageDeps{
      .cfg = cfg_,
      .log = log_,
      .store = store_,
      .audit = audit_,
      .userActions = userActions_,
      .org = org_,
      .payment = payment_,
      .settings = settings_,
  };
}

Server::Server() = default;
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
  if (!monitor_) return;
  // This worker's live figures (and the pool's selection counts and
  // suspected circuits) go out once a second, and everyone else's come
  // back.
  std::function<Task<void>()> tick;
  if (pool_) tick = [p = pool_] { return p->RefreshCircuits(); };
  monitor_->Start(executor_, std::move(stop), std::move(tick));
}

void Server::StartBackground(std::stop_token stop) {
  // The payment gateways' configurations are read fresh from the database:
  // the copy cached in Redis may hold secrets sealed under a key that a
  // re-sealing (`quorvel migrate`) has replaced and this process no longer
  // lists.
  if (payment_) boost::asio::co_spawn(executor_, ForgetGatewayConfigs(payment_), boost::asio::detached);
  if (snapshot_) {
    // Until the snapshot has loaded, the pool and the model checks read
    // the database; it stops with the rest of the background work.
    boost::asio::co_spawn(executor_, WatchSnapshot(snapshot_, log_), boost::asio::detached);
    snapshotStop_.emplace(stop, std::function<void()>([cache = snapshot_] { cache->Stop(); }));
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
  if (ledger_) {
    auto repaired = co_await ledger_->Reconcile();
    if (!repaired) {
      log_->Warn("reconcile hold startup gagal", {{"err", repaired.error()}});
    } else if (*repaired > 0) {
      log_->Info("reconcile hold startup", {{"hold_diperbaiki", *repaired}});
    }
    // Commits of answered calls that a process before could not write.
    auto written = co_await ledger_->WriteKept();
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
  if (ledger_) deps.Ledger = [l = ledger_] { return SweepHolds(l); };
  if (payment_) deps.Payment = [p = payment_](int limit) { return p->ExpireDue(limit); };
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
