/*
 * Renders the user list with its search, and the page of a single user with identity, figures,
 * access forms, credit grant, API keys and history. Nothing is changed here: each action is a
 * plain POST form whose address extends "/admin/users/" plus the user's id, which AdminUserDetail
 * builds once and passes to the cards. The Form fields of the page data fill the inputs again, and
 * one-time values such as a new key or a reset link show up only when the page data carries them.
 * AdminPageTop also serves the organisation page.
 */
#include "views/adminops/admin_users.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

constexpr std::string_view kMono = "mono text-xs";


// Used for numbers too, such as the rate limit and the grant amount, so those are submitted as
// free text and the browser does not check their format.
void TextInput(Html h, std::string_view name, std::string_view value, std::string_view placeholder) {
  h.leaf("input", {{"type", "text"}, {"name", name}, {"value", value}, {"placeholder", placeholder},
                   {"class", inputClass("")}});
}

// Wraps one action in a form of its own. Submitting sends only the fields written by body, so a
// reason typed under one button does not travel with another.
template <class F>
void PostForm(Html h, const std::string& action, F&& body) {
  h.el("form", {{"method", "post"}, {"action", u(action)}, {"class", "space-y-2 py-4 first:pt-0 last:pb-0"}}, body);
}

// The body writes only the rows, and its cells must match the number of headings; an empty heading
// stands over a column of buttons. The tabindex lets the keyboard focus and scroll the box.
template <class F>
void Table(Html h, std::initializer_list<std::string_view> heads, F&& body) {
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          for (auto c : heads) h.el(thTag(), c);
        });
      });
      h.el("tbody", {}, body);
    });
  });
}

// Five independent forms, each posting to its own path under base: role, rate-limit, tier-reset,
// reset-link and status. The last path segment tells the actions apart, so renaming one here needs
// the same change in the route that receives it.
void AccessCard(Html h, const AdminUserDetailPage& p, const std::string& base) {
  Card(h, "Akses & tier", [&] {
    // A rule between the forms shows which reason field goes with which
    // button.
    h.el("div", {{"class", "divide-y divide-[var(--border)]"}}, [&] {
      PostForm(h, base + "/role", [&] {
        Labelled(h, "Role", [&] {
          h.el("select", {{"name", "role"}, {"class", inputClass("")}}, [&] {
            for (const auto& r : p.RoleOptions) {
              // Preselects the option equal to FormRole. If none is equal, the browser shows the
              // first option as chosen, and saving would submit that one.
              h.el("option", {{"value", r}, {"selected", r == p.FormRole}}, roleLabel(r));
            }
          });
        });
        h.el("button",
             {{"type", "submit"}, {"class", btnPrimary()}, {"data-confirm", "Ubah role pengguna ini?"}},
             "Simpan role");
      });
      PostForm(h, base + "/rate-limit", [&] {
        Labelled(h, "Batas laju (req/menit)", [&] { TextInput(h, "limit", p.FormLimit, "kosong = default sistem"); });
        h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Simpan batas");
      });
      PostForm(h, base + "/tier-reset", [&] {
        h.el("div", {{"class", "flex flex-wrap items-end justify-between gap-2"}}, [&] {
          h.el("div", {}, [&] {
            h.el("span", {{"class", captionClass()}}, "Tier saat ini");
            h.el("div", {{"class", "mono text-sm"}}, [&] {
              h.text("Tier ");
              h.text(p.Tier);
              // The cooldown is added only when one is set: tier "2" with "14:05" reads "Tier 2 ·
              // cooldown sampai 14:05", and without it just "Tier 2".
              if (!p.CooldownUntil.empty()) {
                h.text(" · cooldown sampai ");
                h.text(p.CooldownUntil);
              }
            });
          });
          h.el("button", {{"type", "submit"}, {"class", btnGhost()}}, "Reset tier");
        });
        // One FormReason fills the reason inputs of this form, the reset link, the status change
        // and the credit grant, so a text carried back to the page appears in all four.
        Labelled(h, "Alasan (audit)", [&] { TextInput(h, "reason", p.FormReason, "opsional"); });
      });
      PostForm(h, base + "/reset-link", [&] {
        h.el("span", {{"class", captionClass()}}, "Password");
        // The link is printed only when the page data holds one; otherwise the form shows just its
        // note, reason and button. The validity comes from ResetMinutes, so 30 ends the sentence
        // with "berlaku 30 menit."
        if (!p.ResetLink.empty()) {
          h.el("div", {{"class", "rounded border border-[var(--color-status-success)] px-3 py-2"}, {"id", "admin-reset-link"}},
               [&] {
                 h.el("div", {{"class", "text-xs text-[var(--color-status-success)]"}},
                      "Tautan reset — salin sekarang, hanya tampil sekali. Sekali pakai, berlaku " +
                          std::to_string(p.ResetMinutes) + " menit.");
                 CopyValue(h, p.ResetLink, "mono text-sm break-all");
               });
        }
        h.el("p", {{"class", noteTextClass()}},
             "Sistem tidak mengirim email: buat tautan reset lalu sampaikan sendiri kepada pengguna.");
        Labelled(h, "Alasan (audit)", [&] { TextInput(h, "reason", p.FormReason, "opsional"); });
        h.el("button", {{"type", "submit"}, {"class", btnGhost()}}, "Buat tautan reset password");
      });
      PostForm(h, base + "/status", [&] {
        // Sends the wanted outcome and not a toggle. If the status has changed since the page was
        // loaded, the form still asks for what its button says.
        h.leaf("input", {{"type", "hidden"}, {"name", "action"}, {"value", statusAction(p.User.Status)}});
        Labelled(h, "Alasan (audit)", [&] { TextInput(h, "reason", p.FormReason, "opsional"); });
        // Must test the same value as statusAction. If the two drifted apart, the button's label
        // would no longer match the hidden action.
        if (p.User.Status == "ACTIVE") {
          h.el("button",
               {{"type", "submit"},
                {"class", btnDangerSmall()},
                {"data-confirm", "Nonaktifkan pengguna ini? Kunci API-nya berhenti bekerja."}},
               "Nonaktifkan pengguna");
        } else {
          h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Aktifkan pengguna");
        }
      });
    });
  });
}

void GrantCard(Html h, const AdminUserDetailPage& p, const std::string& base) {
  Card(h, "Hibah credit", [&] {
    // Returning here ends only the card's body, so the card still appears, with the explanation in
    // place of the form.
    if (!p.HasOrg) {
      h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, "Pengguna tanpa organisasi tidak bisa diberi credit.");
      return;
    }
    PostForm(h, base + "/grant", [&] {
      Labelled(h, "Jumlah credit", [&] { TextInput(h, "amount", p.FormGrant, "mis. 5000"); });
      // By the rate printed here, the placeholder's 5000 credit is worth US$5.
      h.el("div", {{"class", monoMutedClass()}}, "1000 credit = US$1 · hibah tidak dihitung sebagai pembelian");
      // The placeholder marks the reason as mandatory, whereas the access forms call it optional.
      // It is only a hint: the input has no required attribute.
      Labelled(h, "Alasan (audit)", [&] { TextInput(h, "reason", p.FormReason, "wajib diisi"); });
      h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Tambah credit");
    });
  });
}

void KeysCard(Html h, const AdminUserDetailPage& p, const std::string& base) {
  Card(h, "API key", [&] {
    // The only spot on the page that prints a whole key, since the table below lists just
    // prefixes. It shows only when NewKey is filled.
    if (!p.NewKey.empty()) {
      h.el("div", {{"class", "mb-4 rounded border border-[var(--color-status-success)] px-3 py-2"}}, [&] {
        h.el("div", {{"class", "text-xs text-[var(--color-status-success)]"}}, "Kunci baru — salin sekarang, hanya tampil sekali.");
        h.el("div", {{"class", "mono text-sm break-all"}, {"id", "admin-new-key"}}, p.NewKey);
      });
    }
    // Written out instead of using PostForm because the input and button sit side by side here,
    // not stacked.
    h.el("form", {{"method", "post"}, {"action", u(base + "/keys")}, {"class", "mb-4 flex flex-wrap items-end gap-2"}},
         [&] {
           Labelled(h, "Nama kunci baru", [&] { TextInput(h, "name", p.FormKeyName, "mis. produksi"); });
           h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Buat kunci");
         });
    // Comes after the create form on purpose: a user without keys must still be able to get the
    // first one.
    if (p.Keys.empty()) {
      EmptyState(h, "Belum ada API key.", "");
      return;
    }
    Table(h, {"Nama", "Prefix", "Mode", "Dibuat", ""}, [&] {
      for (const auto& k : p.Keys) {
        h.el(rowTag(), [&] {
          h.el(tdTag(), [&] {
            h.el("div", {}, k.Name);
            // Revoked keys stay in the list, marked with the time they were revoked.
            if (k.Revoked) h.el("div", {{"class", "text-[11px] text-[var(--color-status-danger)]"}}, "dicabut " + k.RevokedAt);
          });
          h.el("td", {{"class", Cx{tdClass(), kMono}}}, k.Prefix);
          h.el("td", {{"class", Cx{tdClass(), "text-xs"}}}, billingModeLabel(k.BillingMode));
          h.el("td", {{"class", Cx{tdClass(), kMono, "whitespace-nowrap"}}}, k.CreatedAt);
          h.el("td", {{"class", Cx{tdClass(), "text-right"}}}, [&] {
            // Leaves only the cell's body. The empty cell is still written, so the row keeps its
            // five columns, and a revoked key offers no second revocation.
            if (k.Revoked) return;
            // The key is named in the path, so the form needs no fields: user "u1" and key "k7"
            // post to /admin/users/u1/keys/k7/revoke.
            h.el("form", {{"method", "post"}, {"action", u(base + "/keys/" + k.ID + "/revoke")}}, [&] {
              h.el("button",
                   {{"type", "submit"}, {"class", btnDangerSmall()}, {"data-confirm", "Cabut kunci ini?"}},
                   "Cabut");
            });
          });
        });
      }
    });
  });
}

// The balance is shown in either case; HasOrg only chooses between the organisation's details and
// the warning that grants are unavailable. GrantCard tests the same flag, so the warning and the
// missing form go together.
void IdentityPanel(Html h, const AdminUserDetailPage& p) {
  h.el("div", {{"class", "mb-6 rounded border border-[var(--border)] bg-[var(--panel)] p-4"}}, [&] {
    h.el("div", {{"class", "flex flex-wrap items-start justify-between gap-4"}}, [&] {
      h.el("div", {}, [&] {
        h.el("h2", {{"class", "text-lg font-semibold"}}, p.User.Email);
        h.el("div", {{"class", monoMutedClass()}}, p.User.ID + " · " + p.User.Name);
        h.el("div", {{"class", "mt-2 flex flex-wrap items-center gap-2"}}, [&] {
          Badge(h, p.User.RoleLabel, "accent");
          Badge(h, p.User.StatusLabel, statusTone(p.User.Status));
          h.el("span", {{"class", monoMutedClass()}}, "dibuat " + p.User.CreatedAt + " · aktif " + p.User.LastActivityAt);
        });
      });
      h.el("div", {{"class", "text-right"}}, [&] {
        h.el("div", {{"class", "text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, "Saldo organisasi");
        h.el("div", {{"class", "text-2xl tabular-nums"}}, p.Balance + " credit");
        h.el("div", {{"class", monoMutedClass()}}, p.BalanceUSD);
      });
    });
    if (p.HasOrg) {
      h.el("dl", {{"class", "mt-4 grid gap-3 sm:grid-cols-4"}}, [&] {
        kv(h, "Organisasi", p.OrgName);
        kv(h, "Slug", p.OrgSlug);
        kv(h, "Total dibeli", p.TotalPurchased + " credit");
        kv(h, "Total terpakai", p.TotalConsumed + " credit");
      });
    } else {
      h.el("p", {{"class", "mt-3 text-sm text-[var(--color-status-warn)]"}},
           "Pengguna ini belum punya organisasi; hibah credit tidak tersedia.");
    }
  });
}

}  // namespace

// Only the exact "ACTIVE" leads to "disable". Any other status, an empty one included, gives
// "enable".
std::string_view statusAction(std::string_view status) noexcept { return status == "ACTIVE" ? "disable" : "enable"; }

// Writes nothing when the bypass is off and errText is empty. A page that reports its errors
// elsewhere can pass an empty text and still get the bypass banner.
void AdminPageTop(Html h, const AdminHeader& header, std::string_view errText) {
  if (header.DevBypass) {
    h.el("div", {{"class", "mb-4 rounded border border-dashed border-[var(--color-status-warn)] px-3 py-2 text-xs text-[var(--color-status-warn)]"}},
         "DEV_AUTH_BYPASS aktif — request dianggap login sebagai " + header.Email + ".");
  }
  // The alert role makes screen readers announce the error.
  if (!errText.empty()) h.el("div", {{"class", authAlertClass("error")}, {"role", "alert"}}, errText);
}

void AdminUsers(Html h, const AdminUsersPage& p) {
  Base(h, "Users", [&] {
    Shell(h, "admin", "/admin/users", "Users", p.Header.Email, {}, "", [&] {
      AdminPageTop(h, p.Header, p.Error);
      h.el("div", {{"class", "mb-6 grid gap-4 md:grid-cols-3"}}, [&] {
        for (const auto& s : p.Stats) StatCardV(h, s);
      });
      Card(h, "Cari pengguna", [&] {
        h.el("form", {{"method", "get"}, {"action", SafeURL::Trusted("/admin/users")},
                      {"class", "flex flex-wrap items-end gap-2"}},
             [&] {
               Labelled(h, "Email atau nama", [&] { TextInput(h, "q", p.Query, "alice@contoh.id"); });
               h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Cari");
               // Offered only while a search is active, as there is nothing to clear otherwise.
               if (!p.Query.empty()) {
                 h.el("a", {{"href", SafeURL::Trusted("/admin/users")}, {"class", btnGhost()}}, "Bersihkan");
               }
             });
      });
      h.el("div", {{"class", "mt-6"}}, [&] {
        Card(h, "Daftar pengguna", [&] {
          // This return leaves the whole card body, so the pager at its end is skipped too when
          // nothing matches.
          if (p.Rows.empty()) {
            h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, "Tidak ada pengguna yang cocok.");
            return;
          }
          Table(h, {"Pengguna", "Role", "Batas laju", "Status", "Aktivitas terakhir", ""}, [&] {
            for (const auto& r : p.Rows) {
              // Built once per row and used for both the email and the "Detail" button, so the two
              // cannot lead to different pages.
              const SafeURL link = u("/admin/users/" + r.ID);
              h.el(rowTag(), [&] {
                h.el(tdTag(), [&] {
                  h.el("a", {{"href", link}, {"class", "hover:underline"}}, r.Email);
                  if (!r.Name.empty()) h.el("div", {{"class", monoMutedClass()}}, r.Name);
                });
                h.el(tdTag(), [&] { Badge(h, r.RoleLabel, "accent"); });
                h.el("td", {{"class", Cx{tdClass(), kMono}}}, r.Override);
                h.el(tdTag(), [&] { Badge(h, r.StatusLabel, statusTone(r.Status)); });
                h.el("td", {{"class", Cx{tdClass(), kMono, "whitespace-nowrap"}}}, r.LastActivityAt);
                h.el("td", {{"class", Cx{tdClass(), "text-right"}}},
                     [&] { h.el("a", {{"href", link}, {"class", btnGhostSmall()}}, "Detail"); });
              });
            }
          });
          Pager(h, p.Pager);
        });
      });
    });
  });
}

namespace {

// Amounts are printed as received, followed by their currency: "50000" and "IDR" give "50000 IDR".
// The rows keep the order of the span.
void TransactionsTable(Html h, std::span<const TransactionRow> rows) {
  if (rows.empty()) {
    EmptyState(h, "Belum ada transaksi.", "");
    return;
  }
  AdminTable(h, {"Paket", "Jumlah", "Status", "Dibuat", "Jatuh tempo"}, [&] {
    for (const auto& t : rows) {
      h.el(rowTag(), [&] {
        h.el(tdTag(), [&] {
          h.el("div", {}, t.PackageTitle);
          h.el("div", {{"class", monoMutedClass()}}, t.Category);
        });
        h.el("td", {{"class", Cx{tdClass(), kMono, "whitespace-nowrap"}}}, t.Amount + " " + t.Currency);
        h.el(tdTag(), [&] { Badge(h, t.Status, "accent"); });
        h.el("td", {{"class", Cx{tdClass(), kMono, "whitespace-nowrap"}}}, t.CreatedAt);
        h.el("td", {{"class", Cx{tdClass(), kMono, "whitespace-nowrap"}}}, t.DueAt);
      });
    }
  });
}

}  // namespace

void AdminUserDetail(Html h, const AdminUserDetailPage& p) {
  // The prefix of every form path below and also the path given to Shell. The nested lambdas
  // capture it by reference, so they must run before this function returns.
  const std::string base = "/admin/users/" + p.User.ID;
  Base(h, "User detail", [&] {
    Shell(h, "admin", base, "Detail pengguna", p.Header.Email, {}, "", [&] {
      // The error text is left empty because Flash, on the next line, receives p.Error together
      // with the notice; passing it here as well would show it twice.
      AdminPageTop(h, p.Header, "");
      Flash(h, p.Notice, p.Error);
      h.el("a", {{"href", SafeURL::Trusted("/admin/users")},
                 {"class", "mb-4 inline-block text-xs text-[var(--fg-muted)] hover:underline"}},
           "← Semua pengguna");
      IdentityPanel(h, p);
      h.el("div", {{"class", "mb-6 grid gap-4 md:grid-cols-4"}}, [&] {
        // Designated initializers must follow the order in which the fields are declared, so keep
        // Label, Value, Hint and Tone in this sequence. Fields left out take their defaults.
        StatCardV(h, {.Label = "Request (semua waktu)", .Value = fmtInt64(p.Requests), .Hint = "semua API key"});
        StatCardV(h, {.Label = "Token (in/out)",
                      .Value = fmtInt64(p.TokensIn) + " / " + fmtInt64(p.TokensOut),
                      .Hint = "input / output"});
        StatCardV(h, {.Label = "Credit terpakai", .Value = p.CreditsUsed + " credit", .Hint = p.CreditsUsedUSD});
        StatCardV(h, {.Label = "Pelanggaran",
                      .Value = fmtInt64(p.ViolationCount),
                      .Hint = "rate limit (20 terakhir)",
                      .Tone = std::string(violationTone(p.ViolationCount))});
      });
      h.el("div", {{"class", "mb-6 grid gap-6 lg:grid-cols-2"}}, [&] {
        AccessCard(h, p, base);
        GrantCard(h, p, base);
      });
      // Keys take the full width, below the two-column row, because their table has five columns
      // and a form above it.
      h.el("div", {{"class", "mb-6"}}, [&] { KeysCard(h, p, base); });
      h.el("div", {{"class", "grid gap-6 lg:grid-cols-2"}}, [&] {
        Card(h, "Riwayat pelanggaran", [&] { ViolationTable(h, p.Violations, false); });
        Card(h, "Transaksi terakhir", [&] { TransactionsTable(h, p.Transactions); });
      });
    });
  });
}

}  // namespace qv::views
