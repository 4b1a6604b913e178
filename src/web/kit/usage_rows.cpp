/*
 * Turns usage query rows into what the pages show: a JSON payload for the daily chart and display
 * rows for the tables. The workspace and platform queries return different row types with the same
 * field names, so SeriesJSON and ModelRows are templates that do the work once, and the public
 * overloads just pick the type. Days are those of the display zone, and the labels, dollars and
 * tokens of a chart match by position. Nothing is kept between calls.
 */
#include <algorithm>

#include "web/kit/usage_rows.hpp"

#include "web/kit/display_time.hpp"
#include "web/kit/money_text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

#include "billing/money/money.hpp"
#include "httpapi/session.hpp"
#include "platform/json/json.hpp"
#include "platform/safeconv/safeconv.hpp"
#include "views/format.hpp"
#include "web/kit/page_helpers.hpp"

namespace qv::web {

namespace {

// A missing, zero or negative duration gives empty text, so the table shows no figure instead of
// "0 ms".
std::string MsText(std::optional<std::int32_t> ms) {
  if (!ms || *ms <= 0) return "";
  return std::to_string(*ms) + " ms";
}

}  // namespace
// A workspace with an empty id counts as none, so a returned id is never empty.
std::optional<std::string> orgIDFromRequest(const Request& req) {
  if (const auto* o = OrgFrom(req); o != nullptr && !o->ID.empty()) return o->ID;
  return std::nullopt;
}

std::string chartDayLabel(std::chrono::sys_days day) { return dayLabel(day); }

std::string chartDaysHint(int days) {
  return std::to_string(days) + " hari terakhir · hari " + std::string(displayZone().Abbr);
}

namespace {

// The daily series of one workspace and of every workspace have the same
// columns. A row's day is the moment it starts in the display zone: the
// days are the zone's, as the times beside the chart are.
template <class Row>
std::string SeriesJSON(std::span<const Row> rows, int n, sqlcgen::Time now) {
  // The map points into rows instead of copying them, so it must not outlive the span.
  std::map<std::chrono::sys_days, const Row*> byDay;
  // emplace keeps the first row of a day and ignores later ones, so the query has to give one row
  // per display day.
  for (const auto& r : rows) byDay.emplace(displayDay(r.Day), &r);
  const auto today = displayDay(now);

  std::vector<std::chrono::sys_days> days;
  // Counts down so the oldest day comes first: with n = 3 and today 5 March, i runs 2, 1, 0 and
  // gives 3, 4 and 5 March. An n of 0 or less gives empty lists.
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
    // A day without a row still writes 0, since skipping it would shift later values under the
    // wrong labels.
    wr.Double(it == byDay.end() ? 0.0 : money::CreditToUSD(it->second->CreditsCharged).ToDouble());
  }
  wr.EndArray();
  wr.Key("tokens");
  wr.BeginArray();
  for (const auto day : days) {
    const auto it = byDay.find(day);
    // A double holds whole counts exactly up to 2^53.
    wr.Double(it == byDay.end() ? 0.0 : static_cast<double>(it->second->Tokens));
  }
  wr.EndArray();
  wr.EndObject();
  // After a write error the text may be cut short, so it is replaced by an empty chart that still
  // parses.
  if (wr.error()) return R"({"labels":[],"series":[],"tokens":[]})";
  return out;
}

// The tables by model of one workspace and of every workspace have the
// same columns.
template <class Row>
std::vector<views::UsageModelRow> ModelRows(std::span<const Row> rows) {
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
    v.Credits = creditText(r.CreditsCharged);
    v.CreditsUSD = usdText(r.CreditsCharged);
    v.Failures = r.Failures;
    // With no credits charged there is nothing to divide by, and Share is left unset.
    if (total > 0) {
      char buf[32];
      // 25 credits of 200 give "12.5%", then "12,5%" below. Each share is rounded alone, so three
      // equal models show 33,3% each and add up to 99,9%.
      std::snprintf(buf, sizeof buf, "%.1f%%", r.CreditsCharged.ToDouble() / total * 100);
      v.Share = buf;
      // The decimal comma, as every figure on the pages.
      std::replace(v.Share.begin(), v.Share.end(), '.', ',');
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// The plain signature lets callers pass a vector: it converts to a span here, but the template
// couldn't deduce Row from it.
std::string usageSeriesJSON(std::span<const sqlcgen::UsageDailySeriesRow> rows, int n, sqlcgen::Time now) {
  return SeriesJSON(rows, n, now);
}

// Reads the clock once, so the whole chart ends on the same day even if midnight passes while it
// is built.
std::string usageSeriesJSON(std::span<const sqlcgen::UsageDailySeriesRow> rows, int n) {
  return usageSeriesJSON(rows, n, Now());
}

std::string platformUsageSeriesJSON(std::span<const sqlcgen::PlatformUsageDailySeriesRow> rows, int n, sqlcgen::Time now) {
  return SeriesJSON(rows, n, now);
}

std::string platformUsageSeriesJSON(std::span<const sqlcgen::PlatformUsageDailySeriesRow> rows, int n) {
  return platformUsageSeriesJSON(rows, n, Now());
}

// Keeps the order of the rows given. A null icon or account name becomes empty text.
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
    v.Credits = creditText(r.CreditsCharged);
    v.CreditsUSD = usdText(r.CreditsCharged);
    v.Streamed = r.Streamed;
    v.BillingMode = std::string(sqlcgen::ToString(r.BillingMode));
    // The label is looked up from the text stored just above, so that assignment must come first;
    // the outcome pair below works the same way.
    v.ModeLabel = views::LabelBillingMode(v.BillingMode);
    v.Outcome = std::string(sqlcgen::ToString(r.Outcome));
    v.OutcomeLabel = views::LabelOutcome(v.Outcome);
    v.Duration = MsText(r.DurationMs);
    out.push_back(std::move(v));
  }
  return out;
}

// Pass the full list: rows cut off beforehand would drop out of the total and raise the remaining
// shares.
std::vector<views::UsageModelRow> usageModelRows(std::span<const sqlcgen::UsageByModelRow> rows) {
  return ModelRows(rows);
}

std::vector<views::UsageModelRow> usageModelRows(std::span<const sqlcgen::PlatformUsageByModelRow> rows) {
  return ModelRows(rows);
}

}  // namespace qv::web
