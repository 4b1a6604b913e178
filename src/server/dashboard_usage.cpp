// The usage page at /dashboard/usage with its live part
// (/api/system/dashboard/usage), the daily chart payload and the display
// rows of the usage tables.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include "billing/ledger.hpp"
#include "billing/money/money.hpp"
#include "server/dashboard.hpp"
#include "server/messages.hpp"
#include "server/page_helpers.hpp"
#include "server/server.hpp"
#include "httpapi/session.hpp"
#include "platform/json/json.hpp"
#include "platform/safeconv/safeconv.hpp"
#include "views/format.hpp"
#include "views/usage_page.hpp"

namespace qv::httpapi {
namespace {

constexpr std::string_view kUnityNote =
    "Token input dan output berasal dari permintaan yang sama, jadi ditampilkan sebagai satu kesatuan (in/out), "
    "bukan dua angka terpisah. Credit dihitung dari keduanya sekaligus.";
// Serves both as the row limit of the daily query and as the number of days charted; the two have
// to stay equal for each charted day to be able to have its row.
constexpr int kSeriesDays = 14;

sqlcgen::Time Now() { return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

// The general text shown to the user; the actual error goes to the log only.
std::string ServerError() { return std::string(lookupMessage(adminErrors(), "server")); }

std::string MsText(std::optional<std::int32_t> ms) {
  // A missing, zero or negative duration gives empty text instead of "0 ms".
  if (!ms || *ms <= 0) return "";
  return std::to_string(*ms) + " ms";
}

}  // namespace

std::string chartDayLabel(std::chrono::sys_days day) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day ymd{day};
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u ", static_cast<unsigned>(ymd.day()));
  // Months count from 1 and the array from 0, hence the subtraction: 5 March gives "05 " and index
  // 2, so "05 Mar".
  return std::string(buf) + std::string(kMonths[static_cast<unsigned>(ymd.month()) - 1]);
}

// Builds three arrays that match index by index, one entry per day, oldest first and ending today.
// The days come from the calendar and not from the rows, so a day without usage shows as 0 instead
// of vanishing. With n = 3 on 10 March the labels are 08, 09 and 10 Mar.
std::string usageSeriesJSON(std::span<const sqlcgen::UsageDailySeriesRow> rows, int n, sqlcgen::Time now) {
  std::map<std::chrono::sys_days, const sqlcgen::UsageDailySeriesRow*> byDay;
  // Times are cut to the UTC day so that they match the keys looked up below. If two rows fall on
  // one day, emplace keeps the first. The map points into rows, which must stay in place during
  // the call.
  for (const auto& r : rows) byDay.emplace(std::chrono::floor<std::chrono::days>(r.Day), &r);
  const auto today = std::chrono::floor<std::chrono::days>(now);

  std::vector<std::chrono::sys_days> days;
  for (int i = n - 1; i >= 0; --i) days.push_back(today - std::chrono::days(i));

  std::string out;
  json::Writer wr(out);
  wr.BeginObject();
  wr.Key("labels");
  wr.BeginArray();
  for (const auto day : days) wr.String(chartDayLabel(day));
  wr.EndArray();
  wr.Key("series");
  wr.BeginArray();
  for (const auto day : days) {
    const auto it = byDay.find(day);
    // Charged credits are converted to dollars here, so the chart's money axis is in USD.
    wr.Double(it == byDay.end() ? 0.0 : money::CreditToUSD(it->second->CreditsCharged).ToDouble());
  }
  wr.EndArray();
  wr.Key("tokens");
  wr.BeginArray();
  for (const auto day : days) {
    const auto it = byDay.find(day);
    wr.Double(it == byDay.end() ? 0.0 : static_cast<double>(it->second->Tokens));
  }
  wr.EndArray();
  wr.EndObject();
  // A writer error discards the partial text for a complete object with empty arrays, so the
  // reader still gets valid JSON.
  if (wr.error()) return R"({"labels":[],"series":[],"tokens":[]})";
  return out;
}

std::string usageSeriesJSON(std::span<const sqlcgen::UsageDailySeriesRow> rows, int n) {
  return usageSeriesJSON(rows, n, Now());
}

std::vector<views::UsageRow> usageRowsView(std::span<const sqlcgen::ListUsageByOrgDetailedRow> rows) {
  std::vector<views::UsageRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    views::UsageRow v;
    v.ID = r.ID;
    v.RequestID = r.RequestID;
    v.CreatedAt = formatClock(r.CreatedAt);
    v.ModelSlug = r.ModelSlug;
    v.ModelName = r.ModelDisplayName;
    v.Icon = derefOr(r.ModelIcon, "");
    v.AccountName = derefOr(r.AccountName, "");
    v.TokensIn = r.TokensIn;
    v.TokensOut = r.TokensOut;
    v.Credits = money::FormatCreditSummary(r.CreditsCharged);
    v.CreditsUSD = money::FormatUSD(r.CreditsCharged);
    v.Streamed = r.Streamed;
    v.BillingMode = std::string(sqlcgen::ToString(r.BillingMode));
    // The label is looked up from the text set just above, so the two lines cannot change places;
    // the same holds for Outcome.
    v.ModeLabel = views::LabelBillingMode(v.BillingMode);
    v.Outcome = std::string(sqlcgen::ToString(r.Outcome));
    v.OutcomeLabel = views::LabelOutcome(v.Outcome);
    v.Duration = MsText(r.DurationMs);
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<views::UsageModelRow> usageModelRows(std::span<const sqlcgen::UsageByModelRow> rows) {
  // Shares are relative to the rows passed in, not to all usage: rows of 30 and 10 credits give
  // 75.0% and 25.0%.
  double total = 0;
  for (const auto& r : rows) total += r.CreditsCharged.ToDouble();
  std::vector<views::UsageModelRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    views::UsageModelRow v;
    v.ID = r.ID;
    v.Slug = r.Slug;
    v.DisplayName = r.DisplayName;
    v.Icon = derefOr(r.Icon, "");
    v.Requests = r.Requests;
    v.TokensIn = r.TokensIn;
    v.TokensOut = r.TokensOut;
    v.Credits = money::FormatCreditSummary(r.CreditsCharged);
    v.CreditsUSD = money::FormatUSD(r.CreditsCharged);
    v.Failures = r.Failures;
    // When nothing was charged Share stays empty, which also avoids dividing by zero.
    if (total > 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f%%", r.CreditsCharged.ToDouble() / total * 100);
      v.Share = buf;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Gathers the page in stages: frame, balance, summary, then chart, models and history. A stage
// that fails may return early, so callers get a partly filled page rather than an error and must
// render it as it is.
Task<views::UsagePage> Server::usagePage(const Request& req, bool live) {
  views::UsagePage p;
  p.Tail = co_await userTail(req);
  p.WindowLabel = kDashboardWindowLabel;
  p.RefreshSeconds = co_await dashboardRefreshSeconds();
  p.UnityNote = kUnityNote;
  const auto [page, perPage] = pageParams(req);
  const auto* user = UserFrom(req);
  if (user == nullptr) {
    p.Error = ServerError();
    co_return p;
  }
  const std::optional<std::string> orgID = orgIDFromRequest(req);
  // One start time is shared by the summary, the chart and the model table so they cover the same
  // window; the history below is not limited by it.
  const sqlcgen::Time since = dashboardWindowStart(Now());

  // A failed balance sets the error but does not stop the page, since the usage figures do not
  // depend on it.
  if (ledger_) {
    auto b = co_await ledger_->Balance(user->ID, orgID);
    if (b) {
      p.Balance = money::FormatCreditTrim(b->Balance);
      p.BalanceUSD = money::FormatUSD(b->Balance);
      p.BalanceCompact = money::FormatCreditCompact(b->Balance);
      p.BalanceFull = p.Balance;
    } else {
      log_->Error("usage: baca saldo gagal", {{"err", b.error()}, {"user_id", user->ID}});
      p.Error = ServerError();
    }
  }

  // Without a workspace nothing is read: unscoped, these queries would sum
  // every workspace's usage.
  sqlcgen::UsageSummaryRow summary;
  std::vector<sqlcgen::UsageDailySeriesRow> series;
  const bool scoped = orgID && store_;
  if (scoped) {
    const sqlcgen::UsageSummaryParams sp{.Since = since, .OrganizationID = orgID};
    auto s = co_await store_->Q().UsageSummary(sp);
    if (!s) {
      log_->Error("usage: ringkasan gagal", {{"err", s.error()}, {"user_id", user->ID}});
      p.Error = ServerError();
      // Stops here, because going on would show the untouched summary as if it were real usage.
      co_return p;
    }
    summary = std::move(*s);
  }
  p.Requests = summary.Requests;
  p.TokensIn = summary.TokensIn;
  p.TokensOut = summary.TokensOut;
  // Cache reads and writes are reported apart and are not added to this total.
  p.TokensTotal = summary.TokensIn + summary.TokensOut;
  p.CacheRead = summary.CacheReadTokens;
  p.CacheWrite = summary.CacheWriteTokens;
  p.Streamed = summary.Streamed;
  p.Failures = summary.Failures;
  p.SingleCredit = money::FormatCreditTrim(summary.CreditsCharged);
  p.SingleCreditUSD = money::FormatUSD(summary.CreditsCharged);
  p.SingleCreditCompact = money::FormatCreditCompact(summary.CreditsCharged);
  p.SingleCreditFull = p.SingleCredit;
  p.CreditsCharged = p.SingleCredit;
  p.HasData = p.Requests > 0;
  // A zero average leaves the field empty; otherwise it is rounded to whole milliseconds, so
  // 1234.6 shows as 1235 ms.
  if (summary.AvgDurationMs.Sign() > 0) p.AvgDuration = summary.AvgDurationMs.Round(0).String() + " ms";

  // The live part needs only the figures above, so each refresh skips the chart, model and history
  // queries.
  if (live) co_return p;
  if (scoped) {
    const sqlcgen::UsageDailySeriesParams dp{.Since = since, .Limit = kSeriesDays, .OrganizationID = orgID};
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

    // orgID has a value here because scoped requires one. The count comes first, as the page to
    // show is worked out from it.
    auto total = co_await store_->Q().CountUsageByOrg(*orgID);
    if (!total) {
      log_->Error("usage: hitung riwayat gagal", {{"err", total.error()}, {"org_id", *orgID}});
      co_return p;
    }
    // From here on shown replaces the requested page, in both the offset and the pager, so the
    // rows and the marked page agree.
    const int shown = orderByPages(page, perPage, *total);
    const sqlcgen::ListUsageByOrgDetailedParams lp{
        .OrganizationID = orgID,
        .Limit = safeconv::Int32(perPage),
        .Offset = safeconv::Int32(static_cast<std::int64_t>(shown - 1) * perPage)};
    auto rows = co_await store_->Q().ListUsageByOrgDetailed(lp);
    if (rows) {
      p.Rows = usageRowsView(*rows);
    } else {
      log_->Error("usage: riwayat gagal", {{"err", rows.error()}, {"org_id", *orgID}});
      p.Error = ServerError();
    }
    p.Pager = paginationFor(req, "/dashboard/usage", shown, perPage, *total);
  } else {
    // Without a workspace the chart still gets its full run of days, each at zero.
    p.SeriesJSON = usageSeriesJSON({}, kSeriesDays);
  }
  co_return p;
}

Task<void> Server::handleDashboardUsage(Request& req, ResponseWriter& w) {
  const views::UsagePage p = co_await usagePage(req);
  render(req, w, [&](std::string& out) { views::DashboardUsage(views::Html(out), p); });
}

Task<void> Server::handleDashboardUsageLive(Request& req, ResponseWriter& w) {
  // Set before the branch so that the redirect carries it as well as the fragment.
  w.Header().set(http::field::cache_control, "no-store");
  // Without the htmx header the address was opened directly, so the caller is sent to the full
  // page instead of a bare fragment.
  if (req.Header("HX-Request") != "true") {
    w.Header().set(http::field::location, "/dashboard/usage");
    w.WriteHeader(303);
    co_return;
  }
  const views::UsagePage p = co_await usagePage(req, true);
  render(req, w, [&](std::string& out) { views::UsageLive(views::Html(out), p); });
}

}  // namespace qv::httpapi
