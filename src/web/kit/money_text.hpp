// Money as the pages show it, one form per kind: a dollar value, a count of
// credit and a payment in its own currency. Every form uses "," as the
// decimal mark and "." between thousands, and a non-zero amount never reads
// as zero: below the usual last place it keeps two significant digits.
#pragma once

#include <string>
#include <string_view>

#include "platform/decimal/decimal.hpp"

namespace qv::web {

// The dollar value of a credit amount: "$1.234,57", "$0,50", "$0,00042",
// "-$2,00"; zero is "$0,00".
std::string usdText(const decimal::Decimal& credits);
// A credit amount without its unit: at most two decimals from 1 on
// ("10.248,66", "5.000"), two significant digits below ("0,00012"); zero is
// "0".
std::string creditText(const decimal::Decimal& credits);
// A payment amount with its currency code after it: "150.000 IDR",
// "12,50 USD".
std::string paymentText(const decimal::Decimal& amount, std::string_view currency);

// A credit amount as people here type it, made readable: blanks dropped;
// with a comma, "." groups thousands and "," is the decimal mark
// ("1.000,50"); without one, "1.500" is fifteen hundred and "1.5" one and
// a half.
std::string creditInputText(std::string_view text);

// A balance as every page shows it: in credit, short ("12,3k credit";
// amounts below a thousand in full) and whole ("12.345,67 credit"), with
// its dollar value as the line under it ("≈ $12,35").
struct BalanceFigure {
  std::string Short{};
  std::string Full{};
  std::string USD{};
};
BalanceFigure balanceFigure(const decimal::Decimal& credits);

}  // namespace qv::web
