/*
 * Renders the two route pages from page structs that the caller has filled; nothing here loads or
 * checks data. Each page nests its content in Base and Shell and writes to the shared Html in call
 * order, so the order of statements is the order on the page. The list page hands its rows to
 * MappingTable, while the form page serves both a new and an existing route and chooses between
 * them by IsNew. The element bodies are lambdas that capture by reference, so they must run before
 * the page function returns.
 */
#include "views/admincatalog/admin_routes_pages.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// Looks up with find because the map is const and operator[] would not compile; a field without a
// message gives an empty string. The key "_" goes through here too, but its message is used just
// when the page has no Tail.Error of its own.
std::string errorOf(const MappingFormPage& p, const std::string& field) {
  const auto it = p.Errors.find(field);
  return it == p.Errors.end() ? std::string() : it->second;
}

}  // namespace

// For an existing route Mapping.ID must be set, also when a refused update is shown again, because
// the address is built from it: ID "42" gives "/admin/mappings/42".
std::string mappingFormAction(const MappingFormPage& p) {
  if (p.IsNew) return "/admin/mappings";
  return "/admin/mappings/" + p.Mapping.ID;
}

void AdminMappings(Html h, const MappingsPage& p) {
  Base(h, "Pemetaan", [&] {
    Shell(h, "admin", "/admin/mappings", "Pemetaan model ↔ akun", p.Tail.Header.Email, {}, "", [&] {
      Flash(h, p.Tail.Notice, p.Tail.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-center gap-2"}}, [&] {
        h.el("a", {{"href", SafeURL::Trusted("/admin/mappings/new")}, {"class", btnPrimary()}}, "+ Pemetaan baru");
        h.el("div", {{"class", "ml-auto flex gap-2"}}, [&] {
          h.el("a", {{"href", SafeURL::Trusted("/admin/models")}, {"class", btnGhost()}}, "Model");
          h.el("a", {{"href", SafeURL::Trusted("/admin/accounts")}, {"class", btnGhost()}}, "Akun AI");
        });
      });
      Card(h, "Seluruh pemetaan", [&] {
        h.el("p", {{"class", "mb-3 text-xs text-[var(--fg-muted)]"}}, [&] {
          // Counts the rows handed to this page, so it always agrees with the table below it. The
          // sentence after the number is fixed text and does not depend on the order of the rows.
          h.num(static_cast<std::int64_t>(p.Mappings.size()));
          h.text(" rute · urutan pemilihan akun: paling sedikit dipakai dulu, breaker tertutup.");
        });
        // Both flags are true because this list mixes routes of different models and accounts, so
        // a row needs both columns to be told apart.
        MappingTable(h, p.Mappings, true, true);
      });
    });
  });
}

void AdminMappingForm(Html h, const MappingFormPage& p) {
  const std::string title = p.IsNew ? "Pemetaan baru" : "Ubah pemetaan";
  // On a new route the ID is normally still empty and this is no usable address; it is read just
  // in the two blocks guarded by !p.IsNew, the test button and the delete form.
  const std::string base = "/admin/mappings/" + p.Mapping.ID;
  Base(h, "Pemetaan", [&] {
    Shell(h, "admin", "/admin/mappings", title, p.Tail.Header.Email, {}, "", [&] {
      // A refusal of no field ("_") shows where the page's errors do.
      Flash(h, p.Tail.Notice, p.Tail.Error.empty() ? errorOf(p, "_") : p.Tail.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-center gap-2"}}, [&] {
        h.el("a", {{"href", SafeURL::Trusted("/admin/mappings")}, {"class", btnGhostSmall()}}, "← Semua pemetaan");
        if (!p.IsNew) {
          h.el("button",
               {{"type", "button"},
                {"class", btnGhostSmall()},
                {"hx-post", base + "/test"},
                {"hx-target", "#mapping-test"},
                {"hx-swap", "innerHTML"}},
               "Uji koneksi rute ini");
        }
      });
      // Target of the test button above. The button swaps innerHTML, so this div and its id
      // survive each answer and the next test finds them again.
      h.el("div", {{"id", "mapping-test"}, {"class", "mb-4 text-xs"}});
      h.el("form",
           {{"method", "post"}, {"action", u(mappingFormAction(p))}, {"class", "grid gap-4 lg:grid-cols-2"}},
           [&] {
             Card(h, "Rute", [&] {
               h.el("div", {{"class", "grid gap-3"}}, [&] {
                 // The same string is the input's name and the key into Errors, here and in the
                 // fields below. Renaming one without the other would lose the field's message.
                 SelectField(h, "Akun AI", "ai_account_id", p.Mapping.AiAccountID, errorOf(p, "ai_account_id"), "",
                             p.Accounts);
                 ModelSearchPicker(h, "Model publik", "model_id", p.Mapping.ModelID, errorOf(p, "model_id"),
                                   p.Models);
                 TextField(h, "Remote model ID", "remote_model_id", p.Mapping.RemoteModelID,
                           errorOf(p, "remote_model_id"), "ID model di sisi arsitektur, contoh gpt-4o-mini");
                 h.el("div", {}, [&] { SourceModelsButton(h, "ai_account_id", "mapping-models"); });
                 CheckboxField(h, "Aktif", "active", p.Mapping.Active, "rute nonaktif dilewati load balancer");
               });
             });
             Card(h, "Override", [&] {
               h.el("div", {{"class", "grid gap-3"}}, [&] {
                 h.el("div", {{"class", "grid gap-3 sm:grid-cols-3"}}, [&] {
                   TextField(h, "Rate in ($/1J)", "rate_in", p.Mapping.RateIn, errorOf(p, "rate_in"),
                             "kosong = tarif model");
                   TextField(h, "Rate out ($/1J)", "rate_out", p.Mapping.RateOut, errorOf(p, "rate_out"),
                             "kosong = tarif model");
                   TextField(h, "Rate / gambar ($)", "rate_per_image", p.Mapping.RatePerImage,
                             errorOf(p, "rate_per_image"), "kosong = tarif model");
                 });
                 JSONField(h, "Custom headers", "headers", p.Mapping.Headers, errorOf(p, "headers"),
                           "objek JSON nama→nilai · diprioritaskan di atas header akun",
                           "{\n  \"X-Trace\": \"1\"\n}", "4");
               });
             });
             h.el("div", {{"class", "flex gap-2 lg:col-span-2"}}, [&] {
               h.el("button", {{"type", "submit"}, {"class", btnPrimary()}},
                    p.IsNew ? "Simpan pemetaan" : "Simpan perubahan");
               h.el("a", {{"href", SafeURL::Trusted("/admin/mappings")}, {"class", btnGhost()}}, "Batal");
             });
           });
      // Kept outside the edit form, since HTML does not allow a form within a form. A route that
      // is not stored yet has nothing to delete.
      if (!p.IsNew) {
        h.el("form", {{"method", "post"}, {"action", u(base + "/delete")}, {"class", "mt-4"}}, [&] {
          h.el("button",
               {{"type", "submit"}, {"class", btnDangerSmall()}, {"data-confirm", "Hapus pemetaan ini?"}},
               "Hapus pemetaan");
        });
      }
    });
  });
}

}  // namespace qv::views
