/*
 * Writes the admin page for BYOK credentials through nested markup callbacks, from top to bottom:
 * stat cards, a policy card with the default quota and fee, then a paged table of credentials. It
 * reads an already filled AdminByokPage and works out no figures itself: counts are only
 * formatted, and fees and dates arrive as finished text. Nothing here edits a setting, so the
 * policy card links to the config page for that.
 */
#include "views/adminops/admin_byok.hpp"

#include "views/adminops/admin_users.hpp"
#include "views/components.hpp"
#include "views/format.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {

void AdminByok(Html h, const AdminByokPage& p) {
  Base(h, "BYOK", [&] {
    Shell(h, "admin", "/admin/byok", "BYOK", p.Tail.Header.Email, {}, "", [&] {
      AdminPageTop(h, p.Tail.Header, p.Tail.Error);
      // Without stats the whole grid is left out, because an empty div would still add its bottom
      // margin above the policy card.
      if (!p.Stats.empty()) {
        h.el("div", {{"class", "mb-6 grid gap-4 sm:grid-cols-2 xl:grid-cols-4"}}, [&] {
          for (const auto& s : p.Stats) StatCardV(h, s);
        });
      }
      Card(h, "Kebijakan BYOK", [&] {
        h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, [&] {
          h.text("Kuota bawaan ");
          // This is the page-wide default limit. The table below prints the limit held by each
          // row, so the two may differ.
          h.el("span", {{"class", "mono"}}, fmtInt64Text(p.QuotaLimit));
          h.text(" request/bulan per kredensial; permintaan di atas kuota dikenai fee ");
          h.el("span", {{"class", "mono"}}, p.FeePercent);
          h.text(" dari tarif model. Ubah di ");
          h.el("a", {{"href", SafeURL::Trusted("/admin/config")}, {"class", "underline"}}, "Config");
          h.text(".");
        });
        h.el("p", {{"class", "mt-1 text-sm text-[var(--fg-muted)]"}}, [&] {
          h.text("Periode ");
          h.el("span", {{"class", "mono"}}, p.PeriodMonth);
          h.text(" · " + fmtInt64(p.PeriodReqs) + " request · fee " + p.PeriodFee + " credit (" + p.PeriodFeeUSD + ").");
        });
      });
      h.el("div", {{"class", "mt-6"}}, [&] {
        Card(h, "Semua kredensial BYOK", [&] {
          // The return ends only this card's callback: the empty state replaces both the table and
          // the pager, and the surrounding markup still closes normally.
          if (p.Rows.empty()) {
            EmptyState(h, "Belum ada kredensial BYOK.", "");
            return;
          }
          h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
            h.el("table", {{"class", "w-full text-sm"}}, [&] {
              h.el("thead", {}, [&] {
                h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
                  // Headings and row cells pair up by position, so a column added or moved here
                  // needs the same change in the row body.
                  for (std::string_view c : {"Label", "Organisasi", "Arsitektur", "Pemakaian", "Fee", "Status", "Dibuat"}) {
                    h.el(thTag(), c);
                  }
                });
              });
              h.el("tbody", {}, [&] {
                for (const auto& r : p.Rows) {
                  h.el(rowTag(), [&] {
                    h.el(tdTag(), [&] {
                      h.el("div", {{"class", "font-medium"}}, r.Label);
                      h.el("div", {{"class", "mono text-[11px] text-[var(--fg-muted)]"}}, r.ID);
                    });
                    h.el("td", {{"class", Cx{tdClass(), "text-xs"}}}, r.OrgName);
                    h.el("td", {{"class", Cx{tdClass(), "text-xs"}}}, r.ArchitectureLabel);
                    // Requests made over the row's own limit: 120 requests under a limit of 500
                    // read "120 / 500".
                    h.el("td", {{"class", Cx{tdClass(), "text-xs"}}},
                         fmtInt64(r.RequestCount) + " / " + fmtInt64(r.QuotaLimit));
                    h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, r.FeeCredits);
                    h.el(tdTag(), [&] {
                      if (r.Active) {
                        Badge(h, "AKTIF", "success");
                      } else {
                        Badge(h, "NONAKTIF", "danger");
                      }
                    });
                    h.el("td", {{"class", Cx{tdClass(), "text-xs text-[var(--fg-muted)]"}}}, r.CreatedAt);
                  });
                }
              });
            });
          });
          // Placed outside the scrolling box so that the page links don't move sideways with a
          // wide table.
          Pager(h, p.Pager);
        });
      });
    });
  });
}

}  // namespace qv::views
