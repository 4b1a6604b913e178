/*
 * Writes the frame of the signed-in pages and the asset links and skip link that the public frame
 * uses too. Base writes the document itself, while Shell writes only what belongs in a body: side
 * menu, top bar, main region and, for administrators, the command palette. The role passed to
 * Shell decides which of these parts appear. Its activeHref marks the current menu entry and is
 * also the page the workspace form returns to. The drawer's open state lives in the browser, in
 * the component on Shell's outermost div.
 */
#include "views/shell.hpp"

#include "views/components.hpp"
#include "views/icons.hpp"
#include "views/nav.hpp"
#include "platform/embed/embed.hpp"

namespace qv::views {

// Returns one of two whole literals, so nothing is allocated and the view stays valid. The layout
// classes stand in both, so a change to them has to be made twice.
std::string_view navClass(bool active) noexcept {
  if (active) {
    return "flex items-center gap-2.5 rounded px-3 py-2 text-sm transition-colors bg-[var(--border)] font-medium "
           "text-[var(--fg)]";
  }
  return "flex items-center gap-2.5 rounded px-3 py-2 text-sm transition-colors text-[var(--fg-muted)] "
         "hover:bg-[var(--border)]";
}

std::string_view boolAttr(bool flag) noexcept { return flag ? "true" : "false"; }

// The embedded files are looked up as "static/app.css", without a leading slash, while the address
// gets one. A file that is found has its hash worked into the name, so changed content gets a new
// address and a browser's cached copy is not reused. One that is not found keeps its plain name.
std::string staticURL(std::string_view file) {
  std::string path = "static/";
  path.append(file);
  const embed::File* f = embed::FindFile(path);
  return "/static/" + (f != nullptr ? embed::VersionedName(file, f->hash) : std::string(file));
}

void HeadAssets(Html h) {
  h.leaf("link", {{"rel", "stylesheet"}, {"href", SafeURL::Trusted(staticURL("app.css"))}});
  h.leaf("link", {{"rel", "icon"}, {"type", "image/svg+xml"}, {"href", SafeURL::Trusted(staticURL("brand.svg"))}});
  // The theme applies before the body paints, so its script blocks; the
  // rest waits for the document.
  h.el("script", {{"src", staticURL("theme.js")}});
  h.el("script", {{"src", staticURL("app.js")}, {"defer", true}});
}

// Invisible until it takes focus. Its target is the element with the id "konten", so a frame that
// writes this link must also write that id.
void SkipLink(Html h) {
  h.el("a",
       {{"href", "#konten"},
        {"class",
         "sr-only focus:not-sr-only focus:fixed focus:top-2 focus:left-2 focus:z-[60] focus:rounded "
         "focus:bg-[var(--accent)] focus:px-3 focus:py-2 focus:text-sm focus:text-[var(--accent-fg)]"}},
       "Langsung ke konten");
}

void Base(Html h, std::string_view title, Children children) {
  h.raw(
      "<!doctype html><html lang=\"id\" data-theme=\"system\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>");
  h.text(title);
  // The brand is appended here, so callers pass the bare title: "Model" becomes "Model · QUORVEL".
  h.raw(" · QUORVEL</title>");
  HeadAssets(h);
  h.raw("</head><body class=\"min-h-screen antialiased\">");
  children();
  h.raw("</body></html>");
}

namespace {

void NavItemRow(Html h, const NavItem& it, std::string_view activeHref) {
  // An item with a Phase is a span without an address, dimmed and tagged, for example "F2" for 2.
  // It returns before the comparison below, so it is never marked active.
  if (it.Phase != 0) {
    h.el("span",
         {{"class", "flex items-center gap-2 rounded px-3 py-2 text-sm text-[var(--fg-muted)] opacity-60"}}, [&] {
           ModelIcon(h, std::string("lucide:").append(it.Icon), "h-4 w-4");
           h.el("span", {}, it.Label);
           h.el("span", {{"class", "mono ml-auto text-[10px]"}}, [&] {
             h.raw("F");
             h.num(it.Phase);
           });
         });
    return;
  }
  // The match is on the whole address: an activeHref of "/a/b" does not light an item for "/a". A
  // page below a menu entry has to pass that entry's own Href.
  const bool active = it.Href == activeHref;
  h.el("a", {{"href", it.Href}, {"class", navClass(active)}, {"data-nav-active", boolAttr(active)}}, [&] {
    ModelIcon(h, std::string("lucide:").append(it.Icon), "h-4 w-4");
    h.el("span", {}, it.Label);
  });
}

void WorkspaceSwitch(Html h, std::span<const OrgOption> orgs, std::string_view activeOrgID, std::string_view page) {
  // The choice takes effect on the button only: a select that submitted on
  // change switched the workspace at the first arrow key.
  h.el("form", {{"method", "POST"}, {"action", "/org/switch"}, {"class", "mb-4"}}, [&] {
    // The switch stays on the page it was made from.
    if (page.starts_with('/')) h.leaf("input", {{"type", "hidden"}, {"name", "next"}, {"value", page}});
    h.el("label",
         {{"for", "workspace-switch"}, {"class", "mb-1 block text-[10px] tracking-wider text-[var(--fg-muted)] uppercase"}},
         "Workspace");
    h.el("div", {{"class", "flex items-center gap-1"}}, [&] {
      h.el("select",
           {{"id", "workspace-switch"},
            {"name", "org_id"},
            // A long name ends in an ellipsis rather than a cut.
            {"class", "min-w-0 flex-1 truncate rounded border border-[var(--border)] bg-[var(--bg)] px-2 py-1.5 text-xs"}},
           [&] {
             for (const auto& o : orgs) {
               // If no ID equals activeOrgID, no option is marked and the browser preselects the
               // first, which the button would then submit.
               h.el("option", {{"value", o.ID}, {"selected", o.ID == activeOrgID}}, o.Name);
             }
           });
      h.el("button",
           {{"type", "submit"},
            {"class",
             "rounded border border-[var(--border)] px-2 py-1.5 text-xs transition-colors hover:bg-[var(--border)]"}},
           "Ganti");
    });
  });
}

// The active workspace named in the top bar, at every width: what a key
// draws from and what a top-up credits follow it.
void WorkspaceName(Html h, std::span<const OrgOption> orgs, std::string_view activeOrgID) {
  // Writes a link for the first matching workspace and stops. When none matches, the top bar shows
  // no workspace at all.
  for (const auto& o : orgs) {
    if (o.ID != activeOrgID) continue;
    h.el("a",
         {{"href", "/dashboard/orgs"},
          {"data-workspace", o.ID},
          {"title", "Workspace aktif: " + o.Name},
          {"class",
           "flex min-w-0 max-w-[9rem] items-center gap-1.5 rounded border border-[var(--border)] px-2 py-1 text-xs "
           "transition-colors hover:bg-[var(--border)] sm:max-w-[14rem]"}},
         [&] {
           ModelIcon(h, "lucide:building", "h-3.5 w-3.5 shrink-0");
           // Read out by screen readers before the name, which would otherwise have no context.
           h.el("span", {{"class", "sr-only"}}, "Workspace aktif: ");
           h.el("span", {{"class", "truncate"}}, o.Name);
         });
    return;
  }
}

}  // namespace

void Shell(Html h, std::string_view role, std::string_view activeHref, std::string_view title,
           std::string_view email, std::span<const OrgOption> orgs, std::string_view activeOrgID,
           Children children) {
  // Roles are compared exactly. "admin" brings the palette and its button, "user" brings the
  // workspace switch and name, and any other role gets the user navigation with neither.
  const bool admin = role == "admin";
  SkipLink(h);
  // The drawer's scope covers the aside, the backdrop and the top bar, since the buttons in each
  // use its open, close and sidebar. Escape is listened for on the window, so it works wherever
  // the focus is.
  h.el("div",
       {{"class", "flex h-dvh overflow-hidden"}, {"x-data", "qvlDrawer"}, {"@keydown.window.escape", "close()"}},
       [&] {
         // Below "md" the menu is fixed and shifted left by its full width until sidebar is true.
         // From "md" up it is static and stays visible whatever sidebar says.
         h.el("aside",
              {{"class",
                "fixed inset-y-0 left-0 z-40 flex w-60 shrink-0 -translate-x-full flex-col border-r "
                "border-[var(--border)] bg-[var(--panel)] p-4 transition-transform duration-200 md:static "
                "md:translate-x-0"},
               {":class", "sidebar ? 'translate-x-0' : ''"},
               {"id", "side-menu"},
               {"aria-label", "Menu"},
               {"data-drawer", true},
               {":data-open", "sidebar"},
               {"x-ref", "drawer"}},
              [&] {
                h.el("div", {{"class", "mb-6 flex items-center gap-2"}}, [&] {
                  h.el("span", {{"class", "inline-block h-6 w-6 rounded bg-[var(--accent)]"}});
                  h.el("span", {{"class", "font-semibold tracking-tight"}}, "QUORVEL");
                  h.el("span",
                       {{"class",
                         "mono rounded border border-[var(--border)] px-1.5 py-0.5 text-[10px] text-[var(--fg-muted)]"}},
                       role);
                  h.el("button",
                       {{"type", "button"},
                        {"class",
                         "ml-auto rounded p-1 text-[var(--fg-muted)] transition-colors hover:bg-[var(--border)] "
                         "md:hidden"},
                        {"aria-label", "Tutup menu"},
                        {"@click", "close()"}},
                       [&] { ModelIcon(h, "lucide:x", "h-4 w-4"); });
                });
                // Without workspaces there is nothing to choose, so the form is left out.
                // activeHref becomes the form's "next" field, if it starts with a slash.
                if (role == "user" && !orgs.empty()) WorkspaceSwitch(h, orgs, activeOrgID, activeHref);
                h.el("nav",
                     {{"class", "relative -mx-1 flex flex-1 flex-col gap-4 overflow-y-auto px-1"},
                      {"x-data", "qvlSidebar"}},
                     [&] {
                       h.raw("<span class=\"nav-indicator\" aria-hidden=\"true\"></span>");
                       // navFor picks the groups by role. Items keep the table's order, and a
                       // group without a label shows them with no heading.
                       for (const auto& g : navFor(role)) {
                         h.el("section", {{"class", "flex flex-col gap-1"}}, [&] {
                           if (!g.Label.empty()) {
                             h.el("div",
                                  {{"class",
                                    "px-3 pt-1 text-[10px] tracking-wider text-[var(--fg-muted)] uppercase"}},
                                  g.Label);
                           }
                           for (const auto& it : g.Items) NavItemRow(h, it, activeHref);
                         });
                       }
                     });
              });
         // The backdrop lies at z-30, under the menu's z-40, so a click beside the menu closes it
         // and a click on the menu does not reach the backdrop.
         h.el("div",
              {{"x-show", "sidebar"},
               {"x-cloak", true},
               {"class", "fixed inset-0 z-30 bg-black/50 backdrop-blur-sm md:hidden"},
               {"@click", "close()"}});
         // "min-w-0" lets this column shrink below the width of its content; without it a wide
         // table or a long title would push the layout past the window.
         h.el("div", {{"class", "flex min-w-0 flex-1 flex-col"}}, [&] {
           h.el("header",
                {{"class",
                  "flex h-14 shrink-0 items-center justify-between gap-3 border-b border-[var(--border)] px-4 "
                  "md:px-6"}},
                [&] {
                  h.el("div", {{"class", "flex min-w-0 items-center gap-2"}}, [&] {
                    // The plain aria-expanded holds until the script starts; the bound one then
                    // follows sidebar.
                    h.el("button",
                         {{"type", "button"},
                          {"class",
                           "rounded border border-[var(--border)] p-1.5 text-[var(--fg-muted)] transition-colors "
                           "hover:bg-[var(--border)] md:hidden"},
                          {"aria-label", "Buka menu"},
                          {"aria-controls", "side-menu"},
                          {"aria-expanded", "false"},
                          {":aria-expanded", "sidebar"},
                          {"x-ref", "opener"},
                          {"@click", "open()"}},
                         [&] { ModelIcon(h, "lucide:menu", "h-4 w-4"); });
                    h.el("h1", {{"class", "truncate text-sm font-medium"}}, title);
                  });
                  if (role == "user") WorkspaceName(h, orgs, activeOrgID);
                  h.el("div", {{"class", "flex shrink-0 items-center gap-3"}}, [&] {
                    if (admin) {
                      // The click only sends a "palette-open" event that bubbles up from the
                      // button. The button and the palette depend on the same admin flag, so they
                      // appear together.
                      h.el("button",
                           {{"type", "button"},
                            {"class",
                             "mono hidden rounded border border-[var(--border)] px-2 py-1 text-[11px] "
                             "text-[var(--fg-muted)] transition-colors hover:bg-[var(--border)] sm:inline-block"},
                            {"title", "Buka palet perintah"},
                            {"@click", "$dispatch('palette-open')"}},
                           "⌘K");
                    }
                    ThemeToggle(h);
                    h.el("a",
                         {{"href", "/"},
                          {"class", "hidden text-xs text-[var(--fg-muted)] hover:text-[var(--fg)] sm:inline"}},
                         "Landing");
                    // A page that passes no address gets no toggle, and below "lg" the classes
                    // hide it.
                    if (!email.empty()) EmailToggle(h, email, "hidden lg:inline");
                    // Signing out is a POST form and not a link, so a browser that fetches links
                    // ahead does not trigger it.
                    h.el("form", {{"method", "POST"}, {"action", "/auth/sign-out"}}, [&] {
                      h.el("button",
                           {{"type", "submit"},
                            {"class",
                             "rounded border border-[var(--border)] px-2 py-1 text-xs text-[var(--fg-muted)] "
                             "transition-colors hover:bg-[var(--border)]"}},
                           "Keluar");
                    });
                  });
                });
           // The outer div is exactly one window high and hides overflow, so main scrolls by
           // itself while menu and top bar stay in place. The id "konten" is the skip link's
           // target, so children must not use it again.
           h.el("main", {{"id", "konten"}, {"tabindex", "-1"}, {"class", "flex-1 overflow-y-auto p-6 focus:outline-none"}},
                [&] { children(); });
         });
         // Written inside the outer div, after the main column, so the palette shares the drawer's
         // scope.
         if (admin) CommandPalette(h);
       });
}

}  // namespace qv::views
