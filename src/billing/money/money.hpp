// Credit amounts: pricing of calls, conversions between credits, dollars,
// rupiah and the integer micro-credits kept in Redis, parsing of amounts
// typed by people, and every text form of credits and prices.
//
// 1 credit = 0.001 US dollar = 1,000,000 micro-credits. Token rates are
// credits per million tokens, image rates credits per image. Texts follow
// Indonesian conventions: "." groups thousands and "," marks decimals.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/decimal/decimal.hpp"

namespace qv::money {

using decimal::Decimal;

inline constexpr Decimal MinCharge = Decimal::New(1, 6);  // the smallest charge
inline constexpr Decimal Million = Decimal::FromInt(1000000);
inline constexpr Decimal Thousand = Decimal::FromInt(1000);
inline constexpr Decimal Zero = Decimal();
inline constexpr Decimal One = Decimal::FromInt(1);

// A charge as billed: 0 when it is not above 0, otherwise rounded to 6
// places and at least MinCharge.
Decimal Apply(const Decimal& charge);

// Apply((input_rate * input_tokens + output_rate * output_tokens) / 1e6).
Decimal Estimate(std::int64_t input_tokens, std::int64_t output_tokens, const Decimal& input_rate,
                 const Decimal& output_rate);

// A token count and its rate, in credits per million tokens.
struct PricedTokens {
  std::int64_t Tokens = 0;
  Decimal Rate;
};

// Apply(image_rate * images + each count at its rate / 1e6).
Decimal Cost(std::int64_t images, const Decimal& image_rate, std::initializer_list<PricedTokens> tokens);

// Apply(image_rate * images + token part), the token part priced as in
// Estimate and only when either token count is not 0.
Decimal ImageCost(std::int64_t images, const Decimal& image_rate, std::int64_t input_tokens,
                  std::int64_t output_tokens, const Decimal& input_rate, const Decimal& output_rate);

// Credits in whole micro-credits, rounded half away from zero (saturating).
std::int64_t Micro(const Decimal& credits);
Decimal FromMicro(std::int64_t micro);

Decimal CreditToUSD(const Decimal& credits);
// Not rounded: callers that store the result bring it to 6 places.
Decimal USDToCredit(const Decimal& dollars);
// (rupiah / rupiah_per_usd) * 1000, not rounded; 0 when the rate is 0.
Decimal IDRToCredit(const Decimal& rupiah, const Decimal& rupiah_per_usd);

// A non-negative amount as people type it: surrounding blanks ignored,
// blank means 0, "_" ignored, "," read as the decimal point ("1_000",
// "12,5", "1.5e3"; "1.234,5" is refused).
Result<Decimal> Parse(std::string_view text);
// Parse, rounded to 6 places.
Result<Decimal> ParseRate(std::string_view text);

// Six decimals with "." as the point: 1234.5 gives "1234.500000".
std::string FormatCredit(const Decimal& credits);
// Full precision for people: 1234.5 gives "1.234,5", 0.0000004 gives "0".
std::string FormatCreditTrim(const Decimal& credits);
// Short form for cards and charts: "0,5", "999", "1,5k", "2,5M".
std::string FormatCreditCompact(const Decimal& credits);
// Whole credits for totals: 1234.5 gives "1.235"; below 1 as FormatCreditTrim.
std::string FormatCreditSummary(const Decimal& credits);
// A rate's dollar value as put into form inputs: two decimals when exact to
// the cent ("0.15", "2.50"), else up to six without trailing zeros ("1.2345").
std::string RateInputValue(const Decimal& rate);
// RateInputValue for display: 150 gives "$0,15".
std::string FormatRateAsUSD(const Decimal& rate);

// Drops trailing zeros and then a bare trailing point from a text with a
// decimal point; "" and "-0" become "0". Texts without a point are kept.
std::string TrimZeros(std::string_view text);
// "." between thousands of an integer text: "1234567" gives "1.234.567".
std::string GroupThousands(std::string_view digits);

}  // namespace qv::money
