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

}  // namespace qv::web
