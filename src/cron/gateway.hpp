// The scheduled jobs a gateway process runs beside serving: the jobs of the
// table marked for the gateway (the hold sweeper and payment expiry),
// behind the same leader locks as the cron runner, with no run records.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "core/async.hpp"
#include "cron/jobs.hpp"
#include "cron/scheduler.hpp"

namespace qv::redis {
class Client;
}

namespace qv::cron {

// How long a stopping gateway gives its running jobs to return.
inline constexpr auto kGatewayStopLimit = std::chrono::seconds(15);

// Builds the lock over the Redis client with cfg.CronLeaderTTL, a scheduler
// that records nothing, and the table from the schedule of cfg and deps
// (only Ledger and Payment are used; Log is the server's logger); adds the
// gateway's jobs and starts them. A job the scheduler refuses is logged
// ("job gateway tidak valid") and the others still run. Gives nothing,
// after logging "job terjadwal gateway tidak aktif", when the lock cannot
// be built.
std::shared_ptr<Scheduler> StartGatewayJobs(const boost::asio::any_io_executor& ex,
                                            std::shared_ptr<redis::Client> rdb, const config::Config& cfg, Deps deps);

// Stops them: no further ticks, running jobs cancelled and given
// kGatewayStopLimit to return; an overrun is logged at warn level ("job
// terjadwal gateway tidak berhenti bersih"). Nothing happens for a null
// scheduler. The caller's own cancellation does not cut the wait short.
Task<void> StopGatewayJobs(std::shared_ptr<Scheduler> jobs, std::shared_ptr<logger::Logger> log);

}  // namespace qv::cron
