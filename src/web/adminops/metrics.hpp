// What the admin overview, metrics and live monitor handlers build their
// pages from: the metric window of a request, the daily sales chart, the
// display rows of the failure, sales, account and user tables, and the
// small texts of those rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlc/queries.hpp"
#include "web/kit/http.hpp"
#include "platform/decimal/decimal.hpp"
#include "views/adminops/admin_metrics_tables.hpp"
#include "views/adminops/admin_monitor.hpp"

namespace qv::web::adminops {

// A time window of the metrics page. Only the four fixed windows exist:
// whatever the query asks for, the start is computed here, never taken
// from the request.
struct MetricWindow {
  std::string Key;    // "24h", "7d", "14d" or "30d"
  std::string Label;  // "24 jam terakhir", ...
  int Days = 1;
  sqlcgen::Time Since{};  // now moved back by Days calendar days, same local clock time
};

// The window named by a `window` value (trimmed, any letter case); anything
// else is the 24-hour window.
MetricWindow resolveMetricWindow(std::string_view value, sqlcgen::Time now);
// The window of the request's first `window` query value, ending now.
MetricWindow resolveMetricWindow(const Request& req);

// Successful sales per UTC day over the n days ending today (all currencies
// added up), in the form of the usage chart with an empty "tokens" list.
std::string salesSeriesJSON(std::span<const sqlcgen::SalesDailySeriesRow> rows, int n, sqlcgen::Time now);
std::string salesSeriesJSON(std::span<const sqlcgen::SalesDailySeriesRow> rows, int n);

// "1.235 ms" for an average of 1234.5 ms; empty when it is not positive.
std::string avgMs(const decimal::Decimal& ms);
// "Aktif", "Nonaktif", or the status unchanged.
std::string accountStatusLabel(std::string_view status);
// "type · code", the code alone, or "Tanpa kode".
std::string errorTypeLabel(std::string_view type, std::string_view code);
// "warn" for any violation, "ok" for none.
std::string violationToneText(std::int64_t count);
// A rate-limit tier as decimal text.
std::string tierText(std::int16_t tier);
// The upstream cost percentage of a stored setting: below 0 counts as 0.
int upstreamPercent(int stored);
// credits × percent ÷ 100, exactly.
decimal::Decimal upstreamCost(const decimal::Decimal& credits, int percent);

std::vector<views::IncidentRow> incidentRows(std::span<const sqlcgen::ModelIncidentsRow> rows);
std::vector<views::ViolationRow> violationRowsView(std::span<const sqlcgen::ListRecentViolationsRow> rows);
std::vector<views::SalesRow> salesRows(std::span<const sqlcgen::SalesByStatusCurrencyRow> rows);
std::vector<views::ApiErrorRow> apiErrorRows(std::span<const sqlcgen::ApiErrorsByModelRow> rows);
std::vector<views::ViolationTierRow> violationTierRows(std::span<const sqlcgen::ViolationsByTierRow> rows);
std::vector<views::AccountUsageRow> accountUsageRows(std::span<const sqlcgen::UsageByAccountRow> rows, int percent);
std::vector<views::TopUserRow> topUserRows(std::span<const sqlcgen::TopUsersByUsageRow> rows);

// The cooldown text of a circuit: the local end time "14:07:30" while it
// lies ahead of now, "berlalu" once passed, empty for none (the epoch).
std::string cooldownText(std::chrono::system_clock::time_point until, std::chrono::system_clock::time_point now);

}  // namespace qv::web::adminops
