/*
 * Draws the settings editor and supplies two fixed texts for it: the table of built-in defaults
 * and the display names of setting keys. AdminConfig writes one independent form per row of the
 * page, so a save or reset posts a single key and its value. The forms only submit; checking and
 * storing the value happen behind the addresses they post to. The page draws the labels and
 * defaults it finds in AdminConfigPage and calls neither helper itself, so whoever fills the page
 * decides what appears.
 */
#include "views/adminops/admin_config.hpp"

#include <array>
#include <utility>

#include "constants/constants.hpp"
#include "views/adminops/admin_users.hpp"
#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/shell.hpp"

namespace qv::views {

// The rows are built on the first call and shared by later ones, so the returned reference stays
// valid for the rest of the program and callers can keep it without copying.
const std::vector<ConfigDefault>& adminConfigDefaults() {
  // These values are plain text, not read from the settings or constants they describe. Changing a
  // real default elsewhere leaves this table as it is until its row is edited too.
  static const std::vector<ConfigDefault> rows{
      {"Rate limit", "75 req/menit/user", "SystemConfig"},
      {"Cooldown Tier 1 / Tier 2", "2 / 5 menit", "kode"},
      {"Eskalasi ke Tier 2", ">5 / 20 menit", "kode"},
      {"Payment window", "120 menit", "SystemConfig"},
      {"Webhook grace", "60 menit", "SystemConfig"},
      {"Failover", "maks 3 akun, 10s TTFB", "kode"},
      {"Kuota BYOK", "10.000 req/bulan", "SystemConfig"},
      {"Fee BYOK over-quota", "5% dari tarif model", "SystemConfig"},
      {"Credit anchor", "1000 credit = $1", "display"},
      {"Penutupan akun", "24 bulan inaktif", "cron"},
  };
  return rows;
}

std::string configLabel(std::string_view key) {
  // The array size is written out, so an added label needs the count raised with it; a 23rd entry
  // under a size of 22 does not compile. Keys come from the shared constants, which keeps them
  // equal to the ones used elsewhere under those names.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kLabels{{
      {constants::KeyRateLimitPerMinute, "Batas laju global"},
      {constants::KeyPaymentWindowMinutes, "Jendela pembayaran"},
      {constants::KeyWebhookGraceMinutes, "Tenggang webhook"},
      {constants::KeyDashboardRefreshSeconds, "Interval refresh dashboard"},
      {constants::KeyBYOKQuotaPerMonth, "Kuota BYOK per bulan"},
      {constants::KeyBYOKPlatformFeePercent, "Biaya platform BYOK"},
      {constants::KeyAIUpstreamCostPercent, "Estimasi biaya upstream akun AI"},
      {constants::KeyTopupIDRPerUSD, "Kurs top-up (rupiah per $1)"},
      {constants::KeyTopupNominalsIDR, "Nominal top-up rupiah"},
      {constants::KeyTopupMinIDR, "Top-up rupiah minimum"},
      {constants::KeyTopupMaxIDR, "Top-up rupiah maksimum"},
      {constants::KeyTopupNominalsUSD, "Nominal top-up dolar"},
      {constants::KeyTopupMinUSD, "Top-up dolar minimum"},
      {constants::KeyTopupMaxUSD, "Top-up dolar maksimum"},
      {constants::KeyMarketBaseURL, "Alamat sumber harga pasar"},
      {constants::KeyMarketMarkupPercent, "Markup default harga pasar"},
      {constants::KeyDisplayTimeZone, "Zona waktu tampilan"},
      {constants::KeyGrantMaxUSD, "Hibah credit maksimum"},
      {constants::KeyInvoiceIssuerName, "Invoice: nama penjual"},
      {constants::KeyInvoiceIssuerAddress, "Invoice: alamat penjual"},
      {constants::KeyInvoiceIssuerTaxID, "Invoice: NPWP penjual"},
      {constants::KeyInvoiceIssuerContact, "Invoice: kontak penjual"},
  }};
  // A linear scan with exact comparison is enough for a list this short. KeyGrantMaxUSD, for
  // example, gives "Hibah credit maksimum", while a key missing from the list runs through the
  // loop and comes back unchanged, so a new setting still has a readable name.
  for (const auto& [k, label] : kLabels) {
    if (k == key) return std::string(label);
  }
  return std::string(key);
}

void AdminConfig(Html h, const AdminConfigPage& p) {
  constexpr std::string_view kSmallMuted = "mono text-[11px] text-[var(--fg-muted)]";
  Base(h, "Config", [&] {
    Shell(h, "admin", "/admin/config", "Config", p.Header.Email, {}, "", [&] {
      // The error argument stays empty here because Flash, on the next line, receives the page's
      // error together with its notice. Passing it to both would hand the same message over twice.
      AdminPageTop(h, p.Header, "");
      Flash(h, p.Notice, p.Error);
      h.el("div", {{"class", "mb-4"}}, [&] {
        h.el("h2", {{"class", "text-lg font-semibold"}}, "Konfigurasi sistem");
        h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}},
             "Nilai yang diubah langsung dipakai hot path (cache internal 60 detik). Kosongkan lalu simpan untuk "
             "kembali ke default.");
      });
      h.el("div", {{"class", "space-y-3"}}, [&] {
        for (const auto& r : p.Rows) {
          // Each setting has its own form, so submitting one never sends the edits typed into
          // another. The data-config-key attribute marks the form with its key in the markup.
          h.el("form", {{"method", "post"}, {"action", SafeURL::Trusted("/admin/config")},
                        {"class", "flex flex-wrap items-end gap-3 rounded border border-[var(--border)] p-3"},
                        {"data-config-key", r.Key}},
               [&] {
                 // The visible key is only text and is not submitted. This hidden field tells the
                 // receiving address which setting the value belongs to.
                 h.leaf("input", {{"type", "hidden"}, {"name", "key"}, {"value", r.Key}});
                 h.el("div", {{"class", "min-w-[18rem] flex-1"}}, [&] {
                   h.el("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
                     h.el("span", {{"class", "font-medium"}}, r.Label);
                     h.el("span", {{"class", kSmallMuted}}, r.Key);
                     if (r.Overridden) {
                       Badge(h, "diubah", "warn");
                     } else {
                       Badge(h, "default", "success");
                     }
                   });
                   h.el("p", {{"class", "text-xs text-[var(--fg-muted)]"}}, r.Description);
                 });
                 h.el("label", {{"class", "block min-w-[8rem]"}}, [&] {
                   h.el("span", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"}},
                        "Nilai");
                   // Three kinds of field share the name "value", so the post has the same shape
                   // whichever one is drawn: a select when choices exist, a plain input when there
                   // is no unit, and otherwise an input that hints at the unit.
                   if (!r.Choices.empty()) {
                     h.el("select", {{"name", "value"}, {"class", inputClass("")}}, [&] {
                       // Records whether the current value is among the choices. With choices A
                       // and B and a current value of C it stays false, and a third option C is
                       // added already selected; otherwise the browser would preselect A and a
                       // save could change the setting unnoticed.
                       bool known = false;
                       for (const auto& [value, label] : r.Choices) {
                         known = known || value == r.Value;
                         h.el("option", {{"value", value}, {"selected", value == r.Value}}, label);
                       }
                       // A refused value stays in view, as typed values do.
                       if (!known) h.el("option", {{"value", r.Value}, {"selected", true}}, r.Value);
                     });
                   } else if (r.Unit.empty()) {
                     h.leaf("input", {{"name", "value"}, {"value", r.Value}, {"class", inputClass("")}});
                   } else {
                     // The unit is a placeholder, so it shows only while the field is empty and is
                     // never part of the submitted value. Neither input is marked required, which
                     // lets the browser submit the empty value that the introduction describes as
                     // the way back to the default.
                     h.leaf("input",
                            {{"name", "value"}, {"value", r.Value}, {"placeholder", r.Unit}, {"class", inputClass("")}});
                   }
                 });
                 h.el("div", {{"class", "flex gap-2"}}, [&] {
                   h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Simpan");
                   // The reset posts this form's key to its own address,
                   // so a link from elsewhere cannot trigger it.
                   if (r.Overridden) {
                     // The formaction attribute overrides the form's own action for this button
                     // alone. The value field is posted along with the key, because the button
                     // submits the whole form.
                     h.el("button",
                          {{"type", "submit"},
                           {"formaction", SafeURL::Trusted("/admin/config/reset")},
                           {"class", btnGhost()},
                           {"data-confirm", "Kembalikan setelan ini ke default bawaan?"}},
                          "Reset");
                   }
                 });
                 h.el("div", {{"class", Cx{"w-full", kSmallMuted}}}, [&] {
                   h.text("sumber tersimpan: ");
                   h.text(r.Source);
                   // The separator belongs to the optional part, so a row without a change time
                   // ends cleanly after its source.
                   if (!r.UpdatedAt.empty()) {
                     h.text(" ");
                     h.el("span", {}, "· diubah " + r.UpdatedAt);
                   }
                 });
               });
        }
      });
      h.el("div", {{"class", "mt-6"}}, [&] {
        Card(h, "Default bawaan", [&] {
          h.el("table", {{"class", "w-full text-sm"}}, [&] {
            h.el("thead", {}, [&] {
              h.el("tr", {}, [&] {
                for (std::string_view c : {"Parameter", "Nilai", "Lokasi"}) {
                  h.el("th", {{"class", "text-left text-xs text-[var(--fg-muted)] uppercase"}}, c);
                }
              });
            });
            h.el("tbody", {}, [&] {
              // The cells follow the heading order above: name, value, place.
              for (const auto& d : p.Defaults) {
                h.el("tr", {}, [&] {
                  h.el("td", {}, d.Name);
                  h.el("td", {{"class", "mono text-xs"}}, d.Value);
                  h.el("td", {{"class", "mono text-xs text-[var(--fg-muted)]"}}, d.Where);
                });
              }
            });
          });
        });
      });
    });
  });
}

}  // namespace qv::views
