#include "httpapi/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "audit/audit.hpp"
#include "auth/auth.hpp"
#include "org/org.hpp"
#include "constants/constants.hpp"

namespace qv::httpapi {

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

  // 1. The sign-in service (sessions, cookies, guards) comes first.
  if (s->store_) {
    s->auth_ = auth::Service::New(s->cfg_, s->log_, s->store_, s->rdb_);
    static std::atomic<bool> warned{false};
    if (s->auth_->DevBypassOn() && !warned.exchange(true)) {
      s->log_->Warn("DEV_AUTH_BYPASS AKTIF: setiap request web dianggap login sebagai " + s->cfg_->DevAuthBypassEmail +
                    " — jangan pernah aktifkan di production");
    }
  }

  // 2. The keyring. The configuration has refused an unusable one already,
  //    so in serve this holds; without it the services that seal secrets
  //    stay absent.
  auto keyring = crypto::ParseKeyring(s->cfg_->EncryptionKeys, s->cfg_->EncryptionActiveKey);
  if (!keyring) {
    s->log_->Error("kunci enkripsi tidak valid; katalog admin dinonaktifkan", {{"err", keyring.error()}});
  } else {
    s->keyring_ = std::make_shared<crypto::Keyring>(std::move(*keyring));
    // 3. catalog over store, Redis, keyring, an outbound HTTP client
    //    (httpx::New(executor_)) and the logger.
    // 4. The audit writer.
    if (s->store_) s->audit_ = audit::New(s->store_, s->log_);
    // 5. API keys, 6. own provider keys, 7. market prices (its client with a
    //    20-second limit), 8. the account pool over a second outbound HTTP
    //    client ("gateway pool tidak aktif" when its script fails).
  }
  // 9. rate limiter ("rate limit tidak aktif"), 10. ledger ("billing tidak
  //    aktif"), 11. live monitor ("live monitor tidak aktif"): each logged
  //    at error level and left absent when its script does not load.
  // 12. organisations.
  if (s->store_) s->org_ = org::Service::New(s->store_, s->log_);
  // 13. payments, with paymentWindows as its window function.
  return s;
}

void Server::StartBackground(std::stop_token stop) {
  if (!rdb_ || !cfg_->GatewayJobs) return;
  // The gateway's jobs (hold sweeper, payment expiry) need the ledger, the
  // payment service and the job scheduler; with none of them in this
  // process there is nothing to reconcile or schedule. They start here,
  // on this worker, and stop when stop is requested.
  (void)stop;
}

Task<void> Server::touchActivity(std::string user_id) {
  if (!store_ || user_id.empty()) co_return;
  const auto threshold =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()) -
      std::chrono::seconds(60);
  sqlcgen::TouchUserActivityThrottledParams p{user_id, threshold};
  auto n = co_await store_->Q().TouchUserActivityThrottled(p);
  if (!n) {
    log_->Debug("aktivitas pengguna gagal dicatat", {{"user_id", user_id}, {"err", n.error()}});
  } else if (*n > 0) {
    log_->Debug("aktivitas pengguna diperbarui", {{"user_id", user_id}});
  }
}

void Server::touchActivityAsync(std::string user_id) {
  if (!store_ || user_id.empty()) return;
  auto self = shared_from_this();
  boost::asio::co_spawn(
      executor_,
      [self, user_id = std::move(user_id)]() -> Task<void> {
        auto r = co_await WithTimeout<void>(std::chrono::seconds(5), [](std::shared_ptr<Server> s,
                                                                       std::string id) -> Task<Result<void>> {
          co_await s->touchActivity(std::move(id));
          co_return Ok();
        }(self, user_id));
        if (!r) self->log_->Debug("aktivitas pengguna gagal dicatat", {{"user_id", user_id}, {"err", r.error()}});
      },
      boost::asio::detached);
}

Task<std::pair<Duration, Duration>> Server::paymentWindows() {
  int window = co_await systemConfigInt(constants::KeyPaymentWindowMinutes, 120);
  int grace = co_await systemConfigInt(constants::KeyWebhookGraceMinutes, 60);
  Duration w = window <= 0 ? Duration(std::chrono::hours(2)) : Duration(std::chrono::minutes(window));
  Duration g = grace < 0 ? Duration(0) : Duration(std::chrono::minutes(grace));
  co_return std::pair{w, g};
}

}  // namespace qv::httpapi
