#include "httpapi/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apikey/apikey.hpp"
#include "audit/audit.hpp"
#include "billing/ledger.hpp"
#include "catalog/service/service.hpp"
#include "constants/constants.hpp"
#include "cron/gateway.hpp"
#include "platform/httpx/client.hpp"
#include "ratelimit/ratelimit.hpp"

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

  // 1. The sign-in service (sessions, cookies, guards) comes first; until
  //    it is built every page behind a guard answers 503.

  // 2. The keyring. The configuration has refused an unusable one already,
  //    so in serve this holds; without it the services that seal secrets
  //    stay absent.
  auto keyring = crypto::ParseKeyring(s->cfg_->EncryptionKeys, s->cfg_->EncryptionActiveKey);
  if (!keyring) {
    s->log_->Error("kunci enkripsi tidak valid; katalog admin dinonaktifkan", {{"err", keyring.error()}});
  } else {
    s->keyring_ = std::make_shared<crypto::Keyring>(std::move(*keyring));
    // 3. catalog over store, Redis, keyring, an outbound HTTP client
    //    and the logger.
    if (s->store_) {
      s->catalog_ = std::make_shared<catalog::Service>(s->store_, s->rdb_, *s->keyring_,
                                                       httpx::New(s->executor_), s->log_);
    }
    // 4. The audit writer.
    if (s->store_) s->audit_ = audit::New(s->store_, s->log_);
    // 5. API keys.
    if (s->store_) s->keys_ = apikey::Service::New(s->store_, s->rdb_, s->log_);
    // 6. own provider keys, 7. market prices (its client with a
    //    20-second limit), 8. the account pool over a second outbound HTTP
    //    client ("gateway pool tidak aktif" when its script fails).
  }
  // 9. rate limiter, 10. ledger: each logged at error level and left
  //    absent when its script does not load.
  if (s->store_ && s->rdb_) {
    if (auto rl = ratelimit::Service::New(s->store_, s->rdb_, s->log_)) {
      s->rate_ = std::move(*rl);
    } else {
      s->log_->Error("rate limit tidak aktif", {{"err", rl.error()}});
    }
    if (auto lg = billing::Ledger::New(s->store_, s->rdb_, s->log_)) {
      s->ledger_ = std::move(*lg);
    } else {
      s->log_->Error("billing tidak aktif", {{"err", lg.error()}});
    }
  }
  // 11. live monitor ("live monitor tidak aktif"): each logged
  //    at error level and left absent when its script does not load.
  // 12. organisations.
  // 13. payments, with paymentWindows as its window function.
  return s;
}

void Server::StartBackground(std::stop_token stop) {
  if (!rdb_ || !cfg_->GatewayJobs) return;
  // Holds whose expiry a crash lost get it back before anything else, so
  // the sweeper can settle them; then the gateway's jobs (hold sweeper,
  // payment expiry) run on this worker until stop is requested.
  auto self = shared_from_this();
  boost::asio::co_spawn(
      executor_,
      [self, stop]() -> Task<void> {
        if (self->ledger_) {
          auto n = co_await self->ledger_->Reconcile();
          if (!n) {
            self->log_->Error("billing: rekonsiliasi hold gagal", {{"err", n.error()}});
          } else if (*n > 0) {
            self->log_->Info("billing: hold direkonsiliasi", {{"count", std::to_string(*n)}});
          }
        }
        cron::Deps deps;
        deps.Store = self->store_;
        deps.Log = self->log_;
        deps.Audit = self->audit_;
        if (auto ledger = self->ledger_) {
          deps.Ledger = [ledger]() -> Task<Result<std::int64_t>> {
            auto n = co_await ledger->Sweep();
            if (!n) co_return Fail(n.error());
            co_return static_cast<std::int64_t>(*n);
          };
        }
        auto jobs = cron::StartGatewayJobs(self->executor_, self->rdb_, *self->cfg_, std::move(deps));
        if (!jobs) co_return;
        // Wait for the stop request, then stop the jobs on this loop.
        auto timer = std::make_shared<boost::asio::steady_timer>(self->executor_);
        std::stop_callback on_stop(stop, [timer, ex = self->executor_] {
          boost::asio::post(ex, [timer] { timer->cancel(); });
        });
        timer->expires_at(boost::asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        co_await cron::StopGatewayJobs(std::move(jobs), self->log_);
      },
      boost::asio::detached);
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
