/*
 * Renders the API key page: the user's own keys with a status filter, the form for a new key, and,
 * for those who manage the workspace, the keys of other members. DashboardKeys assembles these
 * parts from one KeysPage. The filter runs through the whole page: it marks the current chip, goes
 * into the links, and travels as a hidden field in the rename, revoke and delete posts. The URL
 * helpers and NormalizeKeyStatus at the end hold the rules for that value, with an empty string
 * standing for no filter.
 */
#include "views/dashboard/keys_page.hpp"

#include "core/text.hpp"
#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"
#include "views/query.hpp"
#include "views/shell.hpp"

namespace qv::views {
namespace {

// Gives the message stored under an input's form name, or an empty string when there is none.
// CreateForm uses the same result to style the input and to print the message.
std::string ErrorOf(const KeysPage& p, const std::string& field) {
  const auto it = p.Errors.find(field);
  return it == p.Errors.end() ? std::string() : it->second;
}

// Sends the current filter along with a row's post, so the server can bring the user back to the
// same view. Any new row form needs this call, or the filter is lost from its request.
void HiddenStatus(Html h, const KeysPage& p) {
  h.leaf("input", {{"type", "hidden"}, {"name", "status"}, {"value", p.Filter}});
}

// Shows the complete text of a newly made key for copying. This is the only place on the page that
// prints NewKey; the table rows show just a Prefix.
void ShowOnce(Html h, std::string_view key) {
  h.el("div", {{"class", "mb-6 rounded border border-[var(--accent)]/50 bg-[var(--panel)] px-4 py-3"}}, [&] {
    h.el("div", {{"class", "flex items-center gap-2 text-sm font-medium"}}, [&] {
      h.text("Kunci baru siap dipakai.");
      h.el("span", {{"class", "mono text-[10px] tracking-wider text-[var(--accent)] uppercase"}}, "tampil sekali");
    });
    h.el("p", {{"class", "mt-1 text-xs text-[var(--fg-muted)]"}},
         "Salin sekarang — kunci penuh hanya ditampilkan sekali. Yang tersimpan di server hanya hash-nya.");
    CopyField(h, "new-api-key", "API key baru", key, inputClass(""), true);
  });
}

// Draws either the rename form or the plain name, depending on whether the row's ID equals
// RenameID. The edit mode lives in the URL, not in script: the link adds a rename parameter, and
// the page is rendered again with that row open.
void NameCell(Html h, const KeysPage& p, const KeyRow& k) {
  if (p.RenameID == k.ID) {
    h.el("form",
         {{"method", "post"}, {"action", u("/dashboard/keys/" + k.ID + "/rename")}, {"class", "flex items-center gap-1"}},
         [&] {
           HiddenStatus(h, p);
           h.leaf("input", {{"name", "name"},
                            {"value", k.Name},
                            {"autofocus", true},
                            {"aria-label", "Nama kunci"},
                            {"class", inputClass("")}});
           h.el("button", {{"type", "submit"}, {"class", btnGhostSmall()}}, "Simpan");
           // Cancels by linking to the list with the filter but without the rename parameter,
           // which closes the form and posts nothing.
           h.el("a", {{"href", u(keyFilterHref(p.Filter))}, {"class", btnGhostSmall()}}, "Batal");
         });
    return;
  }
  h.el("div", {{"class", "flex items-center gap-2"}}, [&] {
    h.el("span", {{"class", "font-medium"}}, k.Name);
    // Revoked keys get no rename link.
    if (!k.Revoked) {
      // For filter "active" and key k1 the link carries both status=active and rename=k1, so
      // opening the editor does not change which rows are listed.
      h.el("a",
           {{"href", u(keyStatusQueryHref(p.Filter, {"rename", k.ID}))},
            {"class", "text-[11px] text-[var(--fg-muted)] underline hover:text-[var(--fg)]"}},
           "Ubah nama");
    }
  });
  h.el("div", {{"class", monoMutedClass()}}, k.Prefix);
}

// Writes the filter chips, the counter, the table and, when no rows came, a message suited to the
// filter. Keys are printed as given; filtering has to happen before the page data gets here. The
// six captions plus ActionsHeader must stay in step with the seven cells of each row.
void KeyTable(Html h, const KeysPage& p) {
  h.el("div", {{"class", "mb-3 flex flex-wrap items-center justify-between gap-2"}}, [&] {
    h.el("div", {{"class", "flex items-center gap-1"}}, [&] {
      for (const auto& f : keyFilters) keyFilterChip(h, f, p.Filter);
    });
    // Takes ActiveCount from the page data instead of counting Keys, because a filtered list would
    // give the wrong number: under "revoked" it holds no active key.
    h.el("span", {{"class", monoMutedClass()}, {"id", "key-counter"}},
         intStr(p.ActiveCount) + " / " + intStr(p.MaxActive) + " kunci aktif");
  });
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          for (std::string_view c : {"Nama", "Billing", "Tipe", "Terakhir dipakai", "Dibuat", "Status"}) {
            h.el(thTag(), c);
          }
          ActionsHeader(h);
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& k : p.Keys) {
          h.el("tr", {{"class", rowClass()}, {"data-key-id", k.ID}}, [&] {
            h.el(tdTag(), [&] { NameCell(h, p, k); });
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, k.BillingMode);
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, k.KeyType);
            h.el("td", {{"class", Cx{tdClass(), "text-xs"}}}, [&] {
              // An empty relative time means the key has not been used. Otherwise the short text
              // is shown and the title holds the fuller LastUsedAt.
              if (k.LastUsedRel.empty()) {
                h.el("span", {{"class", "text-[var(--fg-muted)]"}}, "belum dipakai");
              } else {
                h.el("span", {{"title", k.LastUsedAt}}, k.LastUsedRel);
              }
            });
            h.el("td", {{"class", Cx{tdClass(), "text-xs"}}},
                 [&] { h.el("span", {{"title", k.CreatedAt}}, orDash(k.CreatedRel)); });
            h.el(tdTag(), [&] {
              if (k.Revoked) {
                Badge(h, "DICABUT", "danger");
              } else {
                Badge(h, "AKTIF", "success");
              }
            });
            h.el("td", {{"class", Cx{tdClass(), "text-right"}}}, [&] {
              // Removal takes two steps. An active key offers only revoke, and a revoked one only
              // permanent deletion, so a key has to be revoked before this table lets it be
              // deleted.
              if (!k.Revoked) {
                h.el("form", {{"method", "post"}, {"action", u("/dashboard/keys/" + k.ID + "/revoke")}}, [&] {
                  HiddenStatus(h, p);
                  h.el("button",
                       {{"type", "submit"},
                        {"class", btnDangerSmall()},
                        {"data-confirm", "Cabut kunci ini? Aplikasi yang memakainya akan langsung gagal."}},
                       "Cabut");
                });
                // Ends the cell's callback for active keys, so what follows may assume a revoked
                // key with RevokedAt and RevokedRel to show.
                return;
              }
              h.el("div", {{"class", "flex items-center justify-end gap-2"}}, [&] {
                h.el("span", {{"class", "text-xs text-[var(--fg-muted)]"}, {"title", k.RevokedAt}}, orDash(k.RevokedRel));
                h.el("form", {{"method", "post"}, {"action", u("/dashboard/keys/" + k.ID + "/delete")}}, [&] {
                  HiddenStatus(h, p);
                  h.el("button",
                       {{"type", "submit"},
                        {"class", btnGhostSmall()},
                        {"data-confirm", "Hapus permanen kunci ini dari daftar? Tindakan ini tidak bisa dibatalkan."}},
                       "Hapus");
                });
              });
            });
          });
        }
      });
    });
  });
  // Runs after the table is closed, so the header stays visible above the message. The comparisons
  // below are exact and expect the lower-case values that NormalizeKeyStatus returns; anything
  // else falls to the invitation to create a first key.
  if (!p.Keys.empty()) return;
  if (p.Filter == "revoked") {
    EmptyState(h, "Tidak ada kunci yang dicabut.", "");
  } else if (p.Filter == "active") {
    EmptyState(h, "Tidak ada kunci aktif.", "");
  } else {
    EmptyState(h, "No keys yet. Your first key unlocks /v1.",
               "Buat satu kunci di panel sebelah, lalu pakai di halaman Quickstart.");
  }
}

// Lists keys that belong to others, with the owner's address in place of the billing and creation
// columns. The status filter is not applied here: whatever MemberKeys holds is shown, revoked keys
// included.
void MemberKeyTable(Html h, const KeysPage& p) {
  h.el("p", {{"class", Cx{noteTextClass(), "mb-3"}}},
       "Kunci yang dibuat anggota lain dan ditagihkan ke workspace ini. Owner dan admin bisa mencabutnya.");
  if (p.MemberKeys.empty()) {
    EmptyState(h, "Tidak ada kunci anggota lain.", "");
    return;
  }
  h.el("div", {{"class", "overflow-x-auto"}, {"tabindex", "0"}}, [&] {
    h.el("table", {{"class", "w-full text-sm"}, {"id", "member-keys"}}, [&] {
      h.el("thead", {}, [&] {
        h.el("tr", {{"class", "border-b border-[var(--border)]"}}, [&] {
          for (std::string_view c : {"Nama", "Pemilik", "Tipe", "Terakhir dipakai", "Status"}) h.el(thTag(), c);
          ActionsHeader(h);
        });
      });
      h.el("tbody", {}, [&] {
        for (const auto& k : p.MemberKeys) {
          h.el("tr", {{"class", rowClass()}, {"data-key-id", k.ID}}, [&] {
            h.el(tdTag(), [&] {
              h.el("div", {{"class", "font-medium"}}, k.Name);
              h.el("div", {{"class", monoMutedClass()}}, k.Prefix);
            });
            h.el("td", {{"class", Cx{tdClass(), "text-xs"}}}, k.OwnerEmail);
            h.el("td", {{"class", Cx{tdClass(), "mono text-xs"}}}, k.KeyType);
            h.el("td", {{"class", Cx{tdClass(), "text-xs"}}}, [&] {
              h.el("span", {{"title", k.LastUsedAt}}, orDash(k.LastUsedRel));
            });
            h.el(tdTag(), [&] {
              if (k.Revoked) {
                Badge(h, "DICABUT", "danger");
              } else {
                Badge(h, "AKTIF", "success");
              }
            });
            h.el("td", {{"class", Cx{tdClass(), "text-right"}}}, [&] {
              // A revoked member key leaves the cell empty. Deleting and renaming are offered only
              // in the user's own table.
              if (k.Revoked) return;
              h.el("form", {{"method", "post"}, {"action", u("/dashboard/keys/" + k.ID + "/revoke")}}, [&] {
                // Keeps the filter of the user's own list, although this table ignores it, so
                // revoking a member's key does not reset the view above.
                HiddenStatus(h, p);
                h.el("button",
                     {{"type", "submit"},
                      {"class", btnDangerSmall()},
                      {"data-confirm", "Cabut kunci anggota ini? Aplikasi yang memakainya akan langsung gagal."}},
                     "Cabut");
              });
            });
          });
        }
      });
    });
  });
}

// Builds the form for a new key, filled from the Form fields of the page so that earlier choices
// survive a new rendering. Each message is fetched once into a local because both the input's
// style and the line below it need it.
void CreateForm(Html h, const KeysPage& p) {
  // Only the exact text "BYOK" selects that type; an empty or unknown value falls back to
  // PLATFORM. The flag sets both the selected option and Alpine's starting state, which must agree
  // or the credential block would open in the wrong state.
  const bool byok = p.FormKeyType == "BYOK";
  h.el("form",
       {{"method", "post"},
        {"action", SafeURL::Trusted("/dashboard/keys")},
        {"x-data", byok ? "{ kt: 'BYOK' }" : "{ kt: 'PLATFORM' }"}},
       [&] {
         Card(h, "Kunci baru", [&] {
           h.el("div", {{"class", "grid gap-3"}}, [&] {
             TextField(h, "Nama", "name", p.FormName, ErrorOf(p, "name"), "contoh: server-produksi");
             const std::string typeErr = ErrorOf(p, "key_type");
             Labelled(h, "Tipe kunci", [&] {
               h.el("select", {{"name", "key_type"}, {"x-model", "kt"}, {"class", inputClass(typeErr)}}, [&] {
                 h.el("option", {{"value", "PLATFORM"}, {"selected", !byok}}, "PLATFORM — lewat pool platform");
                 h.el("option", {{"value", "BYOK"}, {"selected", byok}}, "BYOK — kredensial sendiri");
               });
               FieldError(h, typeErr);
             });
             const std::string credErr = ErrorOf(p, "user_provider_key_id");
             // Alpine shows this block only while the type select holds BYOK. Hiding does not
             // disable the select inside, so user_provider_key_id is posted for PLATFORM keys too
             // and the server has to decide by key_type.
             h.el("div", {{"x-show", "kt === 'BYOK'"}, {"x-cloak", true}, {"id", "byok-credential"}}, [&] {
               Labelled(h, "Kredensial BYOK", [&] {
                 h.el("select", {{"name", "user_provider_key_id"}, {"class", inputClass(credErr)}}, [&] {
                   // With no other option selected the browser settles on this first one, and the
                   // post then carries an empty credential ID.
                   h.el("option", {{"value", ""}}, "— pilih kredensial —");
                   for (const auto& o : p.ByokKeys) {
                     h.el("option", {{"value", o.ID}, {"selected", o.ID == p.FormProviderKeyID}}, o.Label);
                   }
                 });
                 FieldError(h, credErr);
               });
               // Tests the separate HasByokKeys flag, not whether ByokKeys is empty, so whoever
               // fills the page must keep the two consistent.
               if (!p.HasByokKeys) {
                 h.el("p", {{"class", Cx{noteTextClass(), "mt-1"}}}, [&] {
                   h.text("Belum ada kredensial. Tambahkan di ");
                   h.el("a", {{"href", SafeURL::Trusted("/dashboard/byok")}, {"class", "underline"}}, "halaman BYOK");
                   h.text(".");
                 });
               }
             });
             const std::string billErr = ErrorOf(p, "billing_mode");
             Labelled(h, "Mode billing", [&] {
               h.el("select", {{"name", "billing_mode"}, {"class", inputClass(billErr)}}, [&] {
                 // The mode's name serves as both value and visible text, so renaming a mode for
                 // display would also change what is posted.
                 for (const auto& m : p.BillingModes) h.el("option", {{"value", m}, {"selected", m == p.FormBillingMode}}, m);
               });
               FieldError(h, billErr);
               h.el("p", {{"class", Cx{noteTextClass(), "mt-1"}}},
                    "AUTO memakai saldo credit lalu jatuh ke kunci provider sendiri; CREDIT_ONLY selalu saldo platform. "
                    "Kunci BYOK memakai kredensialmu sendiri: dalam kuota bulanan tanpa potongan, lewat kuota dikenai "
                    "fee platform.");
             });
             const std::string orgErr = ErrorOf(p, "organization_id");
             // With workspaces at hand the select starts on the active one, not on a value from an
             // earlier post. Without any, no organization_id is sent at all.
             if (!p.Tail.Orgs.empty()) {
               Labelled(h, "Workspace (scope saldo)", [&] {
                 h.el("select", {{"name", "organization_id"}, {"class", inputClass(orgErr)}}, [&] {
                   for (const auto& o : p.Tail.Orgs) {
                     h.el("option", {{"value", o.ID}, {"selected", o.ID == p.Tail.ActiveOrgID}}, o.Name + " (" + o.Role + ")");
                   }
                 });
                 FieldError(h, orgErr);
               });
             } else {
               // Without a workspace there is no select to put the message under.
               FieldError(h, orgErr);
             }
             // With 5 active keys and a maximum of 5 the warning appears; with 4 it does not. It
             // is advice only: the button below stays usable, so the limit itself has to be
             // enforced when the post arrives.
             if (p.ActiveCount >= p.MaxActive) {
               h.el("p", {{"class", Cx{noteTextClass(), "text-[var(--color-status-warn)]"}}},
                    "Batas " + intStr(p.MaxActive) + " kunci aktif tercapai. Cabut kunci lama lebih dulu.");
             }
             h.el("button", {{"type", "submit"}, {"class", btnPrimary()}}, "Buat kunci");
           });
         });
       });
}

}  // namespace

// Reduces a raw status to one of three values: " Active " becomes "active", while "all" or any
// other word becomes the empty string, meaning no filter. An unknown word thus widens the list
// instead of failing.
std::string NormalizeKeyStatus(std::string_view status) {
  std::string s = ToLowerASCII(TrimSpace(status));
  if (s == "active" || s == "revoked") return s;
  return "";
}

// Expects a value already passed through NormalizeKeyStatus: the comparison is case-sensitive, so
// "Active" would match every key, just as the empty string does.
bool KeyMatchesStatus(std::string_view status, bool revoked) noexcept {
  if (status == "active") return !revoked;
  if (status == "revoked") return revoked;
  return true;
}

// The filter "revoked" gives /dashboard/keys?status=revoked, and an empty one the bare path,
// without a dangling parameter. Escaping keeps characters such as & from breaking out of the
// value.
std::string keyFilterHref(std::string_view status) {
  if (status.empty()) return "/dashboard/keys";
  std::string out = "/dashboard/keys?status=";
  AppendQueryEscaped(out, status);
  return out;
}

// Reads extra as one name and value pair. Fewer than two entries are ignored, and entries past the
// second are not looked at, so two additional parameters cannot be passed this way.
std::string keyStatusQueryHref(std::string_view status, std::initializer_list<std::string_view> extra) {
  QueryParams q;
  if (!status.empty()) q.emplace_back("status", std::string(status));
  if (extra.size() >= 2) q.emplace_back(std::string(*extra.begin()), std::string(*(extra.begin() + 1)));
  if (q.empty()) return "/dashboard/keys";
  // The empty case has returned above, so the question mark is always followed by at least one
  // parameter. Moving q is fine because it is not used again.
  return "/dashboard/keys?" + EncodeQuery(std::move(q));
}

// The current filter is a plain span marked with aria-current, not a link to the page already
// open; the others are links.
void keyFilterChip(Html h, const KeyFilter& f, std::string_view current) {
  if (f.Value == current) {
    h.el("span",
         {{"class", "rounded border border-[var(--accent)] px-2 py-0.5 text-xs text-[var(--accent)]"},
          {"aria-current", "true"}},
         f.Label);
    return;
  }
  // Built from the filter alone, so switching filters also closes an open rename form.
  h.el("a",
       {{"href", u(keyFilterHref(f.Value))},
        {"class", "rounded border border-[var(--border)] px-2 py-0.5 text-xs text-[var(--fg-muted)] hover:text-[var(--fg)]"}},
       f.Label);
}

void DashboardKeys(Html h, const KeysPage& p) {
  const UserTail& t = p.Tail;
  Base(h, "API Keys", [&] {
    Shell(h, "user", "/dashboard/keys", "API Keys", t.Email, t.Orgs, t.ActiveOrgID, [&] {
      if (t.DevBypass) {
        h.el("div", {{"class", "mb-4 rounded border border-[var(--border)] px-4 py-2 text-xs text-[var(--fg-muted)]"}}, [&] {
          h.text("DEV_AUTH_BYPASS aktif — kunci dibuat atas nama ");
          h.el("span", {{"class", "mono"}}, t.Email);
          h.text(".");
        });
      }
      Flash(h, t.Notice, t.Error);
      // NewKey is empty on ordinary visits. The panel sits above the grid so that it is seen
      // before the list.
      if (!p.NewKey.empty()) ShowOnce(h, p.NewKey);
      h.el("div", {{"class", "grid gap-6 xl:grid-cols-[2fr_1fr]"}}, [&] {
        Card(h, "Daftar kunci", [&] { KeyTable(h, p); });
        CreateForm(h, p);
      });
      // Decides only whether the table is drawn. The right to revoke a member's key has to be
      // checked again when the post comes in, since hiding a form does not stop a request.
      if (p.ManagesOrg) {
        h.el("div", {{"class", "mt-6"}}, [&] { Card(h, "Kunci anggota workspace", [&] { MemberKeyTable(h, p); }); });
      }
    });
  });
}

}  // namespace qv::views
