/*
 * Renders the catalog's table, panel and whole page to strings and checks the markup. Model and
 * Page build display rows and a page by hand, so the expected text depends on the views alone and
 * not on how database rows are formatted. The tests look for exact fragments with find or tally
 * them with Count, so attribute order, spacing and class names are part of what is checked. Much
 * of that markup is read by the page's scripts through data- and x- attributes, and must change
 * together with them.
 */
#include "site/catalog_view.hpp"

#include <gtest/gtest.h>

#include <string>

#include "views/render.hpp"

namespace qv::site {
namespace {

using views::test::Count;
using views::test::Render;

// The prices are finished display strings and the sort values raw numbers; nothing derives one
// from the other here. Fields not set, such as Capabilities, Context and License, stay at their
// defaults, and a test fills in those it needs.
CatalogRow Model(std::string slug, std::string status, std::string tone) {
  CatalogRow r;
  r.Slug = slug;
  r.DisplayName = "Name " + slug;
  r.Vendor = "Vendor";
  r.RateIn = "$0,15";
  r.RateOut = "$0,60";
  r.Status = std::move(status);
  r.StatusTone = std::move(tone);
  r.StatusLabel = "Label";
  r.Href = "/model/catalog?model=" + slug;
  r.VendorValue = "vendor";
  r.RateInSort = "150";
  r.RateOutSort = "600";
  return r;
}

// The totals are read from p.Rows after the move, since the parameter no longer holds the rows by
// then. Only the "Semua" status gets a count, and nothing is selected until a test sets Selected.
CatalogPage Page(std::vector<CatalogRow> rows) {
  CatalogPage p;
  p.Version = "0.1.0";
  p.Rows = std::move(rows);
  p.TotalAll = static_cast<std::int64_t>(p.Rows.size());
  p.HasAnyModel = !p.Rows.empty();
  p.Statuses = {{.Value = "", .Label = "Semua", .Count = p.TotalAll},
                {.Value = "active", .Label = "Siap dipakai", .Tone = "success"},
                {.Value = "noroute", .Label = "Tanpa rute", .Tone = "warn"},
                {.Value = "inactive", .Label = "Nonaktif", .Tone = "muted"}};
  p.CloseHref = "/model/catalog";
  return p;
}

// Status and tone are matched by different rules. A status must match in letter case, so "ACTIVE"
// falls to the last rank, 2, like an inactive or empty one. A tone ignores case, so "WARN" is
// amber, but it is not trimmed: " warn " gets the neutral colours of an unknown tone.
TEST(CatalogTable, StatusPiecesByStatusAndTone) {
  const struct {
    const char* status;
    const char* rank;
    const char* icon;  // the status icon's name as its shape's marker
  } ranks[] = {{"active", "0", "check"}, {"noroute", "1", "circle-slash"}, {"inactive", "2", "eye-off"},
               {"ACTIVE", "2", "eye-off"}, {"", "2", "eye-off"}};
  for (const auto& c : ranks) EXPECT_EQ(catalogStatusRank(c.status), c.rank) << c.status;

  const struct {
    const char* tone;
    const char* dot;
    const char* pill;
    const char* note;
  } tones[] = {
      {"success", "bg-[var(--color-status-success)]", "text-[var(--color-status-success)]",
       "border-l-[var(--color-status-success)]"},
      {"WARN", "bg-[var(--color-status-warn)]", "text-[var(--color-status-warn)]", "border-l-[var(--color-status-warn)]"},
      {"danger", "bg-[var(--color-status-danger)]", "text-[var(--color-status-danger)]",
       "border-l-[var(--color-status-danger)]"},
      {"", "bg-[var(--fg-muted)]", "text-[var(--fg-muted)]", "border-l-[var(--border)]"},
      {" warn ", "bg-[var(--fg-muted)]", "text-[var(--fg-muted)]", "border-l-[var(--border)]"},
  };
  for (const auto& c : tones) {
    // The dot and pill classes hold more than the colour, so they are searched for it; the note
    // class must be equal.
    EXPECT_NE(std::string(catalogDotClass(c.tone)).find(c.dot), std::string::npos) << c.tone;
    EXPECT_NE(std::string(catalogStatusPillClass(c.tone)).find(c.pill), std::string::npos) << c.tone;
    EXPECT_EQ(statusNoteClass(c.tone), c.note) << c.tone;
  }
}

// The whole opening tag is compared as one string, which fixes the order of the attributes. Row b
// leaves its capabilities, search text and context unset, and they must appear as empty attributes
// rather than be dropped.
TEST(CatalogTable, RowAttributesInOrderAndSelection) {
  auto a = Model("a", "active", "success");
  a.CapsAttr = "TEXT TOOL";
  a.Capabilities = {"TEXT", "TOOL"};
  a.Search = "a name a vendor";
  a.ContextSort = "128000";
  a.Context = "128k";
  auto b = Model("b", "noroute", "warn");
  auto p = Page({a, b});
  // Selected is a copy of the row, not a pointer into Rows; the table finds the row to mark by
  // comparing.
  p.Selected = b;

  const auto html = Render([&](views::Html h) { catalogTable(h, p); });
  EXPECT_NE(html.find("<tr data-row=\"1\" data-idx=\"0\" data-status=\"active\" data-vendor=\"vendor\" "
                      "data-caps=\"TEXT TOOL\" data-search=\"a name a vendor\" data-name=\"Name a\" data-rank=\"0\" "
                      "data-ratein=\"150\" data-rateout=\"600\" data-ctx=\"128000\" data-slug=\"a\" tabindex=\"0\" "
                      "class=\"border-b border-[var(--border)]/60 align-top\">"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("data-idx=\"1\" data-status=\"noroute\" data-vendor=\"vendor\" data-caps=\"\" data-search=\"\" "
                      "data-name=\"Name b\" data-rank=\"1\" data-ratein=\"150\" data-rateout=\"600\" data-ctx=\"\" "
                      "data-slug=\"b\" tabindex=\"0\" class=\"border-b border-[var(--border)]/60 align-top "
                      "catalog-row-sel\""),
            std::string::npos)
      << html;
  EXPECT_EQ(Count(html, "catalog-row-sel"), 1);
  // Each row links to its detail twice.
  EXPECT_EQ(Count(html, "href=\"/model/catalog?model=a\""), 2);
  EXPECT_NE(html.find("aria-label=\"Buka detail Name a\""), std::string::npos);

  // A selection differing in letter case marks nothing.
  p.Selected = Model("B", "noroute", "warn");
  EXPECT_EQ(Count(Render([&](views::Html h) { catalogTable(h, p); }), "catalog-row-sel"), 0);
}

// An image model priced per image alone shows that price, not token prices
// of zero that read as free; a model with token prices keeps them.
TEST(CatalogTable, PriceCellsOfAnImageModel) {
  auto image = Model("img", "active", "success");
  image.RateIn = "$0,00";
  image.RateOut = "$0,00";
  image.RatePerImage = "$0,04";
  // Set by hand, as the table goes by this flag and not by the price text. The chat row has a
  // per-image price but no flag, so it keeps its token prices and its $0,01 does not show in the
  // table.
  image.PerImageOnly = true;
  auto chat = Model("chat", "active", "success");
  chat.RatePerImage = "$0,01";
  const auto html = Render([&](views::Html h) { catalogTable(h, Page({image, chat})); });
  EXPECT_EQ(Count(html, "$0,00"), 0) << html;
  EXPECT_EQ(Count(html, "$0,04<span class=\"text-[var(--fg-muted)]\"> / gambar</span>"), 1) << html;
  EXPECT_EQ(Count(html, ">$0,15<"), 1);
  EXPECT_EQ(Count(html, ">$0,60<"), 1);
  EXPECT_EQ(Count(html, "$0,01"), 0);
}

// The strings hold quotes and closing tags that would end an attribute or a script element if
// written raw.
TEST(CatalogPage, EveryRecordTextIsEscaped) {
  auto evil = Model("x\"><script>alert(1)</script>", "active", "success");
  evil.DisplayName = "N</script><b>\"";
  evil.Vendor = "V<i>";
  evil.Description = "D\"</script>";
  evil.Search = "s\"<";
  evil.DocumentationURL = "javascript:alert(1)";
  evil.Href = "javascript:alert(2)";
  auto p = Page({evil});
  // Selecting the row renders the panel as well, so its texts and links are checked along with
  // those of the table.
  p.Selected = evil;
  p.Vendors = {{.Value = "v\"<", .Label = "V<i>"}};

  const auto page = Render([&](views::Html h) { ModelCatalog(h, p); });
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  // Covers the vendor both in the row and as a filter label. The page's own markup must not use
  // this tag either, or the check fails.
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  // Escaping alone would leave such a link working, so the URL itself is replaced by
  // about:invalid#blocked.
  EXPECT_EQ(page.find("javascript:"), std::string::npos);
  EXPECT_NE(page.find("title=\"D&#34;&lt;/script&gt;\""), std::string::npos) << "description as title";
  EXPECT_NE(page.find("aria-label=\"Buka detail N&lt;/script&gt;&lt;b&gt;&#34;\""), std::string::npos);
  EXPECT_NE(page.find("data-copy=\"x&#34;&gt;&lt;script&gt;"), std::string::npos);
  EXPECT_NE(page.find("href=\"about:invalid#blocked\" target=\"_blank\" rel=\"noopener noreferrer\""),
            std::string::npos);
}

// Walks one page through three states: no models, models with the panel closed, and a model
// selected.
TEST(CatalogPage, FrameStatesWithAndWithoutModels) {
  const auto empty = Render([&](views::Html h) { ModelCatalog(h, Page({})); });
  EXPECT_NE(empty.find("Katalog masih kosong"), std::string::npos);
  // Parts that make sense only with rows: the table, the panel, the no-match message, the button
  // that clears filters and the live count.
  for (const char* absent : {"<table", "catalog-panel", "Tidak ada model yang cocok", "Hapus filter", "x-text=\"shown\""}) {
    EXPECT_EQ(empty.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(empty.find("data-catalog-open=\"\""), std::string::npos);
  // The two selects keep their "all" option even without models.
  EXPECT_EQ(Count(empty, "<option value=\"all\">"), 2);

  auto p = Page({Model("a", "active", "success")});
  const auto closed = Render([&](views::Html h) { ModelCatalog(h, p); });
  EXPECT_NE(closed.find("data-catalog-body data-open=\"0\""), std::string::npos);
  // The panel's container is present but empty while nothing is selected.
  EXPECT_NE(closed.find("<div id=\"catalog-panel\" class=\"catalog-panel\"></div>"), std::string::npos);
  // The count is written into the markup too, so it reads correctly before a script updates it.
  EXPECT_NE(closed.find("<span x-text=\"shown\">1</span> / 1 model"), std::string::npos);
  // The "all" segment uses "all" in its click and its pressed test.
  EXPECT_NE(closed.find("x-on:click=\"status = &#34;all&#34;\" :aria-pressed=\"status === &#34;all&#34;\""),
            std::string::npos);

  p.Selected = p.Rows[0];
  const auto open = Render([&](views::Html h) { ModelCatalog(h, p); });
  EXPECT_NE(open.find("data-catalog-open=\"a\""), std::string::npos);
  EXPECT_NE(open.find("data-open=\"1\""), std::string::npos);
  // The panel that comes with the page is the fragment's markup exactly.
  const auto fragment = Render([&](views::Html h) { CatalogPanelFragment(h, p.Rows[0], "/model/catalog"); });
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(fragment.rfind("<aside aria-label=\"Detail model\"", 0), 0u) << fragment;
  EXPECT_NE(open.find("<div id=\"catalog-panel\" class=\"catalog-panel\">" + fragment + "</div>"), std::string::npos);
}

// A per-image price adds one cell to the usual eight. The note depends on the exact status text,
// so "NOROUTE" gets none although its tone is accepted in capitals. The release chip and
// documentation link appear only when their values are set.
TEST(CatalogPanel, CellsNotesAndOptionalParts) {
  const struct {
    const char* name;
    std::string status, tone, perImage, license, release, doc;
    int cells;
    const char* note;  // nullptr: no note
    bool releaseChip;
  } cases[] = {
      {"active, no per-image price", "active", "success", "", "MIT", "", "", 8, nullptr, false},
      {"per-image price adds a ninth cell", "active", "success", "$0,04", "", "Mei 2024", "https://d.example", 9,
       nullptr, true},
      {"no route: warn note", "noroute", "warn", "", "   ", "", "", 8, "belum ada rute/akun AI aktif", false},
      {"inactive: neutral note", "inactive", "", "", "", "", "", 8, "Dinonaktifkan admin.", false},
      {"status in capitals: no note", "NOROUTE", "WARN", "", "", "", "", 8, nullptr, false},
  };
  for (const auto& c : cases) {
    auto r = Model("m", c.status, c.tone);
    r.RatePerImage = c.perImage;
    r.License = c.license;
    r.ReleaseDate = c.release;
    r.DocumentationURL = c.doc;
    const auto html = Render([&](views::Html h) { catalogPanel(h, r, "/model/catalog"); });
    EXPECT_EQ(Count(html, "<dt "), c.cells) << c.name;
    // These classes mark the note's box. Comparing two booleans checks its presence and its
    // absence in one line.
    EXPECT_EQ(html.find("rounded-r-lg border-l-[3px]") != std::string::npos, c.note != nullptr) << c.name;
    if (c.note != nullptr) EXPECT_NE(html.find(c.note), std::string::npos) << c.name;
    EXPECT_EQ(html.find(">Rilis Mei 2024<") != std::string::npos, c.releaseChip) << c.name;
    EXPECT_EQ(html.find("Dokumentasi resmi") != std::string::npos, !c.doc.empty()) << c.name;
    // Blank values show a dash; a licence of spaces only is blank.
    EXPECT_GE(Count(html, ">—</dd>"), 4) << c.name;
    EXPECT_NE(html.find("x-on:click.prevent=\"closePanel()\""), std::string::npos) << c.name;
  }
  // Text that is not blank comes back untouched, outer spaces included; trimming only decides
  // whether it is blank.
  EXPECT_EQ(specOr("  x "), "  x ");
  EXPECT_EQ(specOr(" \t"), "—");
}

}  // namespace
}  // namespace qv::site
