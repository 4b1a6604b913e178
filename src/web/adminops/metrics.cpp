// The platform metrics page at /admin/metrics with its live figure grid
// (/api/system/admin/metrics), and the display rows that the overview and
// the metrics page share.
#include "web/adminops/metrics.hpp"
#include "web/kit/money_text.hpp"

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>

#include "billing/money/money.hpp"
#include "constants/constants.hpp"
#include "core/text.hpp"
#include "web/kit/usage_rows.hpp"
#include "web/kit/messages.hpp"
#include "web/kit/display_time.hpp"
#include "web/kit/page_helpers.hpp"
#include "web/adminops/adminops.hpp"
#include "platform/json/json.hpp"
#include "views/adminops/admin_metrics.hpp"
#include "views/format.hpp"
#include "platform/logger/logger.hpp"
#include "db/store.hpp"
#include "db/usage_days.hpp"

namespace qv::web::adminops {
namespace {

// Turns usage, sales and violation rows from the database into display rows, cards and chart JSON.
// The window is resolved once per request, and its start time bounds the cards and most tables
// alike. The row builders touch no database, while metricsPage and metricsTables run the queries
// and hand them the results. The full page and the live grid both go through metricsPage, so their
// cards follow the same calculations. A failed summary ends the page early with an error; other
// failed reads leave out only what depended on them.
constexpr std::string_view kMarginNote =
    "Biaya upstream adalah estimasi dari konfigurasi admin (aiUpstreamCostPercent), bukan tagihan asli penyedia.";


std::string ServerError() { return std::string(lookupMessage(adminErrors(), codes::Server)); }

// now moved back by days calendar days at the same local clock time.
sqlcgen::Time DaysBefore(sqlcgen::Time now, int days) {
  // time_t is counted in whole seconds here, so the fraction is split off and added back at the
  // end. floor rounds down for times before 1970 too, which keeps that fraction from being
  // negative.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&t, &tm);
  // The day may drop to zero or below; mktime normalises it. 3 March less 7 days gives day -4,
  // which becomes 24 February in a common year.
  tm.tm_mday -= days;
  // Lets mktime work out whether daylight saving applies on the target day. Keeping today's flag
  // would shift the clock time by an hour when a change lies between the two dates.
  tm.tm_isdst = -1;
  const std::time_t back = std::mktime(&tm);
  // When mktime cannot represent the date, days of exactly 24 hours are subtracted instead, so a
  // usable start time still comes back.
  if (back == static_cast<std::time_t>(-1)) return now - std::chrono::days(days);
  return sqlcgen::Time(std::chrono::seconds(back)) + (now - secs);
}

}  // namespace

// Case and surrounding blanks are ignored, so " 7D " selects seven days; an empty or unknown value
// keeps the 24-hour window. The key returned is one of four fixed words, never the text of the
// request.
MetricWindow resolveMetricWindow(std::string_view value, sqlcgen::Time now) {
  const std::string key = ToLowerASCII(TrimSpace(value));
  MetricWindow w{"24h", "24 jam terakhir", 1, {}};
  if (key == "7d") {
    w = {"7d", "7 hari terakhir", 7, {}};
  } else if (key == "14d") {
    w = {"14d", "14 hari terakhir", 14, {}};
  } else if (key == "30d") {
    w = {"30d", "30 hari terakhir", 30, {}};
  }
  // Set last, because each assignment above replaces the whole struct and leaves Since empty.
  w.Since = DaysBefore(now, w.Days);
  return w;
}

MetricWindow resolveMetricWindow(const Request& req) { return resolveMetricWindow(req.Query("window"), Now()); }

// Draws n days, oldest first and ending today: with n = 14, i runs from 13 down to 0. Rows outside
// that range are ignored, and an n of 0 gives empty arrays.
std::string salesSeriesJSON(std::span<const sqlcgen::SalesDailySeriesRow> rows, int n, sqlcgen::Time now) {
  std::map<std::chrono::sys_days, std::int64_t> byDay;
  // Counts are added up, since several rows may fall on the same display day.
  for (const auto& r : rows) byDay[displayDay(r.Day)] += r.Count;
  const auto today = displayDay(now);

  std::string out;
  qv::json::Writer wr(out);
  wr.BeginObject();
  wr.Key("labels");
  wr.BeginArray();
  for (int i = n - 1; i >= 0; --i) wr.String(chartDayLabel(today - std::chrono::days(i)));
  wr.EndArray();
  wr.Key("series");
  wr.BeginArray();
  for (int i = n - 1; i >= 0; --i) {
    const auto it = byDay.find(today - std::chrono::days(i));
    // A day without sales is written as 0, not skipped: the series must have one value for each
    // label, or later points would slide onto the wrong day.
    wr.Int(it == byDay.end() ? 0 : it->second);
  }
  wr.EndArray();
  // Sales have no token figures; the key is still written so that the object has the same shape as
  // the fallback below.
  wr.Key("tokens");
  wr.BeginArray();
  wr.EndArray();
  wr.EndObject();
  // Drops the half-written text after a writer error and returns an empty chart that still parses.
  if (wr.error()) return R"({"labels":[],"series":[],"tokens":[]})";
  return out;
}

std::string salesSeriesJSON(std::span<const sqlcgen::SalesDailySeriesRow> rows, int n) {
  return salesSeriesJSON(rows, n, Now());
}

std::string avgMs(const decimal::Decimal& ms) {
  if (ms.Sign() <= 0) return "";
  const double v = ms.ToDouble() + 0.5;
  return intText(static_cast<std::int64_t>(v)) + " ms";
}

// A status without a label here is shown by its stored name, so a new one is visible before it is
// translated.
std::string accountStatusLabel(std::string_view status) {
  if (status == "ACTIVE") return "Aktif";
  if (status == "DISABLED") return "Nonaktif";
  return std::string(status);
}

// The type leads when there is one: type "timeout" with code "504" gives "timeout · 504". Without
// a type the code stands alone, and with neither a fixed text fills the cell.
std::string errorTypeLabel(std::string_view type, std::string_view code) {
  if (!type.empty()) return std::string(type) + " · " + std::string(code);
  if (code.empty()) return "Tanpa kode";
  return std::string(code);
}

std::string violationToneText(std::int64_t count) { return count != 0 ? "warn" : "ok"; }

std::string tierText(std::int16_t tier) { return std::to_string(tier); }

// A negative setting counts as 0, so the cost cannot fall below zero and push the margin above the
// credits charged. There is no upper limit: above 100 the margin turns negative.
int upstreamPercent(int stored) { return stored < 0 ? 0 : stored; }

// Expects the percentage after upstreamPercent. 250 credits at 20 percent give 5000 / 100 = 50,
// which leaves a margin of 200.
decimal::Decimal upstreamCost(const decimal::Decimal& credits, int percent) {
  return (credits * decimal::Decimal::FromInt(percent)).Div(decimal::Decimal::FromInt(100));
}

// The raw outcome is kept beside its label, so a view can choose by the stored value and print the
// translated one.
std::vector<views::IncidentRow> incidentRows(std::span<const sqlcgen::ModelIncidentsRow> rows) {
  std::vector<views::IncidentRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    const std::string outcome(sqlcgen::ToString(r.Outcome));
    out.push_back({.ModelSlug = r.ModelSlug,
                   .DisplayName = r.DisplayName,
                   .Outcome = outcome,
                   .OutcomeLabel = views::LabelOutcome(outcome),
                   .Count = r.Count,
                   .Failovers = r.Failovers,
                   .LastSeen = formatClock(r.LastSeen)});
  }
  return out;
}

std::vector<views::ViolationRow> violationRowsView(std::span<const sqlcgen::ListRecentViolationsRow> rows) {
  std::vector<views::ViolationRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({.ID = r.ID,
                   .UserID = r.UserID,
                   .UserEmail = r.UserEmail,
                   .UserName = derefOr(r.UserName, "\xE2\x80\x94"),
                   .KeyName = derefOr(r.KeyName, "kunci dihapus"),
                   .Tier = tierText(r.Tier),
                   .LimitPerMinute = r.LimitPerMinute,
                   .WindowCount = r.WindowCount,
                   .CooldownSeconds = r.CooldownSeconds,
                   .CooldownUntil = formatClock(r.CooldownUntil),
                   .Origin = r.Origin,
                   .OriginLabel = views::LabelOrigin(r.Origin),
                   .CreatedAt = formatClock(r.CreatedAt)});
  }
  return out;
}

// Keeps one row for each row of the query, by status and currency. Amounts in different currencies
// are not added together.
std::vector<views::SalesRow> salesRows(std::span<const sqlcgen::SalesByStatusCurrencyRow> rows) {
  std::vector<views::SalesRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    const std::string status(sqlcgen::ToString(r.Status));
    std::string net = formatAmount(r.Net, r.Currency);
    // Built before net is moved into the row below; after the move its content could no longer be
    // relied on.
    std::string label = net + " " + r.Currency;
    out.push_back({.Currency = r.Currency,
                   .Status = status,
                   .StatusLabel = views::txStatusLabel(status),
                   .Count = r.Count,
                   .Net = std::move(net),
                   .NetLabel = std::move(label)});
  }
  return out;
}

std::vector<views::ApiErrorRow> apiErrorRows(std::span<const sqlcgen::ApiErrorsByModelRow> rows) {
  std::vector<views::ApiErrorRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({.ModelSlug = r.ModelSlug,
                   .ErrorCode = r.ErrorCode,
                   .ErrorType = r.ErrorType,
                   .Label = errorTypeLabel(r.ErrorType, r.ErrorCode),
                   .Count = r.Count,
                   .LastSeen = formatClock(r.LastSeen)});
  }
  return out;
}

std::vector<views::ViolationTierRow> violationTierRows(std::span<const sqlcgen::ViolationsByTierRow> rows) {
  std::vector<views::ViolationTierRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // The label is made from the tier text first, as that text is moved into the row afterwards.
    std::string tier = tierText(r.Tier);
    std::string label = views::LabelViolationTier(tier);
    out.push_back({.Tier = std::move(tier), .Label = std::move(label), .Count = r.Count, .Users = r.Users});
  }
  return out;
}

// Cost and margin are estimates from the one percentage, applied to every account alike. An
// account charged 1000 credits at 20 percent shows a cost of 200 and a margin of 800. percent must
// already be clamped by upstreamPercent, as metricsPage does.
std::vector<views::AccountUsageRow> accountUsageRows(std::span<const sqlcgen::UsageByAccountRow> rows, int percent) {
  std::vector<views::AccountUsageRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    const decimal::Decimal cost = upstreamCost(r.CreditsCharged, percent);
    const decimal::Decimal margin = r.CreditsCharged - cost;
    const std::string status(sqlcgen::ToString(r.Status));
    out.push_back({.ID = r.ID,
                   .Name = r.Name,
                   .Architecture = r.WireFormat,
                   .Icon = derefOr(r.Icon, ""),
                   .Status = status,
                   .StatusLabel = accountStatusLabel(status),
                   .Requests = r.Requests,
                   .TokensIn = r.TokensIn,
                   .TokensOut = r.TokensOut,
                   .Credits = creditText(r.CreditsCharged),
                   .CreditsUSD = usdText(r.CreditsCharged),
                   .Cost = creditText(cost),
                   .CostUSD = usdText(cost),
                   .Margin = creditText(margin),
                   .MarginUSD = usdText(margin),
                   .Failures = r.Failures,
                   .ByokRequests = r.ByokRequests,
                   .AvgDuration = avgMs(r.AvgDurationMs)});
  }
  return out;
}

std::vector<views::TopUserRow> topUserRows(std::span<const sqlcgen::TopUsersByUsageRow> rows) {
  std::vector<views::TopUserRow> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({.ID = r.ID,
                   .Email = r.Email,
                   .Name = derefOr(r.Name, "\xE2\x80\x94"),
                   .RoleLabel = views::LabelRole(sqlcgen::ToString(r.Role)),
                   .Requests = r.Requests,
                   .Tokens = r.TokensIn + r.TokensOut,
                   .Credits = creditText(r.CreditsCharged),
                   .CreditsUSD = usdText(r.CreditsCharged)});
  }
  return out;
}

// Runs its reads one after another, and each fills its own field or is logged. None of them sets
// p.Error, so one failed table leaves the others and the cards in place. p is held by reference
// across the awaits, so the caller must keep it alive until this task ends.
Task<void> Handlers::metricsTables(views::AdminMetricsPage& p, sqlcgen::Time since, int percent) {
  const auto& q = store_->Q();
  {
    const sqlcgen::TopUsersByUsageParams a{.Since = since, .Limit = 10};
    auto rows = co_await q.TopUsersByUsage(a);
    if (rows) {
      p.TopUsers = topUserRows(*rows);
    } else {
      log_->Error("metrics: pengguna teratas gagal", {{"err", rows.error()}});
    }
  }
  {
    // The charts draw the last kSeriesDays days whatever the window of
    // the figures.
    p.ChartHint = chartDaysHint(kSeriesDays);
    // The zone goes to the database so that its days are cut in the display zone, the same one the
    // page shows.
    const sqlcgen::PlatformUsageDailySeriesParams a{.Limit = kSeriesDays, .Zone = std::string(displayZone().Name)};
    auto rows = co_await q.PlatformUsageDailySeries(a);
    if (rows) {
      p.UsageSeriesJSON = platformUsageSeriesJSON(*rows, kSeriesDays);
    } else {
      log_->Error("metrics: seri pemakaian gagal", {{"err", rows.error()}});
    }
  }
  {
    const sqlcgen::ModelIncidentsParams a{.Since = since, .Limit = 12};
    auto rows = co_await q.ModelIncidents(a);
    if (rows) {
      p.Incidents = incidentRows(*rows);
    } else {
      log_->Error("metrics: insiden model gagal", {{"err", rows.error()}});
    }
  }
  {
    // Takes only a row limit and no start time, so this list does not follow the chosen window as
    // the tier table further down does.
    auto rows = co_await q.ListRecentViolations(20);
    if (rows) {
      p.Violations = violationRowsView(*rows);
    } else {
      log_->Error("metrics: pelanggaran terbaru gagal", {{"err", rows.error()}});
    }
  }
  {
    const sqlcgen::PlatformUsageByModelParams a{.Since = since, .Limit = 12};
    auto rows = co_await q.PlatformUsageByModel(a);
    if (rows) {
      p.Models = usageModelRows(*rows);
    } else {
      log_->Error("metrics: agregat model gagal", {{"err", rows.error()}});
    }
  }
  {
    const sqlcgen::UsageByAccountParams a{.Since = since, .Limit = 30};
    auto rows = co_await q.UsageByAccount(a);
    if (rows) {
      // Uses the same percentage as the cost and margin cards, so the table and the cards rest on
      // one estimate.
      p.Accounts = accountUsageRows(*rows, percent);
    } else {
      log_->Error("metrics: agregat akun gagal", {{"err", rows.error()}});
    }
  }
  {
    const sqlcgen::ApiErrorsByModelParams a{.Since = since, .Limit = 12};
    auto rows = co_await q.ApiErrorsByModel(a);
    if (rows) {
      p.ApiErrors = apiErrorRows(*rows);
    } else {
      log_->Error("metrics: galat API gagal", {{"err", rows.error()}});
    }
  }
  {
    auto rows = co_await q.ViolationsByTier(since);
    if (rows) {
      p.ViolationTiers = violationTierRows(*rows);
    } else {
      log_->Error("metrics: pelanggaran per tingkat gagal", {{"err", rows.error()}});
    }
  }
}

// The order of the pushes into p.Stats is the order of the cards. cards_only skips the tables and
// both charts but not the sales rows, because the last card is counted from them.
Task<views::AdminMetricsPage> Handlers::metricsPage(const Request& req, bool cards_only) {
  views::AdminMetricsPage p;
  Tail tail = opsTail(req);
  p.Header = std::move(tail.Header);
  p.Error = std::move(tail.Error);
  p.RefreshSeconds = co_await dashboardRefreshSeconds();
  const MetricWindow win = resolveMetricWindow(req);
  p.WindowKey = win.Key;
  p.WindowLabel = win.Label;
  // Falls back to 20 percent when nothing usable is configured; the clamped result serves the
  // cards, the hint and the account table.
  const int percent = upstreamPercent(co_await systemConfigInt(constants::KeyAIUpstreamCostPercent, 20));
  p.UpstreamPercent = std::to_string(percent) + "%";
  p.MarginNote = kMarginNote;
  const auto& q = store_->Q();
  // One start time for the cards and the windowed tables, so figures side by side cover the same
  // span.
  const sqlcgen::Time since = win.Since;

  // The usage figures read closed days from the daily tables; a failed
  // roll-up leaves more rows to read, never a wrong figure.
  if (auto r = co_await db::RollUpUsageDays(*store_); !r) {
    log_->Warn("metrics: rekap harian gagal", {{"err", r.error()}});
  }
  // The one read the page cannot do without: credits, cost and margin all come from it. On failure
  // the page returns with the error and without any cards.
  auto summary = co_await q.PlatformUsageSummary(since);
  if (!summary) {
    log_->Error("metrics: ringkasan gagal", {{"err", summary.error()}});
    p.Error = ServerError();
    co_return p;
  }
  const decimal::Decimal credits = summary->CreditsCharged;
  const decimal::Decimal cost = upstreamCost(credits, percent);
  const decimal::Decimal margin = credits - cost;
  p.Stats.push_back({.Label = "Request", .Value = intText(summary->Requests), .Hint = p.WindowLabel});
  // In credit, like the users' own figures; the dollars beside the cost
  // and margin cards under it.
  const BalanceFigure used = balanceFigure(credits);
  // The card shows the short figure and carries the full one beside it, so shortening loses
  // nothing.
  p.Stats.push_back({.Label = "Credit terpakai",
                     .Value = used.Short,
                     .Hint = "setara " + usdText(credits),
                     .ValueFull = used.Full});
  p.Stats.push_back({.Label = "Estimasi biaya upstream",
                     .Value = usdText(cost),
                     .Hint = p.UpstreamPercent + " terkonfigurasi"});
  p.Stats.push_back({.Label = "Estimasi margin",
                     .Value = usdText(margin),
                     .Hint = "credit \xE2\x88\x92 biaya",
                     .Tone = "accent"});

  // The live part shows only the figure cards, so it reads only what
  // they need.
  if (!cards_only) co_await metricsTables(p, since, percent);
  // A failed count leaves the card out; a zero in its place would read as a window without
  // violations.
  if (auto n = co_await q.CountViolationsSince(since)) {
    p.Stats.push_back({.Label = "Pelanggaran laju",
                       .Value = intText(*n),
                       .Hint = p.WindowLabel,
                       .Tone = violationToneText(*n)});
  }
  {
    // Also read for the live grid, where no sales table is drawn, since the success card below
    // sums these rows.
    auto rows = co_await q.SalesByStatusCurrency(since);
    if (rows) {
      p.Sales = salesRows(*rows);
    } else {
      log_->Error("metrics: penjualan gagal", {{"err", rows.error()}});
    }
  }
  if (!cards_only) {
    // The query starts the series at the display zone's midnight; this
    // only bounds the index range read.
    const auto series_since = Now() - std::chrono::days(kSeriesDays + 1);
    const sqlcgen::SalesDailySeriesParams a{
        .Since = series_since, .Limit = kSeriesDays, .Zone = std::string(displayZone().Name)};
    auto rows = co_await q.SalesDailySeries(a);
    if (rows) {
      p.SalesSeriesJSON = salesSeriesJSON(*rows, kSeriesDays);
    } else {
      log_->Error("metrics: seri penjualan gagal", {{"err", rows.error()}});
    }
  }
  // Counts, unlike amounts, can be added across currencies: 3 successful sales in one and 2 in
  // another make 5. Other statuses are left out.
  std::int64_t successes = 0;
  for (const auto& s : p.Sales) {
    if (s.Status == "SUCCESS") successes += s.Count;
  }
  p.Stats.push_back({.Label = "Transaksi sukses", .Value = intText(successes), .Hint = p.WindowLabel});
  co_return p;
}

Task<void> Handlers::handleAdminMetrics(Request& req, ResponseWriter& w) {
  const views::AdminMetricsPage p = co_await metricsPage(req);
  render(req, w, [&](std::string& out) { views::AdminMetrics(views::Html(out), p); });
}

// htmx marks its requests with this header. A plain visit, such as an opened or reloaded address,
// is sent to the full page with a 303, because the answer here is only the figure grid.
Task<void> Handlers::handleAdminMetricsLive(Request& req, ResponseWriter& w) {
  if (req.Header("HX-Request") != "true") {
    w.Header().set(http::field::location, "/admin/metrics");
    w.WriteHeader(303);
    co_return;
  }
  // The window is read from this request's own query, so the polling address must carry it;
  // without it the grid would show the 24-hour figures.
  const views::AdminMetricsPage p = co_await metricsPage(req, true);
  render(req, w, [&](std::string& out) { views::AdminMetricsLive(views::Html(out), p); });
}

}  // namespace qv::web::adminops
