// The usage page at /dashboard/usage with its live part
// (/api/system/dashboard/usage), the daily chart payload and the display
// rows of the usage tables.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include "billing/ledger.hpp"
#include "web/kit/money_text.hpp"
#include "billing/money/money.hpp"
#include "web/dashboard/rows.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/display_time.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/dashboard/dashboard.hpp"
#include "httpapi/session.hpp"
#include "platform/json/json.hpp"
#include "platform/safeconv/safeconv.hpp"
#include "views/format.hpp"
#include "views/dashboard/usage_page.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"

namespace qv::web::dashboard {
namespace {

// The page's own arithmetic has to agree with this text: usagePage adds input and output for
// TokensTotal and hands the cache counts over as separate figures.
constexpr std::string_view kUnityNote =
    "Token input dan output berasal dari permintaan yang sama, jadi ditampilkan sebagai satu kesatuan (in/out), "
    "bukan dua angka terpisah. Token input tidak memuat token cache; credit dihitung dari input, output, "
    "serta cache baca dan tulis, masing-masing dengan tarifnya.";
// The chart hint, the Limit of the daily query and both usageSeriesJSON calls take this one
// number, so the hint and the plotted days stay in step.
constexpr int kSeriesDays = 14;


std::string AdminServerText() { return std::string(lookupMessage(adminErrors(), "server")); }


}  // namespace


// Fills the page from top to bottom and stops early where the rest cannot be shown. A missing user
// or a failed summary ends it with Error set; a failed balance sets Error but lets the figures
// follow; a failed chart or model read is only logged. With live set it ends after the summary
// figures, so a periodic refresh skips the chart, model and history queries.
Task<views::UsagePage> Handlers::usagePage(const Request& req, bool live) {
  views::UsagePage p;
  p.Tail = co_await userTail(req);
  p.WindowLabel = kDashboardWindowLabel;
  p.RefreshSeconds = co_await dashboardRefreshSeconds();
  p.UnityNote = kUnityNote;
  const auto [page, perPage] = pageParams(req);
  const auto* user = UserFrom(req);
  if (user == nullptr) {
    p.Error = AdminServerText();
    co_return p;
  }
  const std::optional<std::string> orgID = orgIDFromRequest(req);
  const sqlcgen::Time since = dashboardWindowStart(Now());

  // Without a ledger, or when the read fails, the balance texts keep their initial values and the
  // usage figures are still read.
  if (ledger_) {
    auto b = co_await ledger_->Balance(user->ID, orgID);
    if (b) {
      const BalanceFigure f = balanceFigure(b->Balance);
      p.Balance = creditText(b->Balance);
      p.BalanceUSD = f.USD;
      p.BalanceCompact = f.Short;
      p.BalanceFull = f.Full;
    } else {
      log_->Error("usage: baca saldo gagal", {{"err", b.error()}, {"user_id", user->ID}});
      p.Error = AdminServerText();
    }
  }

  // Without a workspace nothing is read: unscoped, these queries would sum
  // every workspace's usage.
  sqlcgen::UsageSummaryRow summary;
  std::vector<sqlcgen::UsageDailySeriesRow> series;
  const bool scoped = orgID.has_value();
  if (scoped) {
    const sqlcgen::UsageSummaryParams sp{.Since = since, .OrganizationID = orgID};
    auto s = co_await store_->Q().UsageSummary(sp);
    if (!s) {
      log_->Error("usage: ringkasan gagal", {{"err", s.error()}, {"user_id", user->ID}});
      p.Error = AdminServerText();
      co_return p;
    }
    summary = std::move(*s);
  }
  // Without a workspace the summary is still value-initialised, so the lines below show zeros and
  // HasData stays false.
  p.Requests = summary.Requests;
  p.TokensIn = summary.TokensIn;
  p.TokensOut = summary.TokensOut;
  // Cache tokens stay out of the sum: 100 in, 40 out and 500 read from cache give 140.
  p.TokensTotal = summary.TokensIn + summary.TokensOut;
  p.CacheRead = summary.CacheReadTokens;
  p.CacheWrite = summary.CacheWriteTokens;
  p.Streamed = summary.Streamed;
  p.Failures = summary.Failures;
  p.SingleCredit = creditText(summary.CreditsCharged);
  p.SingleCreditUSD = usdText(summary.CreditsCharged);
  p.SingleCreditCompact = p.SingleCreditUSD;
  p.SingleCreditFull = p.SingleCredit + " credit";
  p.CreditsCharged = p.SingleCredit;
  p.HasData = p.Requests > 0;
  // An average of zero leaves AvgDuration unset instead of showing "0 ms"; 812.6 becomes "813 ms".
  if (summary.AvgDurationMs.Sign() > 0) p.AvgDuration = summary.AvgDurationMs.Round(0).String() + " ms";

  if (live) co_return p;
  p.ChartHint = chartDaysHint(kSeriesDays);
  if (scoped) {
    const sqlcgen::UsageDailySeriesParams dp{
        .Since = since, .Limit = kSeriesDays, .OrganizationID = orgID, .Zone = std::string(displayZone().Name)};
    auto s = co_await store_->Q().UsageDailySeries(dp);
    if (s) {
      p.SeriesJSON = usageSeriesJSON(*s, kSeriesDays);
    } else {
      log_->Error("usage: seri harian gagal", {{"err", s.error()}, {"user_id", user->ID}});
    }
    const sqlcgen::UsageByModelParams mp{.Since = since, .Limit = 10, .OrganizationID = orgID};
    auto m = co_await store_->Q().UsageByModel(mp);
    if (m) {
      p.Models = usageModelRows(*m);
    } else {
      log_->Error("usage: agregat model gagal", {{"err", m.error()}, {"user_id", user->ID}});
    }

    // The count comes before the rows because both the page to show and the pager depend on it.
    // When it fails, the chart and model rows already gathered are still returned.
    auto total = co_await store_->Q().CountUsageByOrg(*orgID);
    if (!total) {
      log_->Error("usage: hitung riwayat gagal", {{"err", total.error()}, {"org_id", *orgID}});
      co_return p;
    }
    // From here on shown replaces the requested page, so the rows read and the page marked in the
    // pager are the same one.
    const int shown = orderByPages(page, perPage, *total);
    // Pages count from 1, so page 3 with 25 rows each skips 50. The product is computed in 64 bits
    // and narrowed afterwards, which keeps a large page number from overflowing int first.
    const sqlcgen::ListUsageByOrgDetailedParams lp{
        .OrganizationID = orgID,
        .Limit = safeconv::Int32(perPage),
        .Offset = safeconv::Int32(static_cast<std::int64_t>(shown - 1) * perPage)};
    auto rows = co_await store_->Q().ListUsageByOrgDetailed(lp);
    if (rows) {
      p.Rows = usageRowsView(*rows);
    } else {
      log_->Error("usage: riwayat gagal", {{"err", rows.error()}, {"org_id", *orgID}});
      p.Error = AdminServerText();
    }
    p.Pager = paginationFor(req, "/dashboard/usage", shown, perPage, *total);
  } else {
    // The chart still gets a payload for the same number of days, built from no rows.
    p.SeriesJSON = usageSeriesJSON({}, kSeriesDays);
  }
  co_return p;
}

Task<void> Handlers::handleDashboardUsage(Request& req, ResponseWriter& w) {
  const views::UsagePage p = co_await usagePage(req);
  render(req, w, [&](std::string& out) { views::DashboardUsage(views::Html(out), p); });
}

// Serves the refreshed fragment to htmx, which sends HX-Request: true. Anyone opening the address
// directly is sent to the full page with a 303, since the fragment is not a page by itself. The
// no-store header is set before the check so that it covers both answers.
Task<void> Handlers::handleDashboardUsageLive(Request& req, ResponseWriter& w) {
  w.Header().set(http::field::cache_control, "no-store");
  if (req.Header("HX-Request") != "true") {
    w.Header().set(http::field::location, "/dashboard/usage");
    w.WriteHeader(303);
    co_return;
  }
  const views::UsagePage p = co_await usagePage(req, true);
  render(req, w, [&](std::string& out) { views::UsageLive(views::Html(out), p); });
}

}  // namespace qv::web::dashboard
