/*
 * Renders the organisation browser: a search form, a paged table and, when an organisation is
 * opened, its members and balance below the table. List and detail share the path /admin/orgs; the
 * "Detail" link adds an id to the query and the search form adds q. AdminOrgs lays out the page
 * and hands the list to OrgTable and the optional detail to DetailBlock. The page's top banner and
 * error come from AdminPageTop, which the user pages share.
 */
#include "views/adminops/admin_orgs.hpp"

#include "views/adminops/admin_users.hpp"
#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

constexpr std::string_view kMutedMono = "mono text-xs text-[var(--fg-muted)]";

void OrgTable(Html h, const AdminOrgsPage& p) {
  if (p.Rows.empty()) {
    EmptyState(h, "Tidak ada organisasi yang cocok.", "");
    return;
  }
  // The tabindex makes the scroll box focusable, so a wide table can be scrolled from the
  // keyboard.
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          // The six headings must stay in step with the six cells of each row; the blank one
          // stands over the "Detail" link.
          for (std::string_view c : {"Organisasi", "Tipe", "Owner", "Anggota", "Dibuat", ""}) {
            h.el(thTag(), c);
          }
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : p.Rows) {
          h.el(rowTag(), [&] {
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "font-medium"}}, r.Name);
              h.el("div", {{"class", kMutedMono}}, r.Slug);
            });
            // Only the exact type PERSONAL passes true to boolTone; every other value takes the
            // false tone.
            h.el(tdTag(), [&] { Badge(h, r.Type, boolTone(r.Type == "PERSONAL")); });
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, r.OwnerEmail);
            h.el("td", {{"class", Cx{tdClass(), "tabular-nums"}}}, intStr(r.MemberCount));
            h.el("td", {{"class", Cx{tdClass(), kMutedMono}}}, r.CreatedAt);
            h.el("td", {{"class", Cx{tdClass(), "text-right"}}},
                 [&] { h.el("a", {{"href", u("/admin/orgs?id=" + r.ID)}, {"class", btnGhostSmall()}}, "Detail"); });
          });
        }
      });
    });
  });
}

void DetailBlock(Html h, const AdminOrgDetail& d) {
  // One column below xl that the members table cannot widen: the table
  // scrolls in its own box.
  h.el("div", {{"class", "mt-6 grid grid-cols-1 gap-6 xl:grid-cols-3"}}, [&] {
    // A grid item is by default not narrower than its content. min-w-0 lifts that limit, which is
    // what lets the inner box scroll instead of stretching the page.
    h.el("div", {{"class", "min-w-0 xl:col-span-2"}}, [&] {
      Card(h, "Anggota — " + d.Name, [&] {
        h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
          h.el("table", {{"class", "w-full text-sm"}}, [&] {
            h.el("thead", {}, [&] {
              h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
                for (std::string_view c : {"Anggota", "Peran", "Bergabung"}) h.el(thTag(), c);
              });
            });
            h.el("tbody", {}, [&] {
              // There is no empty-state message here: an organisation without members shows the
              // heading row alone.
              for (const auto& m : d.Members) {
                h.el(rowTag(), [&] {
                  h.el(tdTag(), [&] {
                    h.el("div", {{"class", "font-medium"}}, orDash(m.Name));
                    h.el("div", {{"class", kMutedMono}}, m.Email);
                  });
                  h.el(tdTag(), [&] { Badge(h, m.Role, "accent"); });
                  h.el("td", {{"class", Cx{tdClass(), kMutedMono}}}, m.JoinedAt);
                });
              }
            });
          });
        });
      });
    });
    Card(h, "Saldo workspace", [&] {
      // The amounts arrive as formatted strings and only get their unit here, so a balance of
      // "1500" reads "1500 credit".
      h.el("div", {{"class", "text-2xl font-semibold tabular-nums"}}, d.Balance.Balance + " credit");
      h.el("div", {{"class", kMutedMono}}, d.Balance.BalanceUSD + " · dibeli " + d.Balance.TotalPurchased +
                                               " · terpakai " + d.Balance.TotalConsumed);
      h.el("dl", {{"class", "mt-4 grid grid-cols-2 gap-3"}}, [&] {
        kv(h, "Slug", d.Slug);
        kv(h, "Owner", d.OwnerEmail);
        kv(h, "Tipe", d.Type);
        kv(h, "Dibuat", d.CreatedAt);
      });
    });
  });
}

}  // namespace

void AdminOrgs(Html h, const AdminOrgsPage& p) {
  Base(h, "Organizations", [&] {
    Shell(h, "admin", "/admin/orgs", "Organizations", p.Tail.Header.Email, {}, "", [&] {
      AdminPageTop(h, p.Tail.Header, p.Tail.Error);
      // Skips the wrapper too when there are no figures, so its bottom margin leaves no gap.
      if (!p.Stats.empty()) {
        h.el("div", {{"class", "mb-6 grid gap-4 sm:grid-cols-3"}}, [&] {
          for (const auto& s : p.Stats) StatCardV(h, s);
        });
      }
      Card(h, "Cari organisasi", [&] {
        // With GET the search term lands in the URL, so a result can be reloaded or bookmarked.
        // The browser sends only the form's own field, so an id from an opened detail drops out of
        // the query.
        h.el("form", {{"method", "get"}, {"action", SafeURL::Trusted("/admin/orgs")},
                      {"class", "flex flex-wrap items-end gap-2"}},
             [&] {
               h.el("label", {{"class", "block min-w-[240px] flex-1"}}, [&] {
                 h.el("span", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"}},
                      "Nama / slug");
                 h.leaf("input", {{"type", "text"}, {"name", "q"}, {"value", p.Query}, {"placeholder", "cari organisasi"},
                                  {"class", inputClass("")}});
               });
               h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Cari");
               // A link and not a reset button: a reset button would only restore the input to the
               // submitted term, while the link loads the page without a query.
               h.el("a", {{"href", SafeURL::Trusted("/admin/orgs")}, {"class", btnGhost()}}, "Reset");
             });
      });
      h.el("div", {{"class", "mt-6"}}, [&] {
        Card(h, "Semua organisasi", [&] {
          OrgTable(h, p);
          // Written even when OrgTable shows its empty message, since that early return leaves
          // only OrgTable.
          Pager(h, p.Pager);
        });
      });
      // Detail is dereferenced only when set; otherwise the page ends after the list.
      if (p.Detail) DetailBlock(h, *p.Detail);
    });
  });
}

}  // namespace qv::views
