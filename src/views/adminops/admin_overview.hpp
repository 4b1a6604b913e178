// The admin console's landing page at /admin: the figure grid of the last
// 24 hours (also served alone for polling), the credit chart, incidents,
// recent rate-limit violations, sales by status, links into the console,
// the administrator's identity and the table of built-in defaults.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "views/adminops/admin_config.hpp"
#include "views/adminops/admin_metrics_tables.hpp"
#include "views/html.hpp"
#include "views/records.hpp"

namespace qv::views {

struct AdminData {
  std::string Email{};
  std::string Name{};
  std::string Role{};
  bool DevBypass = false;
  std::int64_t TotalUsers = 0;
  std::int64_t ActiveUsers = 0;
  std::int64_t TotalModels = 0;
  std::int64_t ActiveModels = 0;
  std::int64_t TotalAccounts = 0;
  std::int64_t ActiveAccounts = 0;
  std::string Error{};
  std::string WindowLabel{};
  int RefreshSeconds = 0;
  std::vector<StatView> Stats{};
  std::string SeriesJSON{};
  std::string ChartHint{};  // the chart's days and their zone
  std::vector<IncidentRow> Incidents{};
  std::vector<ViolationRow> Violations{};
  std::vector<SalesRow> Sales{};
};

void AdminIndex(Html h, const AdminData& d);
// The figure grid alone.
void AdminLive(Html h, const AdminData& d);

}  // namespace qv::views
