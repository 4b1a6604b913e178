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
// After the commit, Finish ends the call's hold (with its committed mark).
// The answer does not wait for it: the release waits for the next
// admission of the same organisation in this process and rides along in
// its script, or, when none comes within 50 ms, runs in a script of its
// own. So a busy organisation's calls end their holds without a script
// call of their own.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

  // Ends a call's hold after its commit: release, the ledger's
  // ReleaseStep. It rides along with the organisation's next Admit (with
  // the hold's keys) that comes within kRideWait; what is left then runs
  // on ex (on a strand of it where ex may run handlers at once) as a task
  // of its own, each try with its own time limit, and a failure is tried
  // again a few times within about half a minute (a hold left in place
  // blocks the organisation's credit until the sweeper). So does a release
  // whose ride failed. keep lives until the release is done or given up
  // (the ledger's Settling).
  void Finish(const boost::asio::any_io_executor& ex, redis::ScriptStep release,
              std::shared_ptr<void> keep = nullptr) const;

  // How long a release waits for a ride: longer than a sequential caller
  // takes to send its next call, short enough that a hold is not seen
  // open long after its call's answer.
  static constexpr std::chrono::milliseconds kRideWait{50};
  // The most releases one admission takes along.
  static constexpr std::size_t kMostRides = 32;

  // A release waiting for its ride, with what it keeps alive and when it
  // began to wait.
  struct Ride {
    redis::ScriptStep release;
    std::shared_ptr<void> keep;
    std::chrono::steady_clock::time_point since;
  };
  // The releases waiting, by their held counter's key (one per
  // organisation); shared with the task that sends on their own those no
  // admission took.
  struct Rides {
    std::mutex mu;
    std::unordered_map<std::string, std::vector<Ride>> waiting;
    bool armed = false;  // that task is on its way (it ends once none waits)

    // Takes out the releases whose wait ended by now (each waits kRideWait
    // from its Finish; each organisation's in the order they came), and
    // gives when the next of those left ends its wait: none when none is
    // left, and the task is then no longer armed. Called with mu held.
    std::optional<std::chrono::steady_clock::time_point> TakeEnded(std::chrono::steady_clock::time_point now,
                                                                   std::vector<Ride>& ended);
  };

private:
  Service(std::shared_ptr<redis::Client> rdb, std::shared_ptr<const ratelimit::Service> rate,
          std::shared_ptr<logger::Logger> log, std::string_view admit, std::string_view finish)
      : rdb_(std::move(rdb)),
        rate_(std::move(rate)),
        log_(logger::OrDefault(std::move(log))),
        admitScript_(rdb_->Prepare(admit)),
        finishScript_(rdb_->Prepare(finish)) {}

  // Runs release in a script of its own, as Finish describes.
  void send(const boost::asio::any_io_executor& ex, redis::ScriptStep release, std::shared_ptr<void> keep) const;
  // Takes the releases that can ride with hold: of its organisation, with
  // no key the hold step lacks.
  std::vector<Ride> takeRides(const redis::ScriptStep& hold) const;

  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<const ratelimit::Service> rate_;
  std::shared_ptr<logger::Logger> log_;
  // Good as long as rdb_, which the tasks Finish starts keep too.
  redis::ScriptRef admitScript_;
  redis::ScriptRef finishScript_;
  std::shared_ptr<Rides> rides_ = std::make_shared<Rides>();
};

}  // namespace qv::admission
