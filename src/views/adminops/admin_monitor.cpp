/*
 * Renders the live monitor as HTML. AdminMonitor writes the full page and puts MonitorLive inside
 * a container that polls for fresh content; MonitorLive writes the four cards and the two tables
 * from one AdminMonitorPage. FiguresKnown and CircuitsKnown travel with the data and decide
 * whether a spot shows a number or the "tidak tersedia" text, so an unreadable counter is not
 * mistaken for zero. The account table prints the tones already stored in its rows instead of
 * working them out while rendering.
 */
#include "views/adminops/admin_monitor.hpp"

#include "views/adminops/admin_metrics_tables.hpp"
#include "views/components.hpp"
#include "views/format.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

constexpr std::string_view kLiveDotMark = "live-dot";

// Purely decorative, so it is hidden from screen readers; the text beside it has to carry the
// meaning.
void LiveDot(Html h) { h.el("span", {{"class", kLiveDotMark}, {"aria-hidden", "true"}}); }

constexpr std::string_view kUnavailable = "tidak tersedia";

// figures_known governs the connection column only. Whether a circuit is known is judged row by
// row, from an empty Circuit.
void AccountTable(Html h, std::span<const MonitorAccount> accounts, bool figures_known) {
  if (accounts.empty()) {
    EmptyState(h, "Belum ada akun AI.", "");
    return;
  }
  AdminTable(h, {"Akun", "Arsitektur", "Status", "Circuit", "Cooldown", "Koneksi"}, [&] {
    for (const auto& a : accounts) {
      h.el(rowTag(), [&] {
        h.el(tdTag(), [&] {
          h.el("div", {}, a.Name);
          // The error is cut to one line by CSS, so the title attribute repeats it in full for
          // hovering.
          if (!a.LastError.empty()) {
            h.el("div",
                 {{"class", "mono max-w-[22rem] truncate text-[11px] text-[var(--color-status-danger)]"},
                  {"title", a.LastError}},
                 a.LastError);
          }
        });
        h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, a.Architecture);
        h.el(tdTag(), [&] { Badge(h, a.Status, a.StatusTone); });
        h.el(tdTag(), [&] {
          if (a.Circuit.empty()) {
            h.el("span", {{"class", "mono text-xs text-[var(--fg-muted)]"}}, kUnavailable);
          } else {
            Badge(h, a.Circuit, a.CircuitTone);
          }
        });
        h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, orDash(a.Cooldown));
        h.el(tdTag(), [&] {
          // Tested before the count, because Live defaults to 0: with the order reversed, an
          // unreadable counter would show up as a real "0".
          if (!figures_known) {
            h.el("span", {{"class", "mono text-xs text-[var(--fg-muted)]"}}, kUnavailable);
          } else if (a.Live < 1) {
            h.el("span", {{"class", "mono text-[var(--fg-muted)]"}}, "0");
          } else {
            h.el("span", {{"class", "mono flex items-center gap-1 text-[var(--accent)]"}}, [&] {
              LiveDot(h);
              h.text(intStr(a.Live));
            });
          }
        });
      });
    }
  });
}

void ModelTable(Html h, std::span<const MonitorBucket> models) {
  // An empty list is read as "no model is busy". That holds because MonitorLive calls this only
  // when FiguresKnown is true.
  if (models.empty()) {
    EmptyState(h, "Belum ada model dengan koneksi berjalan.", "");
    return;
  }
  AdminTable(h, {"Model", "Koneksi"}, [&] {
    for (const auto& m : models) {
      h.el(rowTag(), [&] {
        h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, m.Name);
        h.el("td", {{"class", Cx{tdClass(), "mono"}}}, intStr(m.Count));
      });
    }
  });
}

}  // namespace

// The match is exact and case-sensitive. Whatever is neither ACTIVE nor DISABLED becomes "warn",
// so "active" in lower case gives "warn" too.
std::string_view accountStatusTone(std::string_view status) noexcept {
  if (status == "ACTIVE") return "success";
  if (status == "DISABLED") return "danger";
  return "warn";
}

// Falls through to "success" for an empty state as well. AccountTable checks for an empty Circuit
// first and then ignores the tone.
std::string_view circuitTone(std::string_view circuit) noexcept {
  if (circuit == "OPEN") return "danger";
  if (circuit == "HALF_OPEN") return "warn";
  return "success";
}

// Counts accounts, not requests: Live values of 3, 0 and 2 give 2.
std::int64_t countLiveAccounts(std::span<const MonitorAccount> accounts) noexcept {
  std::int64_t n = 0;
  for (const auto& a : accounts) n += a.Live > 0 ? 1 : 0;
  return n;
}

// HALF_OPEN and the empty, unknown state are not counted.
std::int64_t countOpenAccounts(std::span<const MonitorAccount> accounts) noexcept {
  std::int64_t n = 0;
  for (const auto& a : accounts) n += a.Circuit == "OPEN" ? 1 : 0;
  return n;
}

void monitorCard(Html h, std::string_view label, std::string_view value, std::string_view hint, bool live) {
  h.el("div", {{"class", "rounded border border-[var(--border)] p-4"}}, [&] {
    h.el("div", {{"class", "text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, label);
    h.el("div", {{"class", "tnum mono mt-2 text-2xl font-semibold"}}, [&] {
      if (live) {
        LiveDot(h);
        h.text(" ");
      }
      h.text(value);
    });
    if (!hint.empty()) h.el("div", {{"class", "mono mt-1 text-[11px] text-[var(--fg-muted)]"}}, hint);
  });
}

void MonitorLive(Html h, const AdminMonitorPage& p) {
  const std::int64_t open = countOpenAccounts(p.Accounts);
  const bool known = p.FiguresKnown;
  h.el("div", {{"class", "grid grid-cols-1 gap-3 md:grid-cols-4"}}, [&] {
    // The dot needs a readable figure above zero. Global = 7 shows a dot and "7"; with
    // FiguresKnown false the card shows "tidak tersedia" without a dot, whatever Global holds.
    monitorCard(h, "Koneksi aktif", known ? intStr(p.Global) : kUnavailable, "request berjalan sekarang",
                known && p.Global > 0);
    monitorCard(h, "Akun terpakai", known ? intStr(countLiveAccounts(p.Accounts)) : kUnavailable,
                "akun dengan koneksi", false);
    monitorCard(h, "Akun breaker OPEN", p.CircuitsKnown ? intStr(open) : kUnavailable,
                "dikeluarkan dari pool sementara", p.CircuitsKnown && open > 0);
    monitorCard(h, "Model aktif", known ? intStr(static_cast<std::int64_t>(p.Models.size())) : kUnavailable,
                "model dengan koneksi", false);
  });
  // Lies inside the polled part, so the notice can appear or vanish with a refresh, without
  // reloading the page.
  if (p.Degraded) {
    h.el("div",
         {{"class", "mt-4 rounded border border-dashed border-[var(--color-status-warn)] px-4 py-2 text-xs "
                    "text-[var(--color-status-warn)]"}},
         "Redis tidak dapat dibaca. Yang tidak terbaca ditandai \"tidak tersedia\".");
  }
  h.el("div", {{"class", "mt-4"}}, [&] { Card(h, "Koneksi per akun AI", [&] { AccountTable(h, p.Accounts, p.FiguresKnown); }); });
  h.el("div", {{"class", "mt-4"}}, [&] {
    Card(h, "Koneksi per model", [&] {
      // Without this test an empty Models vector after a failed read would claim that no model has
      // connections.
      if (p.FiguresKnown) {
        ModelTable(h, p.Models);
      } else {
        EmptyState(h, "Koneksi per model tidak tersedia.", "");
      }
    });
  });
}

void AdminMonitor(Html h, const AdminMonitorPage& p) {
  Base(h, "Monitor", [&] {
    Shell(h, "admin", "/admin/monitor", "Live monitor", p.Header.Email, {}, "", [&] {
      if (p.Header.DevBypass) AdminBypassBanner(h, p.Header.Email, ".");
      if (!p.Error.empty()) h.el("div", {{"class", authAlertClass("error")}}, p.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-end justify-between gap-3"}}, [&] {
        h.el("div", {}, [&] {
          h.el("h2", {{"class", "flex items-center gap-2 text-lg font-semibold"}}, [&] {
            LiveDot(h);
            h.text("Koneksi aktif");
          });
          h.el("div", {{"class", "mono text-[11px] text-[var(--fg-muted)]"}},
               "Redis-only · polling 5 s · angka 0 berarti tidak ada request berjalan");
        });
        StempelDiperbarui(h);
      });
      IndikatorRefresh(h, "monitor-skel");
      // The first content is rendered here, so the figures are there before the first poll.
      // Swapping innerHTML replaces only the children: this div keeps its id, URL and trigger, and
      // polling goes on. The indicator selector must match the id given to IndikatorRefresh above,
      // and the interval must match the "polling 5 s" text.
      h.el("div",
           {{"id", "monitor-live"},
            {"hx-get", "/api/system/admin/live"},
            {"hx-indicator", "#monitor-skel"},
            {"hx-trigger", refreshEvery(5)},
            {"hx-swap", "innerHTML"}},
           [&] { MonitorLive(h, p); });
    });
  });
}

}  // namespace qv::views
