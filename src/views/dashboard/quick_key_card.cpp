/*
 * Draws the quick key card as one section: counter, key list, reveal box, create form and
 * messages, in that order. The revoke and create forms can post in the ordinary way or through
 * htmx, which puts the answer in place of the whole section. Such an answer must therefore again
 * be a complete card with the id quick-key-card, or the next action finds no target. All state
 * comes in through QuickKeyCardData, and nothing is kept between two renderings.
 */
#include "views/dashboard/quick_key_card.hpp"

#include "views/components.hpp"
#include "views/format.hpp"
#include "views/forms.hpp"

namespace qv::views {
namespace {

// Shared by the list heading and the name field's label, so the two captions look alike.
constexpr std::string_view kCaption = "mb-2 text-xs tracking-wider text-[var(--fg-muted)] uppercase";

}  // namespace

std::string quickKeyPrimaryClass(bool atLimit) {
  std::string c = "rounded bg-[var(--accent)] px-3 py-2 text-sm font-medium text-[var(--bg)] transition-opacity hover:opacity-90";
  // The added classes begin with a space because they are joined to the last class of the base
  // list. Only the look changes: the button can still be pressed, so the limit has to be enforced
  // where the form is received.
  if (atLimit) c += " cursor-not-allowed opacity-60";
  return c;
}

// QuickKeyCard calls this only for a non-empty key; there is no check here. The copy field has a
// fixed id, so a page can hold just one reveal box.
void quickKeyReveal(Html h, std::string_view key) {
  h.el("div", {{"class", "mt-4 rounded border border-[var(--accent)] p-3"}, {"data-new-key", true}}, [&] {
    h.el("div", {{"class", "flex items-center gap-2 text-sm font-medium"}}, [&] {
      h.text("Kunci baru siap dipakai.");
      Badge(h, "tampil sekali", "accent");
    });
    h.el("p", {{"class", "mt-1 text-xs text-[var(--fg-muted)]"}},
         "Salin sekarang — kunci penuh hanya ditampilkan sekali. Di server yang tersimpan hanya hash-nya.");
    CopyField(h, "quick-new-key", "API key baru", key, inputClass(""), true);
  });
}

void QuickKeyCard(Html h, const QuickKeyCardData& c) {
  // Comparing with >= also covers a count above the limit, for example 21 active keys with a limit
  // of 20. Default-constructed data counts as at the limit too, since both numbers are 0.
  const bool atLimit = c.ActiveCount >= c.MaxActive;
  h.el("section",
       {{"id", "quick-key-card"}, {"class", "min-w-0 rounded-lg border border-[var(--border)] bg-[var(--panel)] p-5"}},
       [&] {
         h.el("div", {{"class", "mb-4 flex items-start justify-between gap-3"}}, [&] {
           h.el("div", {}, [&] {
             h.el("h2", {{"class", "text-sm font-semibold"}}, "API key");
             h.el("p", {{"class", "text-xs text-[var(--fg-muted)]"}},
                  "Buat kunci dalam satu klik, cabut yang lama langsung dari sini.");
           });
           h.el("div", {{"class", "mono shrink-0 text-right text-xs text-[var(--fg-muted)]"}}, [&] {
             // With 7 active keys, 5 of them in this workspace, and a limit of 20, this reads "7 /
             // 20 aktif" and the line below explains that all workspaces are counted. When the two
             // counts agree, that line is left out.
             h.el("div", {{"class", "whitespace-nowrap"}}, intStr(c.ActiveCount) + " / " + intStr(c.MaxActive) + " aktif");
             // The limit is the user's, over every workspace.
             if (c.ActiveCount != c.WorkspaceCount) h.el("div", {{"class", "text-[10px]"}}, "semua workspace");
           });
         });
         h.el("div", {{"class", kCaption}}, "Kunci aktif");
         if (c.Keys.empty()) {
           EmptyState(h, "No keys yet. Your first key unlocks /v1.",
                      "Beri nama lalu tekan Generate — kuncinya langsung siap dipakai.");
         } else {
           h.el("ul", {{"class", "grid gap-2"}}, [&] {
             for (const auto& k : c.Keys) {
               // Used twice in the form below: action serves a browser without htmx, hx-post the
               // swap in place.
               const std::string revoke = "/api/system/dashboard/key/" + k.ID + "/revoke";
               h.el("li", {{"class", "flex items-center justify-between gap-2"}}, [&] {
                 h.el("div", {{"class", "min-w-0"}}, [&] {
                   h.el("div", {{"class", "truncate text-sm"}, {"title", k.Name}}, k.Name);
                   h.el("div", {{"class", Cx{"flex items-center gap-1", monoMutedClass()}}}, [&] {
                     CopyValue(h, k.Prefix, "");
                     h.el("span", {}, "·");
                     // The explicit string_view gives both branches one type, so the row's own
                     // string is viewed and not copied.
                     h.el("span", {}, k.LastUsedRel.empty() ? std::string_view("belum dipakai") : k.LastUsedRel);
                   });
                 });
                 h.el("form",
                      {{"method", "post"},
                       {"action", u(revoke)},
                       {"hx-post", u(revoke).str()},
                       {"hx-target", "#quick-key-card"},
                       {"hx-swap", "outerHTML"}},
                      [&] {
                        // A refused confirm cancels the click, so neither the
                        // form nor htmx ever sees a submit.
                        h.el("button",
                             {{"type", "submit"},
                              {"class", btnDangerSmall()},
                              {"data-confirm", "Cabut kunci ini? Aplikasi yang memakainya akan langsung gagal."}},
                             "Cabut");
                      });
               });
             }
           });
         }
         // HasMore is taken as the caller set it, not worked out from the counts. With five rows
         // out of eight the text reads "Menampilkan 5 dari 8 kunci aktif."; the total is the
         // workspace's, to match the list.
         if (c.HasMore) {
           h.el("p", {{"class", "mt-2 text-xs text-[var(--fg-muted)]"}}, [&] {
             h.text("Menampilkan " + intStr(static_cast<std::int64_t>(c.Keys.size())) + " dari " +
                    intStr(c.WorkspaceCount) + " kunci aktif. ");
             h.el("a", {{"href", SafeURL::Trusted("/dashboard/keys")}, {"class", "underline"}}, "Lihat semua");
           });
         }
         // A new key appears between the list and the form, and only in the rendering whose data
         // carries it. The next swap replaces the section and the key is gone from the page.
         if (!c.NewKey.empty()) quickKeyReveal(h, c.NewKey);
         h.el("form",
              {{"method", "post"},
               {"action", u(c.Action)},
               {"hx-post", u(c.Action).str()},
               {"hx-target", "#quick-key-card"},
               {"hx-swap", "outerHTML"},
               {"class", "mt-4 grid gap-2"}},
              [&] {
                h.el("label", {{"class", "block"}}, [&] {
                  h.el("span", {{"class", kCaption}}, "Nama kunci");
                  // The name is filled in beforehand, which is what lets a key be made with a
                  // single click.
                  h.leaf("input", {{"type", "text"},
                                   {"name", "name"},
                                   {"value", c.DefaultName},
                                   {"autocomplete", "off"},
                                   {"class", inputClass("")}});
                });
                h.el("div", {{"class", "flex items-center justify-between gap-2"}}, [&] {
                  h.el("button", {{"type", "submit"}, {"class", quickKeyPrimaryClass(atLimit)}}, "Generate API key");
                  h.el("a", {{"href", SafeURL::Trusted("/dashboard/keys")}, {"class", "text-xs underline"}},
                       "Atur tipe & workspace");
                });
              });
         // The messages are written inside the section, so an htmx answer brings them along with
         // the new card. The wrapper is skipped when both are empty, to avoid a stray margin.
         if (!c.Notice.empty() || !c.Error.empty()) {
           h.el("div", {{"class", "mt-3"}}, [&] { Flash(h, c.Notice, c.Error); });
         }
         if (atLimit) {
           h.el("p", {{"class", "mt-2 text-xs text-[var(--color-status-warn)]"}},
                "Batas " + intStr(c.MaxActive) + " kunci aktif tercapai. Cabut kunci lama lebih dulu.");
         }
       });
}

}  // namespace qv::views
