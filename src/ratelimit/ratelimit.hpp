// Per-user limit on API calls per minute: a counter per minute in Redis
// read as a sliding window, a cooldown for a user over the limit, a longer
// one (tier 2) for a user who keeps exceeding it, and a record of every
// violation. Each decision is one atomic script, so the limit holds across
// every server process.
//
// A user's state lives under the hash tag of the organisation the call is
// made for (the user's own id for a call without one): a user of two
// organisations has a window, cooldown and tier in each, and the whole
// decision touches one hash slot of a cluster.
//
// Redis trouble never refuses a call: the limiter then lets everything
// through (fail open) and says so in the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/error.hpp"
#include "db/store.hpp"
#include "platform/logger/logger.hpp"
#include "platform/redis/client.hpp"

namespace qv::ratelimit {

struct CheckInput {
  std::string UserID;
  std::optional<std::string> APIKeyID;  // recorded with a violation
  std::string RequestID;
  std::int64_t Limit = 0;  // the global per-minute limit (runtime setting rateLimitPerMinute)
  std::optional<std::int32_t> Override;  // the owner's own limit, when set
  // The organisation the call is made for, whose hash tag the user's state
  // takes; "" when none (the user's own id is the tag then).
  std::string OrgID;
};

struct Decision {
  bool Allowed = false;
  std::int64_t RetryAfterSeconds = 0;  // 0 when allowed
  std::int64_t Tier = 0;               // 1 or 2; 0 when Redis failed
  // Calls in the window after this one when allowed; the window count at
  // a new violation; 0 when refused during a cooldown.
  std::int64_t Count = 0;
  std::int64_t Limit = 0;  // the limit applied
  bool NewViolation = false;
};

// One decision as the script takes it, for a caller that runs the script's
// step inside a script of its own (see lua/lib/rate.lua).
struct Question {
  redis::ScriptStep Step;
  CheckInput In;
  std::int64_t Limit = 0;  // the limit applied
  std::chrono::system_clock::time_point Now;
};

struct UserState {
  int Tier = 1;
  // The end of a running cooldown; an ended one Redis has not yet dropped
  // is still given.
  std::optional<std::chrono::system_clock::time_point> CooldownUntil;
};

// The per-minute limit when neither the override nor the global limit is
// above 0.
inline constexpr std::int64_t kDefaultLimit = 75;

class Service {
public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Loads the two scripts; the first loading error comes back unchanged
  // (the server then runs without a limiter).
  static Result<std::shared_ptr<Service>> New(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb,
                                              std::shared_ptr<logger::Logger> log);

  // Replaces the wall clock (tests). Call before the service is shared.
  void SetClock(Clock now) { now_ = std::move(now); }

  // Never fails. A new violation is recorded in the database by a task of
  // its own; the caller does not wait for it.
  Task<Decision> Check(CheckInput in) const;

  // Check in two halves, for a caller that runs the step itself: the
  // question, then the decision on the step's reply (its five numbers) or
  // on the error that kept it from answering, which lets the call through.
  Question Ask(CheckInput in) const;
  Task<Decision> Decide(const Question& q, const Result<std::vector<std::int64_t>>& reply) const;

  // Tidies the state of at most batch users that have a cooldown key (500
  // when batch <= 0); gives how many changed.
  Task<Result<int>> Decay(int batch) const;

  // Back to tier 1 with an empty window in every organisation of the user;
  // recorded violations stay.
  Task<Result<void>> Reset(std::string user_id) const;

  // Across the user's organisations: the highest tier and the latest
  // cooldown.
  Task<Result<UserState>> State(std::string user_id) const;

private:
  Service(std::shared_ptr<db::Store> store, std::shared_ptr<redis::Client> rdb, std::shared_ptr<logger::Logger> log,
          std::string script, std::string decay_script);

  std::chrono::system_clock::time_point Now() const;
  // The hash tags the user's state may live under: each organisation of
  // the user, then the user's own id.
  Task<Result<std::vector<std::string>>> TagsOf(const std::string& user_id) const;

  std::shared_ptr<db::Store> store_;
  std::shared_ptr<redis::Client> rdb_;
  std::shared_ptr<logger::Logger> log_;
  std::string script_;
  std::string decayScript_;
  Clock now_;
};

}  // namespace qv::ratelimit
