/*
 * Starts and stops the scheduled jobs that run inside a gateway process. Starting turns the Redis
 * client into a locker, hands it to a scheduler, and passes on the gateway-marked part of the job
 * table. The scheduler returned is the handle for stopping, and null stands for jobs that never
 * started.
 */
#include "cron/gateway.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "config/config.hpp"
#include "platform/logger/logger.hpp"

namespace qv::cron {

namespace asio = boost::asio;

std::shared_ptr<Scheduler> StartGatewayJobs(const asio::any_io_executor& ex, std::shared_ptr<redis::Client> rdb,
                                            const config::Config& cfg, Deps deps) {
  const auto log = logger::OrDefault(deps.Log);
  auto lock = NewLocker(RedisLockStore(std::move(rdb)), cfg.CronLeaderTTL);
  if (!lock) {
    log->Error("job terjadwal gateway tidak aktif", {{"err", lock.error()}});
    return nullptr;
  }
  auto sched = NewScheduler(ex, *lock, std::make_shared<NopRecorder>(), log);
  Deps gateway;
  gateway.Payment = std::move(deps.Payment);
  gateway.Ledger = std::move(deps.Ledger);
  gateway.Log = log;
  for (auto& job : Definitions(gateway, SpecsFromConfig(cfg))) {
    if (!job.InGateway) continue;
    // Add takes the job by move, so the name is copied first for the error log.
    const std::string name = job.Name;
    if (auto added = sched->Add(std::move(job)); !added) {
      log->Error("job gateway tidak valid", {{"job", name}, {"err", added.error()}});
    }
  }
  sched->Start();
  return sched;
}

Task<void> StopGatewayJobs(std::shared_ptr<Scheduler> jobs, std::shared_ptr<logger::Logger> log) {
  if (!jobs) co_return;
  // A caller that is already cancelled would otherwise throw at the next await, before Stop had
  // begun.
  co_await asio::this_coro::throw_if_cancelled(false);
  // The empty cancellation slot detaches Stop from the caller's cancellation.
  auto stopped = co_await asio::co_spawn(co_await asio::this_coro::executor, jobs->Stop(kGatewayStopLimit),
                                         asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!stopped) {
    logger::OrDefault(std::move(log))->Warn("job terjadwal gateway tidak berhenti bersih", {{"err", stopped.error()}});
  }
}

}  // namespace qv::cron
