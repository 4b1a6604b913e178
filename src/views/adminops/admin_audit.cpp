/*
 * Renders the audit log page and translates the codes stored in the log into Indonesian labels.
 * AdminAudit puts a filter form above the history table, and both read the same AdminAuditPage,
 * which the caller has already filtered and paged. The labels come from two constant tables
 * reached through Lookup, which falls back to the code itself, so an entry with an unknown code
 * can still be read. The history table shows the ready-made texts of each row and looks up no
 * labels, while the filter translates its target types as it writes them.
 */
#include "views/adminops/admin_audit.hpp"

#include <map>

#include "views/adminops/admin_users.hpp"
#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

using LabelTable = std::map<std::string, std::string, std::less<>>;

// The table is built on the first call and then shared; initialising a local static is
// thread-safe. The keys must stay unique, since a map keeps one entry per key. Labels may repeat:
// "model.toggle" and "model.toggleActive" both read "Aktif/nonaktif model", so a label cannot be
// turned back into a code. Entries written under the older codes need those keys to keep their
// label.
const LabelTable& ActionLabels() {
  static const LabelTable t = {
      {"model.create", "Buat model"},
      {"model.update", "Ubah model"},
      {"model.detail", "Ubah detail model"},
      {"model.toggle", "Aktif/nonaktif model"},
      {"model.delete", "Hapus model"},
      {"account.create", "Buat akun AI"},
      {"account.update", "Ubah akun AI"},
      {"account.rotate", "Ganti kunci akun AI"},
      {"account.circuit", "Ubah circuit breaker akun"},
      {"account.test", "Uji akun AI"},
      {"account.delete", "Hapus akun AI"},
      {"mapping.create", "Buat pemetaan"},
      {"mapping.update", "Ubah pemetaan"},
      {"mapping.test", "Uji pemetaan"},
      {"mapping.delete", "Hapus pemetaan"},
      {"provider.save", "Simpan provider"},
      {"provider.toggle", "Aktif/nonaktif provider"},
      {"provider.delete", "Hapus provider"},
      {"gateway.save", "Simpan gateway"},
      {"gateway.toggle", "Aktif/nonaktif gateway"},
      {"gateway.activate", "Aktifkan gateway"},
      {"gateway.delete", "Hapus gateway"},
      {"package.create", "Buat paket"},
      {"package.update", "Ubah paket"},
      {"package.toggle", "Aktif/nonaktif paket"},
      {"package.delete", "Hapus paket"},
      {"transaction.checkout", "Checkout paket"},
      {"transaction.bypass", "Bypass transaksi"},
      {"transaction.resolve", "Selesaikan review transaksi"},
      {"user.role", "Ubah role pengguna"},
      {"user.disable", "Nonaktifkan pengguna"},
      {"user.enable", "Aktifkan pengguna"},
      {"user.rate_override", "Ubah batas laju pengguna"},
      {"user.rate_reset", "Reset tier rate limit pengguna"},
      {"user.grant_credit", "Hibah credit"},
      {"user.key_create", "Buat API key untuk pengguna"},
      {"user.key_revoke", "Cabut API key pengguna"},
      {"user.close_inactive", "Tutup akun inaktif (cron)"},
      {"config.update", "Ubah konfigurasi sistem"},
      {"config.reset", "Reset konfigurasi sistem"},
      {"payment.gateway_create", "Buat gateway pembayaran"},
      {"payment.gateway_update", "Ubah gateway pembayaran"},
      {"payment.gateway_toggle", "Aktif/nonaktif gateway pembayaran"},
      {"payment.gateway_default", "Jadikan gateway default"},
      {"payment.gateway_delete", "Hapus gateway pembayaran"},
      // The codes the pages write today, beside the older ones above.
      {"model.toggleActive", "Aktif/nonaktif model"},
      {"model.upsertDetail", "Ubah detail model"},
      {"account.toggleActive", "Aktif/nonaktif akun AI"},
      {"account.testConnection", "Uji akun AI"},
      {"account.sourceModels", "Ambil daftar model akun AI"},
      {"account.rotateKey", "Ganti kunci akun AI"},
      {"account.resetCircuit", "Reset circuit breaker akun"},
      {"market.fetch", "Ambil harga pasar"},
      {"market.map", "Petakan model ke harga pasar"},
      {"market.markup", "Ubah markup harga pasar"},
      {"market.apply", "Terapkan harga pasar"},
      {"market.apply_all", "Terapkan semua harga pasar"},
      {"payment.gateway.create", "Buat gateway pembayaran"},
      {"payment.gateway.update", "Ubah gateway pembayaran"},
      {"payment.gateway.toggle", "Aktif/nonaktif gateway pembayaran"},
      {"payment.gateway.activate", "Jadikan gateway default"},
      {"payment.gateway.delete", "Hapus gateway pembayaran"},
      {"payment.transaction.bypass", "Bypass transaksi"},
      {"payment.review.force_activate", "Review transaksi: aktifkan paksa"},
      {"payment.review.switch_package", "Review transaksi: ganti paket"},
      {"payment.review.refund_manual", "Review transaksi: refund manual"},
      {"transaction.topup", "Top-up credit"},
      {"user.enabled", "Aktifkan pengguna"},
      {"user.disabled", "Nonaktifkan pengguna"},
      {"org.create", "Buat organisasi"},
      {"org.rename", "Ganti nama organisasi"},
      {"org.invite", "Undang anggota organisasi"},
      {"org.invite.revoke", "Batalkan undangan organisasi"},
      {"org.member.role", "Ubah peran anggota organisasi"},
      {"org.member.remove", "Keluarkan anggota organisasi"},
      // The dashboard's transfer moves credit between two workspaces; the
      // owner of neither changes.
      {"org.transfer", "Pindahkan credit antar organisasi"},
      {"user.reset_link", "Buat tautan reset password"},
  };
  return t;
}

// Some types have two spellings with one label, such as "account" and "ai_account", or "mapping"
// and "ai_account_model". Dropping either would show the raw type for entries that use it.
const LabelTable& TargetLabels() {
  static const LabelTable t = {
      {"model", "Model"},       {"account", "Akun AI"},     {"mapping", "Pemetaan"}, {"provider", "Provider"},
      {"gateway", "Gateway"},   {"package", "Paket"},       {"transaction", "Transaksi"},
      {"user", "Pengguna"},     {"config", "Konfigurasi"},  {"api_key", "API key"},
      {"ai_account", "Akun AI"}, {"ai_account_model", "Pemetaan"}, {"market", "Harga pasar"},
      {"payment_gateway_config", "Gateway pembayaran"}, {"organization", "Organisasi"},
  };
  return t;
}

// The table's std::less<> lets find compare the string_view directly, without building a string
// first. The result is a copy, so it does not depend on the lifetime of key: "model.create" gives
// "Buat model", and an unlisted "x.y" comes back as "x.y".
std::string Lookup(const LabelTable& t, std::string_view key) {
  const auto it = t.find(key);
  return it == t.end() ? std::string(key) : it->second;
}


// Sends the filter with GET, so it stands in the address and can be bookmarked or reloaded. The
// browser replaces the old query with these three fields, q, action and target_type, so nothing
// else from the current address is carried along. The names must match what the handler of
// /admin/audit reads.
void FilterForm(Html h, const AdminAuditPage& p) {
  h.el("form", {{"method", "get"}, {"action", SafeURL::Trusted("/admin/audit")}, {"class", "grid gap-3 md:grid-cols-4"}},
       [&] {
         h.el("label", {{"class", "block md:col-span-2"}}, [&] {
           h.el("span", {{"class", captionClass()}}, "Cari (target / alasan / IP)");
           h.leaf("input", {{"type", "text"}, {"name", "q"}, {"value", p.Query}, {"placeholder", "mis. model atau IP"},
                            {"class", inputClass("")}});
         });
         h.el("label", {{"class", "block"}}, [&] {
           h.el("span", {{"class", captionClass()}}, "Aksi");
           h.el("select", {{"name", "action"}, {"class", inputClass("")}}, [&] {
             h.el("option", {{"value", ""}}, "Semua aksi");
             // The value sent is the code and the text is for the reader, for example "Buat model
             // (3)" for a count of 3. If p.Action equals none of the codes, no option is marked
             // and the browser shows the first one, "Semua aksi".
             for (const auto& o : p.ActionOptions) {
               h.el("option", {{"value", o.Action}, {"selected", o.Action == p.Action}},
                    o.Label + " (" + intStr(o.Count) + ")");
             }
           });
         });
         h.el("label", {{"class", "block"}}, [&] {
           h.el("span", {{"class", captionClass()}}, "Jenis target");
           h.el("select", {{"name", "target_type"}, {"class", inputClass("")}}, [&] {
             h.el("option", {{"value", ""}}, "Semua target");
             // These options are bare type codes, so the label is looked up here, unlike the
             // action options, which bring their own.
             for (const auto& t : p.TargetOptions) {
               h.el("option", {{"value", t}, {"selected", t == p.TargetType}}, auditTargetLabel(t));
             }
           });
         });
         h.el("div", {{"class", "flex gap-2 md:col-span-4"}}, [&] {
           h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Terapkan");
           // A plain link to the page without a query, which drops the filter; a reset button
           // would just restore the values the page was loaded with.
           h.el("a", {{"href", SafeURL::Trusted("/admin/audit")}, {"class", btnGhost()}}, "Reset");
         });
       });
}

// With no rows the function ends after the message, so neither an empty table nor a pager is
// written.
void History(Html h, const AdminAuditPage& p) {
  if (p.Rows.empty()) {
    h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, "Tidak ada entri audit yang cocok.");
    return;
  }
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          // Six headings for the six cells written per row below; a column has to be added or
          // moved in both places.
          for (std::string_view c : {"Waktu", "Admin", "Aksi", "Target", "Alasan", "Detail"}) {
            h.el(thTag(), c);
          }
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : p.Rows) {
          h.el(rowTag(), [&] {
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs whitespace-nowrap"}}}, r.CreatedAt);
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "mono text-xs"}}, r.AdminEmail);
              if (!r.IP.empty()) h.el("div", {{"class", "text-[10px] text-[var(--fg-muted)]"}}, r.IP);
            });
            h.el(tdTag(), r.ActionText);
            h.el(tdTag(), [&] {
              h.el("span", {{"class", "text-[var(--fg-muted)]"}}, r.TargetText);
              // Prefers the name and falls back to the ID. Both branches are strings of the row,
              // so the reference binds to one of them and nothing is copied.
              const std::string& shown = r.TargetName.empty() ? r.TargetID : r.TargetName;
              // Just an ID is set in the monospaced face; a name keeps the normal one.
              const std::string_view look = r.TargetName.empty() ? "mono" : "";
              // A target with an address becomes a link, one with just an ID becomes plain text,
              // and one with neither shows its type alone. The ID stays in the tooltip, so a
              // target shown by name can still be identified exactly.
              if (!r.TargetHref.empty()) {
                h.text(" ");
                h.el("a", {{"href", u(r.TargetHref)}, {"class", Cx{look, "hover:underline"}}, {"title", r.TargetID}},
                     shown);
              } else if (!r.TargetID.empty()) {
                h.text(" ");
                h.el("span", {{"class", Cx{look}}, {"title", r.TargetID}}, shown);
              }
            });
            h.el("td", {{"class", Cx{tdClass(), "text-[var(--fg-muted)]"}}}, orDash(r.Reason));
            h.el(tdTag(), [&] {
              // HasDelta decides, not the JSON texts, so the caller must set it for the change to
              // appear. The return leaves this cell's lambda and not the loop, so the following
              // rows are still written.
              if (!r.HasDelta) {
                h.el("span", {{"class", "text-[var(--fg-muted)]"}}, "—");
                return;
              }
              // The details element opens and closes in the browser without a script and starts
              // closed, which keeps rows short even when the JSON is long.
              h.el("details", {}, [&] {
                h.el("summary", {{"class", "cursor-pointer text-xs"}}, "sebelum / sesudah");
                // The line break between the two states survives because of pre-wrap, and
                // break-all lets a long unbroken value wrap instead of widening the table.
                h.el("pre", {{"class", "mono text-[11px] whitespace-pre-wrap break-all text-[var(--fg-muted)]"}},
                     "before: " + r.BeforeJSON + "\nafter: " + r.AfterJSON);
              });
            });
          });
        }
      });
    });
  });
  // Stands outside the scrolling box, so it stays in place when the table is moved sideways.
  Pager(h, p.Pager);
}

}  // namespace

std::string auditActionLabel(std::string_view code) { return Lookup(ActionLabels(), code); }
std::string auditTargetLabel(std::string_view targetType) { return Lookup(TargetLabels(), targetType); }

// The page error goes to AdminPageTop, above the cards; the filter and the history are written
// even when there is one.
void AdminAudit(Html h, const AdminAuditPage& p) {
  Base(h, "Audit", [&] {
    Shell(h, "admin", "/admin/audit", "Audit", p.Header.Email, {}, "", [&] {
      AdminPageTop(h, p.Header, p.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-baseline justify-between gap-2"}}, [&] {
        h.el("h2", {{"class", "text-lg font-semibold"}}, "Audit log");
        // When the pager reports More, Total is shown as a lower bound: 500 reads "lebih dari 500
        // entri", and without More it reads "500 entri".
        h.el("span", {{"class", "mono text-xs text-[var(--fg-muted)]"}},
             (p.Pager.More ? "lebih dari " : "") + intStr(p.Total) + " entri");
      });
      // Written whether or not rows were found, so a filter that matches nothing can be changed on
      // the spot.
      Card(h, "Filter", [&] { FilterForm(h, p); });
      h.el("div", {{"class", "mt-6"}}, [&] { Card(h, "Riwayat", [&] { History(h, p); }); });
    });
  });
}

}  // namespace qv::views
