// The job table: the one list of the system's maintenance jobs, with their
// fixed names, default schedules, descriptions and whether the gateway runs
// them too. It is built from the services a process has, and leaves out
// every job whose service is missing: the cron runner gives it everything,
// a gateway process only the ledger and the payment service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "cron/scheduler.hpp"

namespace qv::config {
struct Config;
}
namespace qv::db {
class Store;
}
namespace qv::audit {
class Writer;
}

namespace qv::cron {

// What a live-counter reconcile reports.
struct ReconcileReport {
  std::int64_t Global = 0;      // the global counter after the run
  std::int64_t AccountSum = 0;  // the sum of the per-account counters
  std::int64_t Deleted = 0;     // counters at or below zero that were removed
  bool Corrected = false;       // the global counter was set to the sum
};

// The calls the jobs make, one per service; an empty one leaves its job
// out. Each is filled from its service in one line, e.g.
//   deps.Ledger = [l = ledger] { return l->Sweep(); };
//   deps.Payment = [p = payments](int limit) { return p->ExpireDue(limit); };
struct Deps {
  std::shared_ptr<db::Store> Store;
  // ExpireDue of the payment service: transactions closed.
  std::function<Task<qv::Result<std::int64_t>>(int limit)> Payment;
  // Sweep of the credit ledger: holds released.
  std::function<Task<qv::Result<std::int64_t>>()> Ledger;
  // Decay of the rate-limit service: users whose state changed.
  std::function<Task<qv::Result<std::int64_t>>(int batch)> Rate;
  // Reconcile of the live monitor.
  std::function<Task<qv::Result<ReconcileReport>>(int scan_limit)> Monitor;
  // Drops the cached credentials of a user's API keys everywhere; the
  // close-inactive run calls it for every user it closed.
  std::function<Task<qv::Result<void>>(std::string user_id)> ForgetOwner;
  std::shared_ptr<audit::Writer> Audit;
  std::shared_ptr<logger::Logger> Log;  // missing: the process default
};

// One expression per job, in table order.
struct Specs {
  std::string Sweeper;
  std::string Expire;
  std::string Decay;
  std::string Reconcile;
  std::string CloseInactive;
};

Specs DefaultSpecs();
// The defaults, each replaced by its configuration value when that is not
// empty (CRON_SWEEPER_SPEC, CRON_EXPIRE_SPEC, CRON_DECAY_SPEC,
// CRON_RECONCILE_SPEC, CRON_CLOSE_INACTIVE_SPEC).
Specs SpecsFromConfig(const config::Config& cfg);

// The jobs whose service is present, in table order: sweeper, expire,
// decay, reconcile, close-inactive. Nothing is validated here; the
// scheduler's Add checks names and expressions.
std::vector<Job> Definitions(const Deps& deps, const Specs& specs);

// Months without activity after which a user is closed, and the users one
// run closes at most.
inline constexpr int kInactiveMonths = 24;
inline constexpr int kInactiveBatch = 200;

// Closes the users who have been inactive for 24 months: each candidate in
// a transaction of its own (closed, API keys revoked, the credit of the
// personal workspace it owns forfeited and written as a FORFEIT balance
// movement with its amount, and the audit entry naming that amount), then
// a log line. A failure of any part leaves the user as they were.
Task<qv::Result<Result>> closeInactive(Deps deps);
// The same as of the given time (tests).
Task<qv::Result<Result>> closeInactiveAt(Deps deps, TimePoint now);
// The same day and time of day 24 months before now, in local time; a day
// that month lacks rolls over into the next (29 February gives 1 March).
TimePoint InactiveCutoff(TimePoint now);

}  // namespace qv::cron
