// The usage page at /dashboard/usage: the credit panel and eight figure
// cards over the last 30 days (the live part, also served alone for
// polling), the 14-day chart, the costliest models and the paged history.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "views/html.hpp"
#include "views/records.hpp"
#include "views/usage_tables.hpp"

namespace qv::views {

struct UsagePage {
  UserTail Tail{};
  std::string Error{};
  int RefreshSeconds = 0;
  std::string WindowLabel{};
  std::string Balance{};
  std::string BalanceUSD{};
  std::string BalanceCompact{};
  std::string BalanceFull{};
  std::string SingleCredit{};
  std::string SingleCreditUSD{};
  std::string SingleCreditCompact{};
  std::string SingleCreditFull{};
  std::string UnityNote{};
  std::int64_t Requests = 0;
  std::int64_t TokensIn = 0;
  std::int64_t TokensOut = 0;
  std::int64_t TokensTotal = 0;
  std::int64_t CacheRead = 0;
  std::int64_t CacheWrite = 0;
  std::string AvgDuration{};
  std::int64_t Streamed = 0;
  std::int64_t Failures = 0;
  std::string CreditsCharged{};
  std::string SeriesJSON{};
  std::string ChartHint{};  // the chart's days and their zone: "14 hari terakhir · hari WIB"
  std::vector<UsageModelRow> Models{};
  std::vector<UsageRow> Rows{};
  Pagination Pager{};
  bool HasData = false;
};

// The eight figure cards of the page.
std::vector<StatView> usageStats(const UsagePage& p);
// Figure tone of a failure count: "ok", "warn" below 5, "danger" from 5.
std::string_view failureTone(std::int64_t failures) noexcept;

void DashboardUsage(Html h, const UsagePage& p);
void UsageLive(Html h, const UsagePage& p);

}  // namespace qv::views
