#include "server/services.hpp"

#include <atomic>

#include "admission/admission.hpp"
#include "apikey/apikey.hpp"
#include "apikey/cache.hpp"
#include "audit/audit.hpp"
#include "audit/user_limit.hpp"
#include "auth/auth.hpp"
#include "billing/ledger.hpp"
#include "byok/byok.hpp"
#include "catalog/service/service.hpp"
#include "catalog/service/snapshot.hpp"
#include "config/config.hpp"
#include "db/store.hpp"
#include "market/market.hpp"
#include "monitor/monitor.hpp"
#include "org/org.hpp"
#include "payment/payment.hpp"
#include "platform/crypto/keyring.hpp"
#include "platform/httpx/client.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"
#include "pool/pool.hpp"
#include "ratelimit/ratelimit.hpp"
#include "server/server.hpp"

namespace qv::server {

namespace {

// The value of a service that may fail to start, or nothing with its line
// logged.
template <class T>
std::shared_ptr<T> OrLogged(Result<std::shared_ptr<T>> made, logger::Logger& log, std::string_view what) {
  if (made) return std::move(*made);
  log.Error(what, {{"err", made.error()}});
  return nullptr;
}

}  // namespace

Services BuildServices(const ServiceInputs& in) {
  const auto& cfg = in.cfg;
  const auto& log = in.log;
  const auto& store = in.store;
  const auto& rdb = in.rdb;

  // The keyring is read first (it needs no service). The configuration has
  // refused an unusable one already, so in serve this holds.
  std::shared_ptr<crypto::Keyring> keyring;
  if (auto k = crypto::ParseKeyring(cfg->EncryptionKeys, cfg->EncryptionActiveKey)) {
    keyring = std::make_shared<crypto::Keyring>(std::move(*k));
  } else {
    log->Error("kunci enkripsi tidak valid; katalog admin dinonaktifkan", {{"err", k.error()}});
  }

  // The API keys, with the process's cache of verified keys, then the
  // sign-in service (sessions, cookies, guards), which drops the cached keys
  // of a user the identity service deleted.
  std::shared_ptr<apikey::Service> keys;
  if (rdb && keyring) {
    keys = apikey::Service::New(store, rdb, log, in.shared.Keys(*cfg, *rdb, in.executor, log));
  }
  Ref<auth::Service> authn(auth::Service::New(cfg, log, store, rdb, keys));
  static std::atomic<bool> warned{false};
  if (authn->DevBypassOn() && !warned.exchange(true)) {
    log->Warn("DEV_AUTH_BYPASS AKTIF: setiap request web dianggap login sebagai " + cfg->DevAuthBypassEmail +
              " — jangan pernah aktifkan di production");
  }

  // The live monitor, made before the account pool, which counts its chat
  // calls in.
  std::shared_ptr<monitor::Service> live;
  if (rdb) live = OrLogged(monitor::New(rdb, log), *log, "live monitor tidak aktif");

  // The catalog, with an outbound upstream client of its own; the audit
  // writer and the limit on a user's audited actions.
  std::shared_ptr<catalog::Service> models;
  if (keyring) models = std::make_shared<catalog::Service>(store, rdb, *keyring, httpx::New(in.executor), log);
  Ref<audit::Writer> auditLog(audit::New(store, log));
  auto userActions = OrLogged(audit::UserLimit::New(rdb, log), *log, "batas aksi pengguna tidak tersedia");

  // Own provider keys; market prices, with a source client limited to 20
  // seconds a call.
  std::shared_ptr<byok::Service> ownKeys;
  std::shared_ptr<market::Service> prices;
  if (models) {
    byok::Options opts;
    opts.AllowPrivateBaseURL = cfg->ByokAllowPrivateBaseURL;
    ownKeys = byok::New(store, *keyring, models, log, opts);
    prices = market::New(store, rdb, market::NewClient(in.executor), models, log);
  }

  // The account pool over a second outbound client, whose answers may take
  // as long as the settings allow, reading the process's catalog snapshot.
  std::shared_ptr<catalog::SnapshotCache> snapshot;
  std::shared_ptr<pool::Service> accounts;
  if (rdb && models) {
    pool::Options opts;
    opts.Live = live;
    opts.AllowPrivateBaseURL = cfg->ByokAllowPrivateBaseURL;
    snapshot = in.shared.Snapshot(store, rdb, log, keyring);
    opts.Snapshot = snapshot;
    const auto transport = pool::UpstreamTransport(cfg->UpstreamAnswerTimeout, cfg->UpstreamIdleTimeout);
    accounts = OrLogged(pool::New(store, rdb, models, httpx::New(in.executor, transport), log, std::move(opts)), *log,
                    "gateway pool tidak aktif");
  }

  // The rate limiter, the ledger and the gateway API's admission, which
  // runs the steps of the two in one script.
  std::shared_ptr<ratelimit::Service> rate;
  std::shared_ptr<billing::Ledger> ledger;
  std::shared_ptr<admission::Service> admit;
  if (rdb) {
    rate = OrLogged(ratelimit::Service::New(store, rdb, log), *log, "rate limit tidak aktif");
    ledger = OrLogged(billing::Ledger::New(store, rdb, log, in.shared.Charges()), *log, "billing tidak aktif");
    admit = OrLogged(admission::Service::New(rdb, rate, log), *log, "admisi gateway tidak aktif");
  }

  // Organisations, and payments (their window function is the Server's,
  // set once it exists).
  Ref<org::Service> orgs(org::Service::New(store, log, keys));
  if (ledger) orgs->SetLedger(ledger);
  Ref<payment::Service> payments(
      payment::Service::New(store, rdb, keyring, payment::NewHTTPClient(in.executor), log));

  return Services{
      .store = store,
      .keyring = std::move(keyring),
      .keys = std::move(keys),
      .auth = authn,
      .monitor = std::move(live),
      .catalog = std::move(models),
      .audit = auditLog,
      .userActions = std::move(userActions),
      .byok = std::move(ownKeys),
      .market = std::move(prices),
      .snapshot = std::move(snapshot),
      .pool = std::move(accounts),
      .rate = std::move(rate),
      .ledger = std::move(ledger),
      .admission = std::move(admit),
      .org = orgs,
      .payment = payments,
  };
}

}  // namespace qv::server
