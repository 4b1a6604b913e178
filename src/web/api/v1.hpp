// What the gateway API's handler files share: the JSON and error writers
// and the gate's readers of a request.
#pragma once

#include <string>
#include <string_view>

#include "apikey/apikey.hpp"
#include "core/async.hpp"
#include "gateway/errors.hpp"
#include "httpapi/request.hpp"
#include "httpapi/response.hpp"
#include "platform/decimal/decimal.hpp"
#include "ratelimit/ratelimit.hpp"

namespace qv::web::api {

// The API is written against the HTTP kit.
using namespace qv::httpapi;

// Content-Type "application/json; charset=utf-8", the status, the body.
void writeAPIJSON(ResponseWriter& w, int status, std::string_view body);
// The error body of the caller's protocol.
void writeAPIError(ResponseWriter& w, gateway::Protocol p, int status, std::string_view code,
                   std::string_view message);
// The 503 of a read or write of the stores that could not be answered
// (PostgreSQL or Redis down or stalled), in the caller's shape: clients
// retry it, where a 401 or 500 would end the call for good.
void writeStoreUnavailable(ResponseWriter& w, gateway::Protocol proto, std::string_view message);
// Sets X-Request-Id on a call's answer: the caller's own id when it sent
// one (only echoed), else id, the one the call runs under.
void setRequestID(const Request& req, ResponseWriter& w, std::string_view id);

// The protocol whose error shape (and model-list shape) a caller gets: by
// path first, then by the Anthropic headers.
gateway::Protocol protocolFor(const Request& req);
// The API key from, first match wins: "Authorization: Bearer", x-api-key,
// x-goog-api-key, the query parameter "key". "" when none.
std::string bearerToken(const Request& req);
// The caller the gate verified; an all-empty one when there is none.
const apikey::Principal& principalOf(const Request& req);

// A rate-limit question the gate left to the call's admission (see
// Handlers::v1Auth); Asked once it has been answered.
struct pendingRate {
  ratelimit::CheckInput In;
  bool Asked = false;
};

// The 429 of a refused rate-limit decision, with its Retry-After.
void writeRateLimited(ResponseWriter& w, gateway::Protocol proto, const ratelimit::Decision& d);

// The organisation's credit balance, read by the gate beside the rate limit
// for a call that will hold credit when the API runs without its admission;
// absent when it was not read or the read found nothing.
struct balanceReadEarly {
  decimal::Decimal Balance;
  decimal::Decimal Consumed;  // the row's total consumed, read with the balance
  std::chrono::system_clock::time_point ReadAt;  // when the read began
};

}  // namespace qv::web::api

#include "wire/payload.hpp"

namespace qv::web::api {

// What a chat route hands to the chat executor.
struct chatRequest {
  gateway::Protocol Protocol = gateway::Protocol::OpenAI;
  std::string Model;  // as the caller named it
  wire::ChatPayload Payload;
  bool Stream = false;
  bool IncludeUsage = false;  // OpenAI "stream_options.include_usage"
  bool Legacy = false;        // the legacy completions route
};

}  // namespace qv::web::api
