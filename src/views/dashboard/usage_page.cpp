/*
 * Writes the credit usage page and the part of it that reloads itself. DashboardUsage lays out the
 * page inside Base and Shell and puts UsageLive into #usage-live; UsageLive writes the credit
 * panel and then one card for each entry usageStats returns. The chart, the model table and the
 * history stand outside #usage-live, so a poll leaves them as the page load wrote them. Data flows
 * one way: the UsagePage is only read, and its credit texts arrive already formatted.
 */
#include "views/dashboard/usage_page.hpp"

#include "views/components.hpp"
#include "views/dashboard/dashboard_overview.hpp"
#include "views/format.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {

// The words must stay as spelled: toneTextClass matches them letter for letter and gives no colour
// for anything else. A negative count is treated like zero.
std::string_view failureTone(std::int64_t failures) noexcept {
  if (failures <= 0) return "ok";
  if (failures < 5) return "warn";
  return "danger";
}

std::vector<StatView> usageStats(const UsagePage& p) {
  // Number takes the raw count as a double, which is exact up to 2^53; the exact digits are in
  // Value, where 1234567 reads 1.234.567.
  auto count = [](std::int64_t n) { return static_cast<double>(n); };
  std::vector<StatView> out;
  out.reserve(8);
  out.push_back({.Label = "Request", .Value = fmtInt64(p.Requests), .Hint = p.WindowLabel, .Number = count(p.Requests)});
  out.push_back({.Label = "Token",
                 .Value = fmtInt64(p.TokensTotal),
                 .Hint = "in " + fmtInt64(p.TokensIn) + " · out " + fmtInt64(p.TokensOut),
                 .Number = count(p.TokensTotal)});
  // Reads and writes are priced apart (reads far below input, writes above
  // it): the card names the reads' figure and gives the writes beside it,
  // never one sum of both.
  out.push_back({.Label = "Cache baca",
                 .Value = fmtInt64(p.CacheRead),
                 .Hint = "cache tulis " + fmtInt64(p.CacheWrite),
                 .Number = count(p.CacheRead)});
  out.push_back(
      {.Label = "Streaming", .Value = fmtInt64(p.Streamed), .Hint = "respons bertahap", .Number = count(p.Streamed)});
  // AvgDuration is ready-made text, so this card sets no Number, and blank text shows as a dash.
  // orDash returns a view, hence the copy into a string that the card owns.
  out.push_back({.Label = "Durasi rata-rata",
                 .Value = std::string(orDash(p.AvgDuration)),
                 .Hint = "waktu proses upstream"});
  out.push_back({.Label = "Gagal",
                 .Value = fmtInt64(p.Failures),
                 .Hint = "outcome ERROR/ABORTED",
                 .Tone = std::string(failureTone(p.Failures)),
                 .Number = count(p.Failures)});
  out.push_back({.Label = "Credit terpakai",
                 .Value = p.SingleCreditCompact,
                 .Hint = "1.000 credit = $1",
                 .ValueFull = p.SingleCreditFull});
  // Without a dollar figure the hint must not begin with the separator dot, so it falls back to
  // the plain words.
  out.push_back({.Label = "Saldo credit",
                 .Value = p.BalanceCompact,
                 .Hint = p.BalanceUSD.empty() ? std::string("credit tersisa") : p.BalanceUSD + " · credit tersisa",
                 .ValueFull = p.BalanceFull});
  return out;
}

// Writes only the inside of #usage-live, never that element itself: the poll swaps innerHTML, so a
// wrapper added here would nest a second element with the same id.
void UsageLive(Html h, const UsagePage& p) {
  h.el("div", {{"class", "mb-4 rounded-lg border border-[var(--border)] bg-[var(--panel)] p-5"}}, [&] {
    h.el("div", {{"class", "text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, "Total credit terpakai");
    CreditValue(h, p.SingleCreditCompact, p.SingleCreditFull, "tnum mt-1 block text-3xl font-semibold");
    h.el("div", {{"class", "mono mt-1 text-xs text-[var(--fg-muted)]"}}, p.SingleCredit + " credit · 1.000 credit = $1");
    h.el("p", {{"class", "mt-2 text-xs text-[var(--fg-muted)]"}}, p.UnityNote);
  });
  h.el("div", {{"class", "grid grid-cols-1 gap-3 md:grid-cols-4"}}, [&] {
    for (const auto& s : usageStats(p)) StatCardV(h, s);
  });
}

void DashboardUsage(Html h, const UsagePage& p) {
  const UserTail& t = p.Tail;
  Base(h, "Usage", [&] {
    Shell(h, "user", "/dashboard/usage", "Pemakaian", t.Email, t.Orgs, t.ActiveOrgID, [&] {
      if (t.DevBypass) DevBypassBanner(h, t.Email);
      // Stands outside the live part, so a poll neither adds nor clears it; the figures below are
      // still written when it is set.
      if (!p.Error.empty()) h.el("div", {{"class", Cx{authAlertClass("error"), "mb-4"}}}, p.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-end justify-between gap-3"}}, [&] {
        h.el("h2", {{"class", "text-xl font-semibold"}}, "Pemakaian credit");
        WindowStamp(h, p.WindowLabel, p.RefreshSeconds, " · refresh ");
      });
      // This id and the hx-indicator selector below must stay the same word, or the poll finds no
      // indicator to show.
      IndikatorRefresh(h, "usage-skel");
      // With 30 the trigger becomes "every 30s, qvl:refresh". For 0 or less refreshEvery would
      // give an empty trigger, so the panel is written without htmx attributes and does not react
      // to qvl:refresh either.
      if (p.RefreshSeconds > 0) {
        h.el("div",
             {{"id", "usage-live"},
              {"hx-get", "/api/system/dashboard/usage"},
              {"hx-indicator", "#usage-skel"},
              {"hx-trigger", refreshEvery(p.RefreshSeconds)},
              {"hx-swap", "innerHTML"}},
             [&] { UsageLive(h, p); });
      } else {
        h.el("div", {{"id", "usage-live"}}, [&] { UsageLive(h, p); });
      }
      h.el("div", {{"class", "mt-6"}}, [&] {
        ChartPanel(h, "Credit terpakai per hari", "usage-chart", p.SeriesJSON, "money", p.ChartHint);
      });
      h.el("div", {{"class", "mt-6"}}, [&] {
        Card(h, "Pemakaian per model", [&] { UsageModelTable(h, p.Models, false, false); });
      });
      h.el("div", {{"class", "mt-6"}}, [&] {
        Card(h, "Riwayat pemakaian", [&] {
          UsageTable(h, p.Rows, true, false);
          Pager(h, p.Pager);
        });
      });
    });
  });
}

}  // namespace qv::views
