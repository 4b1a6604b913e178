// The admin console's landing page at /admin with its live figure grid
// (/api/system/admin/summary), and the routes of the operations pages this
// file family serves (overview, metrics, live monitor).
#include <chrono>

#include "billing/money/money.hpp"
#include "web/kit/money_text.hpp"
#include "catalog/service/service.hpp"
#include "core/text.hpp"
#include "web/adminops/metrics.hpp"
#include "web/kit/usage_rows.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/display_time.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/adminops/adminops.hpp"
#include "httpapi/session.hpp"
#include "views/adminops/admin_overview.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"
#include "db/usage_days.hpp"

namespace qv::web::adminops {

// Deps arrives by value, so its parts are moved out of this object's own copy, while auth is
// copied. The catalog and pool may be null: adminBaseData and monitorPage test them before use.
Handlers::Handlers(Deps d)
    : PageKit(std::move(d.pages)),
      keys_(std::move(d.keys)),
      ledger_(std::move(d.ledger)),
      rate_(std::move(d.rate)),
      catalog_(std::move(d.catalog)),
      monitor_(std::move(d.monitor)),
      pool_(std::move(d.pool)),
      auth_(d.auth) {}

void Handlers::Mount(RouteGroup& admin) {
  mountAdminMetrics(admin);
  mountAdminOps(admin);
}

// Each page is registered next to the live route that refreshes part of it. The routes are bound
// to this object, so it must outlive them.
void Handlers::mountAdminMetrics(RouteGroup& admin) {
  admin.Get("/admin", Bind(this, &Handlers::handleAdmin));
  admin.Get("/api/system/admin/summary", Bind(this, &Handlers::handleAdminSummaryLive));
  admin.Get("/admin/metrics", Bind(this, &Handlers::handleAdminMetrics));
  admin.Get("/api/system/admin/metrics", Bind(this, &Handlers::handleAdminMetricsLive));
  admin.Get("/admin/monitor", Bind(this, &Handlers::handleAdminMonitor));
  admin.Get("/api/system/admin/live", Bind(this, &Handlers::handleAdminLive));
}

// Gathers the signed-in user and the platform totals. It has to run before adminOverviewData,
// whose user and account cards read these counts. A count that can't be read keeps its default and
// doesn't stop the page.
Task<views::AdminData> Handlers::adminBaseData(const Request& req) {
  views::AdminData d;
  d.DevBypass = devBypassOn();
  if (const auto* user = UserFrom(req)) {
    d.Email = user->Email;
    d.Role = std::string(sqlcgen::ToString(user->Role));
    d.Name = derefOr(user->Name, "");
    // A missing name and an empty stored name both end up as the same placeholder.
    if (d.Name.empty()) d.Name = "\xE2\x80\x94";
  }
  if (auto n = co_await store_->Q().CountUsers()) d.TotalUsers = *n;
  if (auto n = co_await store_->Q().CountActiveUsers()) d.ActiveUsers = *n;
  // Without a catalog the four model and account figures keep their defaults, and nothing is
  // logged.
  if (catalog_) {
    auto s = co_await catalog_->Stats();
    if (s) {
      d.TotalModels = s->Models;
      d.ActiveModels = s->ActiveModels;
      d.TotalAccounts = s->Accounts;
      d.ActiveAccounts = s->ActiveAccounts;
    } else {
      log_->Error("admin: statistik katalog gagal", {{"err", s.error()}});
    }
  }
  co_return d;
}

// Takes the base data by value, adds the overview's figures and returns it. With cards_only it
// stops after the stat cards, which spares the polled live part the chart and table queries.
Task<views::AdminData> Handlers::adminOverviewData(const Request& req, views::AdminData d, bool cards_only) {
  (void)req;
  d.WindowLabel = "24 jam terakhir";
  d.RefreshSeconds = co_await dashboardRefreshSeconds();
  const auto& q = store_->Q();
  // One clock reading serves both the window start and the chart, so they can't fall on different
  // days within a request.
  const sqlcgen::Time now = Now();
  // The overview always covers the last 24 hours, whatever the query says.
  const sqlcgen::Time since = resolveMetricWindow("24h", now).Since;

  // Runs ahead of the usage queries on every call, the live refresh included. A failure is only a
  // warning, and the page goes on with what the queries return.
  if (auto r = co_await db::RollUpUsageDays(*store_); !r) {
    log_->Warn("admin overview: rekap harian gagal", {{"err", r.error()}});
  }
  // A failed summary costs all the cards, even those built from the base counts, and sets the page
  // error. The chart and tables below are still attempted.
  auto summary = co_await q.PlatformUsageSummary(since);
  if (!summary) {
    log_->Error("admin overview: ringkasan gagal", {{"err", summary.error()}});
    d.Error = std::string(lookupMessage(adminErrors(), codes::Server));
  } else {
    const auto& s = *summary;
    d.Stats.push_back({.Label = "Request",
                       .Value = intText(s.Requests),
                       .Hint = d.WindowLabel,
                       .Number = static_cast<double>(s.Requests)});
    // The card shows the short form and carries the full one beside it; the hint restates the same
    // credits in dollars.
    const BalanceFigure used = balanceFigure(s.CreditsCharged);
    d.Stats.push_back({.Label = "Credit terpakai",
                       .Value = used.Short,
                       .Hint = "setara " + usdText(s.CreditsCharged),
                       .ValueFull = used.Full});
    // This card and the next come from adminBaseData and are not limited to the 24-hour window, so
    // their hint gives the total instead of the window label. With 40 active of 120 users it reads
    // "dari 120 pengguna".
    d.Stats.push_back({.Label = "Pengguna aktif",
                       .Value = intText(d.ActiveUsers),
                       .Hint = "dari " + intText(d.TotalUsers) + " pengguna",
                       .Number = static_cast<double>(d.ActiveUsers)});
    d.Stats.push_back({.Label = "Akun AI aktif",
                       .Value = intText(d.ActiveAccounts),
                       .Hint = "dari " + intText(d.TotalAccounts) + " akun",
                       .Number = static_cast<double>(d.ActiveAccounts)});
    // Shown only when something failed, so the grid has four cards on a clean day and five
    // otherwise.
    if (s.Failures > 0) {
      d.Stats.push_back({.Label = "Kegagalan",
                         .Value = intText(s.Failures),
                         .Hint = "outcome non-sukses",
                         .Tone = "warn",
                         .Number = static_cast<double>(s.Failures)});
    }
  }

  if (cards_only) co_return d;
  d.ChartHint = chartDaysHint(kSeriesDays);

  // The hint, the row limit and the JSON builder share kSeriesDays and must stay equal, or the
  // chart would cover a different span than its text says. Days are cut in the display zone.
  const sqlcgen::PlatformUsageDailySeriesParams sp{.Limit = kSeriesDays, .Zone = std::string(displayZone().Name)};
  auto series = co_await q.PlatformUsageDailySeries(sp);
  if (series) {
    d.SeriesJSON = platformUsageSeriesJSON(*series, kSeriesDays, now);
  } else {
    log_->Error("admin overview: seri gagal", {{"err", series.error()}});
  }

  // Incidents and sales share the 24-hour start, while violations are simply the 10 latest rows,
  // whatever their age. A failed query leaves its table empty without a log line.
  const sqlcgen::ModelIncidentsParams ip{.Since = since, .Limit = 8};
  if (auto rows = co_await q.ModelIncidents(ip)) d.Incidents = incidentRows(*rows);
  if (auto rows = co_await q.ListRecentViolations(10)) d.Violations = violationRowsView(*rows);
  if (auto rows = co_await q.SalesByStatusCurrency(since)) d.Sales = salesRows(*rows);
  co_return d;
}

Task<void> Handlers::handleAdmin(Request& req, ResponseWriter& w) {
  views::AdminData base = co_await adminBaseData(req);
  views::AdminData d = co_await adminOverviewData(req, std::move(base));
  // Must follow adminOverviewData, which may have set the error passed in here.
  d.Error = adminError(req, d.Error);
  render(req, w, [&](std::string& out) { views::AdminIndex(views::Html(out), d); });
}

// Serves the card grid to HTMX requests. Anyone opening the address directly is sent to the full
// page with a 303, before any query runs.
Task<void> Handlers::handleAdminSummaryLive(Request& req, ResponseWriter& w) {
  if (req.Header("HX-Request") != "true") {
    w.Header().set(http::field::location, "/admin");
    w.WriteHeader(303);
    co_return;
  }
  views::AdminData base = co_await adminBaseData(req);
  const views::AdminData d = co_await adminOverviewData(req, std::move(base), true);
  render(req, w, [&](std::string& out) { views::AdminLive(views::Html(out), d); });
}

}  // namespace qv::web::adminops
