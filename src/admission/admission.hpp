// The bookkeeping around one API call in two Redis steps.
//
// Before the upstream, Admit decides in one atomic script what the rate
// limiter and the ledger would decide one after the other: the caller's
// rate limit, the claim of a new Idempotency-Key and the credit hold, in
// the order in which the gateway answers refusals. Each step is its own
// service's step (the same Lua, the same keys and values); the services
// build the steps, this only runs them together. The upstream account is
// chosen afterwards, by the pool in its own call: its keys belong to the
// account and model, not to the caller.
//
// After the commit, Finish ends the call's hold (with its committed mark)
// in a script that runs on its own: the answer does not wait for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/error.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"
#include "ratelimit/ratelimit.hpp"

namespace qv::admission {

// What one call asks before its upstream call; a step left empty is not
// asked.
struct Ask {
  std::optional<ratelimit::Question> Rate;  // ratelimit::Service::Ask
  std::optional<redis::ScriptStep> Claim;   // billing::Ledger::FreshClaimStep
  // The organisation has no credit: refused after the claim, before any hold.
  bool NoCredit = false;
  std::optional<redis::ScriptStep> Hold;  // billing::Ledger::HoldStep
};

// Each outcome's number is the one gateway_admit.lua replies with, in the
// order of its checks (its common answer, an integer alone, is Admitted).
enum class Outcome : std::int64_t {
  Admitted = 0,
  RateLimited = 1,
  ClaimedBefore = 2,  // the key is bound already: claim it with ClaimIdempotency
  ClaimFailed = 3,    // not replied by the script; kept so the numbers stay
  NoCredit = 4,
  HoldRefused = 5,
  HoldFailed = 6,
};

struct Answer {
  Outcome Result = Outcome::Admitted;
  // The rate limiter's decision when it was asked.
  ratelimit::Decision Decision;
  // The credit the hold step held, in credits, when it held (it holds what
  // the organisation's free credit allows between its least and its most).
  std::optional<decimal::Decimal> Granted;
};

class Service {
public:
  // Loads the two scripts; their loading error comes back unchanged.
  // rate decides (and records) what the rate-limit step answered.
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<redis::Client> rdb,
                                              std::shared_ptr<const ratelimit::Service> rate,
                                              std::shared_ptr<logger::Logger> log);

  // Runs the steps asked in one script, to its answer even when the
  // caller's task is cancelled meanwhile (what it holds and counts must be
  // known to be undone). An error: the script did not answer at all.
  Task<Result<Answer>> Admit(Ask ask) const;

  // Starts the script that ends a call after its commit: release, the
  // ledger's ReleaseStep. It runs on ex (on a strand of it where ex may run
  // handlers at once) as a task of its own, each try with its own time
  // limit, and a failure is tried again a few times within about half
  // a minute (a hold left in place blocks the organisation's credit until
  // the sweeper). keep lives as long as the task (the ledger's Settling).
  void Finish(const boost::asio::any_io_executor& ex, redis::ScriptStep release,
              std::shared_ptr<void> keep = nullptr) const;

private:
  Service(std::shared_ptr<redis::Client> rdb, std::shared_ptr<const ratelimit::Service> rate,
          std::shared_ptr<logger::Logger> log, std::string_view admit, std::string_view finish)
      : rdb_(std::move(rdb)),
        rate_(std::move(rate)),
        log_(logger::OrDefault(std::move(log))),
        admitScript_(rdb_->Prepare(admit)),
        finishScript_(rdb_->Prepare(finish)) {}

  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<const ratelimit::Service> rate_;
  std::shared_ptr<logger::Logger> log_;
  // Good as long as rdb_, which the tasks Finish starts keep too.
  redis::ScriptRef admitScript_;
  redis::ScriptRef finishScript_;
};

}  // namespace qv::admission
