/*
 * Renders the signed-in shell, the palette data and the public shell into strings and checks the
 * result by text search. Page nests Shell inside Base through callbacks, so one call gives a whole
 * document. Tests compare positions from find to prove order and use Count to prove how often
 * something appears. Since the expected texts are literal markup, attribute order and class
 * strings are part of what is checked, and a harmless reordering in a view fails here too.
 */
#include "views/shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/embed/embed.hpp"
#include "views/nav.hpp"
#include "views/public_shell.hpp"
#include "views/render.hpp"

namespace qv::views {
namespace {

using test::Count;
using test::Render;

// The second name holds angle brackets on purpose: the option and the header badge must both show
// them as entities.
const std::vector<OrgOption> kOrgs = {
    {.ID = "org_a", .Name = "Personal"},
    {.ID = "org_b", .Name = "Tim <B>"},
};

// The title goes to Base for the title element and to Shell for the heading, so one value tests
// both places. Rendering ends before Page returns, which is why the lambdas may capture the string
// views by reference.
std::string Page(std::string_view role, std::string_view active, std::string_view email,
                 std::span<const OrgOption> orgs, std::string_view activeOrg, std::string_view title = "Judul") {
  // The lambda takes Html by value, yet the text still lands in Render's string, because the copy
  // writes to the same place.
  return Render([&](Html h) {
    Base(h, title, [&] { Shell(h, role, active, title, email, orgs, activeOrg, [&] { h.el("p", {}, "BODY"); }); });
  });
}

// Roles are matched exactly. "Admin" and an empty role get the user navigation but neither the
// workspace switch nor the palette, so there are three outcomes and not two.
TEST(Shell, RoleDecidesNavigationWorkspaceSwitchAndPalette) {
  const struct {
    const char* role;
    bool adminNav, workspace, palette;
  } cases[] = {
      {"admin", true, false, true},
      {"user", false, true, false},
      {"Admin", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    // The same two workspaces are passed for each role, so a missing switch form comes from the
    // role and not from an empty list.
    const auto html = Page(c.role, "/dashboard", "a@b.c", kOrgs, "org_b");
    EXPECT_EQ(html.find("href=\"/admin/audit\"") != std::string::npos, c.adminNav) << c.role;
    // The two navigations exclude each other: a link of the user navigation must be missing
    // exactly where the admin link is present.
    EXPECT_EQ(html.find("href=\"/dashboard/keys\"") != std::string::npos, !c.adminNav) << c.role;
    EXPECT_EQ(html.find("action=\"/org/switch\"") != std::string::npos, c.workspace) << c.role;
    EXPECT_EQ(html.find("data-items=") != std::string::npos, c.palette) << c.role;
    EXPECT_EQ(html.find("palette-open") != std::string::npos, c.palette) << c.role;
    EXPECT_EQ(html.find(">⌘K</button>") != std::string::npos, c.palette) << c.role;
    EXPECT_NE(html.find("action=\"/auth/sign-out\""), std::string::npos) << c.role;
    EXPECT_NE(html.find("<main id=\"konten\" tabindex=\"-1\" class=\"flex-1 overflow-y-auto p-6 focus:outline-none\">"
                        "<p>BODY</p></main>"),
              std::string::npos)
        << c.role;
    // The first stop of the keyboard leads past the navigation.
    EXPECT_LT(html.find("<body"), html.find("href=\"#konten\""));
    // find returns npos, the largest value, when nothing matches, so a missing skip link fails
    // this comparison as well.
    EXPECT_LT(html.find("href=\"#konten\""), html.find("<aside")) << c.role;
  }
}

TEST(Shell, ActiveLinkWorkspaceChoiceAndEmail) {
  const auto user = Page("user", "/dashboard/keys", "ali@example.com", kOrgs, "org_b");
  // One link and no more may be marked for /dashboard/keys; the highlight must not spread to
  // others that share the /dashboard prefix.
  EXPECT_EQ(Count(user, "data-nav-active=\"true\""), 1);
  // The class text is taken from navClass(true) instead of a copied literal, so restyling the
  // active link does not break this check.
  EXPECT_NE(user.find("href=\"/dashboard/keys\" class=\"" + std::string(navClass(true)) + "\" data-nav-active=\"true\""),
            std::string::npos);
  EXPECT_NE(user.find("<option value=\"org_b\" selected>Tim &lt;B&gt;</option>"), std::string::npos) << user;
  EXPECT_NE(user.find("<option value=\"org_a\">Personal</option>"), std::string::npos);
  // Switching the workspace keeps the page it was made from, and happens
  // on the button only: the select is labelled and submits nothing itself.
  EXPECT_NE(user.find(R"(<input type="hidden" name="next" value="/dashboard/keys">)"), std::string::npos) << user;
  EXPECT_NE(user.find(R"(<label for="workspace-switch")"), std::string::npos);
  EXPECT_NE(user.find(R"(<select id="workspace-switch" name="org_id")"), std::string::npos);
  EXPECT_NE(user.find(R"(<button type="submit")"), std::string::npos);
  EXPECT_EQ(user.find("onchange"), std::string::npos);
  // The top bar names the active workspace, at every width.
  const auto header = user.substr(user.find("<header"), user.find("</header>") - user.find("<header"));
  EXPECT_NE(header.find(R"(data-workspace="org_b")"), std::string::npos) << header;
  EXPECT_NE(header.find(">Tim &lt;B&gt;</span>"), std::string::npos) << header;
  // Cuts from the data-workspace attribute to the end of its tag, so the search for "hidden"
  // cannot hit another element of the header.
  const auto tag = header.substr(header.find("data-workspace"), header.find('>', header.find("data-workspace")) -
                                                                   header.find("data-workspace"));
  EXPECT_EQ(tag.find("hidden"), std::string::npos) << "shown on a phone too: " << tag;
  EXPECT_NE(user.find(">ali</span>"), std::string::npos) << "e-mail toggle";

  const auto none = Page("user", "/nowhere", "", {}, "");
  EXPECT_EQ(Count(none, "data-nav-active=\"true\""), 0);
  // With no matching path the eight user links are still drawn, each marked false.
  EXPECT_EQ(Count(none, "data-nav-active=\"false\""), 8);
  EXPECT_EQ(none.find("/org/switch"), std::string::npos) << "no workspaces, no switch";
  EXPECT_EQ(none.find("qvlNum"), std::string::npos) << "no e-mail, no toggle";

  // A workspace id that is not in the list preselects no option.
  const auto unmatched = Page("user", "/dashboard", "", kOrgs, "org_zzz");
  EXPECT_EQ(unmatched.find(" selected>"), std::string::npos);

  const auto admin = Page("admin", "/admin/review", "root@x", {}, "");
  // adminNav() has 17 links; /admin/review marks one of them, which leaves 16 marked false.
  EXPECT_EQ(Count(admin, "data-nav-active=\"false\""), 16);
  for (const char* group : {">Ringkasan<", ">Katalog<", ">Keuangan<", ">Sistem<"}) {
    EXPECT_NE(admin.find(group), std::string::npos) << group;
  }
}

// The brand suffix belongs to the title element alone; the heading shows the bare title. Double
// quotes come out as the numeric entity 34, not as the named one.
TEST(Shell, TitleIsEscapedAndSuffixed) {
  const auto html = Page("user", "/dashboard", "", {}, "", "<Audit> & \"co\"");
  EXPECT_NE(html.find("<title>&lt;Audit&gt; &amp; &#34;co&#34; · QUORVEL</title>"), std::string::npos) << html;
  EXPECT_NE(html.find("<h1 class=\"truncate text-sm font-medium\">&lt;Audit&gt; &amp; &#34;co&#34;</h1>"),
            std::string::npos);
  EXPECT_TRUE(html.starts_with("<!doctype html><html lang=\"id\" data-theme=\"system\">"));
  EXPECT_EQ(html.find("<style"), std::string::npos) << "no style element: the page policy refuses them";
  EXPECT_TRUE(html.ends_with("</body></html>"));
  // The head links the current versions of the style sheet, the icon and
  // the scripts: the theme's (blocking, so it applies before the body
  // paints) ahead of the deferred app script; nothing inline.
  const auto version = [](std::string_view path) {
    // The expected address is built from the hash of the embedded file, so it follows the content.
    // A file that is not embedded yields a placeholder text, which makes the searches below fail
    // instead of dereferencing null.
    const auto* f = qv::embed::FindFile("static/" + std::string(path));
    return f == nullptr ? std::string("<not built in>") : "/static/" + qv::embed::VersionedName(path, f->hash);
  };
  const auto css = html.find("<link rel=\"stylesheet\" href=\"" + version("app.css") + "\">");
  const auto icon = html.find("<link rel=\"icon\" type=\"image/svg+xml\" href=\"" + version("brand.svg") + "\">");
  // The searched tag closes right after src, so a theme script that gained a defer attribute would
  // not match.
  const auto theme = html.find("<script src=\"" + version("theme.js") + "\"></script>");
  const auto js = html.find("<script src=\"" + version("app.js") + "\" defer></script>");
  ASSERT_NE(css, std::string::npos) << html;
  ASSERT_NE(icon, std::string::npos) << html;
  EXPECT_LT(css, theme);
  EXPECT_LT(theme, js);
  EXPECT_LT(js, html.find("</head>"));
  // A script tag without attributes has no src, so it would be an inline script.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

TEST(Palette, EntriesAndJSON) {
  const auto items = paletteItems();
  // 17 pages from the admin navigation and 4 actions make 21. The pages take indexes 0 to 16, so
  // index 17 is the first action.
  ASSERT_EQ(items.size(), 21u);
  EXPECT_EQ(adminNav().size(), 17u);
  EXPECT_EQ(items.front().Label, "Overview");
  EXPECT_EQ(items.front().Group, "Halaman");
  EXPECT_EQ(items[17].Label, "Dashboard pengguna");
  EXPECT_EQ(items.back().Hint, "GET");
  const auto json = paletteJSON();
  // Pins the key order and shows that an empty hint is still written out.
  EXPECT_TRUE(json.starts_with(R"([{"label":"Overview","group":"Halaman","href":"/admin","hint":""},)")) << json;
  EXPECT_TRUE(json.ends_with(R"({"label":"Health API","group":"Aksi","href":"/api/system/health","hint":"GET"}])"));
  EXPECT_EQ(navFor("admin").size(), 4u);
  // An unknown spelling of the role falls back to a single group instead of the admin's four.
  EXPECT_EQ(navFor("Admin").size(), 1u);
  EXPECT_EQ(navFor("user")[0].Items.size(), 8u);
}

TEST(PublicShell, StatusPillFooterAndWidth) {
  const struct {
    const char* name;
    std::vector<Probe> probes;
    const char* label;
    // Compared together with the closing quote of the class attribute, so an extra class on the
    // dot fails the case.
    const char* dot;
  } cases[] = {
      {"no probes", {}, "Unknown", "inline-block h-2 w-2 rounded-full bg-[var(--fg-muted)]"},
      {"all ok", {{.Name = "PostgreSQL", .Status = "ok"}, {.Name = "Redis", .Status = "ok"}}, "Operational", "live-dot"},
      {"one down",
       {{.Name = "PostgreSQL", .Status = "ok"}, {.Name = "Redis", .Status = "down"}, {.Name = "Env", .Status = "ok"}},
       "Degraded", "inline-block h-2 w-2 rounded-full bg-[var(--color-status-warn)]"},
      {"upper-case OK is not ok", {{.Name = "PostgreSQL", .Status = "OK"}}, "Degraded",
       "inline-block h-2 w-2 rounded-full bg-[var(--color-status-warn)]"},
  };
  for (const auto& c : cases) {
    // No probes means Unknown, all exactly "ok" means Operational, and one other value is enough
    // for Degraded, even "OK" in capitals.
    EXPECT_EQ(publicStatusLabel(c.probes), c.label) << c.name;
    const PublicShellData d{.Title = "Katalog", .Probes = c.probes};
    const auto html = Render([&](Html h) { publicStatusPill(h, d); });
    EXPECT_NE(html.find(std::string("<span class=\"") + c.dot + "\"></span> " + c.label), std::string::npos)
        << c.name << "\n" << html;
  }
  // The class list ends in a space where the colour class would stand; without probes that place
  // stays empty.
  EXPECT_TRUE(Render([](Html h) { publicStatusPill(h, {}); }).find("sm:inline-flex \">") != std::string::npos)
      << "muted pill has no colour class";

  const PublicShellData d{.Title = "Quorvel <AI>",
                          .Description = "Gateway \"AI\"",
                          .Version = "0.1.0",
                          .Probes = {{.Name = "PostgreSQL", .Status = "ok"}, {.Name = "Redis <x>", .Status = "down"}},
                          .SignedIn = false,
                          .SignUpOpen = true,
                          .Wide = true};
  const auto html = Render([&](Html h) { PublicShell(h, d, [&] { h.el("p", {}, "ISI"); }); });
  EXPECT_NE(html.find("<title>Quorvel &lt;AI&gt;</title>"), std::string::npos) << "no brand suffix";
  EXPECT_NE(html.find("<meta name=\"description\" content=\"Gateway &#34;AI&#34;\">"), std::string::npos);
  EXPECT_TRUE(html.starts_with("<!doctype html><html lang=\"id\" class=\"no-js\" data-theme=\"system\">"));
  // Wide swaps the width of both containers: two of the wide class and none of the narrow one. The
  // signed-in page below leaves Wide at its default and finds the narrow class twice.
  EXPECT_EQ(Count(html, "max-w-[96rem]"), 2);
  EXPECT_EQ(Count(html, "max-w-6xl"), 0);
  EXPECT_NE(html.find("<main id=\"konten\" tabindex=\"-1\" class=\"focus:outline-none\"><p>ISI</p></main>"),
            std::string::npos);
  EXPECT_LT(html.find("href=\"#konten\""), html.find("<nav")) << "the skip link comes first";
  EXPECT_NE(html.find("Masuk"), std::string::npos);
  EXPECT_NE(html.find("Dapatkan API key"), std::string::npos);
  EXPECT_EQ(html.find("Buka dashboard"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"live-dot\"></span> PostgreSQL"), std::string::npos);
  EXPECT_NE(html.find("bg-[var(--color-status-warn)]\"></span> Redis &lt;x&gt;"), std::string::npos);
  EXPECT_NE(html.find("v0.1.0"), std::string::npos);
  // The year is asked from publicYear() and not written out, so the check does not go stale at the
  // turn of the year.
  EXPECT_NE(html.find("© " + publicYear() + " QUORVEL"), std::string::npos);
  EXPECT_NE(html.find(">Model &amp; harga</a>"), std::string::npos);

  const PublicShellData in{.Title = "x", .SignedIn = true};
  // An empty body callback is passed here, so PublicShell must cope with having no content.
  const auto signedIn = Render([&](Html h) { PublicShell(h, in, {}); });
  EXPECT_NE(signedIn.find("Buka dashboard"), std::string::npos);
  EXPECT_EQ(signedIn.find("Dapatkan API key"), std::string::npos);
  EXPECT_EQ(Count(signedIn, "max-w-6xl"), 2);

  // While sign-up is closed, every way in leads to the sign-in page.
  const PublicShellData closed{.Title = "x"};
  const auto shut = Render([&](Html h) { PublicShell(h, closed, {}); });
  EXPECT_EQ(shut.find("/auth/sign-up"), std::string::npos);
  EXPECT_EQ(shut.find("Dapatkan API key"), std::string::npos);
  EXPECT_NE(shut.find("href=\"/auth/sign-in\""), std::string::npos);
}

}  // namespace
}  // namespace qv::views
