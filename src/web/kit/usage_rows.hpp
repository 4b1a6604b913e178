// What the dashboard, the credit page and the admin metrics share of usage:
// the request's active workspace, the daily chart payload and the display
// rows of the usage tables.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/sqlc/queries.hpp"
#include "views/usage_tables.hpp"
#include "web/kit/http.hpp"

namespace qv::web {

// The id of the request's active workspace; none without one. Usage is read
// only with it: the usage queries sum every workspace when given none.
std::optional<std::string> orgIDFromRequest(const Request& req);

// "05 Mar" of a UTC day: the labels of every daily chart.
std::string chartDayLabel(std::chrono::sys_days day);
// The hint beside a daily chart: how many days it draws and the zone whose
// days they are ("14 hari terakhir · hari WIB").
std::string chartDaysHint(int days);

// The chart payload of the last n UTC days ending today:
// {"labels":["05 Mar",...],"series":[dollars...],"tokens":[...]}, oldest
// first, a day without a row as 0 in both lists.
std::string usageSeriesJSON(std::span<const sqlcgen::UsageDailySeriesRow> rows, int n, sqlcgen::Time now);
std::string usageSeriesJSON(std::span<const sqlcgen::UsageDailySeriesRow> rows, int n);
// The same over every workspace (the admin pages).
std::string platformUsageSeriesJSON(std::span<const sqlcgen::PlatformUsageDailySeriesRow> rows, int n, sqlcgen::Time now);
std::string platformUsageSeriesJSON(std::span<const sqlcgen::PlatformUsageDailySeriesRow> rows, int n);

std::vector<views::UsageRow> usageRowsView(std::span<const sqlcgen::ListUsageByOrgDetailedRow> rows);
// Each model's share is of the credits of the rows given.
std::vector<views::UsageModelRow> usageModelRows(std::span<const sqlcgen::UsageByModelRow> rows);
std::vector<views::UsageModelRow> usageModelRows(std::span<const sqlcgen::PlatformUsageByModelRow> rows);

}  // namespace qv::web
