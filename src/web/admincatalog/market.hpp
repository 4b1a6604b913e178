// The text helpers of the market price console.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "market/market.hpp"
#include "platform/decimal/decimal.hpp"
#include "views/admincatalog/admin_market.hpp"

namespace qv::web::admincatalog {

// A rate difference in credits as (dollar text, tone): "±0"/"same",
// "-0.10"/"down", "+0.10"/"up".
std::pair<std::string, std::string> deltaText(const decimal::Decimal& diff);
// A market price text (dollars per token) as dollars per million tokens;
// "—" when it is no number.
std::string marketRateText(std::string_view price);
// The text without trailing fractional zeros (12.500 → 12.5, 12.000 → 12).
std::string trimZerosText(std::string_view text);
// One overview row as the page shows it, targets under the global markup.
views::MarketRow marketRowView(const decimal::Decimal& global_markup, const market::Row& r);

}  // namespace qv::web::admincatalog
