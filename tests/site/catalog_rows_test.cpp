/*
 * Checks the step from catalog database rows to the strings, facets and links of the public
 * catalog page. Row builds a plain ListPublicCatalogRow, and a test changes just the fields it
 * cares about before passing it to catalogRowView for one row, selectedCatalogRow for a lookup or
 * buildCatalogPage for the whole page. The date and link helpers are also tested alone. The tests
 * need no database and share no state. Expected values are spelled out, Indonesian labels and
 * decimal commas included, so a change of wording or rounding in the tested code must be made here
 * too.
 */
#include "site/catalog_rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qv::site {
namespace {

using sqlcgen::ListPublicCatalogRow;
using sqlcgen::ModelCapability;

// Dereferences the parse result unchecked, so pass it only literals that are valid decimals.
decimal::Decimal D(const char* s) { return *decimal::Decimal::Parse(s); }

// Midnight UTC of the given date, cast from whole days to milliseconds.
sqlcgen::Time Day(int y, unsigned m, unsigned d) {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(
      std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}});
}

// Rates are held a thousand times larger than the page shows them: 150 reads as $0,15 and 600 as
// $0,60. The zero per-image rate is shown as an empty string, so a test that wants that price must
// set it. The vendor is kept as given, outer spaces included.
ListPublicCatalogRow Row(std::string slug, std::string vendor, bool active, bool servable) {
  ListPublicCatalogRow r;
  r.ID = "id-" + slug;
  r.Slug = slug;
  r.DisplayName = "Model " + slug;
  r.Vendor = std::move(vendor);
  r.Active = active;
  r.Servable = servable;
  r.RateIn = D("150.000000");
  r.RateOut = D("600.000000");
  r.RatePerImage = D("0.000000");
  return r;
}

// The two flags decide the status: active and servable gives "active", active without a route
// gives "noroute", and a row that is not active is "inactive" even when Servable is true, as the
// third case shows.
TEST(CatalogRowView, FormatsEveryDisplayField) {
  struct Case {
    const char* name;
    ListPublicCatalogRow row;
    CatalogRow want;
  };
  auto full = Row("gpt-4o", "OpenAI", true, true);
  full.Description = "Model <serba> bisa";
  full.Icon = "asset:openai.svg";
  // Divided by 1000 this is 0.0012345678, which is rounded to six decimals as $0,001235.
  // RateInSort keeps the undivided, unrounded number, so sorting does not suffer from the
  // rounding.
  full.RateIn = D("1.2345678");
  full.RatePerImage = D("40.000000");
  full.Capabilities = {ModelCapability::TEXT, ModelCapability::TOOL, ModelCapability::JSON};
  full.ContextWindow = 128000;
  // Shown in thousands with one decimal: 16.384 becomes 16,4k, while 128000 needs no decimal and
  // becomes 128k.
  full.MaxOutputTokens = 16384;
  // The count is in millions: 8000 reads as 8B, while the 1500 of the next row stays 1500M rather
  // than becoming a fraction of a billion.
  full.ParameterCount = D("8000.000");
  full.License = "proprietary";
  full.KnowledgeCutoff = Day(2023, 10, 1);
  full.ReleaseDate = Day(2024, 5, 13);
  full.DocumentationUrl = "https://platform.openai.com/docs";

  // The spaces around the vendor survive in Vendor and Search and are trimmed only in VendorValue.
  // The description is present but empty, so Search still gets the separator before it and ends in
  // two spaces; the third case has no description at all and ends right after the vendor.
  auto mid = Row("llama", " Meta ", true, false);
  mid.ParameterCount = D("1500");
  mid.Description = "";

  // A field left out of a want keeps its default and is still compared, so each case also checks
  // what must stay blank.
  const Case cases[] = {
      {"active with every detail",
       full,
       {.Slug = "gpt-4o", .DisplayName = "Model gpt-4o", .Vendor = "OpenAI", .Icon = "asset:openai.svg",
        .Description = "Model <serba> bisa", .RateIn = "$0,001235", .RateOut = "$0,60", .RatePerImage = "$0,04",
        .Context = "128k", .MaxOutput = "16,4k", .Capabilities = {"TEXT", "TOOL", "JSON"}, .ParameterCount = "8B",
        .License = "proprietary", .KnowledgeCutoff = "Okt 2023", .ReleaseDate = "Mei 2024",
        .DocumentationURL = "https://platform.openai.com/docs", .Status = "active", .StatusLabel = "Siap dipakai",
        .StatusTone = "success", .Active = true, .Servable = true,
        .Search = "gpt-4o model gpt-4o openai model <serba> bisa", .VendorValue = "openai", .CapsAttr = "TEXT TOOL JSON",
        .RateInSort = "1.2345678", .RateOutSort = "600", .ContextSort = "128000"}},
      {"active without a route, empty description, no detail record",
       mid,
       {.Slug = "llama", .DisplayName = "Model llama", .Vendor = " Meta ", .RateIn = "$0,15", .RateOut = "$0,60",
        .ParameterCount = "1500M", .Status = "noroute", .StatusLabel = "Tanpa rute aktif", .StatusTone = "warn",
        .Active = true, .Search = "llama model llama  meta  ", .VendorValue = "meta", .RateInSort = "150",
        .RateOutSort = "600"}},
      {"inactive, even with a route",
       Row("old", "X", false, true),
       {.Slug = "old", .DisplayName = "Model old", .Vendor = "X", .RateIn = "$0,15", .RateOut = "$0,60",
        .Status = "inactive", .StatusLabel = "Nonaktif", .Servable = true, .Search = "old model old x",
        .VendorValue = "x", .RateInSort = "150", .RateOutSort = "600"}},
  };
  for (const auto& c : cases) {
    const auto got = catalogRowView(c.row);
    const auto& w = c.want;
    EXPECT_EQ(got.Slug, w.Slug) << c.name;
    EXPECT_EQ(got.DisplayName, w.DisplayName) << c.name;
    EXPECT_EQ(got.Vendor, w.Vendor) << c.name;
    EXPECT_EQ(got.Icon, w.Icon) << c.name;
    EXPECT_EQ(got.Description, w.Description) << c.name;
    EXPECT_EQ(got.RateIn, w.RateIn) << c.name;
    EXPECT_EQ(got.RateOut, w.RateOut) << c.name;
    EXPECT_EQ(got.RatePerImage, w.RatePerImage) << c.name;
    EXPECT_EQ(got.Context, w.Context) << c.name;
    EXPECT_EQ(got.MaxOutput, w.MaxOutput) << c.name;
    EXPECT_EQ(got.Capabilities, w.Capabilities) << c.name;
    // The row view leaves the link empty; selectedCatalogRow and buildCatalogPage fill it in.
    EXPECT_EQ(got.Href, "") << c.name;
    EXPECT_EQ(got.ParameterCount, w.ParameterCount) << c.name;
    EXPECT_EQ(got.License, w.License) << c.name;
    EXPECT_EQ(got.KnowledgeCutoff, w.KnowledgeCutoff) << c.name;
    EXPECT_EQ(got.ReleaseDate, w.ReleaseDate) << c.name;
    EXPECT_EQ(got.DocumentationURL, w.DocumentationURL) << c.name;
    EXPECT_EQ(got.Status, w.Status) << c.name;
    EXPECT_EQ(got.StatusLabel, w.StatusLabel) << c.name;
    EXPECT_EQ(got.StatusTone, w.StatusTone) << c.name;
    EXPECT_EQ(got.Active, w.Active) << c.name;
    EXPECT_EQ(got.Servable, w.Servable) << c.name;
    EXPECT_EQ(got.Search, w.Search) << c.name;
    EXPECT_EQ(got.VendorValue, w.VendorValue) << c.name;
    EXPECT_EQ(got.CapsAttr, w.CapsAttr) << c.name;
    EXPECT_EQ(got.RateInSort, w.RateInSort) << c.name;
    EXPECT_EQ(got.RateOutSort, w.RateOutSort) << c.name;
    EXPECT_EQ(got.ContextSort, w.ContextSort) << c.name;
  }
}

TEST(CatalogRowView, IndonesianMonthsAndYear) {
  const char* months[] = {"Jan", "Feb", "Mar", "Apr", "Mei", "Jun", "Jul", "Agu", "Sep", "Okt", "Nov", "Des"};
  for (unsigned m = 1; m <= 12; ++m) {
    EXPECT_EQ(catalogIndoDate(Day(2024, m, 28)), std::string(months[m - 1]) + " 2024") << m;
  }
  // A date is the start of its UTC day; the last millisecond of the year is
  // still December.
  EXPECT_EQ(catalogIndoDate(Day(2025, 1, 1) - std::chrono::milliseconds(1)), "Des 2024");
}

// Spaces become "+", letters, digits and "-_.~" pass through, and other bytes become uppercase
// percent escapes, so the two UTF-8 bytes of "é" give %C3%A9. A slug of spaces only counts as
// empty and gives the bare path, yet outer spaces of a real slug are encoded, not trimmed.
TEST(CatalogPageHref, EncodesTheSlugAsAFormValue) {
  const struct {
    const char* slug;
    const char* want;
  } cases[] = {
      {"", "/model/catalog"},
      {"   ", "/model/catalog"},
      {"gpt-4o_mini.v2~x", "/model/catalog?model=gpt-4o_mini.v2~x"},
      {" a b ", "/model/catalog?model=+a+b+"},
      {"x/y?z&w=1#f", "/model/catalog?model=x%2Fy%3Fz%26w%3D1%23f"},
      {"<script>\"", "/model/catalog?model=%3Cscript%3E%22"},
      {"é", "/model/catalog?model=%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(catalogPageHref(c.slug), c.want) << '"' << c.slug << '"';
}

// Outer spaces and tabs of the ask are dropped, then the slug must match in full and in letter
// case. Markup, a malformed escape such as "%zz" and a 10 KiB ask are plain text that matches no
// slug.
TEST(SelectedCatalogRow, TrimsTheAskButMatchesExactly) {
  const std::vector<ListPublicCatalogRow> rows = {Row("gpt-4o", "OpenAI", true, true),
                                                  Row("claude", "Anthropic", true, true)};
  const struct {
    std::string ask;
    const char* want;  // nullptr: nothing selected
  } cases[] = {
      {"claude", "claude"},
      {"  claude\t", "claude"},
      {"Claude", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"unknown", nullptr},
      {std::string(10 * 1024, 'a'), nullptr},
      {"<b>claude</b>", nullptr},
      {"%zz", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = selectedCatalogRow(rows, c.ask);
    if (c.want == nullptr) {
      // Cut to 40 characters so that a failure of the 10 KiB case stays readable.
      EXPECT_FALSE(got.has_value()) << c.ask.substr(0, 40);
    } else {
      // Must be an ASSERT: the next lines dereference the result.
      ASSERT_TRUE(got.has_value()) << c.ask;
      EXPECT_EQ(got->Slug, c.want);
      EXPECT_EQ(got->Href, "/model/catalog?model=claude");
    }
  }
}

// Row b repeats the vendor of a in another spelling, and d has a blank vendor. Four rows therefore
// give two vendor options: the blank one adds none, and the shared one takes its label from a, the
// first row that has it. Options come out in alphabetical order, not row order.
TEST(BuildCatalogPage, FacetsCountsAndSelection) {
  auto a = Row("a", "OpenAI", true, true);
  a.Capabilities = {ModelCapability::TOOL, ModelCapability::TEXT};
  auto b = Row("b", " openai ", true, false);
  b.Capabilities = {ModelCapability::REASONING, ModelCapability::TEXT};
  auto c = Row("c", "Anthropic", false, false);
  auto d = Row("d", "  ", false, true);
  const std::vector<ListPublicCatalogRow> rows = {a, b, c, d};

  const auto p = buildCatalogPage(rows, " b ");
  EXPECT_TRUE(p.HasAnyModel);
  EXPECT_EQ(p.TotalAll, 4);
  ASSERT_EQ(p.Vendors.size(), 2u);
  EXPECT_EQ(p.Vendors[0].Value, "anthropic");
  EXPECT_EQ(p.Vendors[0].Label, "Anthropic");
  EXPECT_EQ(p.Vendors[1].Value, "openai");
  EXPECT_EQ(p.Vendors[1].Label, "OpenAI");
  EXPECT_EQ(p.VendorCount, 2);
  // Both spellings of the vendor filter under the one option.
  EXPECT_EQ(p.Rows[0].VendorValue, "openai");
  EXPECT_EQ(p.Rows[1].VendorValue, "openai");

  // The rows name four capabilities, TEXT twice, which leaves three options.
  ASSERT_EQ(p.Capabilities.size(), 3u);
  EXPECT_EQ(p.Capabilities[0].Value, "REASONING");
  EXPECT_EQ(p.Capabilities[1].Value, "TEXT");
  EXPECT_EQ(p.Capabilities[1].Label, "Teks");
  EXPECT_EQ(p.Capabilities[2].Value, "TOOL");
  EXPECT_EQ(p.Capabilities[2].Label, "Tool/function calling");

  ASSERT_EQ(p.Statuses.size(), 4u);
  // The empty value stands for all rows, and the other counts add up to it: a is active, b has no
  // route, c and d are inactive. Row d is servable, but being inactive decides.
  const std::pair<const char*, std::int64_t> statuses[] = {{"", 4}, {"active", 1}, {"noroute", 1}, {"inactive", 2}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p.Statuses[i].Value, statuses[i].first);
    EXPECT_EQ(p.Statuses[i].Count, statuses[i].second) << statuses[i].first;
  }
  EXPECT_EQ(p.Statuses[1].Label, "Siap dipakai");
  EXPECT_EQ(p.Statuses[2].Label, "Tanpa rute");
  EXPECT_EQ(p.Statuses[3].Tone, "muted");
  ASSERT_EQ(p.Sorts.size(), 6u);
  EXPECT_EQ(p.Sorts[3].Value, "price_asc");
  EXPECT_EQ(p.Sorts[3].Label, "Harga input termurah");

  ASSERT_EQ(p.Rows.size(), 4u);
  EXPECT_EQ(p.Rows[2].Href, "/model/catalog?model=c");
  ASSERT_TRUE(p.Selected.has_value());
  EXPECT_EQ(p.selectedSlug(), "b");
  EXPECT_EQ(catalogBodyOpenAttr(p), "1");
  EXPECT_EQ(p.CloseHref, "/model/catalog");
}

// Without rows the vendor and capability options vanish, while the four statuses, with zero
// counts, and the six sorts remain. An ask that finds nothing leaves the page closed.
TEST(BuildCatalogPage, EmptyCatalog) {
  const auto p = buildCatalogPage({}, "anything");
  EXPECT_FALSE(p.HasAnyModel);
  EXPECT_EQ(p.TotalAll, 0);
  EXPECT_EQ(p.VendorCount, 0);
  EXPECT_TRUE(p.Vendors.empty());
  EXPECT_TRUE(p.Capabilities.empty());
  ASSERT_EQ(p.Statuses.size(), 4u);
  for (const auto& s : p.Statuses) EXPECT_EQ(s.Count, 0) << s.Value;
  EXPECT_EQ(p.Sorts.size(), 6u);
  EXPECT_FALSE(p.Selected.has_value());
  EXPECT_EQ(catalogBodyOpenAttr(p), "0");
  const auto shell = p.shell();
  EXPECT_EQ(shell.Title, "Katalog model — QUORVEL");
  EXPECT_TRUE(shell.Wide);
}

}  // namespace
}  // namespace qv::site
