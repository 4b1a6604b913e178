// What the chat, stream, own-key and image executors of the gateway API
// share.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "apikey/apikey.hpp"
#include "billing/ledger.hpp"
#include "byok/byok.hpp"
#include "catalog/service/snapshot.hpp"
#include "db/sqlc/models.hpp"
#include "web/api/v1.hpp"
#include "platform/decimal/decimal.hpp"

namespace qv::pool {
struct Call;
}

namespace qv::web::api {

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

// estimate x percent / 100, to 6 decimal places (half away from zero).
decimal::Decimal byokFeeEstimate(const decimal::Decimal& estimate, const decimal::Decimal& percent);

bool isBYOKKey(const apikey::Principal& p);
sqlcgen::BillingMode billingModeFor(const apikey::Principal& p, const pool::Call& call);
std::optional<std::string> providerKeyOf(const pool::Call& call);
std::optional<billing::BYOK> byokFromCall(const pool::Call& call);
// The commit fields every settlement of a relayed chat call shares.
billing::CommitInput commitBase(const relayContext& rc, const pool::Call& call);
billing::Rates ratesOf(const catalog::RouteRates& r);
std::int64_t sinceMillis(std::chrono::system_clock::time_point t);
void replayStored(ResponseWriter& w, std::string_view request_id, const billing::StoredResponse& r);

}  // namespace qv::web::api
