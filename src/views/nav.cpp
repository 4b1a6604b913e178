/*
 * Holds the user and admin navigation as constant tables and builds the command palette from the
 * admin one. navFor picks the groups for a role, while adminNav flattens the admin groups for
 * paletteItems, which adds the fixed shortcuts. paletteJSON serialises the result into the
 * data-items attribute of CommandPalette, whose markup is bound with Alpine directives to the
 * qvlPalette component. The server sends the full list once, and the visible results are worked
 * out in the browser.
 */
#include "views/nav.hpp"

#include "platform/json/json.hpp"

namespace qv::views {

namespace {

// Entries give a label, a path and an icon name. Phase is left at its default, and paletteItems
// tests it.
constexpr NavItem kUserItems[] = {
    {"Overview", "/dashboard", "layout-dashboard"},
    {"API Keys", "/dashboard/keys", "key-round"},
    {"Quickstart", "/dashboard/quickstart", "rocket"},
    {"Credit", "/dashboard/credit", "wallet"},
    {"Transactions", "/dashboard/transactions", "receipt"},
    {"Usage", "/dashboard/usage", "chart-column"},
    {"BYOK", "/dashboard/byok", "shield"},
    {"Organizations", "/dashboard/orgs", "building"},
};
// A single group with an empty title, so that userNav can return the same span type as the admin
// side.
constexpr NavGroup kUserGroups[] = {{"", kUserItems}};

constexpr NavItem kSummaryItems[] = {
    {"Overview", "/admin", "layout-dashboard"},
};
constexpr NavItem kCatalogItems[] = {
    {"Models", "/admin/models", "boxes"},
    {"AI Accounts", "/admin/accounts", "server"},
    {"Mappings", "/admin/mappings", "route"},
    {"Market", "/admin/market", "globe"},
};
constexpr NavItem kFinanceItems[] = {
    {"Gateways", "/admin/gateways", "credit-card"},
    {"Transactions", "/admin/transactions", "receipt"},
    {"Review", "/admin/review", "clipboard-check"},
    {"Webhooks", "/admin/webhooks", "webhook"},
    {"Packages", "/admin/packages", "package"},
};
constexpr NavItem kSystemItems[] = {
    {"Users", "/admin/users", "users"},
    {"Organizations", "/admin/orgs", "building"},
    {"BYOK", "/admin/byok", "shield"},
    {"Metrics", "/admin/metrics", "chart-column"},
    {"Monitor", "/admin/monitor", "activity"},
    {"Config", "/admin/config", "settings"},
    {"Audit", "/admin/audit", "scroll-text"},
};
// The order here is also the order of adminNav, and so of the pages in the palette.
constexpr NavGroup kAdminGroups[] = {
    {"Ringkasan", kSummaryItems},
    {"Katalog", kCatalogItems},
    {"Keuangan", kFinanceItems},
    {"Sistem", kSystemItems},
};

// Appended without a check for duplicates: /admin/review and /admin/packages are also catalogued
// as pages above, so their paths occur twice in the palette.
constexpr PaletteItem kShortcuts[] = {
    {"Dashboard pengguna", "Aksi", "/dashboard", "tampilan user"},
    {"Transaksi menunggu review", "Aksi", "/admin/review", "admin review"},
    {"Paket credit", "Aksi", "/admin/packages", "katalog"},
    {"Health API", "Aksi", "/api/system/health", "GET"},
};

}  // namespace

// The spans view static arrays, so callers may keep them without copying.
std::span<const NavGroup> adminNavGroups() noexcept { return kAdminGroups; }
std::span<const NavGroup> userNav() noexcept { return kUserGroups; }

// Anything but the exact string "admin", including an empty role, gets the user navigation. This
// selects links and decides nothing about access.
std::span<const NavGroup> navFor(std::string_view role) noexcept {
  return role == "admin" ? adminNavGroups() : userNav();
}

std::vector<NavItem> adminNav() {
  std::vector<NavItem> out;
  // Copies the items group by group, 1 + 4 + 5 + 7 = 17 in all, and drops the group titles.
  for (const auto& g : kAdminGroups) out.insert(out.end(), g.Items.begin(), g.Items.end());
  return out;
}

std::vector<PaletteItem> paletteItems() {
  std::vector<PaletteItem> out;
  for (const auto& it : adminNav()) {
    // Items with a nonzero Phase stay in adminNav but are left out of the palette.
    if (it.Phase == 0) out.push_back({it.Label, "Halaman", it.Href, ""});
  }
  // Shortcuts follow the pages, so with no page filtered out the list has 17 + 4 = 21 entries.
  out.insert(out.end(), std::begin(kShortcuts), std::end(kShortcuts));
  return out;
}

std::string paletteJSON() {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  // The key names are a contract with the bindings in CommandPalette, which read it.label,
  // it.group, it.href and it.hint. The first entry becomes
  // {"label":"Overview","group":"Halaman","href":"/admin","hint":""}.
  for (const auto& it : paletteItems()) {
    w.BeginObject();
    w.Key("label");
    w.String(it.Label);
    w.Key("group");
    w.String(it.Group);
    w.Key("href");
    w.String(it.Href);
    w.Key("hint");
    w.String(it.Hint);
    w.EndObject();
  }
  w.EndArray();
  // After a writer error the text may be incomplete, so an empty array is returned and the browser
  // still gets valid JSON.
  return w.error() ? std::string("[]") : out;
}

void CommandPalette(Html h) {
  // This element holds the component state, so the bindings must stay inside it. The listeners sit
  // on the window and work wherever the focus is; prevent stops the browser's own Ctrl+K or Cmd+K
  // action. A palette-open event toggles too, so a second one closes the dialog.
  h.el("div",
       {{"x-data", "qvlPalette"},
        {"data-items", paletteJSON()},
        {"@keydown.window.prevent.cmd.k", "toggle()"},
        {"@keydown.window.prevent.ctrl.k", "toggle()"},
        {"@keydown.window.escape", "close()"},
        {"@palette-open.window", "toggle()"}},
       [&] {
         // x-cloak stays on the element until Alpine has started, so a style rule can hide the
         // dialog before then. The self modifier limits closing to clicks on the backdrop; clicks
         // inside the panel bubble up here but are ignored.
         h.el("div",
              {{"x-show", "open"},
               {"x-cloak", true},
               {"role", "dialog"},
               {"aria-modal", "true"},
               {"aria-label", "Palet perintah"},
               {"class", "fixed inset-0 z-50 bg-black/50 backdrop-blur-sm"},
               {"@click.self", "close()"}},
              [&] {
                h.el("div",
                     {{"class",
                       "mx-auto mt-24 w-full max-w-xl rounded-lg border border-[var(--border)] bg-[var(--panel)] "
                       "shadow-2xl"}},
                     [&] {
                       h.el("div", {{"class", "flex items-center gap-2 border-b border-[var(--border)] px-4 py-3"}},
                            [&] {
                              h.el("span", {{"class", "mono text-xs text-[var(--fg-muted)]"}}, "⌘K");
                              // The arrow keys and Enter are handled by the component with their
                              // default action prevented, so the text caret doesn't jump while the
                              // selection moves.
                              h.leaf("input", {{"x-ref", "search"},
                                               {"x-model", "q"},
                                               {"class", "w-full bg-transparent text-sm outline-none"},
                                               {"aria-label", "Cari halaman atau aksi"},
                                               {"placeholder", "Cari halaman atau aksi…"},
                                               {"autocomplete", "off"},
                                               {"@input", "refresh()"},
                                               {"@keydown.arrow-down.prevent", "move(1)"},
                                               {"@keydown.arrow-up.prevent", "move(-1)"},
                                               {"@keydown.enter.prevent", "go()"}});
                              h.el("button",
                                   {{"type", "button"},
                                    {"class", "mono text-xs text-[var(--fg-muted)] hover:underline"},
                                    {"aria-label", "Tutup palet"},
                                    {"@click", "close()"}},
                                   "esc");
                            });
                       h.el("ul", {{"class", "max-h-80 overflow-y-auto py-2"}}, [&] {
                         // The index is part of the key because a path can occur twice, as
                         // /admin/review does, and Alpine needs distinct keys. The template must
                         // keep a single root element, here the li.
                         h.el("template", {{"x-for", "(it, i) in results"}, {":key", "it.href + i"}}, [&] {
                           h.el("li", {}, [&] {
                             // The click closes the palette without preventing the default, so the
                             // link is still followed. The highlight compares the row index with
                             // cursor.
                             h.el("a",
                                  {{":href", "it.href"},
                                   {"@click", "close()"},
                                   {"class", "flex items-center justify-between gap-3 px-4 py-2 text-sm"},
                                   {":class", "i === cursor ? 'bg-[var(--border)]' : ''"}},
                                  [&] {
                                    h.el("span", {}, [&] {
                                      h.el("span", {{"x-text", "it.label"}});
                                      // x-text inserts plain text, and the fallback leaves the
                                      // span blank when an entry has no hint.
                                      h.el("span", {{"class", "mono ml-2 text-[11px] text-[var(--fg-muted)]"},
                                                    {"x-text", "it.hint || ''"}});
                                    });
                                    h.el("span",
                                         {{"class", "mono text-[10px] tracking-wider text-[var(--fg-muted)] uppercase"},
                                          {"x-text", "it.group"}});
                                  });
                           });
                         });
                         // Takes the place of the rows when nothing matches, so the list is not
                         // left blank.
                         h.el("template", {{"x-if", "results.length === 0"}}, [&] {
                           h.el("li", {{"class", "px-4 py-3 text-sm text-[var(--fg-muted)]"}}, "Tidak ada hasil.");
                         });
                       });
                     });
              });
       });
}

}  // namespace qv::views
