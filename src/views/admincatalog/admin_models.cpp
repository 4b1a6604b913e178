/*
 * Draws two admin pages for catalog models: the list, with search, rates, toggle and delete, and
 * the form that creates or edits one model. Both read a const page record and write into h in
 * screen order. AdminModelForm has two modes, chosen by IsNew: a new model gets optional
 * first-route fields inside the main form, while an existing one gets a separate route form and
 * its rate history below. Refusals arrive in maps keyed by form field name and are read through
 * ErrorOf; the key "_" holds a message that belongs to no field.
 */
#include "views/admincatalog/admin_models.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/icons.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// A field without an entry gives an empty string, which the callers pass on as no error. The map's
// std::less<> lets find take the string_view without building a key string, and the result is a
// copy, so it does not depend on the map.
std::string ErrorOf(const std::map<std::string, std::string, std::less<>>& errors, std::string_view field) {
  const auto it = errors.find(field);
  return it == errors.end() ? std::string() : it->second;
}


// The seven headings match the seven cells below by position; the last is blank because its column
// holds the delete button. Change both together.
void ModelTable(Html h, const ModelsPage& p) {
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm whitespace-nowrap"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {}, [&] {
          for (std::string_view c : {"Model", "Vendor", "Status", "in / out / img ($)", "Rute", "Total token", ""}) {
            h.el(thTag(), c);
          }
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& m : p.Models) {
          h.el(rowTag(), [&] {
            h.el(tdTag(), [&] {
              // The visible text is the display name, so the slug is given as the tooltip.
              h.el("a", {{"href", u("/admin/models/" + m.ID)}, {"title", m.Slug}, {"class", "group flex items-center gap-2"}},
                   [&] {
                     h.el("span", {{"class", "text-[var(--fg-muted)]"}}, [&] { ModelIcon(h, m.Icon, "h-5 w-5"); });
                     h.el("span", {{"class", "font-medium group-hover:underline"}}, m.DisplayName);
                     CapabilityIconStrip(h, m.Capabilities);
                   });
            });
            h.el(tdTag(), orDash(m.Vendor));
            h.el(tdTag(), [&] {
              // Label, tone and verb are taken from the same flag, so they cannot disagree. The
              // std::string comes first because toggleVerb returns a string_view, which cannot be
              // added to a literal.
              ToggleStatusBadge(h, u("/admin/models/" + m.ID + "/toggle"), boolLabel(m.Active), boolTone(m.Active),
                                std::string("Klik untuk ") + std::string(toggleVerb(m.Active)));
            });
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "flex items-center gap-1"}}, [&] {
                // The keys in, out and per_image tell the three cells of a model apart. The model
                // form names the same rates rate_in, rate_out and rate_per_image, so the two sets
                // are not interchangeable.
                InlineRateCell(h, "model", m.ID, "in", m.RateIn, false);
                InlineRateCell(h, "model", m.ID, "out", m.RateOut, false);
                InlineRateCell(h, "model", m.ID, "per_image", m.RatePerImage, false);
              });
            });
            h.el("td", {{"class", Cx{tdClass(), "mono"}}}, fmtInt64Text(m.MappingCount));
            h.el("td", {{"class", Cx{tdClass(), "mono"}}}, fmtInt64Text(m.TotalTokens));
            h.el(tdTag(), [&] {
              // Deleting is a POST form and not a link, so a browser that prefetches or reopens
              // addresses does not trigger it.
              h.el("form",
                   {{"method", "post"},
                    {"action", u("/admin/models/" + m.ID + "/delete")},
                    {"data-confirm", "Hapus model ini beserta seluruh pemetaannya?"}},
                   [&] {
                     h.el("button", {{"type", "submit"}, {"class", iconBtnClass("danger")}, {"title", "Hapus model"}},
                          [&] { ModelIcon(h, "lucide:x", "h-3.5 w-3.5"); });
                   });
            });
          });
        }
      });
    });
  });
}

}  // namespace

// Creating posts to the collection, editing to the model itself: an ID of 42 gives
// /admin/models/42. The ID is read only when IsNew is false, so a new model may leave it empty.
std::string modelFormAction(const ModelFormPage& p) {
  return p.IsNew ? std::string("/admin/models") : "/admin/models/" + p.Model.ID;
}

void AdminModels(Html h, const ModelsPage& p) {
  Base(h, "Models", [&] {
    Shell(h, "admin", "/admin/models", "Models", p.Tail.Header.Email, kNoOrgOptions, "", [&] {
      Flash(h, p.Tail.Notice, p.Tail.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-center gap-2"}}, [&] {
        h.el("form", {{"method", "get"}, {"action", u("/admin/models")}, {"class", "flex items-center gap-2"}}, [&] {
          h.leaf("input", {{"type", "text"},
                           {"name", "q"},
                           {"value", p.Search},
                           {"placeholder", "Cari slug atau nama model…"},
                           {"class", Cx{inputClass(""), "w-64"}}});
          h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Cari");
          if (!p.Search.empty()) h.el("a", {{"href", u("/admin/models")}, {"class", btnGhost()}}, "Reset");
        });
        h.el("a", {{"href", u("/admin/models/new")}, {"class", btnPrimary()}}, "+ Model baru");
        h.el("div", {{"class", "ml-auto flex items-center gap-2"}}, [&] {
          h.el("a", {{"href", u("/admin/accounts")}, {"class", btnGhost()}}, "Akun AI");
          h.el("a", {{"href", u("/admin/mappings")}, {"class", btnGhost()}}, "Pemetaan");
        });
      });
      Card(h, "Katalog model", [&] {
        // An empty list has two causes with different advice: a search that matched nothing is
        // quoted back, while an empty catalog points to the button for a new model. The return
        // ends the card alone, so the pager call after it still runs.
        if (p.Models.empty()) {
          h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, [&] {
            if (!p.Search.empty()) {
              h.text("Tidak ada model yang cocok dengan “");
              h.text(p.Search);
              h.text("”.");
            } else {
              h.text("Belum ada model. Tambahkan model pertama lewat tombol “Model baru”.");
            }
          });
          return;
        }
        ModelTable(h, p);
      });
      Pager(h, p.Pagination);
    });
  });
}

namespace {

// The fields post as part of the form that AdminModelForm opens around this card, so it must be
// called inside that form. The names given to ErrorOf repeat the field names; a mismatch would
// silently lose the message.
void IdentityCard(Html h, const ModelFormPage& p) {
  const auto& m = p.Model;
  const auto& e = p.Errors;
  Card(h, "Identitas model", [&] {
    h.el("div", {{"class", "space-y-3"}}, [&] {
      TextField(h, "Slug", "slug", m.Slug, ErrorOf(e, "slug"), "huruf kecil, angka, - _ . · contoh gpt-4o-mini");
      TextField(h, "Nama tampilan", "display_name", m.DisplayName, ErrorOf(e, "display_name"), "");
      h.el("div", {}, [&] {
        h.el("label", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"},
                       {"for", "vendor"}},
             "Vendor");
        // Written out by hand because the input needs a list attribute tied to the datalist below.
        // The label, the error class and the FieldError call therefore have to be kept in step
        // here; the label finds the input by its id.
        h.leaf("input", {{"type", "text"},
                         {"id", "vendor"},
                         {"name", "vendor"},
                         {"value", m.Vendor},
                         {"list", "vendor-options"},
                         {"autocomplete", "off"},
                         {"placeholder", "mis. openai, anthropic, google"},
                         {"class", Cx{inputClass(ErrorOf(e, "vendor")), "mono"}}});
        h.el("p", {{"class", "mt-1 text-[11px] text-[var(--fg-muted)]"}}, [&] {
          h.text("Dikirim sebagai ");
          h.el("span", {{"class", "mono"}}, "owned_by");
          h.text(" pada ");
          h.el("span", {{"class", "mono"}}, "GET /v1/models");
          h.text(". Kosong = dibiarkan kosong.");
        });
        FieldError(h, ErrorOf(e, "vendor"));
        h.el("datalist", {{"id", "vendor-options"}}, [&] {
          // These are suggestions: a vendor that is not among them can still be typed.
          for (const auto& v : vendorSuggestions()) h.leaf("option", {{"value", v}});
        });
      });
      TextAreaField(h, "Deskripsi", "description", m.Description, ErrorOf(e, "description"),
                    "tampil di halaman publik/dashboard", "4");
      CheckboxField(h, "Aktif", "active", m.Active, "model nonaktif tidak dilayani gateway");
      // The first route is offered only while creating; an existing model has AddRouteForm for
      // that. Leaving the lambda here is enough because this block is the last in the card.
      if (!p.IsNew) return;
      h.el("div", {{"class", "border-t border-[var(--border)] pt-3"}}, [&] {
        h.el("span", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"}},
             "Rute pertama (opsional)");
        h.el("p", {{"class", "mb-2 text-[11px] text-[var(--fg-muted)]"}},
             "Pilih akun pemasok supaya model langsung bisa dilayani gateway. Kosongkan akun untuk membuat model "
             "tanpa rute.");
        h.el("div", {{"class", "grid gap-3 md:grid-cols-2"}}, [&] {
          // The mapping_ prefix keeps the route fields apart from the model's own in the one form
          // they share.
          SelectField(h, "Akun AI", "mapping_account_id", p.MappingAccountID, ErrorOf(e, "mapping_account_id"),
                      "— tanpa rute —", p.Accounts);
          h.el("div", {}, [&] {
            TextField(h, "Remote model ID", "mapping_remote_model_id", p.MappingRemoteModelID,
                      ErrorOf(e, "mapping_remote_model_id"), "ID model di sisi arsitektur; kosong = slug model");
            // The first name must equal that of the account select above, or the button finds no
            // account. The answer box has another id than the one in AddRouteForm.
            SourceModelsButton(h, "mapping_account_id", "first-route-models");
          });
        });
      });
    });
  });
}

// The title speaks of a million tokens, but the third field is dollars per image. By the anchor in
// the hint, a rate in of 0.30 is 300 credits per million tokens, and 0.04 per image is 40 credits.
void RatesCard(Html h, const ModelFormPage& p) {
  const auto& m = p.Model;
  const auto& e = p.Errors;
  Card(h, "Tarif (USD per 1 juta token)", [&] {
    h.el("div", {{"class", "grid gap-3 md:grid-cols-3"}}, [&] {
      TextField(h, "Rate in ($/1J)", "rate_in", m.RateIn, ErrorOf(e, "rate_in"), "contoh 0.30");
      TextField(h, "Rate out ($/1J)", "rate_out", m.RateOut, ErrorOf(e, "rate_out"), "contoh 1.20");
      TextField(h, "Rate / gambar ($)", "rate_per_image", m.RatePerImage, ErrorOf(e, "rate_per_image"),
                "contoh 0.04");
    });
    h.el("p", {{"class", "mt-2 text-[11px] text-[var(--fg-muted)]"}},
         "Masukkan tarif dalam dolar. Anchor: 1000 credit = $1. Perubahan tarif otomatis dicatat ke riwayat.");
  });
}

// Values come from p.Detail, apart from the model's main fields, but errors come from the same
// p.Errors, as all of them are posted by one form.
void DetailFields(Html h, const ModelFormPage& p) {
  const auto& d = p.Detail;
  const auto& e = p.Errors;
  Card(h, "Detail teknis (opsional)", [&] {
    h.el("div", {{"class", "grid grid-cols-2 gap-3 lg:grid-cols-3"}}, [&] {
      NumberField(h, "Context window", "context_window", d.ContextWindow, ErrorOf(e, "context_window"), "128000",
                  "token; ketik angka, mis. 128000");
      NumberField(h, "Max output tokens", "max_output_tokens", d.MaxOutputTokens, ErrorOf(e, "max_output_tokens"),
                  "16384", "token; batas keluaran per permintaan");
      // The hint shows that a suffix may be used: 8B and 8000000000 name the same count.
      NumberField(h, "Parameter count", "parameter_count", d.ParameterCount, ErrorOf(e, "parameter_count"), "8B",
                  "8B · 300K · 8000000000");
      TextField(h, "Lisensi", "license", d.License, ErrorOf(e, "license"), "contoh Proprietary / Apache-2.0");
      DateField(h, "Knowledge cutoff", "knowledge_cutoff", d.KnowledgeCutoff, ErrorOf(e, "knowledge_cutoff"),
                "tanggal terakhir pengetahuan model");
      DateField(h, "Tanggal rilis", "release_date", d.ReleaseDate, ErrorOf(e, "release_date"), "tanggal model dirilis");
      TextField(h, "Dokumentasi URL", "documentation_url", d.DocumentationURL, ErrorOf(e, "documentation_url"),
                "https://…");
    });
    h.el("div", {{"class", "mt-3 grid gap-4 md:grid-cols-2"}}, [&] {
      // The ticks travel in the Checked flag of the options, so there is no separate list of
      // chosen values to pass, unlike the icon picker, which gets its current value and its
      // options.
      MultiChoiceChips(h, "Kapabilitas", "capabilities", p.Capabilities, ErrorOf(e, "capabilities"));
      IconPicker(h, "Ikon", "icon", d.Icon, ErrorOf(e, "icon"), p.IconOptions);
    });
  });
}

// Posts to the routes of an existing model, so p.Model.ID must be set. It opens a form of its own
// and therefore has to stay outside the main form.
void AddRouteForm(Html h, const ModelFormPage& p) {
  const auto& d = p.RouteDraft;
  // Kept apart from p.Errors because both forms on the page have fields such as rate_in and
  // rate_out; with one map, a refused route rate would also mark the model's rate.
  const auto& e = p.RouteErrors;
  // A refused route comes back open, with its own messages.
  h.el("details", {{"class", "mt-3"}, {"open", !e.empty()}}, [&] {
    h.el("summary", {{"class", "cursor-pointer text-sm text-[var(--accent)]"}}, "+ Tambah rute");
    h.el("form", {{"method", "post"}, {"action", u("/admin/models/" + p.Model.ID + "/routes")},
                  {"class", "mt-3 grid gap-4 lg:grid-cols-2"}},
         [&] {
           h.leaf("input", {{"type", "hidden"}, {"name", "model_id"}, {"value", p.Model.ID}});
           Card(h, "Rute", [&] {
             h.el("span", {{"class", "mb-1 block text-xs tracking-wider text-[var(--fg-muted)] uppercase"}},
                  "Model publik");
             h.el("div", {{"class", "mono mb-3 text-sm"}}, p.Model.DisplayName + " · " + p.Model.Slug);
             SelectField(h, "Akun AI", "ai_account_id", d.AiAccountID, ErrorOf(e, "ai_account_id"), "— pilih akun —",
                         p.Accounts);
             h.el("div", {}, [&] {
               // Left empty, the route uses the model's slug as the remote ID, so a value is
               // needed only when the account knows the model by another name.
               TextField(h, "Remote model ID", "remote_model_id", d.RemoteModelID, ErrorOf(e, "remote_model_id"),
                         "ID model di sisi arsitektur; kosong = slug model");
               SourceModelsButton(h, "ai_account_id", "mapping-models");
             });
             CheckboxField(h, "Aktif", "active", d.Active, "rute nonaktif dilewati load balancer");
           });
           Card(h, "Override", [&] {
             h.el("div", {{"class", "grid gap-3 md:grid-cols-3"}}, [&] {
               // An empty rate means the model's own rate and is not the same as 0, so the draft
               // is shown as it stands, without filling in the model's number.
               TextField(h, "Rate in ($/1J)", "rate_in", d.RateIn, ErrorOf(e, "rate_in"), "kosong = tarif model");
               TextField(h, "Rate out ($/1J)", "rate_out", d.RateOut, ErrorOf(e, "rate_out"), "kosong = tarif model");
               TextField(h, "Rate / gambar ($)", "rate_per_image", d.RatePerImage, ErrorOf(e, "rate_per_image"),
                         "kosong = tarif model");
             });
             JSONField(h, "Custom headers", "headers", d.Headers, ErrorOf(e, "headers"),
                       "objek JSON nama→nilai · diprioritaskan di atas header akun", "{\n  \"X-Trace\": \"1\"\n}", "4");
           });
           h.el("div", {{"class", "lg:col-span-2"}}, [&] {
             h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Simpan rute");
           });
         });
  });
}

// The entries are drawn in the order they arrive, without sorting here.
void RateHistory(Html h, const ModelFormPage& p) {
  Card(h, "Riwayat tarif", [&] {
    if (p.RateHistory.empty()) {
      EmptyState(h, "Belum ada riwayat.", "");
      return;
    }
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {}, [&] {
          for (std::string_view c : {"Waktu", "In / out / img", "Sumber", "Oleh"}) h.el(thTag(), c);
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& r : p.RateHistory) {
          h.el(rowTag(), [&] {
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, r.At);
            // The three rates share one cell in the order of its heading, for example "0.30 / 1.20
            // / 0.04".
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, r.RateIn + " / " + r.RateOut + " / " + r.RatePerImage);
            h.el(tdTag(), [&] { Badge(h, r.Source, "accent"); });
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs text-[var(--fg-muted)]"}}}, r.ChangedBy);
          });
        }
      });
    });
  });
}

}  // namespace

void AdminModelForm(Html h, const ModelFormPage& p) {
  // titleFor returns a view, and the joined title is a temporary that ends with this statement.
  // Copying into a std::string on the same line is what keeps the title usable in the lambdas
  // below.
  const std::string title(titleFor(p.IsNew, "Model baru", "Model: " + p.Model.Slug));
  Base(h, "Model", [&] {
    Shell(h, "admin", "/admin/models", title, p.Tail.Header.Email, kNoOrgOptions, "", [&] {
      // A refusal of no field ("_"), the model form's or the add-route
      // form's, shows where the page's errors do.
      std::string error = p.Tail.Error;
      // There is room for one message, so the first that is not empty wins: the page's error, then
      // the model form's, then the route form's.
      if (error.empty()) error = ErrorOf(p.Errors, "_");
      if (error.empty()) error = ErrorOf(p.RouteErrors, "_");
      Flash(h, p.Tail.Notice, error);
      h.el("div", {{"class", "mb-4"}}, [&] {
        h.el("a", {{"href", u("/admin/models")}, {"class", btnGhostSmall()}}, "← Daftar model");
      });
      // The submit button has to stay inside this form with the three cards. "Batal" is a plain
      // link, so it leaves without posting anything.
      h.el("form", {{"method", "post"}, {"action", u(modelFormAction(p))}, {"class", "grid gap-4 lg:grid-cols-2"}}, [&] {
        IdentityCard(h, p);
        RatesCard(h, p);
        h.el("div", {{"class", "lg:col-span-2"}}, [&] { DetailFields(h, p); });
        h.el("div", {{"class", "flex items-center gap-2 lg:col-span-2"}}, [&] {
          h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, p.IsNew ? "Simpan model" : "Simpan perubahan");
          h.el("a", {{"href", u("/admin/models")}, {"class", btnGhost()}}, "Batal");
        });
      });
      // A model that is not stored yet has no ID to build the route address from, and no history.
      // The return leaves the innermost lambda, so the page around it is still closed properly.
      if (p.IsNew) return;
      h.el("div", {{"class", "mt-6 space-y-4"}}, [&] {
        Card(h, "Rute model ini", [&] {
          // The rows and their count arrive separately, which gives three cases. With no rows and
          // a count of 3, the page prints "3 rute" and links to the mappings page searched by
          // slug, instead of claiming that there are none.
          if (!p.Mappings.empty()) {
            MappingTable(h, p.Mappings, false, true);
          } else if (p.MappingCount == 0) {
            h.el("p", {{"class", "text-sm text-[var(--fg-muted)]"}}, "Belum ada pemetaan.");
          } else {
            h.el("p", {{"class", "text-sm"}}, [&] {
              h.text(fmtInt64Text(p.MappingCount));
              h.text(" rute · ");
              h.el("a", {{"href", u("/admin/mappings?q=" + p.Model.Slug)}, {"class", "underline"}}, "lihat di Pemetaan");
            });
          }
          // Drawn after all three cases, so a route can be added whether or not the model has one.
          AddRouteForm(h, p);
        });
        RateHistory(h, p);
      });
    });
  });
}

}  // namespace qv::views
