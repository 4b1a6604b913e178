// Keys of the runtime settings that administrators change without a restart
// (rows of system_configs), their built-in defaults, and the conversions the
// readers apply to a setting's text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qv::constants {

inline constexpr std::string_view KeyRateLimitPerMinute = "rateLimitPerMinute";
inline constexpr std::string_view KeyPaymentWindowMinutes = "paymentWindowMinutes";
inline constexpr std::string_view KeyWebhookGraceMinutes = "webhookGraceMinutes";
inline constexpr std::string_view KeyDashboardRefreshSeconds = "dashboardRefreshSeconds";
inline constexpr std::string_view KeyBYOKQuotaPerMonth = "byokQuotaPerMonth";
inline constexpr std::string_view KeyBYOKPlatformFeePercent = "byokPlatformFeePercent";
inline constexpr std::string_view KeyAIUpstreamCostPercent = "aiUpstreamCostPercent";
inline constexpr std::string_view KeyTopupIDRPerUSD = "topupIdrPerUsd";
inline constexpr std::string_view KeyTopupNominalsIDR = "topupNominalsIdr";
inline constexpr std::string_view KeyTopupMinIDR = "topupMinIdr";
inline constexpr std::string_view KeyTopupMaxIDR = "topupMaxIdr";
inline constexpr std::string_view KeyTopupNominalsUSD = "topupNominalsUsd";
inline constexpr std::string_view KeyTopupMinUSD = "topupMinUsd";
inline constexpr std::string_view KeyTopupMaxUSD = "topupMaxUsd";
inline constexpr std::string_view KeyMarketBaseURL = "marketBaseUrl";
inline constexpr std::string_view KeyMarketMarkupPercent = "marketMarkupPercent";
inline constexpr std::string_view KeyDisplayTimeZone = "displayTimeZone";
// The most one administrator's grant may add, in dollars (1 = 1,000 credits).
inline constexpr std::string_view KeyGrantMaxUSD = "grantMaxUsd";
// The seller an invoice names; each is left off the invoice while empty.
inline constexpr std::string_view KeyInvoiceIssuerName = "invoiceIssuerName";
inline constexpr std::string_view KeyInvoiceIssuerAddress = "invoiceIssuerAddress";
inline constexpr std::string_view KeyInvoiceIssuerTaxID = "invoiceIssuerTaxId";
inline constexpr std::string_view KeyInvoiceIssuerContact = "invoiceIssuerContact";

struct SystemConfigEntry {
  std::string_view Key;
  std::string_view Default;  // always text, as stored in system_configs
};

// Every setting with its default; the order carries no meaning.
std::span<const SystemConfigEntry> SystemConfigDefaults();

// The source the seed stores with each default it writes. A row with this
// source that still holds its default has changed nothing.
inline constexpr std::string_view SeededSettingSource = "SystemConfig";

// The default of a setting key; nothing for a key outside the table.
std::optional<std::string_view> SystemConfigDefault(std::string_view key);

// An integer setting: the text trimmed and read as a base-10 integer; text
// that does not parse (or does not fit) gives the caller's default.
int IntSetting(std::string_view value, int fallback);
std::int64_t Int64Setting(std::string_view value, std::int64_t fallback);

// A comma-separated list of amounts: each item trimmed and read as a base-10
// 64-bit integer; items that do not parse or are not above 0 are dropped.
// The result may be empty.
std::vector<std::int64_t> IntListSetting(std::string_view value);

}  // namespace qv::constants
