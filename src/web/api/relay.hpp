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
  // The model and request id are the caller's, which outlive the relay.
  const sqlcgen::Model& model;
  const std::string& requestID;
  // The credit the call holds, when it holds any: a charge above it is an
  // overrun of the upstream's limit, charged in full and logged.
  std::optional<decimal::Decimal> held;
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

// What the catalog says of a model that bears on a call's hold: the rates
// the call may be charged at (the highest any route bills; the model's own
// for an own provider key), and the model's output limit when it names one.
struct modelTerms {
  billing::Rates rates;
  std::optional<std::int64_t> outputLimit;
};

// The credit a call holds: as much of the organisation's free credit as
// there is up to most, and not less than least (below it the call is
// refused). A call whose cost is known holds most = least.
struct holdRange {
  decimal::Decimal most;
  decimal::Decimal least;
};

// What a call asks of its admission (Handlers::admit) and, the long way,
// of its own steps.
struct admissionAsk {
  gateway::Protocol proto = gateway::Protocol::OpenAI;
  std::string model;  // as the caller named it
  bool streamed = false;
  // A chat call: its upstream account is chosen in the admission too, and
  // the request id is in the answer from the start.
  bool chat = true;
  std::string_view what;  // "chat" or "gambar", for the log
  // The credit the call holds on a model of these terms; fee: the percent
  // of an own provider key's call beyond its quota, which holds only its
  // platform fee. Asked once the model and the own key are known, whether
  // or not anything is held.
  std::function<holdRange(const modelTerms&, const std::optional<decimal::Decimal>& fee)> hold;
};

// The trimmed Idempotency-Key of a request; empty when none was given.
std::string idempotencyKeyOf(const Request& req);

// The longest Idempotency-Key a caller may send, in bytes.
inline constexpr std::size_t kMaxIdempotencyKey = 255;

// How long a call waits for its key check or its organisation's balance
// before it is answered 503: a stalled database must not hold calls
// without end.
inline constexpr std::chrono::seconds kBalanceReadTimeout{5};

// The ways a call that holds credit is refused or fails before its
// upstream call, on either road: the admission's one script or the long
// way's steps. Both answer each from refusalAnswer, so a caller cannot tell
// which road its call took. The rate limit's 429 is writeRateLimited.
enum class refusal {
  claimFailed,        // the Idempotency-Key could not be claimed
  balanceUnreadable,  // the organisation's balance read failed or ran out of time
  noCredit,           // the balance is spent
  shortOfCredit,      // the balance does not cover the least the call holds
  noFeeCredit,        // an own key past its month's quota, its platform fee not covered
  holdFailed,         // the hold could not be placed
};

// The status, error code and message of a refusal.
struct refusalText {
  int status;
  std::string_view code;
  std::string_view message;
};
const refusalText& refusalAnswer(refusal r);
// The refusal's answer in the caller's shape.
void writeRefusal(ResponseWriter& w, gateway::Protocol proto, refusal r);

// What the long way placed for a call before its relay.
struct heldLongWay {
  std::optional<byokRun> run;
  bool held = false;  // a hold (or an own key's fee hold) is open under the request id
  std::optional<decimal::Decimal> granted;  // what it holds
};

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
  // What the hold holds, when it was asked for a range and granted.
  std::optional<decimal::Decimal> granted;
};

bool isBYOKKey(const apikey::Principal& p);
// The owner of the caller's billing keys (billing::OwnerTag).
std::string billingOwner(const apikey::Principal& p);
sqlcgen::BillingMode billingModeFor(const apikey::Principal& p, const pool::Call& call);
std::optional<std::string> providerKeyOf(const pool::Call& call);
std::optional<billing::BYOK> byokFromCall(const pool::Call& call);
// The commit fields every settlement of a relayed chat call shares.
billing::CommitInput commitBase(const relayContext& rc, const pool::Call& call);
// A route's rates for a hold (no cache rates: a hold prices its input
// estimate as input).
billing::Rates ratesOf(const catalog::RouteRates& r);
// A relayed call's rates, cache tokens priced as its upstream's provider
// bills them.
billing::Rates ratesOf(const pool::Call& call);
std::int64_t sinceMillis(std::chrono::system_clock::time_point t);
// How a streamed relay ended, which decides how the call is settled.
enum class streamEnd {
  Finished,    // the upstream's answer reached the client to its end
  Failed,      // the upstream broke off or said it failed
  ClientLeft,  // the client stopped taking the stream
  Canceled,    // the relay's own task was cancelled while it read
};
// The end of a relay whose read loop stopped with: read, the error of the
// upstream read that failed, if one did; relay_failed, whether what the
// upstream sent said it failed; client_left, whether a write to the client
// failed. A client that left comes first: what it was sent is charged. A
// cancelled read is known by its error's identity, never by its text, and
// is never an answer read to its end.
streamEnd endOfStream(const std::optional<Error>& read, bool relay_failed, bool client_left);

// Writes a stored answer again, under the id of the call that made it.
void replayStored(const Request& req, ResponseWriter& w, std::string_view request_id,
                  const billing::StoredResponse& r);

}  // namespace qv::web::api
