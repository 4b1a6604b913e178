/*
 * Draws the gateway administration page from one constant AdminGatewaysPage and changes nothing
 * itself. AdminGateways builds the frame, the flash messages and the category cards, then hands
 * the same page value to Table and Form, which stand side by side. Each change leaves the page as
 * a POST: row buttons go to /admin/gateways/<id>/<action>, the form to /admin/gateways with the id
 * in a hidden field. The nested bodies capture locals by reference, so they rely on being run
 * before the call that receives them returns.
 */
#include "views/adminpay/admin_gateways.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// Wraps one button in a form of its own, so that a click sends a POST with no script. The path
// comes in as a plain string and goes through u() here, so callers pass it unconverted.
void ActionButton(Html h, const std::string& action, std::string_view cls, std::string_view label) {
  h.el("form", {{"method", "post"}, {"action", u(action)}}, [&] {
    h.el("button", {{"type", "submit"}, {"class", cls}}, label);
  });
}

// A secret's input: always empty, typed as a password so the browser
// neither shows nor remembers it, laid out like the form's other fields.
void SecretField(Html h, std::string_view label, std::string_view name, std::string_view hint) {
  // The label encloses the input, which ties the two together without an id and makes a click on
  // the text focus the field.
  h.el("label", {{"class", "block"}}, [&] {
    h.el("span", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"}}, label);
    h.raw(" ");
    h.leaf("input", {{"type", "password"},
                     {"name", name},
                     {"value", ""},
                     {"autocomplete", "new-password"},
                     {"class", inputClass("")}});
    h.raw(" ");
    h.el("span", {{"class", "mono mt-1 block text-[11px] text-[var(--fg-muted)]"}}, hint);
  });
}

// An empty list ends here with a notice, so the table head is never drawn without rows.
void Table(Html h, const AdminGatewaysPage& p) {
  if (p.Gateways.empty()) {
    EmptyState(h, "Belum ada konfigurasi gateway.", "");
    return;
  }
  // The wrapper scrolls sideways when the table is too wide, and the tabindex lets keyboard users
  // focus it to scroll.
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {}, [&] {
          // These four headings and ActionsHeader make five columns. Each row below must write
          // five cells in the same order, so a new column needs a change in both places.
          for (std::string_view th : {"Gateway", "Kategori", "Rahasia", "Status"}) {
            h.el(thTag(), th);
          }
          ActionsHeader(h);
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : p.Gateways) {
          // Shared prefix of the row's POST addresses: for the ID "g1" the toggle address becomes
          // /admin/gateways/g1/toggle.
          const std::string base = "/admin/gateways/" + r.ID;
          h.el(rowTag(), [&] {
            h.el("td", {{"class", stackCellClass()}}, [&] {
              h.el("div", {{"class", "font-medium"}}, r.DisplayName);
              h.el("div", {{"class", Cx{"mono", mutedXsClass()}}}, r.Provider);
            });
            h.el("td", {{"class", Cx{stackCellClass(), "mono"}}}, r.Category);
            h.el("td", {{"class", Cx{stackCellClass(), "mono text-xs"}}}, [&] {
              // The first line is written in both cases, as a tick or a dash, while the webhook
              // line appears only when there is a webhook secret. Only the two flags are read,
              // since the row holds no secret text.
              h.el("div", {}, r.HasSecret ? "secret ✓" : "—");
              if (r.HasWebhook) h.el("div", {}, "webhook ✓");
            });
            h.el("td", {{"class", stackCellClass()}}, [&] {
              h.el("div", {{"class", "flex flex-wrap items-center gap-1"}}, [&] {
                // Enabled and Active are separate flags and are drawn separately, so a disabled
                // gateway that is still marked active shows both badges. The toggle badge gets the
                // same address as the toggle button in the last column.
                if (r.Enabled) {
                  ToggleStatusBadge(h, u(base + "/toggle"), "dinyalakan", "success", "Klik untuk matikan");
                } else {
                  ToggleStatusBadge(h, u(base + "/toggle"), "dimatikan", "danger", "Klik untuk nyalakan");
                }
                if (r.Active) Badge(h, "gateway aktif", "accent");
              });
            });
            h.el("td", {{"class", stackCellClass()}}, [&] {
              h.el("div", {{"class", "flex flex-wrap gap-1"}}, [&] {
                // Editing is a plain link because it only opens this page again with an id in the
                // query; the actions that change data are POST forms.
                h.el("a", {{"href", u("/admin/gateways?id=" + r.ID)}, {"class", btnGhostSmall()}}, "Ubah");
                ActionButton(h, base + "/activate", btnGhostSmall(), "Jadikan aktif");
                // The label names what the click will do, not the present state: an enabled
                // gateway offers "Matikan".
                ActionButton(h, base + "/toggle", btnGhostSmall(), r.Enabled ? "Matikan" : "Aktifkan");
                // Written out instead of using ActionButton, which has no parameter for the
                // data-confirm text that this button carries.
                h.el("form", {{"method", "post"}, {"action", u(base + "/delete")}}, [&] {
                  h.el("button",
                       {{"type", "submit"},
                        {"class", btnDangerSmall()},
                        {"data-confirm", "Hapus konfigurasi gateway ini?"}},
                       "Hapus");
                });
              });
            });
          });
        }
      });
    });
  });
}

// Serves both creating and editing: the values, the messages and the adapter choices all come from
// the page, and the hidden id tells the two cases apart.
void Form(Html h, const AdminGatewaysPage& p) {
  const GatewayFormValues& f = p.Form;
  // Gives the message for a field, or an empty view when there is none. The view points into
  // p.Errors, so the map must stay unchanged while the form is drawn. The map's std::less<> lets
  // find take the string_view without building a string.
  auto err = [&](std::string_view field) -> std::string_view {
    const auto it = p.Errors.find(field);
    return it == p.Errors.end() ? std::string_view{} : std::string_view(it->second);
  };
  // The categories are fixed here, while the adapters come from the page. A new category therefore
  // needs an entry in this array, but a new adapter only one in p.Adapters.
  const SelectOption categories[] = {
      {.Slug = "DOMESTIC", .Label = "DOMESTIC (IDR)", .HideSlug = true},
      {.Slug = "INTERNATIONAL", .Label = "INTERNATIONAL (USD)", .HideSlug = true},
      {.Slug = "MANUAL", .Label = "MANUAL", .HideSlug = true},
  };
  std::vector<SelectOption> adapters;
  adapters.reserve(p.Adapters.size());
  for (const auto& a : p.Adapters) adapters.push_back({.Slug = a.Provider, .Label = a.DisplayName, .HideSlug = true});

  h.el("form", {{"method", "post"}, {"action", "/admin/gateways"}, {"class", "flex flex-col gap-3"}}, [&] {
    h.leaf("input", {{"type", "hidden"}, {"name", "id"}, {"value", f.ID}});
    // The name a field posts under is also its key in p.Errors. Both texts must match, or the
    // message will not appear beside its field.
    SelectField(h, "Kategori", "category", f.Category, err("category"), "", categories);
    SelectField(h, "Adapter", "provider", f.Provider, err("provider"), "", adapters);
    TextField(h, "Nama tampilan", "display_name", f.DisplayName, err("display_name"), "");
    // Write-only: a stored secret is never sent back to the browser.
    SecretField(h, "Secret (opsional)", "secret", "Kosongkan bila tidak ingin mengganti. Disimpan terenkripsi.");
    SecretField(h, "Webhook secret (opsional)", "webhook_secret", "Dipakai verifikasi HMAC webhook.");
    TextAreaField(h, "Config JSON", "config", f.Config, err("config"),
                  "Objek JSON sesuai adapter (base_url, project, store_id, ...).", "5");
    // Drawn whichever adapter is selected, because nothing here tests f.Provider. As the last hint
    // tells the administrator, a filled field overrides the same key in the JSON above.
    h.el("fieldset", {{"class", "flex flex-col gap-3 rounded border border-[var(--border)] p-3"}}, [&] {
      h.el("legend", {{"class", "px-1 text-xs tracking-wider text-[var(--fg-muted)] uppercase"}},
           "Instruksi transfer (adapter manual)");
      TextField(h, "Bank", "bank", f.Bank, err("bank"), "");
      TextField(h, "Nomor rekening", "account_number", f.AccountNumber, err("account_number"), "");
      TextField(h, "Atas nama", "account_holder", f.AccountHolder, err("account_holder"), "");
      TextField(h, "Yang dicantumkan pembeli", "reference", f.Reference, err("reference"),
                "Mis. \"Tulis ID transaksi di berita transfer\". Ditampilkan di invoice bersama jumlah dan ID "
                "transaksi; mengisi kolom ini menimpa kunci yang sama di Config JSON.");
    });
    CheckboxField(h, "Aktifkan", "enabled", f.Enabled, "Gateway aktif langsung dipakai checkout.");
    h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Simpan gateway");
  });
}

}  // namespace

void AdminGateways(Html h, const AdminGatewaysPage& p) {
  Base(h, "Gateway pembayaran", [&] {
    Shell(h, "admin", "/admin/gateways", "Gateway pembayaran", p.Tail.Header.Email, {}, "", [&] {
      Flash(h, p.Tail.Notice, p.Tail.Error);
      h.el("div", {{"class", "mb-4 grid gap-3 md:grid-cols-3"}}, [&] {
        for (const auto& c : p.Categories) {
          // A category without an active gateway has an empty Active text, and orDash supplies
          // what the card shows then.
          StatCard(h, c.Label, orDash(c.Active), "gateway aktif kategori " + c.Category);
        }
      });
      h.el("div", {{"class", "grid grid-cols-1 gap-4 xl:grid-cols-3"}}, [&] {
        // On extra wide screens the table takes two of the three columns and the form the third;
        // on narrower ones the form falls below the table.
        h.el("div", {{"class", "xl:col-span-2"}}, [&] { Card(h, "Konfigurasi gateway", [&] { Table(h, p); }); });
        h.el("div", {}, [&] { Card(h, "Tambah / ubah gateway", [&] { Form(h, p); }); });
      });
    });
  });
}

}  // namespace qv::views
