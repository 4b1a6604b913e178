/*
 * Builds the table of maintenance jobs and holds the one job implemented here, the closing of
 * long-inactive users. The other jobs are thin wrappers that turn a service call into a run result
 * with a count and a note. The closing computes a cutoff, reads one batch of candidates and
 * handles each in its own transaction, with cache removal and logging after the commit. Values set
 * inside the transaction tell the loop whether the user was really closed.
 */
#include "cron/jobs.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <ctime>

#include "audit/audit.hpp"
#include "config/config.hpp"
#include "db/sqlc/convert.hpp"
#include "db/store.hpp"
#include "platform/id/id.hpp"
#include "platform/logger/logger.hpp"

namespace qv::cron {
namespace {

namespace json = boost::json;

// Limits the table passes to its services.
constexpr int kExpireLimit = 200;
constexpr int kDecayBatch = 500;
constexpr int kReconcileScan = 2000;

using CountCall = std::function<Task<qv::Result<std::int64_t>>()>;

// A job that calls a service and reports its count with a fixed note; the
// service's error comes back unchanged.
RunFunc CountJob(CountCall call, std::string note) {
  // The coroutine reads call and note through the closure, so the RunFunc must stay alive until
  // the task it returned has finished. The note is copied into the result because the same RunFunc
  // serves later ticks.
  return [call = std::move(call), note = std::move(note)]() -> Task<qv::Result<Result>> {
    auto n = co_await call();
    if (!n) co_return Fail(std::move(n.error()));
    co_return Result{*n, note};
  };
}

// The run's count is the number of deleted counters, so a run that only corrected the global
// counter reports 0 and shows the correction in the note. With both sums at 12 and Corrected set,
// the note reads "akun=12 global=12 (diselaraskan)".
RunFunc ReconcileJob(std::function<Task<qv::Result<ReconcileReport>>(int)> call) {
  return [call = std::move(call)]() -> Task<qv::Result<Result>> {
    auto r = co_await call(kReconcileScan);
    if (!r) co_return Fail(std::move(r.error()));
    std::string note = "akun=" + std::to_string(r->AccountSum) + " global=" + std::to_string(r->Global);
    if (r->Corrected) note += " (diselaraskan)";
    co_return Result{r->Deleted, std::move(note)};
  };
}

std::string Or(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

}  // namespace

Specs DefaultSpecs() {
  // In order: each minute, every 5 minutes, every 10 minutes, every 5 minutes, and 03:00 on the
  // first day of each month.
  return Specs{
      .Sweeper = "* * * * *",
      .Expire = "*/5 * * * *",
      .Decay = "*/10 * * * *",
      .Reconcile = "*/5 * * * *",
      .CloseInactive = "0 3 1 * *",
  };
}

// Only an empty value falls back. A malformed one is passed on as it is, so its job is refused and
// does not run on the default schedule.
Specs SpecsFromConfig(const config::Config& cfg) {
  const Specs d = DefaultSpecs();
  return Specs{
      .Sweeper = Or(cfg.CronSweeperSpec, d.Sweeper),
      .Expire = Or(cfg.CronExpireSpec, d.Expire),
      .Decay = Or(cfg.CronDecaySpec, d.Decay),
      .Reconcile = Or(cfg.CronReconcileSpec, d.Reconcile),
      .CloseInactive = Or(cfg.CronCloseSpec, d.CloseInactive),
  };
}

std::vector<Job> Definitions(const Deps& deps, const Specs& specs) {
  std::vector<Job> jobs;
  if (deps.Ledger) {
    jobs.push_back(Job{
        .Name = "sweeper",
        .Spec = specs.Sweeper,
        .Desc = "Lepas hold yatim & catat usage ABORTED (idempotent by request_id)",
        .InGateway = true,
        .Run = CountJob(deps.Ledger, "hold yatim dilepas"),
    });
  }
  // The limit is bound in the lambda, which gives CountJob a call without arguments, the same
  // shape the ledger call already has.
  if (deps.Payment) {
    jobs.push_back(Job{
        .Name = "expire",
        .Spec = specs.Expire,
        .Desc = "Tutup transaksi lewat window + grace, lepas slot reserved",
        .InGateway = true,
        .Run = CountJob([call = deps.Payment] { return call(kExpireLimit); }, "transaksi kedaluwarsa ditutup"),
    });
  }
  if (deps.Rate) {
    jobs.push_back(Job{
        .Name = "decay",
        .Spec = specs.Decay,
        .Desc = "Rapikan cooldown/tier rate limit yang sudah basi",
        .InGateway = false,
        .Run = CountJob([call = deps.Rate] { return call(kDecayBatch); }, "state rate limit dirapikan"),
    });
  }
  if (deps.Monitor) {
    jobs.push_back(Job{
        .Name = "reconcile",
        .Spec = specs.Reconcile,
        .Desc = "Selaraskan counter live monitor (global = jumlah counter akun)",
        .InGateway = false,
        .Run = ReconcileJob(deps.Monitor),
    });
  }
  // Only Store decides whether this job exists; a missing Audit or ForgetOwner just skips its
  // step. The lambda passes a copy of deps by value, so each run owns what it uses across its
  // suspensions.
  if (deps.Store) {
    jobs.push_back(Job{
        .Name = "close-inactive",
        .Spec = specs.CloseInactive,
        .Desc = "Tutup akun tanpa aktivitas " + std::to_string(kInactiveMonths) +
                " bulan; credit hangus (RAZOVURAV \xC2\xA7" "10)",
        .InGateway = false,
        .Run = [deps] { return closeInactive(deps); },
    });
  }
  return jobs;
}

TimePoint InactiveCutoff(TimePoint now) {
  // The fraction of a second is split off because std::tm cannot hold it, and it is added back at
  // the end.
  const auto whole = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t s = Clock::to_time_t(whole);
  std::tm tm{};
  localtime_r(&s, &tm);
  // This may go negative, and mktime normalises it: March is 2, 2 - 24 = -22, which is March two
  // years earlier.
  tm.tm_mon -= kInactiveMonths;
  // Lets mktime work out daylight saving for the target day. Keeping the flag of the current day
  // could move the cutoff by an hour.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + (now - whole);
}

// The clock is read when this is called, not when the returned task is first awaited.
Task<qv::Result<Result>> closeInactive(Deps deps) { return closeInactiveAt(std::move(deps), Clock::now()); }

namespace {

// The credit taken from a closed user's personal workspace, one entry per
// balance set to 0.
using Forfeits = std::vector<sqlcgen::ForfeitPersonalCreditRow>;

decimal::Decimal Total(const Forfeits& forfeits) {
  decimal::Decimal sum;
  for (const auto& f : forfeits) sum = sum + f.Forfeited;
  return sum;
}

// The closing's audit entry: the account and the balance before and after,
// naming the credit taken.
audit::Entry ClosingEntry(const sqlcgen::User& before, const sqlcgen::User& closed, const Forfeits& forfeits) {
  // The credit before closing is the sum of what was taken, not a balance read separately.
  // Forfeits of 10 and 5 therefore give 15 both as the earlier credit and as the forfeited credit.
  // Amounts go into the JSON as strings, which keeps their decimal digits exact.
  const decimal::Decimal taken = Total(forfeits);
  json::object was;
  was["closedAt"] = nullptr;
  was["lastActivityAt"] = sqlcgen::FormatTime(before.LastActivityAt);
  was["credit"] = taken.String();
  json::object now;
  now["closedAt"] = closed.ClosedAt ? json::value(sqlcgen::FormatTime(*closed.ClosedAt)) : json::value(nullptr);
  now["credit"] = "0";
  now["forfeitedCredit"] = taken.String();
  json::array workspaces;
  for (const auto& f : forfeits) workspaces.push_back(json::value(f.OrganizationID));
  now["workspaces"] = std::move(workspaces);
  std::string reason = "tanpa aktivitas lebih dari " + std::to_string(kInactiveMonths) + " bulan (terakhir " +
                       sqlcgen::FormatDate(before.LastActivityAt) + ")";
  // A user without credit to lose gets a reason that ends after the date of last activity.
  if (taken.Sign() > 0) reason += "; credit hangus " + taken.String();
  return audit::Entry{
      .Action = "user.close_inactive",
      .TargetType = "user",
      .TargetID = before.ID,
      .Reason = std::move(reason),
      .Before = json::serialize(was),
      .After = json::serialize(now),
  };
}

}  // namespace

Task<qv::Result<Result>> closeInactiveAt(Deps deps, TimePoint now) {
  const auto log = logger::OrDefault(deps.Log);
  // One run reads a single batch and does not ask for a second, so a large backlog is spread over
  // several runs.
  const sqlcgen::ListInactiveUsersParams params{
      .Cutoff = std::chrono::floor<std::chrono::milliseconds>(InactiveCutoff(now)),
      .Limit = kInactiveBatch,
  };
  auto users = co_await deps.Store->Q().ListInactiveUsers(params);
  if (!users) {
    co_return Fail(Error::Wrapped("cron: baca pengguna inaktif: " + users.error().message(), users.error()));
  }
  if (users->empty()) co_return Result{};

  std::int64_t closed = 0;
  for (const auto& user : *users) {
    // Fresh for each user and declared outside the transaction function, which captures them by
    // reference. That is valid because Tx is awaited within the same iteration.
    bool changed = false;
    Forfeits forfeits;
    // The account, its keys, the credit it loses with a balance movement
    // for each workspace, and the audit entry naming the amount: all of it
    // or none.
    db::Store::TxFunc close = [&user, &changed, &forfeits, &deps](sqlcgen::Queries& q) -> Task<qv::Result<void>> {
      auto row = co_await q.CloseUserIfInactive(user.ID);
      if (!row) {
        // Closed by someone else since the read, or the last active
        // administrator: nothing to do.
        if (db::IsNoRows(row.error())) co_return Ok();
        co_return Fail(std::move(row.error()));
      }
      // An error returned from any step from here on fails the transaction, so keys are not
      // revoked for an account that stays open.
      if (auto keys = co_await q.RevokeApiKeysByUser(user.ID); !keys) co_return Fail(std::move(keys.error()));
      auto credit = co_await q.ForfeitPersonalCredit(user.ID);
      if (!credit) co_return Fail(std::move(credit.error()));
      for (const auto& f : *credit) {
        sqlcgen::AddCreditMovementParams mp;
        mp.ID = id::New();
        mp.OrganizationID = f.OrganizationID;
        mp.Kind = "FORFEIT";
        // Movements are signed: a forfeit of 25 is written as -25.
        mp.Amount = -f.Forfeited;
        if (auto m = co_await q.AddCreditMovement(mp); !m) co_return Fail(std::move(m.error()));
      }
      // The entry is written through the same q as the closing, so a failed audit write undoes the
      // closing as well.
      if (deps.Audit) {
        const audit::Entry entry = ClosingEntry(user, *row, *credit);
        if (auto a = co_await deps.Audit->Write(q, entry); !a) co_return Fail(std::move(a.error()));
      }
      // Moved only after the movements and the audit entry have read the rows. Setting changed
      // last means it stays false on the path where no row was closed.
      forfeits = std::move(*credit);
      changed = true;
      co_return Ok();
    };
    auto tx = co_await deps.Store->Tx(close);
    // Tested before changed, since a commit can still fail after the function has set changed to
    // true. One user's failure is logged and does not stop the others or fail the run.
    if (!tx) {
      log->Error("cron: tutup akun inaktif gagal", {{"user_id", user.ID}, {"err", tx.error()}});
      continue;
    }
    if (!changed) continue;
    // The revoked keys must stop working now, not when their cached
    // credentials run out.
    if (deps.ForgetOwner) {
      // The account is already closed in the database at this point, so a failure here is only a
      // warning and the user still counts as closed.
      if (auto forgot = co_await deps.ForgetOwner(user.ID); !forgot) {
        log->Warn("cron: hapus cache kunci gagal", {{"user_id", user.ID}, {"err", forgot.error()}});
      }
    }
    log->Info("cron: akun inaktif ditutup", {{"user_id", user.ID},
                                             {"email", user.Email},
                                             {"aktivitas_terakhir", sqlcgen::FormatTime(user.LastActivityAt)},
                                             {"credit_hangus", Total(forfeits).String()}});
    ++closed;
  }
  // The note gives the users read, the count those closed. With 5 candidates, one failed and one
  // already closed by someone else, the result is 3 with "kandidat=5".
  co_return Result{closed, "kandidat=" + std::to_string(users->size())};
}

}  // namespace qv::cron
