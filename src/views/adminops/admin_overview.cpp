/*
 * Renders the admin landing page from one AdminData. AdminIndex writes the whole page and embeds
 * AdminLive, the figure grid, in a container that polls for a new grid when RefreshSeconds is
 * positive. The chart, tables and identity card lie outside that container, so they keep the
 * values of the page load until the page is reloaded.
 */
#include "views/adminops/admin_overview.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// Wraps the href with SafeURL::Trusted, so pass fixed paths only, as the calls below do. Paths
// built from data go through u() on the other admin pages.
void Link(Html h, std::string_view href, std::string_view label) {
  h.el("a", {{"href", SafeURL::Trusted(std::string(href))}, {"class", btnGhost()}}, label);
}

void DefaultsTable(Html h) {
  AdminTable(h, {"Parameter", "Nilai", "Lokasi"}, [&] {
    for (const auto& c : adminConfigDefaults()) {
      h.el(rowTag(), [&] {
        h.el(tdTag(), c.Name);
        h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, c.Value);
        h.el("td", {{"class", Cx{tdClass(), "mono text-xs text-[var(--fg-muted)]"}}}, c.Where);
      });
    }
  });
}

}  // namespace

// Writes the grid without the "admin-live" container, because a refresh puts its output inside the
// container already on the page.
void AdminLive(Html h, const AdminData& d) {
  h.el("div", {{"class", "grid grid-cols-1 gap-3 md:grid-cols-4"}}, [&] {
    for (const auto& s : d.Stats) StatCardV(h, s);
  });
}

void AdminIndex(Html h, const AdminData& d) {
  Base(h, "Admin", [&] {
    Shell(h, "admin", "/admin", "Admin overview", d.Email, {}, "", [&] {
      if (d.DevBypass) AdminBypassBanner(h, d.Email, " (" + d.Role + ").");
      if (!d.Error.empty()) h.el("div", {{"class", authAlertClass("error")}}, d.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-end justify-between gap-3"}}, [&] {
        h.el("h2", {{"class", "text-lg font-semibold"}}, "Kondisi platform");
        h.el("div", {{"class", monoMutedClass()}}, [&] {
          h.text("jendela ");
          h.text(d.WindowLabel);
          // Uses the same condition as the polling container below, so the note appears exactly
          // when the grid refreshes: 30 gives "· refresh 30s", while 0 or less gives only the
          // window label.
          if (d.RefreshSeconds > 0) {
            h.text(" ");
            h.el("span", {}, "· refresh " + intStr(d.RefreshSeconds) + "s");
          }
        });
      });
      IndikatorRefresh(h, "admin-skel");
      // Both branches use the same id and first content; only the positive interval adds the htmx
      // attributes. The innerHTML swap leaves the container and its trigger in place, so each
      // refresh can be followed by another.
      if (d.RefreshSeconds > 0) {
        h.el("div",
             {{"id", "admin-live"},
              {"hx-get", "/api/system/admin/summary"},
              {"hx-indicator", "#admin-skel"},
              {"hx-trigger", refreshEvery(d.RefreshSeconds)},
              {"hx-swap", "innerHTML"}},
             [&] { AdminLive(h, d); });
      } else {
        h.el("div", {{"id", "admin-live"}}, [&] { AdminLive(h, d); });
      }
      h.el("div", {{"class", "mt-4"}}, [&] {
        ChartPanel(h, "Pemakaian credit per hari", "admin-usage-chart", d.SeriesJSON, "money", d.ChartHint);
      });
      h.el("div", {{"class", twoColsClass()}}, [&] {
        Card(h, "Insiden model", [&] { IncidentTable(h, d.Incidents); });
        Card(h, "Pelanggaran rate limit terbaru", [&] { ViolationTable(h, d.Violations, true); });
      });
      h.el("div", {{"class", "mt-4"}}, [&] { Card(h, "Penjualan per status", [&] { SalesTable(h, d.Sales); }); });
      h.el("div", {{"class", twoColsClass()}}, [&] {
        Card(h, "Katalog", [&] {
          h.el("div", {{"class", "flex flex-wrap gap-2"}}, [&] {
            Link(h, "/admin/models", "Models");
            Link(h, "/admin/accounts", "AI accounts");
            Link(h, "/admin/mappings", "Mappings");
          });
        });
        Card(h, "Operasional", [&] {
          h.el("div", {{"class", "flex flex-wrap gap-2"}}, [&] {
            Link(h, "/admin/metrics", "Metrics");
            Link(h, "/admin/users", "Users");
            Link(h, "/admin/audit", "Audit");
            Link(h, "/admin/config", "Config");
          });
        });
      });
      h.el("div", {{"class", "mt-4"}}, [&] {
        Card(h, "Admin", [&] {
          h.el("dl", {{"class", "grid gap-3 sm:grid-cols-3"}}, [&] {
            kv(h, "Email", d.Email);
            kv(h, "Nama", d.Name);
            kv(h, "Role", d.Role);
          });
        });
      });
      h.el("div", {{"class", "mt-4"}}, [&] {
        // The two hex escapes are the UTF-8 bytes of the section sign. The literal is split before
        // "14" because a hex escape takes in every hex digit that follows: unsplit, \xA714 would
        // be read as one value too large for a char.
        Card(h, "Konstanta default (RAZOVURAV \xC2\xA7" "14)", [&] { DefaultsTable(h); });
      });
    });
  });
}

}  // namespace qv::views
