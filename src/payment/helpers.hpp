// Reading and checking webhook payloads: the pure helpers every adapter
// shares.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "payment/config.hpp"
#include "payment/provider.hpp"
#include "platform/decimal/decimal.hpp"
#include "platform/json/json.hpp"

namespace qv::payment {

// The first value that is not blank, trimmed; "" when none is.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);
// A JSON string trimmed, or a number's literal; "" otherwise.
std::string stringField(json::Value obj, std::string_view key);
// One member per key holding its first value.
std::string queryMap(const Query& q);
// The first value of a query key, "" when none.
std::string queryValue(const Query& q, std::string_view key);
// A JSON string (trimmed) or number read as a decimal; failures wrap
// ErrInvalidAmount.
Result<decimal::Decimal> parseAmount(json::Value v);
// Whole rupiah for IDR, hundredths otherwise, rounded half away from zero.
std::string formatMinor(const decimal::Decimal& amount, std::string_view currency);
// Split at ",", each part trimmed and lower-cased, empty parts dropped.
std::vector<std::string> splitList(std::string_view s);
// "paid", "failed" or "other" for a gateway's status word; failure words
// win over every paid word.
std::string classifyStatus(std::string_view status, std::string_view configured,
                           std::initializer_list<std::string_view> defaults);
// Trimmed and upper-cased; kept only when it is three ASCII letters.
std::string inferCurrency(std::string_view s);
// RFC 3339, "date time" or "dateTtime" without zone (UTC), or Unix seconds
// (up to 10^12) or milliseconds.
Result<sqlcgen::Time> parseTimeLoose(std::string_view s);
// "signature_tolerance_seconds", 300 when unset or not above 0.
std::chrono::seconds signatureTolerance(const Config& cfg);
// The first value of the first named header that has a non-empty one.
std::string headerValue(const httpx::Headers& h, std::initializer_list<std::string_view> names);
// Cut to n bytes followed by "…" when longer.
std::string truncate(std::string_view s, std::size_t n);
// A gateway's checkout address, trimmed, when it is an absolute http or
// https URL with a host (and so holds no blank or control character);
// otherwise "": the buyer is sent nowhere rather than to a forged header,
// a script or a relative path.
std::string checkoutAddress(std::string_view url);

// The signature proves the body was signed with the secret (HMAC-SHA256;
// hex, base64 or "algo=value" forms by encoding).
bool VerifyHMAC(std::string_view secret, std::string_view body, std::string_view signature,
                std::string_view encoding);
// The delivery's signature (HMAC-SHA256 under the configuration's webhook
// secret, "signature_encoding" or hex) holds. With "timestamp_header" set,
// the signature covers "<timestamp>.<body>", so a time cannot be put on a
// body signed without it, and that time must be within the tolerance of
// now: ErrStaleTimestamp otherwise. ErrInvalidSignature when it does not
// hold.
Result<void> VerifyDeliverySignature(const Config& cfg, const WebhookRequest& req, std::string_view signature);
struct TimestampCheck {
  sqlcgen::Time At{};
  bool Ok = false;
};
// The header's time (Unix seconds, milliseconds or RFC 3339) is within the
// tolerance of now, boundary included. An empty value: not ok, no error.
Result<TimestampCheck> TimestampOK(std::string_view value, std::chrono::seconds tolerance,
                                   std::chrono::system_clock::time_point now);

// The gateways' answers are read up to 1 MiB.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

}  // namespace qv::payment
