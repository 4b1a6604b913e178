// What the user dashboard's handlers build their pages from: the active
// workspace, the overview's figure cards, the daily chart payload, the
// display rows of the usage tables and the quick start commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlc/queries.hpp"
#include "web/kit/http.hpp"
#include "web/kit/money_text.hpp"
#include "web/kit/usage_rows.hpp"
#include "views/dashboard/quickstart_page.hpp"
#include "views/records.hpp"
#include "views/usage_tables.hpp"

namespace qv::web::dashboard {

// The window every dashboard figure covers.
inline constexpr std::string_view kDashboardWindowLabel = "30 hari terakhir";

// The start of the 30-day window ending at now (same clock time).
sqlcgen::Time dashboardWindowStart(sqlcgen::Time now);

// The overview's figure cards: the four summary cards when the summary was
// read (the balance's texts are empty when it could not be read), then the
// active-key card when the count was.
std::vector<views::StatView> overviewStats(const BalanceFigure& balance,
                                           const std::optional<sqlcgen::UsageSummaryRow>& summary,
                                           std::optional<std::int64_t> activeKeys);

// Whether a model with exactly this slug is listed.
bool hasQuickstartModel(std::span<const views::QuickstartModel> models, std::string_view slug);
// Fills BaseURL and the four example commands from the application URL and
// SelectedSlug; the commands carry a placeholder key, never a real one.
void quickstartCommands(views::QuickstartPage& p, std::string_view appURL);

}  // namespace qv::web::dashboard
