// The platform metrics page at /admin/metrics: usage, estimated upstream
// cost and margin, failures and sales over a chosen window. Only the figure
// grid refreshes itself (served alone for polling); charts and tables keep
// the values of the first paint.
#pragma once

#include <string>
#include <vector>

#include "views/adminops/admin_metrics_tables.hpp"
#include "views/html.hpp"
#include "views/records.hpp"
#include "views/usage_tables.hpp"

namespace qv::views {

struct AdminMetricsPage {
  AdminHeader Header{};
  std::string Error{};
  std::string WindowKey{};
  std::string WindowLabel{};
  std::string UpstreamPercent{};
  std::string MarginNote{};
  int RefreshSeconds = 0;
  std::vector<StatView> Stats{};
  std::string UsageSeriesJSON{};
  std::string SalesSeriesJSON{};
  std::string ChartHint{};  // the charts' days and their zone
  std::vector<UsageModelRow> Models{};
  std::vector<AccountUsageRow> Accounts{};
  std::vector<TopUserRow> TopUsers{};
  std::vector<IncidentRow> Incidents{};
  std::vector<ApiErrorRow> ApiErrors{};
  std::vector<ViolationRow> Violations{};
  std::vector<ViolationTierRow> ViolationTiers{};
  std::vector<SalesRow> Sales{};
};

void AdminMetrics(Html h, const AdminMetricsPage& p);
// The figure grid alone.
void AdminMetricsLive(Html h, const AdminMetricsPage& p);

}  // namespace qv::views
