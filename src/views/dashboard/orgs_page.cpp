/*
 * Turns one filled OrgsPage into HTML, writing through the Html handle as it goes and keeping no
 * state between calls. DashboardOrgs lays out the shell and its two columns, and the helpers in
 * the unnamed namespace fill the cards for workspaces, members, invites and transfers. Every
 * change leaves the page as a plain POST form, most of them under a base path that holds the
 * active organisation's ID. A refused form comes back through the Errors and Form maps, from which
 * ErrorOf and TypedOr refill it.
 */
#include "views/dashboard/orgs_page.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// A field without a message is the normal case, so a missing entry gives an empty string. That
// string doubles as the no-error value: callers hand it straight to inputClass and FieldError
// without testing it first.
std::string ErrorOf(const OrgsPage& p, const std::string& field) {
  const auto it = p.Errors.find(field);
  return it == p.Errors.end() ? std::string() : it->second;
}

// What was typed into a refused form, else the fallback.
std::string TypedOr(const OrgsPage& p, const std::string& field, std::string_view fallback) {
  // An entry that exists but is empty wins over the fallback. With "rename.name" stored as an
  // empty string, the rename box comes back empty instead of showing the current name, so the user
  // sees what was really sent.
  const auto it = p.Form.find(field);
  return it == p.Form.end() ? std::string(fallback) : it->second;
}


// Lists the memberships in the order given, one bordered box each. The active one is marked by its
// border and the AKTIF badge; the others get a switch form instead.
void Workspaces(Html h, const OrgsPage& p) {
  if (p.Memberships.empty()) {
    EmptyState(h, "Belum ada workspace.", "Buat satu di panel sebelah.");
    return;
  }
  h.el("div", {{"class", "grid gap-2"}}, [&] {
    for (const auto& m : p.Memberships) {
      h.el("div",
           {{"class", Cx{"flex flex-wrap items-center justify-between gap-2 rounded border px-3 py-2",
                         membershipBorder(m.IsActive)}}},
           [&] {
             h.el("div", {}, [&] {
               h.el("div", {{"class", "flex items-center gap-2 text-sm font-medium"}}, [&] {
                 h.text(m.Name);
                 Badge(h, m.Type, boolTone(m.Type == "PERSONAL"));
                 Badge(h, m.Role, "accent");
                 if (m.IsActive) Badge(h, "AKTIF", "success");
               });
               h.el("div", {{"class", monoMutedClass()}}, m.Slug);
             });
             h.el("div", {{"class", "flex items-center gap-2"}}, [&] {
               // This return leaves only the lambda of the right-hand box, so the active workspace
               // still gets its complete row, just without a button.
               if (m.IsActive) return;
               h.el("form", {{"method", "post"}, {"action", SafeURL::Trusted("/org/switch")}}, [&] {
                 // The form's address is the same for every workspace, so the choice has to travel
                 // in org_id. The next field carries this page's own path.
                 h.leaf("input", {{"type", "hidden"}, {"name", "org_id"}, {"value", m.ID}});
                 h.leaf("input", {{"type", "hidden"}, {"name", "next"}, {"value", "/dashboard/orgs"}});
                 h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, "Jadikan aktif");
               });
             });
           });
    }
  });
}

// Draws one row of four cells per member. The base argument is the active organisation's path, to
// which the role and remove forms add their own endings.
void MemberTable(Html h, const OrgsPage& p, const std::string& base) {
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          h.el(thTag(), "Anggota");
          h.el(thTag(), "Peran");
          h.el(thTag(), "Bergabung");
          ActionsHeader(h);
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& m : p.Members) {
          // Both flags are needed: IsOwner speaks for the whole page, CanEdit for the single row.
          // An owner looking at a row with CanEdit false gets a plain role badge and no remove
          // button, the same as a non-owner gets on each row.
          const bool controls = p.IsOwner && m.CanEdit;
          // For organisation o1 and user u7 this gives /dashboard/orgs/o1/members/u7, to which
          // /role or /remove is added below.
          const std::string memberBase = base + "/members/" + m.UserID;
          h.el(rowTag(), [&] {
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "font-medium"}}, orDash(m.Name));
              h.el("div", {{"class", monoMutedClass()}}, m.Email);
            });
            h.el("td", {{"class", "py-2 pr-3"}}, [&] {
              if (!controls) {
                Badge(h, m.Role, "accent");
                return;
              }
              h.el("form", {{"method", "post"}, {"action", u(memberBase + "/role")}, {"class", "flex items-center gap-1"}},
                   [&] {
                     h.el("select",
                          {{"name", "role"},
                           {"aria-label", "Peran " + m.Email},
                           {"class", "mono rounded border border-[var(--border)] bg-[var(--bg)] px-1.5 py-1 text-xs"}},
                          [&] {
                            for (const auto& r : p.RoleOptions) {
                              // The present role is preselected, so saving without a change posts
                              // the same role again. That needs m.Role to be among RoleOptions;
                              // when no option is selected, a browser shows the first one of the
                              // list.
                              h.el("option", {{"value", r}, {"selected", r == m.Role}}, r);
                            }
                          });
                     h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, "Simpan");
                   });
            });
            h.el("td", {{"class", "py-2 pr-3 text-xs text-[var(--fg-muted)]"}}, m.JoinedAt);
            h.el("td", {{"class", "py-2 pr-3"}}, [&] {
              // The cell itself is written even without controls, so that each row keeps the four
              // columns of the header.
              if (!controls) return;
              h.el("form", {{"method", "post"}, {"action", u(memberBase + "/remove")}}, [&] {
                h.el("button",
                     {{"type", "submit"},
                      {"class", btnDangerSmall()},
                      {"data-confirm", "Keluarkan anggota ini dari organisasi?"}},
                     "Keluarkan");
              });
            });
          });
        }
      });
    });
  });
}

// DashboardOrgs calls this only when CanManage is set, so there is no second check here. Each
// invite has its own revoke form with the invite's ID in the path, which is why the form needs no
// hidden field.
void InviteList(Html h, const OrgsPage& p, const std::string& base) {
  if (p.Invites.empty()) {
    EmptyState(h, "Belum ada undangan aktif.", "Undang lewat email di panel sebelah.");
    return;
  }
  h.el("div", {{"class", "grid gap-2"}}, [&] {
    for (const auto& inv : p.Invites) {
      h.el("div", {{"class", "flex items-center justify-between gap-2 rounded border border-[var(--border)] px-3 py-2"}}, [&] {
        h.el("div", {}, [&] {
          h.el("div", {{"class", "text-sm"}}, inv.Email);
          h.el("div", {{"class", monoMutedClass()}},
               "peran " + inv.Role + " · oleh " + std::string(orDash(inv.InviterEmail)));
        });
        h.el("form", {{"method", "post"}, {"action", u(base + "/invites/" + inv.ID + "/revoke")}}, [&] {
          h.el("button", {{"type", "submit"}, {"class", btnDangerSmall()}}, "Batalkan");
        });
      });
    }
  });
}

void TransferForm(Html h, const OrgsPage& p, const std::string& base) {
  if (p.TransferTargets.empty()) {
    EmptyState(h, "Belum ada organisasi lain untuk tujuan transfer.", "");
    return;
  }
  // The amount is in credit, as the balance and the ledger read.
  const std::string amountErr = ErrorOf(p, "transfer.amount");
  // A target chosen before a refusal is found again by its ID. On a fresh form the empty fallback
  // normally matches no option, and the browser then shows the first one.
  const std::string target = TypedOr(p, "transfer.to_org_id", "");
  h.el("form", {{"method", "post"}, {"action", u(base + "/transfer")}, {"class", "grid gap-3"}}, [&] {
    Labelled(h, "Ke organisasi", [&] {
      h.el("select", {{"name", "to_org_id"}, {"class", inputClass("")}}, [&] {
        for (const auto& t : p.TransferTargets) {
          h.el("option", {{"value", t.ID}, {"selected", t.ID == target}}, t.Name + " (" + t.Role + ")");
        }
      });
    });
    Labelled(h, "Jumlah (credit)", [&] {
      // The typed text is kept under transfer.amount_credit, after the input's name, while its
      // message sits under transfer.amount. Whoever fills the page after a refusal must set both
      // keys, or the box loses either its text or its message.
      h.leaf("input", {{"name", "amount_credit"},
                       {"inputmode", "decimal"},
                       {"placeholder", "contoh 1.500"},
                       {"value", TypedOr(p, "transfer.amount_credit", "")},
                       {"class", inputClass(amountErr)}});
      FieldError(h, amountErr);
    });
    h.el("p", {{"class", "text-[11px] text-[var(--fg-muted)]"}},
         "Saldo aktif saat ini " + p.Balance.Balance + " credit (" + p.Balance.BalanceUSD +
             "). Transfer tidak mengubah total pembelian/konsumsi.");
    h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Transfer");
  });
}

}  // namespace

// Both results set the same panel background; only the border colour tells the active workspace
// apart. They are string literals, so the returned view never dangles.
std::string_view membershipBorder(bool active) noexcept {
  return active ? "border-[var(--accent)]/50 bg-[var(--panel)]" : "border-[var(--border)] bg-[var(--panel)]";
}

// The page is a nest of lambdas that capture by reference, so the page data and the locals here
// must outlive the Base call. Flash comes before the two columns: what the user has on the left,
// balance and forms on the right.
void DashboardOrgs(Html h, const OrgsPage& p) {
  const UserTail& t = p.Tail;
  // An empty ID is the sign that no workspace is active; there is no separate flag for it. In that
  // case base ends in a bare slash, so each use of it below stays behind a hasActive check.
  const bool hasActive = !p.Active.ID.empty();
  const std::string base = "/dashboard/orgs/" + p.Active.ID;
  Base(h, "Organizations", [&] {
    Shell(h, "user", "/dashboard/orgs", "Organizations", t.Email, t.Orgs, t.ActiveOrgID, [&] {
      if (t.DevBypass) {
        h.el("div", {{"class", "mb-4 rounded border border-[var(--border)] px-4 py-2 text-xs text-[var(--fg-muted)]"}}, [&] {
          h.text("DEV_AUTH_BYPASS aktif — aksi dilakukan atas nama ");
          h.el("span", {{"class", "mono"}}, t.Email);
          h.text(".");
        });
      }
      Flash(h, t.Notice, t.Error);
      h.el("div", {{"class", "grid gap-6 xl:grid-cols-[2fr_1fr]"}}, [&] {
        h.el("div", {{"class", "grid gap-6"}}, [&] {
          Card(h, "Workspace kamu", [&] { Workspaces(h, p); });
          if (hasActive) {
            Card(h, "Anggota — " + p.Active.Name, [&] { MemberTable(h, p, base); });
            // The member table is open to anyone with an active workspace, and MemberTable itself
            // decides on the row controls. Invites and transfers are left out altogether unless
            // CanManage is set.
            if (p.CanManage) {
              h.el("div", {{"class", "mt-6 grid gap-6 lg:grid-cols-2"}}, [&] {
                Card(h, "Undangan", [&] { InviteList(h, p, base); });
                Card(h, "Transfer credit", [&] { TransferForm(h, p, base); });
              });
            }
          }
        });
        h.el("div", {{"class", "grid gap-6"}}, [&] {
          Card(h, "Saldo workspace aktif", [&] {
            if (!hasActive) {
              EmptyState(h, "Tidak ada workspace aktif.", "");
              return;
            }
            h.el("div", {{"class", "tnum text-2xl font-semibold"}}, p.Balance.Balance + " credit");
            h.el("div", {{"class", "mono mt-1 text-[11px] text-[var(--fg-muted)]"}},
                 p.Balance.BalanceUSD + " · dibeli " + p.Balance.TotalPurchased + " · terpakai " +
                     p.Balance.TotalConsumed);
          });
          // Creating an organisation depends on neither an active workspace nor CanManage, so a
          // user with no workspace at all still gets this form.
          h.el("form", {{"method", "post"}, {"action", SafeURL::Trusted("/dashboard/orgs")}}, [&] {
            Card(h, "Organisasi baru", [&] {
              h.el("div", {{"class", "grid gap-4"}}, [&] {
                const std::string err = ErrorOf(p, "create.name");
                Labelled(h, "Nama", [&] {
                  h.leaf("input", {{"name", "name"}, {"value", TypedOr(p, "create.name", "")}, {"class", inputClass(err)},
                                   {"placeholder", "contoh: Tim Produk"}});
                  FieldError(h, err);
                });
                h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Buat organisasi");
              });
            });
          });
          // Rename and invite both act on the active organisation through base, so they need one
          // to exist as well as the right to manage it.
          if (hasActive && p.CanManage) {
            h.el("form", {{"method", "post"}, {"action", u(base + "/rename")}}, [&] {
              Card(h, "Ubah nama aktif", [&] {
                h.el("div", {{"class", "grid gap-4"}}, [&] {
                  const std::string err = ErrorOf(p, "rename.name");
                  Labelled(h, "Nama", [&] {
                    // The box starts with the current name on a fresh page and with the typed text
                    // after a refusal.
                    h.leaf("input", {{"name", "name"}, {"value", TypedOr(p, "rename.name", p.Active.Name)},
                                     {"class", inputClass(err)}});
                    FieldError(h, err);
                  });
                  h.el("button", {{"type", "submit"}, {"class", btnGhost()}}, "Simpan nama");
                });
              });
            });
            h.el("form", {{"method", "post"}, {"action", u(base + "/invite")}}, [&] {
              Card(h, "Undang anggota", [&] {
                h.el("div", {{"class", "grid gap-4"}}, [&] {
                  const std::string err = ErrorOf(p, "invite.email");
                  Labelled(h, "Email", [&] {
                    h.leaf("input", {{"name", "email"}, {"type", "email"}, {"value", TypedOr(p, "invite.email", "")},
                                     {"class", inputClass(err)}, {"placeholder", "rekan@contoh.com"}});
                    FieldError(h, err);
                  });
                  const std::string roleErr = ErrorOf(p, "invite.role");
                  // MEMBER is preselected only if RoleOptions contains it under exactly this
                  // spelling, since the options are compared by string.
                  const std::string role = TypedOr(p, "invite.role", "MEMBER");
                  Labelled(h, "Peran", [&] {
                    h.el("select", {{"name", "role"}, {"class", inputClass(roleErr)}}, [&] {
                      // The least access is the one given unless chosen otherwise.
                      for (const auto& r : p.RoleOptions) {
                        h.el("option", {{"value", r}, {"selected", r == role}}, r);
                      }
                    });
                    FieldError(h, roleErr);
                  });
                  h.el("p", {{"class", "text-[11px] text-[var(--fg-muted)]"}},
                       "Undangan aktif otomatis saat orang itu login dengan email yang sama. Undangan tidak bisa "
                       "langsung menjadi OWNER.");
                  h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Kirim undangan");
                });
              });
            });
          }
        });
      });
    });
  });
}

}  // namespace qv::views
