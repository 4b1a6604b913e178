// What the chat, stream, own-key and image executors of the gateway API
// share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "apikey/apikey.hpp"
#include "billing/ledger.hpp"
#include "byok/byok.hpp"
#include "catalog/service/snapshot.hpp"
#include "db/sqlc/models.hpp"
#include "web/api/v1.hpp"
#include "platform/decimal/decimal.hpp"
#include "pool/pool.hpp"

namespace qv::web::api {

// Whole upstream answers are read up to this size; the rest is cut.
inline constexpr std::size_t kMaxUpstreamBody = 64u << 20;

// One relayed chat call, as the buffered and streamed relays see it.
struct relayContext {
  const chatRequest* cr = nullptr;
  const apikey::Principal* principal = nullptr;
  sqlcgen::Model model;
  std::string orgID;
  std::string requestID;
};

// The outcome of an Idempotency-Key claim.
struct idempotencyClaim {
  std::string requestID;  // the id the request runs under
  std::string key;        // trimmed; empty when none was given
  bool proceed = false;   // false: the answer has been written
};

// The own provider key of one request, with its period, quota and fee.
struct byokRun {
  byok::Route route;
  std::string periodMonth;  // "YYYY-MM"
  std::int32_t quotaLimit = 0;
  decimal::Decimal feePercent;
  bool overQuota = false;
};

// What a call asks of its admission (Handlers::admit).
struct admissionAsk {
  gateway::Protocol proto = gateway::Protocol::OpenAI;
  std::string model;  // as the caller named it
  bool streamed = false;
  // A chat call: its upstream account is chosen in the admission too, and
  // the request id is in the answer from the start.
  bool chat = true;
  std::string_view what;  // "chat" or "gambar", for the log
  // The credit the call holds, at the model's rates.
  std::function<decimal::Decimal(const sqlcgen::Model&)> estimate;
};

// The longest Idempotency-Key a caller may send, in bytes.
inline constexpr std::size_t kMaxIdempotencyKey = 255;

// How long a call waits for its organisation's balance before it is
// answered 503: a stalled database must not hold calls without end.
inline constexpr std::chrono::seconds kBalanceReadTimeout{5};
// The 503 of a balance read that ran out of time, in the caller's shape.
void writeBalanceUnavailable(ResponseWriter& w, gateway::Protocol proto);

// What a call's admission decided and what it placed for the relay.
struct admitted {
  enum class Road {
    Long,      // not admitted here: the call goes the long way, step by step
    Answered,  // refused or failed; the answer is written
    Admitted,  // the call goes on under the request's own id
  };
  Road road = Road::Long;
  std::string key;       // the trimmed Idempotency-Key; empty when none was given
  bool claimed = false;  // the key was claimed for the request (its mark must be ended)
  std::optional<sqlcgen::Model> model;
  std::optional<byokRun> run;
  bool held = false;  // a hold (or an own key's fee hold) is open under the request id
  std::optional<pool::Preselection> pick;
};

// estimate x percent / 100, to 6 decimal places (half away from zero).
decimal::Decimal byokFeeEstimate(const decimal::Decimal& estimate, const decimal::Decimal& percent);

bool isBYOKKey(const apikey::Principal& p);
sqlcgen::BillingMode billingModeFor(const apikey::Principal& p, const pool::Call& call);
std::optional<std::string> providerKeyOf(const pool::Call& call);
std::optional<billing::BYOK> byokFromCall(const pool::Call& call);
// The commit fields every settlement of a relayed chat call shares.
billing::CommitInput commitBase(const relayContext& rc, const pool::Call& call);
// The call's rates, with the cache prices of its upstream's provider.
billing::Rates ratesOf(const pool::Call& call);
std::int64_t sinceMillis(std::chrono::system_clock::time_point t);
void replayStored(ResponseWriter& w, std::string_view request_id, const billing::StoredResponse& r);

}  // namespace qv::web::api
