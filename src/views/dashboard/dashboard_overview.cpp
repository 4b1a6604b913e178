/*
 * Renders the signed-in user's landing page and the pieces other dashboard pages share with it.
 * DashboardIndex builds the frame, the heading and a twelve-column grid, and calls DashboardLive
 * for the blocks that change with time. DashboardLive takes the same data and writes no wrapper of
 * its own, so its output can also replace the contents of the polled element. The grid placement
 * is split between the two functions: the live blocks claim the left columns, and DashboardIndex
 * pins the cards on the right to matching rows.
 */
#include "views/dashboard/dashboard_overview.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// The live blocks fill the left nine columns of the page grid; the top-up and
// quick key cards stand in the right three.
constexpr std::string_view kLeft = "min-w-0 lg:col-span-9 lg:col-start-1";

// Lists the rows in the order given, without sorting or cutting them; an empty list gets a
// placeholder instead of an empty ul.
void Transactions(Html h, const DashboardData& d) {
  if (d.Transactions.empty()) {
    EmptyState(h, "Belum ada transaksi.", "Checkout pertama akan muncul di sini.");
    return;
  }
  // One column that a long workspace name cannot widen: it ends in an
  // ellipsis instead.
  h.el("ul", {{"class", "grid grid-cols-1 gap-3"}}, [&] {
    for (const auto& t : d.Transactions) {
      h.el("li", {{"class", "flex min-w-0 items-start justify-between gap-3"}}, [&] {
        h.el("div", {{"class", "min-w-0"}}, [&] {
          h.el("div", {{"class", "truncate text-sm"}}, t.PackageTitle);
          h.el("div", {{"class", monoMutedClass()}}, t.CreatedAt);
          // The line is left out when no workspace is recorded. The title repeats the full text
          // because truncate may cut the visible one.
          if (!t.Workspace.empty()) {
            h.el("div",
                 {{"class", "truncate text-xs text-[var(--fg-muted)]"},
                  {"data-credited", t.Workspace},
                  {"title", "ke workspace " + t.Workspace}},
                 "ke workspace " + t.Workspace);
          }
        });
        h.el("div", {{"class", "flex shrink-0 items-center gap-2"}}, [&] {
          h.el("span", {{"class", "mono text-sm"}}, t.Amount + " " + t.Currency);
          Badge(h, transactionStatusLabel(t.Status), transactionTone(t.Status));
        });
      });
    }
  });
}

}  // namespace

void DevBypassBanner(Html h, std::string_view email) {
  h.el("div",
       {{"class", "mb-4 rounded border border-dashed border-[var(--color-status-warn)] px-4 py-2 text-xs "
                  "text-[var(--color-status-warn)]"}},
       [&] {
         h.text("DEV_AUTH_BYPASS aktif — seluruh request dianggap login sebagai ");
         EmailToggle(h, email, "");
         h.text(".");
       });
}

// With 60 seconds and the text " · refresh otomatis " the line ends in "refresh otomatis 60s · "
// and the stamp. Zero or a negative interval leaves only the window label, matching the page's
// choice not to poll.
void WindowStamp(Html h, std::string_view windowLabel, int refreshSeconds, std::string_view refreshText) {
  h.el("div", {{"class", "mono flex items-center gap-1 text-[11px] text-[var(--fg-muted)]"}}, [&] {
    h.text("jendela ");
    h.text(windowLabel);
    if (refreshSeconds > 0) {
      h.text(refreshText);
      h.num(refreshSeconds);
      h.text("s ");
      h.el("span", {{"class", "opacity-50"}}, "·");
      h.text(" ");
      StempelDiperbarui(h);
    }
  });
}

// Emits exactly three sibling blocks, which fill rows one to three of the left columns.
// DashboardIndex counts on that number when it places the right-hand cards, so adding or removing
// a block means adjusting their rows too.
void DashboardLive(Html h, const DashboardData& d) {
  h.el("div", {{"class", Cx{kLeft, "grid grid-cols-2 gap-3 sm:grid-cols-3 lg:grid-cols-5"}}}, [&] {
    for (const auto& s : d.Stats) StatCardV(h, s);
  });
  h.el("div", {{"class", Cx{kLeft, "grid gap-4 sm:grid-cols-2"}}}, [&] {
    Card(h, "Pemakaian per model", [&] { UsageModelTable(h, d.Models, false, true); });
    Card(h, "Transaksi terbaru", [&] { Transactions(h, d); });
  });
  h.el("div", {{"class", kLeft}}, [&] {
    Card(h, "Aktivitas terbaru", [&] { UsageTable(h, d.Recent, true, true); });
  });
}

void DashboardIndex(Html h, const DashboardData& d) {
  Base(h, "Dashboard", [&] {
    Shell(h, "user", "/dashboard", "Overview", d.Email, d.Orgs, d.ActiveOrgID, [&] {
      if (d.DevBypass) DevBypassBanner(h, d.Email);
      Flash(h, d.Notice, d.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-end justify-between gap-3"}}, [&] {
        h.el("div", {}, [&] {
          h.el("h2", {{"class", "text-xl font-semibold"}}, d.OrgName);
          h.el("div", {{"class", monoMutedClass()}}, [&] {
            EmailToggle(h, d.Email, "");
            h.text(" · ");
            h.text(roleLabel(d.Role));
          });
        });
        WindowStamp(h, d.WindowLabel, d.RefreshSeconds, " · refresh otomatis ");
      });
      IndikatorRefresh(h, "dash-skel");
      h.el("div", {{"class", "grid grid-cols-1 gap-4 lg:grid-cols-12"}}, [&] {
        // Spans rows one and two, beside the figures and the two tables. The placement classes act
        // from the lg width up; on narrower screens source order rules, so this card comes first,
        // then the live blocks, then the quick key card.
        h.el("div", {{"class", "min-w-0 lg:col-span-3 lg:col-start-10 lg:row-span-2 lg:row-start-1 [&>*]:h-full"}},
             [&] { TopupCard(h, d.Topup); });
        if (d.RefreshSeconds > 0) {
          // The class "contents" takes this wrapper out of the layout, making the live blocks
          // direct items of the grid. Swapping innerHTML keeps the wrapper and its hx attributes
          // in place, so polling goes on after each refresh.
          h.el("div",
               {{"id", "dash-live"},
                {"class", "contents"},
                {"hx-get", "/api/system/dashboard/summary"},
                {"hx-indicator", "#dash-skel"},
                {"hx-trigger", refreshEvery(d.RefreshSeconds)},
                {"hx-swap", "innerHTML"}},
               [&] { DashboardLive(h, d); });
        } else {
          // Same id and layout without the hx attributes: an interval of zero or less shows the
          // data once and never polls.
          h.el("div", {{"id", "dash-live"}, {"class", "contents"}}, [&] { DashboardLive(h, d); });
        }
        h.el("div", {{"class", "min-w-0 lg:col-span-3 lg:col-start-10 lg:row-start-3 [&>*]:h-full"}},
             [&] { QuickKeyCard(h, d.QuickKey); });
      });
      h.el("div", {{"class", "mt-6 flex flex-wrap gap-2"}}, [&] {
        h.el("a", {{"href", SafeURL::Trusted("/dashboard/usage")}, {"class", btnGhost()}}, "Lihat pemakaian lengkap");
        h.el("a", {{"href", SafeURL::Trusted("/dashboard/credit")}, {"class", btnGhost()}}, "Isi credit");
        h.el("a", {{"href", SafeURL::Trusted("/dashboard/keys")}, {"class", btnGhost()}}, "Kelola API key");
        h.el("a", {{"href", SafeURL::Trusted("/dashboard/quickstart")}, {"class", btnGhost()}}, "Quickstart");
      });
    });
  });
}

}  // namespace qv::views
