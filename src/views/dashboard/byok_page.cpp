/*
 * Renders the page where a workspace manages its own provider credentials, writing HTML through
 * the Html handle. DashboardByok is the entry: it wraps the page in Base and Shell, stops at a
 * notice when no workspace is active, and otherwise sets KeyTable beside AddForm. KeyTable hangs
 * an EditForm under each row. Nothing here changes data; changes leave as form posts to
 * /dashboard/byok or a path below it. The Errors and Form fields of ByokPage feed the add form
 * alone, while the edit forms are filled from the stored rows.
 */
#include "views/dashboard/byok_page.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// Looks a message up by the input's form name, such as "api_key"; a missing entry gives an empty
// string. It uses find because operator[] would insert and cannot be called on a const map.
// AddForm hands the result to inputClass and FieldError alike, so empty has to mean no error.
std::string ErrorOf(const ByokPage& p, const std::string& field) {
  const auto it = p.Errors.find(field);
  return it == p.Errors.end() ? std::string() : it->second;
}

// Compares exactly, case included. EditForm relies on this to tell whether the stored format will
// get an option from the list.
bool Registered(const ByokPage& p, std::string_view name) {
  for (const auto& wf : p.WireFormats) {
    if (wf.Name == name) return true;
  }
  return false;
}

// Builds the collapsed editor of one credential. The details element opens and closes without
// script, and the one post carries label, format, base URL, key and active state together.
void EditForm(Html h, const ByokPage& p, const ByokKeyRow& k) {
  h.el("details", {{"class", "mt-2"}}, [&] {
    h.el("summary", {{"class", "cursor-pointer text-[11px] text-[var(--fg-muted)]"}}, "Ubah / rotasi");
    h.el("form", {{"method", "post"}, {"action", u("/dashboard/byok/" + k.ID)}, {"class", "mt-2 grid gap-2"}}, [&] {
      h.leaf("input", {{"name", "label"}, {"value", k.Label}, {"aria-label", "Label kredensial"}, {"class", inputClass("")}});
      h.el("select", {{"name", "wire_format"}, {"aria-label", "Arsitektur"}, {"class", inputClass("")}}, [&] {
        // A stored format the registry no longer knows stays chosen, so
        // saving the form unchanged keeps it.
        if (!Registered(p, k.Architecture)) {
          h.el("option", {{"value", k.Architecture}, {"selected", true}}, k.Architecture + " (" + k.ArchitectureLabel + ")");
        }
        for (const auto& wf : p.WireFormats) {
          h.el("option", {{"value", wf.Name}, {"selected", wf.Name == k.Architecture}}, wf.Label);
        }
      });
      h.leaf("input",
             {{"name", "base_url"}, {"value", k.BaseURL}, {"placeholder", "Base URL (opsional)"}, {"class", inputClass("")}});
      // Has no value attribute, so the stored key is not sent to the browser here. A post with
      // this input blank therefore has to be read as no new key, not as a request to clear it.
      h.leaf("input", {{"type", "password"},
                       {"name", "api_key"},
                       {"placeholder", "API key baru (wajib bila base URL atau arsitektur diganti)"},
                       {"autocomplete", "off"},
                       {"class", inputClass("")}});
      h.el("label", {{"class", "flex items-center gap-2 text-xs"}}, [&] {
        // Browsers leave an unticked checkbox out of the post: ticked sends active=1, unticked
        // sends no active field. Absence has to be read as off.
        h.leaf("input", {{"type", "checkbox"}, {"name", "active"}, {"value", "1"}, {"checked", k.Active}});
        h.text("Aktif");
      });
      h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Simpan");
    });
  });
}

// Writes the quota note, the table and, for an empty list, a hint below the bare header. The five
// captions and ActionsHeader stand over the six cells of each row, so a new column needs a change
// in both places.
void KeyTable(Html h, const ByokPage& p) {
  h.el("p", {{"class", Cx{noteTextClass(), "mb-3"}}}, [&] {
    h.text("Sampai ");
    h.el("span", {{"class", "mono"}}, fmtInt64Text(p.QuotaLimit));
    h.text(" request per bulan tanpa potongan credit (periode ");
    h.el("span", {{"class", "mono"}}, p.PeriodMonth);
    h.text("). Setelah itu setiap request dikenai fee platform kecil dari tarif model.");
  });
  // The tabindex lets keyboard users focus this box and scroll a table wider than the screen.
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          for (std::string_view c : {"Label", "Arsitektur", "Kredensial", "Pemakaian bulan ini", "Status"}) {
            h.el(thTag(), c);
          }
          ActionsHeader(h);
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& k : p.Keys) {
          // Stem of the row's action paths: for ID k1 the forms post to /dashboard/byok/k1/toggle
          // and /dashboard/byok/k1/delete. The callbacks capture it by reference, so they have to
          // run within this loop pass.
          const std::string base = "/dashboard/byok/" + k.ID;
          h.el("tr", {{"class", rowClass()}, {"data-byok-id", k.ID}}, [&] {
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "font-medium"}}, k.Label);
              if (!k.BaseURL.empty()) h.el("div", {{"class", monoMutedClass()}}, k.BaseURL);
            });
            h.el(tdTag(), k.ArchitectureLabel);
            h.el("td", {{"class", Cx{tdClass(), monoMutedClass()}}}, k.Masked);
            // The limit here is the row's own; the note above the table prints the page's
            // QuotaLimit.
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}},
                 fmtInt64(k.UsageCount) + " / " + fmtInt64(k.QuotaLimit));
            h.el(tdTag(), [&] {
              if (k.Active) {
                ToggleStatusBadge(h, u(base + "/toggle"), "AKTIF", "success", "Klik untuk nonaktifkan");
              } else {
                ToggleStatusBadge(h, u(base + "/toggle"), "NONAKTIF", "danger", "Klik untuk aktifkan");
              }
            });
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "flex items-center gap-2"}}, [&] {
                // Targets the same path as the status badge. The form has no input naming the
                // wanted state, so the post asks for a flip, not for on or off.
                h.el("form", {{"method", "post"}, {"action", u(base + "/toggle")}}, [&] {
                  h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, toggleLabel(k.Active));
                });
                h.el("form", {{"method", "post"}, {"action", u(base + "/delete")}}, [&] {
                  h.el("button",
                       {{"type", "submit"},
                        {"class", btnDangerSmall()},
                        {"data-confirm", "Hapus kredensial ini?"}},
                       "Hapus");
                });
              });
              EditForm(h, p, k);
            });
          });
        }
      });
    });
  });
  if (p.Keys.empty()) {
    h.el("p", {{"class", Cx{noteTextClass(), "mt-3"}}}, "Belum ada kredensial. Tambahkan satu di panel sebelah.");
  }
}

void AddForm(Html h, const ByokPage& p) {
  // The form encloses the whole card, so the inputs and the submit button inside it belong to one
  // post.
  h.el("form", {{"method", "post"}, {"action", SafeURL::Trusted("/dashboard/byok")}}, [&] {
    Card(h, "Tambah kredensial", [&] {
      h.el("div", {{"class", "grid gap-3"}}, [&] {
        const std::string wfErr = ErrorOf(p, "wire_format");
        h.el("label", {{"class", "block"}}, [&] {
          h.el("span", {{"class", captionClass()}}, "Arsitektur");
          h.el("select", {{"name", "wire_format"}, {"class", inputClass(wfErr)}}, [&] {
            for (const auto& wf : p.WireFormats) {
              h.el("option", {{"value", wf.Name}, {"selected", wf.Name == p.FormWireFormat}},
                   wf.Label + providerHint(wf.KeyHint));
            }
          });
          FieldError(h, wfErr);
        });
        TextField(h, "Label", "label", p.FormLabel, ErrorOf(p, "label"), "contoh: openai-pribadi");
        const std::string keyErr = ErrorOf(p, "api_key");
        h.el("label", {{"class", "block"}}, [&] {
          h.el("span", {{"class", captionClass()}}, "API key");
          // Label and base URL are filled in again from the page data, but the key is not: it has
          // to be typed anew each time the form is shown.
          h.leaf("input", {{"type", "password"}, {"name", "api_key"}, {"autocomplete", "off"}, {"class", inputClass(keyErr)}});
          FieldError(h, keyErr);
        });
        TextField(h, "Base URL (opsional)", "base_url", p.FormBaseURL, ErrorOf(p, "base_url"),
                  "biarkan kosong untuk default arsitektur");
        h.el("label", {{"class", "flex items-center gap-2 text-xs"}}, [&] {
          h.leaf("input", {{"type", "checkbox"}, {"name", "active"}, {"value", "1"}, {"checked", p.FormActive}});
          h.text("Aktifkan sekarang");
        });
        if (p.WireFormats.empty()) h.el("p", {{"class", noteTextClass()}}, "Belum ada arsitektur aktif. Hubungi admin.");
        h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Simpan kredensial");
        h.el("p", {{"class", noteTextClass()}},
             "API key dienkripsi AES-256-GCM dan tidak pernah ditampilkan lagi setelah disimpan.");
      });
    });
  });
}

}  // namespace

// Carries its own separator, so AddForm can append it without a test: label "X" with hint "y"
// reads "X — y", and with no hint stays "X".
std::string providerHint(std::string_view hint) {
  if (hint.empty()) return "";
  return " \u2014 " + std::string(hint);
}

// Names what a click will do, not the present state. The view points at a string literal and so
// never dangles.
std::string_view toggleLabel(bool active) noexcept { return active ? "Nonaktifkan" : "Aktifkan"; }

void DashboardByok(Html h, const ByokPage& p) {
  const UserTail& t = p.Tail;
  Base(h, "BYOK", [&] {
    Shell(h, "user", "/dashboard/byok", "BYOK", t.Email, t.Orgs, t.ActiveOrgID, [&] {
      Flash(h, t.Notice, t.Error);
      if (!p.HasOrg) {
        Card(h, "Pilih workspace", [&] {
          h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}},
               "Kredensial BYOK terikat organisasi. Pilih workspace aktif dulu lewat menu di samping.");
        });
        // Leaves only this callback, so Shell and Base still finish their own markup around the
        // notice.
        return;
      }
      h.el("div", {{"class", "grid gap-6 xl:grid-cols-[2fr_1fr]"}}, [&] {
        Card(h, "Kredensial milikmu", [&] { KeyTable(h, p); });
        AddForm(h, p);
      });
    });
  });
}

}  // namespace qv::views
