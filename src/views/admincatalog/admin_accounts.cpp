/*
 * Writes the account list, the account form and the source-model listing as HTML, where nested
 * lambdas emit the children in the order they are called. AdminAccounts passes its rows to
 * AccountTable; AdminAccountForm passes its page to AccountFields, which in turn calls
 * WireFormatChoice. Refused input comes back through the page's Errors map, which ErrorOf reads by
 * form field name. Test and listing buttons post with htmx and put the answer into empty divs, so
 * each hx-target has to match the id of a div on the same page.
 */
#include "views/admincatalog/admin_accounts.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/icons.hpp"
#include "views/pager.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// Gives an empty string when the field has no error, and callers pass that on as "no error"
// without a check of their own. The result is a copy, so it doesn't depend on the map.
std::string ErrorOf(const AccountFormPage& p, std::string_view field) {
  const auto it = p.Errors.find(field);
  return it == p.Errors.end() ? std::string() : it->second;
}

void AccountTable(Html h, const AccountsPage& p) {
  // The tabindex lets keyboard users focus the box and scroll a table wider than the screen.
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm whitespace-nowrap"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {}, [&] {
          for (std::string_view c : {"Akun", "Kunci", "Status", "Breaker", "Beban", ""}) {
            h.el(thTag(), c);
          }
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& a : p.Accounts) {
          // Only picks the tooltip of the status badge: any status other than ACTIVE, not just
          // DISABLED, offers to activate.
          const bool active = a.Status == "ACTIVE";
          h.el("tr", {{"class", Cx{rowClass(), "align-top"}}}, [&] {
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "font-medium"}}, a.Name);
              h.el("div", {{"class", "mono text-xs text-[var(--fg-muted)]"}},
                   a.ArchitectureLabel + " · " + std::string(orDash(a.BaseURL)));
              if (!a.LastError.empty()) {
                h.el("div", {{"class", Cx{"mono text-xs text-[var(--color-status-danger)]", longCellTextClass()}}},
                     a.LastError);
              }
            });
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, a.MaskedKey);
            h.el(tdTag(), [&] {
              ToggleStatusBadge(h, u("/admin/accounts/" + a.ID + "/toggle"), a.Status, statusTone(a.Status),
                                active ? "Klik untuk nonaktifkan" : "Klik untuk aktifkan");
            });
            h.el(tdTag(), [&] {
              Badge(h, a.CircuitState, statusTone(a.CircuitState));
              if (!a.CooldownUntil.empty()) {
                h.el("div", {{"class", "mono text-xs text-[var(--fg-muted)]"}}, "s.d. " + a.CooldownUntil);
              }
            });
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, [&] {
              h.el("div", {}, intStr(a.RequestCount) + " request · " + intStr(a.FailureCount) + " gagal (24 jam)");
              h.el("div", {}, intStr(a.MappingCount) + " rute");
              h.el("div", {{"class", "text-[var(--fg-muted)]"}}, a.LastUsedAt);
            });
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "flex flex-wrap items-center gap-1"}}, [&] {
                // The answer goes into this row's own div, so tests of several accounts can stand
                // side by side. For ID "7" the target is "#test-7", the div at the end of this
                // cell.
                h.el("button",
                     {{"type", "button"},
                      {"class", btnGhostSmall()},
                      {"hx-post", "/admin/accounts/" + a.ID + "/test"},
                      {"hx-target", "#test-" + a.ID},
                      {"hx-swap", "innerHTML"}},
                     "Uji");
                h.el("a", {{"href", u("/admin/accounts/" + a.ID)}, {"class", btnGhostSmall()}}, "Detail");
                // Reset and delete are small POST forms rather than links, so following or
                // prefetching a URL can't change an account.
                h.el("form", {{"method", "post"}, {"action", u("/admin/accounts/" + a.ID + "/circuit")}}, [&] {
                  h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, "Reset breaker");
                });
                h.el("form", {{"method", "post"}, {"action", u("/admin/accounts/" + a.ID + "/delete")}}, [&] {
                  h.el("button",
                       {{"type", "submit"},
                        {"class", btnDangerSmall()},
                        {"data-confirm", "Hapus akun ini beserta seluruh pemetaannya?"}},
                       "Hapus");
                });
              });
              // Starts empty and is filled by the test button. Its id must stay in step with the
              // hx-target above, or the answer has nowhere to go.
              h.el("div", {{"id", "test-" + a.ID}, {"class", Cx{"mt-1 text-xs", longCellTextClass()}}});
            });
          });
        }
      });
    });
  });
}

// Draws the select together with a summary line for the chosen format. The server writes the
// summary for the stored value, and a change in the browser calls apply() with the new one; each
// option carries its default URL, icon, description, key hint and example model as data attributes
// for the script.
void WireFormatChoice(Html h, const AccountFormPage& p) {
  const std::string err = ErrorOf(p, "wire_format");
  h.el("div", {{"x-data", "qvlWireFormat"}}, [&] {
    h.el("label", {{"class", captionClass()}, {"for", "wire_format"}}, "Arsitektur");
    h.el("select",
         {{"id", "wire_format"}, {"name", "wire_format"}, {"class", inputClass(err)},
          {"@change", "apply($event.target.value)"}},
         [&] {
           // A stored format that the list doesn't offer gets an option of its own, already
           // selected. Without it the browser would fall back to the first entry, and saving an
           // unrelated change would switch the account's format. With "old" stored and "a" and "b"
           // on offer, the select shows "old", "a", "b". An empty value adds nothing.
           bool known = false;
           for (const auto& o : p.WireFormats) known = known || o.Name == p.Account.WireFormat;
           if (!known && !p.Account.WireFormat.empty()) {
             h.el("option", {{"value", p.Account.WireFormat}, {"selected", true}}, p.Account.WireFormat);
           }
           for (const auto& o : p.WireFormats) {
             h.el("option",
                  {{"value", o.Name},
                   {"selected", o.Name == p.Account.WireFormat},
                   {"data-base-url", o.DefaultBaseURL},
                   {"data-icon", o.Icon},
                   {"data-desc", o.Description},
                   {"data-key-hint", o.KeyHint},
                   {"data-example", o.RemoteModelExample}},
                  o.Label);
           }
         });
    // Empty when the stored format is not among the options, since wireFormatSummary then finds no
    // match.
    h.el("p", {{"class", "mt-1 text-[11px] text-[var(--fg-muted)]"}, {"data-wf-summary", true}},
         wireFormatSummary(p.WireFormats, p.Account.WireFormat));
    FieldError(h, err);
  });
}

// The fields shared by the create form and the account page. They differ only in the credentials
// card: a new account gets an API key input and the activation checkbox, an existing one shows its
// masked key. An existing account's form therefore never submits api_key; the key changes only
// through the separate rotation form.
void AccountFields(Html h, const AccountFormPage& p) {
  const auto& a = p.Account;
  Card(h, "Identitas akun", [&] {
    h.el("div", {{"class", "space-y-3"}}, [&] {
      TextField(h, "Nama", "name", a.Name, ErrorOf(p, "name"), "contoh OpenAI Produksi 1");
      WireFormatChoice(h, p);
      TextField(h, "Base URL", "base_url", a.BaseURL, ErrorOf(p, "base_url"),
                "kosongkan untuk memakai alamat bawaan arsitektur");
      h.el("div", {}, [&] {
        h.el("label", {{"class", captionClass()}, {"for", "status"}}, "Status");
        h.el("select", {{"id", "status"}, {"name", "status"}, {"class", inputClass(ErrorOf(p, "status"))}}, [&] {
          // A status that matches neither entry leaves both unselected, and the browser then shows
          // the first, ACTIVE.
          for (std::string_view s : {"ACTIVE", "DISABLED"}) {
            h.el("option", {{"value", s}, {"selected", a.Status == s}}, s);
          }
        });
        FieldError(h, ErrorOf(p, "status"));
      });
      IconPicker(h, "Icon", "icon", a.Icon, ErrorOf(p, "icon"), p.IconOptions);
    });
  });
  Card(h, "Kredensial & header", [&] {
    h.el("div", {{"class", "space-y-3"}}, [&] {
      if (p.IsNew) {
        // The key is never written back into the page, not even after a
        // refused create.
        TextField(h, "API key", "api_key", "", ErrorOf(p, "api_key"),
                  "disimpan terenkripsi AES-256-GCM, tidak pernah ditampilkan kembali");
      } else {
        h.el("div", {}, [&] {
          h.el("span", {{"class", captionClass()}}, "Kunci tersimpan");
          h.el("div", {{"class", "mono text-sm"}}, p.MaskedKey);
        });
      }
      JSONField(h, "Custom headers", "headers", a.Headers, ErrorOf(p, "headers"),
                "objek JSON nama→nilai · menimpa header arsitektur", "{\n  \"X-Trace\": \"1\"\n}", "4");
      KeyLinesField(h, "Hapus body key", "strip_body_keys", a.StripBodyKeys, ErrorOf(p, "strip_body_keys"),
                    "satu key per baris · key dihapus dari body sebelum dikirim ke arsitektur ini",
                    "promptCacheKey\nsession_id\ntransforms", "4");
      KeyLinesField(h, "Hapus header", "strip_headers", a.StripHeaders, ErrorOf(p, "strip_headers"),
                    "satu header per baris · header dihapus dari request sebelum dikirim",
                    "OpenAI-Beta\nX-Stainless-Lang", "3");
      if (p.IsNew) {
        // Ticked on a blank form, where the status is empty, and after a refusal that kept ACTIVE;
        // a form that comes back with DISABLED stays unticked.
        CheckboxField(h, "Aktifkan langsung", "active", accountDefaultsActive(a.Status),
                      "status ACTIVE kecuali checklist ini dilepas");
      }
    });
  });
}

}  // namespace

// Where the form posts: the collection for a new account, else the account itself, as in
// "/admin/accounts/42" for ID "42". The path is returned bare, and the caller wraps it in u().
std::string accountFormAction(const AccountFormPage& p) {
  return p.IsNew ? std::string("/admin/accounts") : "/admin/accounts/" + p.Account.ID;
}

// An empty status means nothing was chosen yet and counts as active.
bool accountDefaultsActive(std::string_view status) noexcept { return status.empty() || status == "ACTIVE"; }

// Describes the first option with this name, or gives an empty string when there is none. Empty
// parts are left out: description "Chat", no default URL, key hint "sk-" and no example give "Chat
// · Kunci biasanya sk-".
std::string wireFormatSummary(std::span<const WireFormatOption> options, std::string_view name) {
  for (const auto& o : options) {
    if (o.Name != name) continue;
    std::string out;
    // The separator goes in only when there is text before it, so skipped parts leave no leading
    // or doubled " · ".
    auto add = [&](std::string_view prefix, const std::string& v) {
      if (v.empty()) return;
      if (!out.empty()) out += " · ";
      out.append(prefix).append(v);
    };
    add("", o.Description);
    add("Base URL bawaan: ", o.DefaultBaseURL);
    add("Kunci biasanya ", o.KeyHint);
    add("Contoh model: ", o.RemoteModelExample);
    return out;
  }
  return "";
}

void AdminAccounts(Html h, const AccountsPage& p) {
  Base(h, "Akun AI", [&] {
    Shell(h, "admin", "/admin/accounts", "Akun AI", p.Tail.Header.Email, kNoOrgOptions, "", [&] {
      Flash(h, p.Tail.Notice, p.Tail.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-center gap-2"}}, [&] {
        // A GET form, so the search term ends up in the URL as q and the result can be bookmarked
        // or reloaded.
        h.el("form", {{"method", "get"}, {"action", u("/admin/accounts")}, {"class", "flex items-center gap-2"}}, [&] {
          h.leaf("input", {{"type", "text"},
                           {"name", "q"},
                           {"value", p.Search},
                           {"placeholder", "Cari nama atau arsitektur…"},
                           {"class", Cx{inputClass(""), "w-64"}}});
          h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Cari");
          // Leads back to the list without q, so it is offered only while a search narrows the
          // list.
          if (!p.Search.empty()) h.el("a", {{"href", u("/admin/accounts")}, {"class", btnGhost()}}, "Reset");
        });
        h.el("a", {{"href", u("/admin/accounts/new")}, {"class", btnPrimary()}}, "+ Akun baru");
        h.el("div", {{"class", "ml-auto flex items-center gap-2"}}, [&] {
          h.el("a", {{"href", u("/admin/models")}, {"class", btnGhost()}}, "Model");
          h.el("a", {{"href", u("/admin/mappings")}, {"class", btnGhost()}}, "Pemetaan");
        });
      });
      Card(h, "Akun AI", [&] {
        // The return ends the card's lambda only; the pager below is still written for an empty
        // list.
        if (p.Accounts.empty()) {
          EmptyState(h, "Belum ada akun AI.", "");
          return;
        }
        AccountTable(h, p);
      });
      Pager(h, p.Pagination);
    });
  });
}

// Serves both the create form and the page of an existing account. Everything whose URL needs the
// account's ID (tests, listing, rotation, routes) is left out while IsNew is set.
void AdminAccountForm(Html h, const AccountFormPage& p) {
  // The copy into a string is needed: titleFor returns a view of one of its arguments, and the
  // "Akun: " text is a temporary that is gone after this statement, while the title is used in the
  // lambdas below.
  const std::string title(titleFor(p.IsNew, "Akun AI baru", "Akun: " + p.Account.Name));
  Base(h, "Akun AI", [&] {
    Shell(h, "admin", "/admin/accounts", title, p.Tail.Header.Email, kNoOrgOptions, "", [&] {
      // A refusal of no field ("_") shows where the page's errors do.
      Flash(h, p.Tail.Notice, p.Tail.Error.empty() ? ErrorOf(p, "_") : p.Tail.Error);
      h.el("div", {{"class", "mb-4 flex flex-wrap items-center gap-2"}}, [&] {
        h.el("a", {{"href", u("/admin/accounts")}, {"class", btnGhostSmall()}}, "← Daftar akun");
        // Leaves the toolbar's lambda only, so a new account gets just the link back and the form
        // still follows.
        if (p.IsNew) return;
        h.el("a", {{"href", u("/admin/mappings/new?account_id=" + p.Account.ID)}, {"class", btnGhostSmall()}},
             "+ Tambah rute");
        h.el("button",
             {{"type", "button"}, {"class", btnGhostSmall()}, {"hx-post", "/admin/accounts/" + p.Account.ID + "/test"},
              {"hx-target", "#account-test"}, {"hx-swap", "innerHTML"}},
             "Uji koneksi akun");
        h.el("button",
             {{"type", "button"}, {"class", btnGhostSmall()}, {"hx-post", "/admin/accounts/" + p.Account.ID + "/models"},
              {"hx-target", "#account-models"}, {"hx-swap", "innerHTML"}},
             "Tarik model sumber");
      });
      // The two buttons above fill these divs. They stand outside the form below because HTML
      // forms can't nest, and a box from TestResultView may bring a form of its own.
      h.el("div", {{"id", "account-test"}, {"class", "mb-3 text-xs"}});
      h.el("div", {{"id", "account-models"}, {"class", "mb-3 text-xs"}});
      h.el("form", {{"method", "post"}, {"action", u(accountFormAction(p))}, {"class", "grid gap-4 lg:grid-cols-2"}}, [&] {
        AccountFields(h, p);
        h.el("div", {{"class", "flex items-center gap-2 lg:col-span-2"}}, [&] {
          h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, p.IsNew ? "Simpan akun" : "Simpan perubahan");
          h.el("a", {{"href", u("/admin/accounts")}, {"class", btnGhost()}}, "Batal");
        });
      });
      // Ends the page body for a new account, which has neither a stored key to rotate nor an ID
      // for routes to refer to.
      if (p.IsNew) return;
      h.el("div", {{"class", "mt-6 space-y-4"}}, [&] {
        // A form apart from the main one, with its own action, so saving the other fields can't
        // touch the key and a rotation doesn't submit them.
        h.el("form", {{"method", "post"}, {"action", u("/admin/accounts/" + p.Account.ID + "/rotate")}}, [&] {
          Card(h, "Rotasi kunci", [&] {
            h.el("p", {{"class", "mb-2 text-xs text-[var(--fg-muted)]"}},
                 "Kunci lama langsung diganti. Perubahan berlaku pada request berikutnya tanpa restart.");
            h.el("div", {{"class", "flex flex-wrap items-end gap-2"}}, [&] {
              // The value is always empty, so a refused key isn't echoed into the page; only its
              // error comes back, under the same "api_key" name the create form uses.
              TextField(h, "API key baru", "api_key", "", ErrorOf(p, "api_key"), "harus kunci asli dari arsitektur ini");
              h.el("button",
                   {{"type", "submit"},
                    {"class", btnPrimary()},
                    {"data-confirm", "Ganti kunci akun ini? Kunci lama tidak dipakai lagi."}},
                   "Rotasi kunci");
            });
          });
        });
        Card(h, "Rute akun ini", [&] {
          MappingTable(h, p.Mappings, true, false);
          h.el("a", {{"href", u("/admin/mappings/new?account_id=" + p.Account.ID)}, {"class", Cx{btnGhostSmall(), "mt-3"}}},
               "+ Tambah rute");
        });
      });
    });
  });
}

// Writes the outcome of a listing request: label and optional message first, then the models, then
// the latency. The scope decides what a click on a model does. "account" gives links to the
// CreateURL of each model; any other value gives buttons that hand themselves to pick(), with the
// model's details in data attributes.
void SourceModelsResult(Html h, bool ok, std::string_view label, std::int64_t latencyMS, std::string_view message,
                        std::string_view scope, std::span<const RemoteModelOption> models) {
  const std::string cls = testResultClass(ok);
  h.el("div", {{"class", cls}, {"x-data", "qvlSourceModels"}}, [&] {
    h.el("div", {}, [&] {
      h.el("span", {{"class", "font-semibold"}}, label);
      if (!message.empty()) {
        h.text(" · ");
        h.text(message);
      }
    });
    // A failed or empty listing gets no search box, which also leaves out the "no match" line; the
    // latency below is written in every case.
    if (ok && !models.empty()) {
      h.leaf("input", {{"type", "search"}, {"x-model", "q"}, {"placeholder", "Cari model sumber…"},
                       {"autocomplete", "off"}, {"class", Cx{inputClass(""), "mt-2"}}});
      h.el("div", {{"class", "mt-2 flex max-h-64 flex-wrap gap-1 overflow-y-auto"}}, [&] {
        for (const auto& m : models) {
          // The search text becomes the argument of an Alpine expression inside an attribute, so
          // it has to pass through jsQuote: a bare quote in a model name would end the string
          // early and break the expression.
          const std::string show = "match(" + jsQuote(m.Search) + ")";
          // ID "m-1" with display name "Model One" reads "m-1 · Model One"; without a name the ID
          // stands alone.
          const std::string text = m.DisplayName.empty() ? m.ID : m.ID + " · " + m.DisplayName;
          if (scope == "account") {
            h.el("a", {{"href", u(m.CreateURL)}, {"data-search", m.Search}, {"x-show", show},
                       {"class", "mono rounded border border-[var(--border)] px-2 py-0.5 text-[var(--fg)] hover:underline"}},
                 text);
          } else {
            // As a plain button it doesn't submit a form it may be placed in; a click only runs
            // pick().
            h.el("button",
                 {{"type", "button"},
                  {"data-search", m.Search},
                  {"x-show", show},
                  {"data-remote-model", m.ID},
                  {"data-vendor", m.OwnedBy},
                  {"data-display-name", m.DisplayName},
                  {"data-slug", m.Slug},
                  {"data-context-window", m.ContextWindow},
                  {"data-max-output-tokens", m.MaxOutputTokens},
                  {"@click", "pick($el)"},
                  {"class", "mono rounded border border-[var(--border)] px-2 py-0.5 text-[var(--fg)]"}},
                 text);
          }
        }
      });
      // Visible only while the typed text matches none of the models.
      h.el("p", {{"class", "mt-1"}, {"x-show", "!matchAny()"}}, "Tidak ada model yang cocok.");
    }
    h.el("div", {{"class", "mono mt-1 text-[var(--fg-muted)]"}}, [&] {
      h.num(latencyMS);
      h.text(" ms");
    });
  });
}

}  // namespace qv::views
