#include "web/kit/money_text.hpp"

#include "billing/money/money.hpp"
#include "core/text.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/page_helpers.hpp"

namespace qv::web {
namespace {

using decimal::Decimal;

// Places that keep two significant digits of a magnitude below 1, at most
// `cap`: 0.000123 needs 5.
int smallPlaces(const Decimal& magnitude, int cap) {
  const std::string s = magnitude.StringFixed(cap);
  const auto dot = s.find('.');
  if (dot == std::string::npos) return cap;
  const auto first = s.find_first_not_of('0', dot + 1);
  if (first == std::string::npos) return cap;
  return std::min(cap, static_cast<int>(first - dot) + 1);
}

// Grouped whole part, "," and the given decimals of a non-negative value.
std::string grouped(const Decimal& magnitude, int places, bool trim) {
  std::string s = magnitude.StringFixed(places);
  if (trim) s = money::TrimZeros(s);
  const auto dot = s.find('.');
  std::string out = money::GroupThousands(std::string_view(s).substr(0, dot));
  if (dot != std::string::npos) {
    out.push_back(',');
    out.append(s, dot + 1);
  }
  return out;
}

// Stored amounts have six places of credit, nine of dollars.
constexpr int kCreditPlaces = 6;
constexpr int kUSDPlaces = 9;

}  // namespace

std::string usdText(const Decimal& credits) {
  const Decimal usd = money::CreditToUSD(credits);
  const Decimal mag = usd.Abs();
  const std::string sign = usd.Sign() < 0 ? "-" : "";
  if (mag.IsZero()) return "$0,00";
  if (mag >= Decimal::New(1, 2)) return sign + "$" + grouped(mag, 2, false);
  return sign + "$" + grouped(mag, smallPlaces(mag, kUSDPlaces), true);
}

std::string creditText(const Decimal& credits) {
  const Decimal mag = credits.Abs();
  const std::string sign = credits.Sign() < 0 ? "-" : "";
  if (mag.IsZero()) return "0";
  if (mag >= money::One) return sign + grouped(mag, 2, true);
  return sign + grouped(mag, smallPlaces(mag, kCreditPlaces), true);
}

std::string paymentText(const Decimal& amount, std::string_view currency) {
  std::string out = formatAmount(amount, currency);
  if (!currency.empty()) {
    out.push_back(' ');
    out.append(currency);
  }
  return out;
}

std::string creditInputText(std::string_view text) {
  std::string s;
  for (const char c : TrimSpace(text)) {
    if (c != ' ') s += c;
  }
  const bool comma = s.find(',') != std::string::npos;
  if (!comma && !matchesDotThousands(s)) return s;
  std::string out;
  for (const char c : s) {
    if (c != '.') out += c == ',' ? '.' : c;
  }
  return out;
}

BalanceFigure balanceFigure(const Decimal& credits) {
  BalanceFigure f;
  f.Full = creditText(credits) + " credit";
  // The short form is for large amounts; a debt keeps its sign in full.
  f.Short = credits < money::Thousand ? f.Full : money::FormatCreditCompact(credits) + " credit";
  f.USD = "≈ " + usdText(credits);
  return f;
}

}  // namespace qv::web
