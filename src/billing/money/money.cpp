/*
 * Prices calls in credits, converts between credits, dollars, rupiah and micro-credits, reads
 * typed amounts and renders credits and rates as text. Estimate, Cost and ImageCost all finish in
 * Apply, so a charge is rounded once, after its parts are summed. The credit formatters build on
 * FormatCredit, TrimZeros and GroupThousands, with "." as the decimal point until the last step
 * swaps in ",". The functions share constants but no mutable state.
 */
#include "billing/money/money.hpp"

#include <cstdio>

#include "core/text.hpp"

namespace qv::money {

namespace {

constexpr int kStoredPlaces = 6;

// Sums both products before the one division: 1000 tokens at 150 plus 500 at 600 is 450000, and so
// 0.45 credits. The result is unrounded; Apply does that.
Decimal TokenPart(std::int64_t input_tokens, std::int64_t output_tokens, const Decimal& input_rate,
                  const Decimal& output_rate) {
  return (input_rate * Decimal::FromInt(input_tokens) + output_rate * Decimal::FromInt(output_tokens)).Div(Million);
}

// Indonesian texts write the decimal mark as ",".
std::string CommaDecimal(std::string s) {
  // Replaces the first point only, so the text must not be grouped yet: in "1.234" the point would
  // be taken for a decimal mark.
  if (const auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

std::string GroupedWhole(const Decimal& credits) { return GroupThousands(credits.Round(0).String()); }

// printf's fixed formatting: the digits of the double's exact value, an
// exact tie going to the even digit.
std::string Fixed(double v, int places) {
  // The first call only measures; n leaves out the terminating null.
  const int n = std::snprintf(nullptr, 0, "%.*f", places, v);
  std::string s(static_cast<std::size_t>(n), '\0');
  // The size passed includes the null, which lands on the string's own terminator.
  std::snprintf(s.data(), s.size() + 1, "%.*f", places, v);
  return s;
}

}  // namespace

Decimal Apply(const Decimal& charge) {
  if (charge.Sign() <= 0) return Zero;
  Decimal rounded = charge.Round(kStoredPlaces);
  // Compared after rounding, so a positive charge such as 0.0000004, which rounds to 0, still
  // costs MinCharge.
  return rounded < MinCharge ? MinCharge : rounded;
}

Decimal Estimate(std::int64_t input_tokens, std::int64_t output_tokens, const Decimal& input_rate,
                 const Decimal& output_rate) {
  return Apply(TokenPart(input_tokens, output_tokens, input_rate, output_rate));
}

Decimal Cost(std::int64_t images, const Decimal& image_rate, std::initializer_list<PricedTokens> tokens) {
  Decimal cost = image_rate * Decimal::FromInt(images);
  Decimal part;
  bool counted = false;
  for (const PricedTokens& t : tokens) {
    if (t.Tokens == 0) continue;
    part = part + t.Rate * Decimal::FromInt(t.Tokens);
    counted = true;
  }
  // Two images at 5 credits and 1000 tokens at 200 give 10 + 0.2 = 10.2.
  if (counted) cost = cost + part.Div(Million);
  return Apply(cost);
}

Decimal ImageCost(std::int64_t images, const Decimal& image_rate, std::int64_t input_tokens,
                  std::int64_t output_tokens, const Decimal& input_rate, const Decimal& output_rate) {
  return Cost(images, image_rate, {{input_tokens, input_rate}, {output_tokens, output_rate}});
}

// Scaling comes before rounding: 0.0000015 credits is 1.5 micro-credits and becomes 2.
std::int64_t Micro(const Decimal& credits) { return (credits * Million).Round(0).ToInt64(); }

Decimal FromMicro(std::int64_t micro) { return Decimal::FromInt(micro).Div(Million); }

Decimal CreditToUSD(const Decimal& credits) { return credits.Div(Thousand); }

Decimal USDToCredit(const Decimal& dollars) { return dollars * Thousand; }

Decimal IDRToCredit(const Decimal& rupiah, const Decimal& rupiah_per_usd) {
  if (rupiah_per_usd.IsZero()) return Zero;
  return rupiah.Div(rupiah_per_usd) * Thousand;
}

Result<Decimal> Parse(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Zero;
  std::string cleaned;
  cleaned.reserve(trimmed.size());
  for (const char c : trimmed) {
    if (c != '_') cleaned.push_back(c == ',' ? '.' : c);
  }
  // "1.234,5" arrives here as "1.234.5", and its second point makes it fail. A lone point is a
  // decimal mark, so "1.234" is not read as 1234.
  auto amount = Decimal::Parse(cleaned);
  if (!amount) return Fail("money: " + Quote(text) + " bukan angka yang sah");
  if (amount->Sign() < 0) return Fail(std::string("money: nilai tidak boleh negatif"));
  return amount;
}

Result<Decimal> ParseRate(std::string_view text) {
  auto amount = Parse(text);
  if (!amount) return amount;
  // No minimum applies here, unlike in Apply: a rate of 0.0000004 becomes 0.
  return amount->Round(kStoredPlaces);
}

std::string FormatCredit(const Decimal& credits) { return credits.StringFixed(kStoredPlaces); }

std::string FormatCreditTrim(const Decimal& credits) {
  // Zeros are trimmed before grouping, because TrimZeros would take a grouping point for a decimal
  // one and cut "1.000" to "1".
  const std::string s = TrimZeros(FormatCredit(credits));
  const auto dot = s.find('.');
  std::string out = GroupThousands(std::string_view(s).substr(0, dot));  // keeps a leading "-"
  if (dot != std::string::npos) {
    out.push_back(',');
    out.append(s, dot + 1);
  }
  return out;
}

std::string FormatCreditCompact(const Decimal& credits) {
  const Decimal c = credits.Sign() < 0 ? Zero : credits;
  if (c < One) return FormatCreditTrim(c);
  if (c < Thousand) return GroupedWhole(c);

  const double x = c.ToDouble();
  double v;
  const char* unit;
  if (x < 1e6) {
    v = x / 1e3;
    unit = "k";
  } else if (x < 1e9) {
    v = x / 1e6;
    unit = "M";
  } else if (x < 1e12) {
    v = x / 1e9;
    unit = "B";
  } else {
    v = x / 1e12;
    unit = "T";
  }
  std::string s;
  // Below 100 one decimal is kept unless it is 0: 12345 gives "12,3k" and 2000 gives "2k". From
  // 100 up there is none, so 123456 gives "123k".
  if (v < 100) {
    s = Fixed(v, 1);
    if (s.ends_with(".0")) s.resize(s.size() - 2);
  } else {
    s = Fixed(v, 0);
  }
  return CommaDecimal(std::move(s)) + unit;
}

std::string FormatCreditSummary(const Decimal& credits) {
  const Decimal c = credits.Sign() < 0 ? Zero : credits;
  // Rounding to whole credits would show 0.4 as "0", so small amounts keep their decimals.
  if (c < One) return FormatCreditTrim(c);
  return GroupedWhole(c);
}

std::string RateInputValue(const Decimal& rate) {
  const Decimal usd = CreditToUSD(rate);
  const Decimal cents = usd.Round(2);
  // A rate of 150 is 0.15 dollars, unchanged by rounding to cents; 1234.5 is 1.2345 and takes the
  // longer form below.
  if (cents == usd) return cents.String();
  return TrimZeros(FormatCredit(usd));
}

std::string FormatRateAsUSD(const Decimal& rate) { return "$" + CommaDecimal(RateInputValue(rate)); }

std::string TrimZeros(std::string_view text) {
  // Without this return, "100" would lose its zeros and become "1".
  if (text.find('.') == std::string_view::npos) return std::string(text);
  while (text.ends_with('0')) text.remove_suffix(1);
  if (text.ends_with('.')) text.remove_suffix(1);
  // "-0.000000" has shrunk to "-0" by now, and ".0" to nothing.
  if (text.empty() || text == "-0") return "0";
  return std::string(text);
}

std::string GroupThousands(std::string_view digits) {
  std::string out;
  // The sign is set aside so that it isn't counted as a digit; otherwise "-123" would become
  // "-.123".
  if (digits.starts_with('-')) {
    out.push_back('-');
    digits.remove_prefix(1);
  }
  out.reserve(out.size() + digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A point goes in wherever the digits left are a multiple of three: in "1234567" before the 2
    // (six left) and the 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace qv::money
