// The pure steps of the pool around one upstream answer: what an error
// status means for the account, how long a 429 asks to wait, the message
// of an error body, the texts that may be recorded or shown, and the
// circuit record's JSON. No I/O here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/httpx/client.hpp"
#include "wire/format.hpp"

namespace qv::pool::detail {

// Who is to blame for a failed attempt, as the circuit breaker counts it.
enum class FailKind {
  Credential,  // the upstream refused the account's key, or the key cannot be opened
  RateLimit,   // 429
  Other,       // any other failure
};

struct StatusClass {
  FailKind kind = FailKind::Other;
  std::chrono::milliseconds cooldown{0};  // a 429's wait
  bool client_fault = false;              // 400, 422: the relay ends, nothing is recorded
  // Any other 4xx, or a 5xx whose body names the request as invalid: the
  // next account is tried, nothing is recorded.
  bool not_counted = false;
};

// What an error answer (status 400 and above, with its body) means.
StatusClass classifyStatus(int status, const httpx::Headers& headers, std::string_view body,
                           std::chrono::system_clock::time_point now);

// The body is a provider's own invalid-request answer: "error"."type" or
// "error"."code" invalid_request_error (OpenAI, Anthropic), or
// "error"."status" INVALID_ARGUMENT or FAILED_PRECONDITION (Google).
bool namesInvalidRequest(std::string_view body);

// The wait a 429 asks for: Retry-After as whole seconds above 0, or an
// HTTP date in the future (IMF-fixdate, RFC 850 or asctime); 30 seconds
// for anything else. The circuit keeps it within 30..300 s.
std::chrono::milliseconds retryAfter(const httpx::Headers& headers, std::chrono::system_clock::time_point now);

// The message of an error body: "error"."message", else "message" of a
// JSON object, else the trimmed body cut to 400 bytes (at a character
// boundary).
std::string upstreamMessage(std::string_view body);

// A text fit to record, log or show: the secret, key-shaped tokens and the
// query of every URL in it removed, then cut to max_bytes at a character
// boundary.
std::string cleanText(std::string_view text, std::string_view secret, std::size_t max_bytes);

// At most n characters (UTF-8), never cutting one.
std::string truncateChars(std::string_view text, std::size_t n);

// The built headers as sent: each name in its canonical form, once.
httpx::Headers canonicalHeaders(wire::HeaderMap headers);

// The circuit record of an account as Redis holds it.
struct CircuitRecord {
  std::string State;  // "CLOSED" or "OPEN" as written; anything else counts as due for a probe
  std::int64_t CooldownUntilMs = 0;
  std::int64_t Failures = 0;
  std::string LastError;
  // When the circuit last opened or closed again (0: never).
  std::int64_t ChangedAtMs = 0;

  bool operator==(const CircuitRecord&) const = default;
};

// {"state":..,"cooldown_until_ms":..,"failures":..,"last_error":..,
// "changed_at_ms":..}, the members after state left out when 0 or empty.
std::string encodeCircuit(const CircuitRecord& r);
// None for a value that does not decode or has no state; unknown members
// are ignored.
std::optional<CircuitRecord> decodeCircuit(std::string_view text);

}  // namespace qv::pool::detail
