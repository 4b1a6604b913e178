/*
 * Holds the built-in text of the runtime settings and converts setting text to numbers. The
 * integer readers share ParseBase10, which answers nothing for bad text; single settings then take
 * the caller's fallback, while lists drop the item.
 */
#include "constants/constants.hpp"

#include <array>
#include <charconv>

#include "config/config.hpp"
#include "core/text.hpp"

namespace qv::constants {
namespace {

// The size must match the rows: an extra row does not compile, but a missing one leaves an entry
// with an empty key.
constexpr std::array<SystemConfigEntry, 22> kDefaults = {{
    {KeyRateLimitPerMinute, "75"},
    {KeyPaymentWindowMinutes, "120"},
    {KeyWebhookGraceMinutes, "60"},
    {KeyDashboardRefreshSeconds, "60"},
    {KeyBYOKQuotaPerMonth, "10000"},
    {KeyBYOKPlatformFeePercent, "5"},
    {KeyAIUpstreamCostPercent, "20"},
    {KeyTopupIDRPerUSD, "18000"},
    {KeyTopupNominalsIDR, "10000,25000,50000,100000,1000000"},
    {KeyTopupMinIDR, "10000"},
    {KeyTopupMaxIDR, "1000000"},
    {KeyTopupNominalsUSD, "5,10,25,50,100"},
    {KeyTopupMinUSD, "5"},
    {KeyTopupMaxUSD, "100"},
    // The reader's own fallback is MARKET_BASE_URL, which defaults to the same.
    {KeyMarketBaseURL, config::DefaultMarketBaseURL},
    {KeyMarketMarkupPercent, "0"},
    {KeyDisplayTimeZone, "Asia/Jakarta"},
    {KeyGrantMaxUSD, "100000"},
    {KeyInvoiceIssuerName, ""},
    {KeyInvoiceIssuerAddress, ""},
    {KeyInvoiceIssuerTaxID, ""},
    {KeyInvoiceIssuerContact, ""},
}};

template <class T>
std::optional<T> ParseBase10(std::string_view s) {
  // std::from_chars accepts a minus but no plus, so one plus is removed here; the second check
  // stops "+-5" from being read as -5.
  s = TrimSpace(s);
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Requiring the end of the text refuses "12abc" and "1.5", which would otherwise give 12 and 1.
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::span<const SystemConfigEntry> SystemConfigDefaults() { return kDefaults; }

std::optional<std::string_view> SystemConfigDefault(std::string_view key) {
  for (const auto& e : kDefaults) {
    // An empty default is still a value, so callers must test for presence, not emptiness.
    if (e.Key == key) return e.Default;
  }
  return std::nullopt;
}

// Zero and negative numbers pass through; range limits are up to the caller.
int IntSetting(std::string_view value, int fallback) { return ParseBase10<int>(value).value_or(fallback); }

std::int64_t Int64Setting(std::string_view value, std::int64_t fallback) {
  return ParseBase10<std::int64_t>(value).value_or(fallback);
}

std::vector<std::int64_t> IntListSetting(std::string_view value) {
  std::vector<std::int64_t> out;
  for (;;) {
    const auto comma = value.find(',');
    // Without a comma the count is npos, so the last item is the whole rest: "5, x,-1,10" gives 5
    // and 10.
    const auto n = ParseBase10<std::int64_t>(value.substr(0, comma));
    if (n && *n > 0) out.push_back(*n);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace qv::constants
