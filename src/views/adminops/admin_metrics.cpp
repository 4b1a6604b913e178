/*
 * Draws the metrics page and, through a separate function, the grid of figures that the page polls
 * for. AdminMetrics writes the title, the window choices, the live grid, the charts and the tables
 * from one AdminMetricsPage. The grid sits in the element "metrics-live"; when polling is on, htmx
 * fetches new markup for the same window and replaces only that element's content. Charts and
 * tables lie outside it and change only when the page is loaded again.
 */
#include "views/adminops/admin_metrics.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/shell.hpp"

namespace qv::views {

// Writes no id or polling attributes of its own. The markup is swapped in as the inner content of
// "metrics-live", so a wrapper added here would be nested inside the existing one on each refresh.
void AdminMetricsLive(Html h, const AdminMetricsPage& p) {
  h.el("div", {{"class", "grid grid-cols-1 gap-3 md:grid-cols-4"}}, [&] {
    for (const auto& s : p.Stats) StatCardV(h, s);
  });
}

void AdminMetrics(Html h, const AdminMetricsPage& p) {
  Base(h, "Metrics", [&] {
    Shell(h, "admin", "/admin/metrics", "Metrics", p.Header.Email, {}, "", [&] {
      if (p.Header.DevBypass) AdminBypassBanner(h, p.Header.Email, ".");
      if (!p.Error.empty()) h.el("div", {{"class", authAlertClass("error")}}, p.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-end justify-between gap-3"}}, [&] {
        h.el("div", {}, [&] {
          h.el("h2", {{"class", "text-lg font-semibold"}}, "Metrik platform");
          // The refresh part appears only when polling is on: a label of "24 jam" with 30 seconds
          // reads "jendela 24 jam · refresh 30s", and with 0 seconds just "jendela 24 jam".
          h.el("div", {{"class", monoMutedClass()}},
               p.RefreshSeconds > 0 ? "jendela " + p.WindowLabel + " · refresh " + intStr(p.RefreshSeconds) + "s"
                                    : "jendela " + p.WindowLabel);
        });
        h.el("div", {{"class", "flex items-center gap-2"}}, [&] {
          // The short key goes into the address and is compared with WindowKey; the longer text is
          // only what the reader sees.
          windowLink(h, "/admin/metrics", "24h", "24 jam", p.WindowKey);
          windowLink(h, "/admin/metrics", "7d", "7 hari", p.WindowKey);
          windowLink(h, "/admin/metrics", "30d", "30 hari", p.WindowKey);
        });
      });
      // This id must match the hx-indicator selector below, or htmx cannot find the element to
      // show while a request runs.
      IndikatorRefresh(h, "metrics-skel");
      // A refresh interval of 0 turns polling off.
      if (p.RefreshSeconds > 0) {
        // The window key is repeated in the polled address so that refreshed figures cover the
        // same window as the first paint. The first grid is written inline, so figures are visible
        // before the first poll.
        h.el("div",
             {{"id", "metrics-live"},
              {"hx-get", "/api/system/admin/metrics?window=" + p.WindowKey},
              {"hx-indicator", "#metrics-skel"},
              {"hx-trigger", refreshEvery(p.RefreshSeconds)},
              {"hx-swap", "innerHTML"}},
             [&] { AdminMetricsLive(h, p); });
      } else {
        // Keeps the same id without the htmx attributes, so the grid is drawn once and the element
        // can still be found by that name.
        h.el("div", {{"id", "metrics-live"}}, [&] { AdminMetricsLive(h, p); });
      }
      h.el("div", {{"class", twoColsClass()}}, [&] {
        // The charts always draw fourteen days, whatever window the figures use.
        ChartPanel(h, "Credit terpakai per hari", "metrics-usage-chart", p.UsageSeriesJSON, "money", p.ChartHint);
        ChartPanel(h, "Penjualan sukses per hari", "metrics-sales-chart", p.SalesSeriesJSON, "sales", p.ChartHint);
      });
      h.el("div", {{"class", "mt-4"}}, [&] {
        Card(h, "Pemakaian per model", [&] { UsageModelTable(h, p.Models, true, false); });
      });
      h.el("div", {{"class", "mt-4"}}, [&] {
        Card(h, "Pemakaian per akun AI", [&] {
          h.el("p", {{"class", "mb-2 text-xs text-[var(--fg-muted)]"}}, p.MarginNote);
          AccountUsageTable(h, p.Accounts);
        });
      });
      h.el("div", {{"class", twoColsClass()}}, [&] {
        Card(h, "Pengguna dengan pemakaian terbesar", [&] { TopUserTable(h, p.TopUsers); });
        Card(h, "Insiden model", [&] { IncidentTable(h, p.Incidents); });
      });
      h.el("div", {{"class", twoColsClass()}}, [&] {
        Card(h, "Galat API per model", [&] { ApiErrorTable(h, p.ApiErrors); });
        Card(h, "Pelanggaran rate limit per tier", [&] { ViolationTierTable(h, p.ViolationTiers); });
      });
      h.el("div", {{"class", twoColsClass()}}, [&] {
        Card(h, "Pelanggaran terbaru", [&] { ViolationTable(h, p.Violations, true); });
        Card(h, "Penjualan", [&] {
          SalesTable(h, p.Sales);
          // An empty percentage drops the whole note, which would otherwise show a gap where the
          // number belongs.
          if (!p.UpstreamPercent.empty()) {
            h.el("p", {{"class", Cx{"mt-2", monoMutedClass()}}},
                 "estimasi biaya upstream akun AI = " + p.UpstreamPercent + " dari credit terpakai (atur di Config)");
          }
        });
      });
    });
  });
}

}  // namespace qv::views
